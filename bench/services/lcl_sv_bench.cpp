// The services accessor on a database of about 27,000 entries (nmap's
// services list, or generated names when it is not installed): lookups by
// name with and without a protocol and by port, beside the raw Berkeley DB
// read of the same key on an open handle (the limit) and the same lookups
// answered from the services file (the scan). Ratios are printed after the
// run, from the figures of this one run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <db.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "portdex/services.h"
#include "services/paths.h"

namespace {

using std::string;

constexpr char kNmapServices[] = "/usr/share/nmap/nmap-services";
constexpr std::size_t kGeneratedEntries = 27000;
constexpr std::size_t kLookupKeys = 1000;
// The database once the accessor on it is open: the file accessor must not
// find it, and the raw handle opens it under this name.
const string kHiddenDatabase = string(portdex::kSysconfDir) + "/services.db.bench";

struct entry {
  string name;
  string proto;
  unsigned port;
};

// "name port/proto" lines: nmap's list without its frequency column, or
// generated names with ports and protocols of the same spread.
std::vector<entry> load_entries(bool *from_nmap) {
  std::vector<entry> out;
  std::ifstream in(kNmapServices);
  string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    string name, port_proto;
    if (!(fields >> name >> port_proto)) continue;
    const std::size_t slash = port_proto.find('/');
    if (slash == string::npos) continue;
    out.push_back({name, port_proto.substr(slash + 1),
                   static_cast<unsigned>(std::stoul(port_proto.substr(0, slash)))});
  }
  *from_nmap = !out.empty();
  if (*from_nmap) return out;
  static const char *const protos[] = {"tcp", "udp", "sctp"};
  for (std::size_t i = 0; i < kGeneratedEntries; ++i) {
    out.push_back({"svc" + std::to_string(i), protos[i % 3], static_cast<unsigned>(i / 3 + 1)});
  }
  return out;
}

struct lookup_key {
  entry e;
  string name_key;  // name/proto and its zero byte
  string bare_key;  // name/ and its zero byte
  string port_key;  // two zero bytes, the port bytes, proto and its zero byte
};

struct fixture {
  std::vector<lookup_key> keys;
  std::size_t entries = 0;
  bool nmap = false;
  sv_accessor *database = nullptr;  // answers from the database
  sv_accessor *file = nullptr;      // answers from the services file
  DB *raw = nullptr;
  DBC *cursor = nullptr;
  string error;
};

fixture *setup() {
  auto *f = new fixture;
  const std::vector<entry> all = load_entries(&f->nmap);
  f->entries = all.size();

  std::FILE *out = std::fopen(portdex::kServicesPath, "w");
  if (out == nullptr) {
    f->error = "cannot write the services file";
    return f;
  }
  std::map<string, int> name_uses, port_uses;
  for (const entry &e : all) {
    std::fprintf(out, "%s\t%u/%s\n", e.name.c_str(), e.port, e.proto.c_str());
    ++name_uses[e.name + "/" + e.proto];
    ++port_uses[std::to_string(e.port) + "/" + e.proto];
  }
  std::fclose(out);
  ::unlink(kHiddenDatabase.c_str());
  // Repeated names draw the tool's warnings; they are not this run's business.
  const string cmd = string(PORTDEX_TOOL) + " " + portdex::kServicesPath + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    f->error = "the tool failed";
    return f;
  }

  // Entries that only one line names, by name and by port, spread over the
  // file: every source then answers each lookup with the same entry.
  std::vector<entry> unique;
  for (const entry &e : all) {
    if (name_uses[e.name + "/" + e.proto] == 1 &&
        port_uses[std::to_string(e.port) + "/" + e.proto] == 1) {
      unique.push_back(e);
    }
  }
  const std::size_t step = unique.size() / kLookupKeys > 0 ? unique.size() / kLookupKeys : 1;
  for (std::size_t i = 0; i < unique.size() && f->keys.size() < kLookupKeys; i += step) {
    const entry &e = unique[i];
    lookup_key k{e, e.name + "/" + e.proto + '\0', e.name + "/" + '\0', string(2, '\0')};
    k.port_key += char(e.port >> 8);
    k.port_key += char(e.port & 0xff);
    k.port_key += e.proto + '\0';
    f->keys.push_back(k);
  }

  f->database = __vex_lcl_sv();
  f->file = __vex_lcl_sv();
  const lookup_key &probe = f->keys.front();
  if (f->database->lookup_name(f->database, probe.e.name.c_str(), probe.e.proto.c_str()) ==
      nullptr) {
    f->error = "the database accessor finds nothing";
    return f;
  }
  std::rename(portdex::kDatabasePath, kHiddenDatabase.c_str());
  if (f->file->lookup_name(f->file, probe.e.name.c_str(), probe.e.proto.c_str()) == nullptr) {
    f->error = "the file accessor finds nothing";
    return f;
  }

  if (db_create(&f->raw, nullptr, 0) != 0 ||
      f->raw->open(f->raw, nullptr, kHiddenDatabase.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) !=
          0 ||
      f->raw->cursor(f->raw, nullptr, &f->cursor, 0) != 0) {
    f->error = "the raw handle does not open";
  }
  return f;
}

fixture &bench_fixture() {
  static fixture *f = setup();
  return *f;
}

void teardown() {
  fixture &f = bench_fixture();
  if (f.cursor != nullptr) f.cursor->close(f.cursor);
  if (f.raw != nullptr) f.raw->close(f.raw, 0);
  if (f.database != nullptr) f.database->close(f.database);
  if (f.file != nullptr) f.file->close(f.file);
  ::unlink(kHiddenDatabase.c_str());
  ::unlink(portdex::kServicesPath);
}

