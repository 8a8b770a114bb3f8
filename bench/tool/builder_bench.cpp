// The builder on a services file of about 27,000 entries (nmap's services
// list, or generated names when it is not installed): the line reader's
// throughput beside plain fgets over the same file, and the whole build
// (read, format, put, close) beside the Berkeley DB puts of the same
// records alone. Ratios are printed after the run, from this run's figures.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "portdex/services.h"
#include "records.h"
#include "services/db.h"
#include "services/limits.h"
#include "services/paths.h"

namespace {

using std::string;

constexpr char kNmapServices[] = "/usr/share/nmap/nmap-services";
constexpr std::size_t kGeneratedEntries = 27000;

struct entry {
  string name;
  unsigned port;
  string proto;
  string comment;
};

// nmap's list is "name port/proto frequency # comment": the frequency would
// read as an alias, so it is dropped. Names repeat there ("unknown" on
// thousands of ports); a repeat gets its port appended, so that every key
// is new, as in a services file kept by hand.
std::vector<entry> load_entries(bool *from_nmap) {
  std::vector<entry> out;
  std::set<string> names;
  std::ifstream in(kNmapServices);
  for (string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    string name, port_proto;
    if (!(fields >> name >> port_proto)) continue;
    const std::size_t slash = port_proto.find('/');
    if (slash == string::npos) continue;
    entry e{name, static_cast<unsigned>(std::stoul(port_proto.substr(0, slash))),
            port_proto.substr(slash + 1), ""};
    if (std::size_t hash = line.find('#'); hash != string::npos) e.comment = line.substr(hash);
    if (!names.insert(e.name + "/" + e.proto).second) {
      e.name += "-" + std::to_string(e.port);
      names.insert(e.name + "/" + e.proto);
    }
    out.push_back(e);
  }
  *from_nmap = !out.empty();
  if (*from_nmap) return out;
  static const char *const protos[] = {"tcp", "udp", "sctp"};
  for (std::size_t i = 0; i < kGeneratedEntries; ++i)
    out.push_back({"svc" + std::to_string(i), static_cast<unsigned>(i / 3 + 1), protos[i % 3],
                   i % 2 ? "# generated" : ""});
  return out;
}

using record = std::pair<string, string>;

// The name and port records of an entry without aliases, in build order.
void add_records(const entry &e, std::vector<record> *out) {
  const string port{static_cast<char>(e.port >> 8), static_cast<char>(e.port & 0xff)};
  string name_key = e.name + "/" + e.proto;
  name_key += '\0';
  out->push_back({name_key, port});
  string port_key(2, '\0');
  port_key += port + e.proto;
  port_key += '\0';
  out->push_back({port_key, name_key});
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
  portdex::db::handle *h = portdex::db::open(path.c_str(), O_RDONLY, 0);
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
  portdex::db::handle *h =
      portdex::db::open(f.database.c_str(), O_RDWR | O_CREAT, 0644, portdex::kBuildCacheBytes);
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
  portdex::db::handle *h =
      portdex::db::open(f.database.c_str(), O_RDWR | O_CREAT, 0644, portdex::kBuildCacheBytes);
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
  std::vector<entry> entries = load_entries(&f.nmap);
  std::ofstream out(f.services);
  for (const entry &e : entries) {
    out << e.name << '\t' << e.port << '/' << e.proto;
    if (!e.comment.empty()) out << "\t\t" << e.comment;
    out << '\n';
    add_records(e, &f.records);
  }
  out.close();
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
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      execl(PORTDEX_TOOL, "portdex", f.services.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("the tool failed");
      break;
    }
  }
}
BENCHMARK(BM_ToolRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's median time per iteration for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal.
  ratio_reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      const string name = r.run_name.function_name;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && ns_.count(name) == 0))
        ns_[name] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nratios (medians of this run):\n");
    ratio("reader vs fgets alone, per file", "BM_ReadLinesReader", "BM_ReadLinesFgets", 0);
    ratio("whole build vs puts alone", "BM_Build", "BM_PutsAlone", 1.3);
    ratio("tool run (with syncs and move) vs puts alone", "BM_ToolRun", "BM_PutsAlone", 0);
  }

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }

  void ratio(const char *what, const char *a, const char *b, double goal) const {
    auto x = ns_.find(a);
    auto y = ns_.find(b);
    if (x == ns_.end() || y == ns_.end() || y->second == 0) {
      std::printf("  %-46s (not measured)\n", what);
      return;
    }
    const double r = x->second / y->second;
    if (goal > 0)
      std::printf("  %-46s %6.2f  (goal <= %.2f: %s)\n", what, r, goal,
                  r <= goal ? "met" : "NOT MET");
    else
      std::printf("  %-46s %6.2f\n", what, r);
  }

  std::map<string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
  // The machine is shared: by default each benchmark is repeated, the
  // repetitions interleaved, and the ratios taken from the medians. Flags
  // given on the command line come later and win.
  std::vector<char *> args{argv[0]};
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static char min_time[] = "--benchmark_min_time=0.5";
  for (char *a : {repetitions, interleave, aggregates, min_time}) args.push_back(a);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  const fixture &f = bench_fixture();
  std::printf("services file: %zu entries, %zu bytes (%s), %zu records\n", f.entries, f.file_bytes,
              f.nmap ? kNmapServices : "generated", f.records.size());
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  teardown();
  benchmark::Shutdown();
  return 0;
}
