// Get and release pairs and refill-heavy runs of the cluster allocator, each
// beside glibc's malloc and free of the same size in the same run. Prints the
// ratios memcluster/glibc at the end.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "portdex/memcluster.h"

namespace {

constexpr std::size_t kPairSizes[] = {8, 36, 72, 512};
constexpr std::size_t kRefillSizes[] = {8, 72, 512};
// Gets per refill run; the allocator never gives its chunks back, so the run
// is bounded (512-byte blocks: 64 MiB).
constexpr benchmark::IterationCount kRefillGets = 1 << 17;

void memcluster_pair(benchmark::State &state, std::size_t size) {
  // Steady state: the list of this size is carved before timing starts.
  __memput(__memget(size), size);
  for (auto _ : state) {
    void *p = __memget(size);
    benchmark::DoNotOptimize(p);
    __memput(p, size);
  }
}

void glibc_pair(benchmark::State &state, std::size_t size) {
  std::free(std::malloc(size));
  for (auto _ : state) {
    void *p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void memcluster_refill(benchmark::State &state, std::size_t size) {
  for (auto _ : state) {
    void *p = __memget(size);
    benchmark::DoNotOptimize(p);
  }
}

void glibc_refill(benchmark::State &state, std::size_t size) {
  std::vector<void *> held;
  held.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    void *p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    held.push_back(p);
  }
  for (void *p : held) std::free(p);
}

// Console output plus, at the end, the time of each memcluster run divided by
// that of its glibc peer (the median when repetitions are asked for).
class RatioReporter : public portdex::bench::timing_reporter {
 public:
  // Pairs of run names, memcluster's first, in the order they are printed.
  void compare(std::string run, std::string baseline) {
    pairs_.emplace_back(std::move(run), std::move(baseline));
  }

  void Finalize() override {
    timing_reporter::Finalize();
    std::printf("\nmemcluster / glibc, cpu time\n");
    for (const auto &[run, baseline] : pairs_) {
      if (const auto r = ratio(run, baseline, clock::cpu))
        std::printf("  %-40s %.3f\n", run.c_str(), *r);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  for (std::size_t size : kPairSizes) {
    const std::string n = std::to_string(size);
    benchmark::RegisterBenchmark(("pair/memcluster/" + n).c_str(), memcluster_pair, size);
    benchmark::RegisterBenchmark(("pair/glibc/" + n).c_str(), glibc_pair, size);
    reporter.compare("pair/memcluster/" + n, "pair/glibc/" + n);
  }
  for (std::size_t size : kRefillSizes) {
    const std::string n = std::to_string(size);
    benchmark::RegisterBenchmark(("refill/memcluster/" + n).c_str(), memcluster_refill, size)
        ->Iterations(kRefillGets);
    benchmark::RegisterBenchmark(("refill/glibc/" + n).c_str(), glibc_refill, size)
        ->Iterations(kRefillGets);
    const std::string suffix = "/iterations:" + std::to_string(kRefillGets);
    reporter.compare("refill/memcluster/" + n + suffix, "refill/glibc/" + n + suffix);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
