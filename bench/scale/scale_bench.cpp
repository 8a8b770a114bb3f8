// The builder on generated services files of 10,000 to 1,000,000 entries,
// side by side with the libnss-db pipeline (the services rule of
// /var/lib/misc/Makefile: awk, then makedb) on the same file. Each
// iteration runs both, in alternating order, as child processes; time is
// wall time from spawn to reap, peak memory the child's ru_maxrss.
//
// Two shapes of file, both in port order as a services file is:
//   ordered:  names numbered in file order, so keys arrive nearly sorted;
//   shuffled: names behind a hashed prefix, so name and alias keys arrive
//             in random order and every put lands on a random page.
//
// After the runs a table gives, per shape and size, the time per entry of
// each side, the ratio tool/peer, the tool's time per entry over that at
// the smallest size, and the peak resident memory of each side.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "bench_support.h"
#include "benchmark/benchmark.h"
#include "services/paths.h"

using portdex::bench::spawn;

namespace {

namespace fs = std::filesystem;

constexpr long kSizes[] = {10000, 100000, 1000000};
enum shape : long { kOrdered = 0, kShuffled = 1 };
constexpr const char *kShapeNames[] = {"ordered", "shuffled"};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

fs::path work_dir() {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/portdex-scale-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// Entry i: port i/2 (tcp, then udp), a protocol suffix once the ports wrap,
// zero to three aliases. No key repeats, so neither side warns.
fs::path services_file(shape s, long n) {
  fs::path path = work_dir() / (std::string(kShapeNames[s]) + "." + std::to_string(n));
  if (fs::exists(path)) return path;
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fprintf(f, "# generated: %ld entries, %s\n", n, kShapeNames[s]);
  for (long i = 0; i < n; ++i) {
    char prefix[16] = "";
    if (s == kShuffled) {
      std::snprintf(prefix, sizeof prefix, "%08x-",
                    static_cast<unsigned>(mix(static_cast<std::uint64_t>(i))));
    }
    long port = (i >> 1) & 0xffff;
    long wrap = i >> 17;
    std::fprintf(f, "%ssvc-%ld\t%ld/%s", prefix, i, port, (i & 1) == 0 ? "tcp" : "udp");
    if (wrap != 0) std::fprintf(f, "%ld", wrap);
    for (std::uint64_t a = 0; a < mix(static_cast<std::uint64_t>(i) + 7) % 4; ++a)
      std::fprintf(f, " %ssvc-%ld-%lu", prefix, i, static_cast<unsigned long>(a));
    std::fputc('\n', f);
  }
  if (std::fclose(f) != 0) std::abort();
  return path;
}

struct child_result {
  bool ok = false;
  double seconds = 0;
  long max_rss_kb = 0;
};

// Reaps pid; false unless it exited with status 0.
bool reap(pid_t pid, long *max_rss_kb) {
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return false;
  }
  *max_rss_kb = std::max(*max_rss_kb, ru.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using clock_type = std::chrono::steady_clock;

child_result run_tool(const fs::path &services) {
  child_result r;
  std::string arg = services.string();
  char *argv[] = {const_cast<char *>(PORTDEX_TOOL), arg.data(), nullptr};
  auto start = clock_type::now();
  pid_t pid = spawn(argv, -1, -1);
  if (pid < 0) return r;
  r.ok = reap(pid, &r.max_rss_kb);
  r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  return r;
}

// awk | makedb, as the Makefile runs them; peak memory is the larger of
// the two processes.
child_result run_peer(const fs::path &services, const fs::path &out) {
  child_result r;
  fs::remove(out);
  std::string in = services.string(), db = out.string();
  char *awk[] = {const_cast<char *>("awk"), const_cast<char *>(portdex::bench::kMakedbAwk),
                 in.data(), nullptr};
  char *makedb[] = {const_cast<char *>("makedb"), const_cast<char *>("--quiet"),
                    const_cast<char *>("-o"),     db.data(),
                    const_cast<char *>("-"),      nullptr};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  auto start = clock_type::now();
  pid_t a = spawn(awk, -1, p[1]);
  pid_t m = spawn(makedb, p[0], -1);
  ::close(p[0]);
  ::close(p[1]);
  bool ok_a = a > 0 && reap(a, &r.max_rss_kb);
  bool ok_m = m > 0 && reap(m, &r.max_rss_kb);
  r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  r.ok = ok_a && ok_m;
  return r;
}

struct figures {
  double tool_seconds = 0, peer_seconds = 0;
  long iterations = 0;
  long tool_rss_kb = 0, peer_rss_kb = 0;
};
std::map<std::pair<long, long>, figures> g_figures;  // by (shape, size)

void BM_Scale(benchmark::State &state, shape s) {
  const long n = state.range(0);
  const fs::path services = services_file(s, n);
  const fs::path peer_out = work_dir() / "peer.db";
  figures f;
  for (auto _ : state) {
    child_result tool, peer;
    // Alternate the order so that neither side always runs on a cache the
    // other has just warmed; write back all dirty data before each run, or
    // the tool's fsync would also pay for the peer's pages.
    if (f.iterations % 2 == 0) {
      ::sync();
      peer = run_peer(services, peer_out);
      ::sync();
      tool = run_tool(services);
    } else {
      ::sync();
      tool = run_tool(services);
      ::sync();
      peer = run_peer(services, peer_out);
    }
    if (!tool.ok || !peer.ok) {
      state.SkipWithError(!tool.ok ? "the tool failed" : "the peer pipeline failed");
      return;
    }
    state.SetIterationTime(tool.seconds);
    f.tool_seconds += tool.seconds;
    f.peer_seconds += peer.seconds;
    f.tool_rss_kb = std::max(f.tool_rss_kb, tool.max_rss_kb);
    f.peer_rss_kb = std::max(f.peer_rss_kb, peer.max_rss_kb);
    ++f.iterations;
  }
  const double entries = static_cast<double>(n) * static_cast<double>(f.iterations);
  state.counters["tool_us_per_entry"] = 1e6 * f.tool_seconds / entries;
  state.counters["peer_us_per_entry"] = 1e6 * f.peer_seconds / entries;
  state.counters["tool_vs_peer"] = f.tool_seconds / f.peer_seconds;
  state.counters["tool_rss_MB"] = static_cast<double>(f.tool_rss_kb) / 1024;
  state.counters["peer_rss_MB"] = static_cast<double>(f.peer_rss_kb) / 1024;
  g_figures[{s, n}] = f;
}

void print_summary() {
  std::printf("\n%-9s %9s %12s %12s %10s %12s %10s %10s\n", "shape", "entries", "tool us/ent",
              "peer us/ent", "tool/peer", "vs smallest", "tool MB", "peer MB");
  for (long s : {kOrdered, kShuffled}) {
    double smallest = 0;
    for (long n : kSizes) {
      auto it = g_figures.find({s, n});
      if (it == g_figures.end() || it->second.iterations == 0) continue;
      const figures &f = it->second;
      double per_entry = 1e6 * f.tool_seconds / static_cast<double>(n * f.iterations);
      if (smallest == 0) smallest = per_entry;
      std::printf("%-9s %9ld %12.2f %12.2f %10.3f %12.2f %10.1f %10.1f\n", kShapeNames[s], n,
                  per_entry, 1e6 * f.peer_seconds / static_cast<double>(n * f.iterations),
                  f.tool_seconds / f.peer_seconds, per_entry / smallest,
                  static_cast<double>(f.tool_rss_kb) / 1024,
                  static_cast<double>(f.peer_rss_kb) / 1024);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // The peer runs under the Makefile's umask; the tool writes its fixed
  // paths, which must exist.
  ::umask(022);
  fs::create_directories(portdex::kSysconfDir);
  for (long s : {kOrdered, kShuffled}) {
    for (long n : kSizes) {
      // Fewer iterations as the files grow: a 1,000,000-entry round takes
      // tens of seconds.
      long iterations = n <= 10000 ? 20 : n <= 100000 ? 6 : 2;
      std::string name = std::string("BM_Scale/") + kShapeNames[s];
      benchmark::RegisterBenchmark(name.c_str(), BM_Scale, static_cast<shape>(s))
          ->Arg(n)
          ->ArgName("entries")
          ->Iterations(iterations)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