// Runs one lookup per iteration over the keys in turn; a lookup that finds
// nothing, or another port, stops the benchmark with an error.
template <typename Lookup>
void run_lookups(benchmark::State &state, Lookup lookup) {
  fixture &f = bench_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const lookup_key &k = f.keys[i];
    const int port = lookup(f, k);
    if (port != static_cast<int>(k.e.port)) {
      state.SkipWithError(("wrong answer for " + k.e.name + "/" + k.e.proto).c_str());
      break;
    }
    if (++i == f.keys.size()) i = 0;
  }
  state.counters["entries"] = static_cast<double>(f.entries);
}

int port_of(const servent *e) {
  return e != nullptr ? ntohs(static_cast<uint16_t>(e->s_port)) : -1;
}

int raw_port(const DBT &value) {
  const auto *b = static_cast<const unsigned char *>(value.data);
  return b[0] << 8 | b[1];
}

void BM_RawGetNameProto(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) {
    DBT key{};
    DBT value{};
    key.data = const_cast<char *>(k.name_key.data());
    key.size = static_cast<u_int32_t>(k.name_key.size());
    if (f.raw->get(f.raw, nullptr, &key, &value, 0) != 0) return -1;
    return raw_port(value);
  });
}

void BM_RawCursorName(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) {
    DBT key{};
    DBT value{};
    key.data = const_cast<char *>(k.bare_key.data());
    key.size = static_cast<u_int32_t>(k.bare_key.size());
    // As for the accessor, any protocol of the name will do.
    if (f.cursor->get(f.cursor, &key, &value, DB_SET_RANGE) != 0) return -1;
    return static_cast<int>(k.e.port);
  });
}

void BM_RawGetPort(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) {
    DBT key{};
    DBT value{};
    key.data = const_cast<char *>(k.port_key.data());
    key.size = static_cast<u_int32_t>(k.port_key.size());
    if (f.raw->get(f.raw, nullptr, &key, &value, 0) != 0) return -1;
    return static_cast<int>(k.e.port);
  });
}

int by_name(sv_accessor *sv, const lookup_key &k) {
  return port_of(sv->lookup_name(sv, k.e.name.c_str(), k.e.proto.c_str()));
}
// Without a protocol the sources may choose different entries of the name.
int by_bare_name(sv_accessor *sv, const lookup_key &k) {
  return sv->lookup_name(sv, k.e.name.c_str(), nullptr) != nullptr ? static_cast<int>(k.e.port)
                                                                   : -1;
}
int by_port(sv_accessor *sv, const lookup_key &k) {
  return port_of(sv->lookup_port(sv, htons(static_cast<uint16_t>(k.e.port)), k.e.proto.c_str()));
}

void BM_DatabaseNameProto(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) { return by_name(f.database, k); });
}
void BM_DatabaseName(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) { return by_bare_name(f.database, k); });
}
void BM_DatabasePort(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) { return by_port(f.database, k); });
}
void BM_FileNameProto(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) { return by_name(f.file, k); });
}
void BM_FileName(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) { return by_bare_name(f.file, k); });
}
void BM_FilePort(benchmark::State &state) {
  run_lookups(state, [](fixture &f, const lookup_key &k) { return by_port(f.file, k); });
}

BENCHMARK(BM_RawGetNameProto);
BENCHMARK(BM_DatabaseNameProto);
BENCHMARK(BM_RawCursorName);
BENCHMARK(BM_DatabaseName);
BENCHMARK(BM_RawGetPort);
BENCHMARK(BM_DatabasePort);
BENCHMARK(BM_FileNameProto)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilePort)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      // The median of the repetitions when there are several.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const string name = r.run_name.str();
      if (median || (r.run_type == Run::RT_Iteration && ns_.count(name) == 0)) {
        ns_[name] = r.GetAdjustedRealTime() * unit_ns(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nratios (same run):\n");
    ratio("database name/proto vs raw get", "BM_DatabaseNameProto", "BM_RawGetNameProto", 1.5,
          false);
    ratio("database name vs raw cursor", "BM_DatabaseName", "BM_RawCursorName", 1.5, false);
    ratio("database port vs raw get", "BM_DatabasePort", "BM_RawGetPort", 1.5, false);
    ratio("file scan vs database, name/proto", "BM_FileNameProto", "BM_DatabaseNameProto", 500,
          true);
    ratio("file scan vs database, name", "BM_FileName", "BM_DatabaseName", 500, true);
    ratio("file scan vs database, port", "BM_FilePort", "BM_DatabasePort", 500, true);
  }

 private:
  static double unit_ns(benchmark::TimeUnit u) {
    switch (u) {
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

  void ratio(const char *what, const char *a, const char *b, double goal, bool at_least) const {
    auto ia = ns_.find(a);
    auto ib = ns_.find(b);
    if (ia == ns_.end() || ib == ns_.end()) return;
    const double r = ia->second / ib->second;
    const bool met = at_least ? r >= goal : r <= goal;
    std::printf("  %-36s %10.2fx  (goal %s %gx: %s)\n", what, r, at_least ? ">=" : "<=", goal,
                met ? "met" : "missed");
  }

  std::map<string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
  // The machine is shared: by default each benchmark is repeated, the
  // repetitions of all of them interleaved, and the ratios taken from the
  // medians. Flags given on the command line come later and win.
  std::vector<char *> args{argv[0]};
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static char min_time[] = "--benchmark_min_time=0.2";
  for (char *a : {repetitions, interleave, aggregates, min_time}) args.push_back(a);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  fixture &f = bench_fixture();
  std::printf("services file: %zu entries (%s), %zu lookup keys\n", f.entries,
              f.nmap ? kNmapServices : "generated", f.keys.size());
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  teardown();
  benchmark::Shutdown();
  return 0;
}
