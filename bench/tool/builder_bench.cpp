// The builder on a services file of about 27,000 entries (nmap's services
// list, or generated names when it is not installed): the line reader's
// throughput beside plain fgets over the same file, and the whole build
// (read, format, put, close) beside the Berkeley DB puts of the same
// records alone. Ratios are printed after the run, from this run's figures.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "portdex/services.h"
#include "records.h"
#include "services/db.h"
#include "services/limits.h"
#include "services/paths.h"

namespace {

using portdex::bench::service_entry;
using std::string;

// Names repeat in nmap's list ("unknown" on thousands of ports); a repeat
// gets its port appended, so that every key is new, as in a services file
// kept by hand.
std::vector<service_entry> load_unique_entries(bool *from_nmap) {
  std::vector<service_entry> out = portdex::bench::load_entries(from_nmap);
  std::set<string> names;
  for (service_entry &e : out) {
    if (!names.insert(e.name + "/" + e.proto).second) {
      e.name += '-';
      e.name += std::to_string(e.port);
      names.insert(e.name + "/" + e.proto);
    }
  }
  return out;
}

using record = std::pair<string, string>;

// The name and port records of an entry without aliases, in build order.
void add_records(const service_entry &e, std::vector<record> *out) {
  const string name_key = portdex::bench::name_key(e.name, e.proto);
  out->push_back({name_key, portdex::bench::port_bytes(e.port)});
  out->push_back({portdex::bench::port_key(e.port, e.proto), name_key});
}

struct fixture {
  string dir;
  string services;  // the services file
  string database;  // where each build and each put run writes
  std::size_t entries = 0;
  std::size_t file_bytes = 0;
  bool nmap = false;
  std::vector<record> records;
};

std::vector<record> read_back(const string &path) {
  std::vector<record> all;
  portdex::db::handle *h = portdex::db::open(path.c_str());
  if (h == nullptr) return all;
  portdex::db::dbt k{}, v{};
  for (int r = portdex::db::seq(h, &k, &v, portdex::db::R_FIRST); r == 0;
       r = portdex::db::seq(h, &k, &v, portdex::db::R_NEXT))
    all.push_back(
        {string(static_cast<char *>(k.data), k.size), string(static_cast<char *>(v.data), v.size)});
  portdex::db::close(h);
  return all;
}

// The builder's work, as the tool does it between its first and last step.
bool build(const fixture &f) {
  static lclsv_file sv;
  static portdex::record_buffers buffers;
  ::unlink(f.database.c_str());
  sv.fp = std::fopen(f.services.c_str(), "r");
  if (sv.fp == nullptr) return false;
  portdex::db::writer *h = portdex::db::create(f.database.c_str());
  if (h == nullptr) return false;
  while (const servent *e = __vex_lclsv_fnxt(&sv)) portdex::store_entry(h, e, &buffers);
  bool ok = !std::ferror(sv.fp);
  std::fclose(sv.fp);
  return portdex::db::close(h) == 0 && ok;
}

// The same records put alone, in the same order, into a database opened
// and closed the same way.
bool put_alone(const fixture &f) {
  ::unlink(f.database.c_str());
  portdex::db::writer *h = portdex::db::create(f.database.c_str());
  if (h == nullptr) return false;
  for (const record &r : f.records) {
    portdex::db::dbt k{const_cast<char *>(r.first.data()), r.first.size()};
    portdex::db::dbt v{const_cast<char *>(r.second.data()), r.second.size()};
    if (portdex::db::put(h, &k, &v, portdex::db::R_NOOVERWRITE) != 0) {
      portdex::db::close(h);
      return false;
    }
  }
  return portdex::db::close(h) == 0;
}

fixture &bench_fixture() {
  static fixture f;
  if (!f.dir.empty()) return f;
  const char *tmp = std::getenv("TMPDIR");
  string tmpl = string(tmp != nullptr ? tmp : "/tmp") + "/portdex-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  f.dir = tmpl;
  f.services = f.dir + "/services";
  f.database = f.dir + "/services.db";
  const std::vector<service_entry> entries = load_unique_entries(&f.nmap);
  std::ofstream out(f.services);
  portdex::bench::write_services(out, entries, true);
  out.close();
  for (const service_entry &e : entries) add_records(e, &f.records);
  f.entries = entries.size();
  f.file_bytes = std::filesystem::file_size(f.services);

  // The baseline must put exactly what the build stores.
  std::map<string, string> expected;
  for (const record &r : f.records) expected.insert(r);
  if (!build(f) || read_back(f.database) != std::vector<record>(expected.begin(), expected.end())) {
    std::fprintf(stderr, "the build does not store the baseline's records\n");
    std::exit(1);
  }
  if (expected.size() != f.records.size()) {
    std::fprintf(stderr, "the baseline's keys are not all new\n");
    std::exit(1);
  }
  return f;
}

void teardown() {
  std::error_code ec;
  std::filesystem::remove_all(bench_fixture().dir, ec);
}

void BM_ReadLinesFgets(benchmark::State &state) {
  const fixture &f = bench_fixture();
  FILE *fp = std::fopen(f.services.c_str(), "r");
  static char line[portdex::kLineBufSize];
  for (auto _ : state) {
    std::rewind(fp);
    std::size_t n = 0;
    while (std::fgets(line, portdex::kLineReadSize, fp) != nullptr) ++n;
    benchmark::DoNotOptimize(n);
  }
  std::fclose(fp);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes));
}
BENCHMARK(BM_ReadLinesFgets)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadLinesReader(benchmark::State &state) {
  const fixture &f = bench_fixture();
  static lclsv_file sv;
  sv.fp = std::fopen(f.services.c_str(), "r");
  std::size_t n = 0;
  for (auto _ : state) {
    std::rewind(sv.fp);
    n = 0;
    while (__vex_lclsv_fnxt(&sv) != nullptr) ++n;
    benchmark::DoNotOptimize(n);
  }
  std::fclose(sv.fp);
  if (n != f.entries) state.SkipWithError("the reader did not give every entry");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes));
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLinesReader)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PutsAlone(benchmark::State &state) {
  const fixture &f = bench_fixture();
  for (auto _ : state)
    if (!put_alone(f)) state.SkipWithError("put failed");
  state.counters["records"] = static_cast<double>(f.records.size());
}
BENCHMARK(BM_PutsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Build(benchmark::State &state) {
  const fixture &f = bench_fixture();
  for (auto _ : state)
    if (!build(f)) state.SkipWithError("build failed");
  state.counters["entries"] = static_cast<double>(f.entries);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tool itself: process start, the build, the syncs and the move. It
// writes PORTDEX_SYSCONFDIR, so it runs only where that is not /etc.
void BM_ToolRun(benchmark::State &state) {
  const fixture &f = bench_fixture();
  if (std::strcmp(portdex::kSysconfDir, "/etc") == 0) {
    state.SkipWithError("PORTDEX_SYSCONFDIR is /etc: the tool would replace the live database");
    return;
  }
  const std::vector<string> args{PORTDEX_TOOL, f.services};
  for (auto _ : state) {
    if (portdex::bench::run(args, false) != 0) {
      state.SkipWithError("the tool failed");
      break;
    }
  }
}
BENCHMARK(BM_ToolRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each ratio, with its goal (at most) when it has one.
void ratio(const portdex::bench::timing_reporter &times, const char *what, const char *a,
           const char *b, double goal) {
  const auto r = times.ratio(a, b, portdex::bench::timing_reporter::clock::real);
  if (!r)
    std::printf("  %-46s (not measured)\n", what);
  else if (goal > 0)
    std::printf("  %-46s %6.2f  (goal <= %.2f: %s)\n", what, *r, goal,
                *r <= goal ? "met" : "NOT MET");
  else
    std::printf("  %-46s %6.2f\n", what, *r);
}

void print_ratios(const portdex::bench::timing_reporter &times) {
  std::printf("\nratios (medians of this run):\n");
  ratio(times, "reader vs fgets alone, per file", "BM_ReadLinesReader/real_time",
        "BM_ReadLinesFgets/real_time", 0);
  ratio(times, "whole build vs puts alone", "BM_Build/real_time", "BM_PutsAlone/real_time", 1.3);
  ratio(times, "tool run (with syncs and move) vs puts alone", "BM_ToolRun/real_time",
        "BM_PutsAlone/real_time", 0);
}

}  // namespace

int main(int argc, char **argv) {
  if (!portdex::bench::initialize(argc, argv, "0.5")) return 1;
  const fixture &f = bench_fixture();
  std::printf("services file: %zu entries, %zu bytes (%s), %zu records\n", f.entries, f.file_bytes,
              f.nmap ? portdex::bench::kNmapServices : "generated", f.records.size());
  // Colour only on a terminal.
  portdex::bench::timing_reporter reporter(::isatty(STDOUT_FILENO)
                                               ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  teardown();
  benchmark::Shutdown();
  return 0;
}
