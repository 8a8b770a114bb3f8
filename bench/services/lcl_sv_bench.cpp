// The services accessor on a database of about 27,000 entries (nmap's
// services list, or generated names when it is not installed), or of
// Debian's stock list with PORTDEX_BENCH_LIST=debian: lookups by name with
// and without a protocol and by port, beside Berkeley DB's own read of the
// same key on a handle opened with its defaults (mapped), and the same
// lookups answered from the services file (the scan). Ratios are printed
// after the run, from the figures of this one run.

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
#include <string>
#include <vector>

#include "bench_support.h"
#include "portdex/services.h"
#include "services/paths.h"

namespace {

using portdex::bench::service_entry;
using std::string;

constexpr std::size_t kLookupKeys = 1000;
// The database once the accessor on it is open: the file accessor must not
// find it, and the raw handle opens it under this name.
const string kHiddenDatabase = string(portdex::kSysconfDir) + "/services.db.bench";

struct lookup_key {
  service_entry e;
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

bool debian_list() {
  const char *list = std::getenv("PORTDEX_BENCH_LIST");
  return list != nullptr && std::strcmp(list, "debian") == 0;
}

fixture *setup() {
  auto *f = new fixture;
  const std::vector<service_entry> all = debian_list()
                                             ? portdex::bench::list_entries(portdex::bench::kDebianServices)
                                             : portdex::bench::load_entries(&f->nmap);
  f->entries = all.size();

  std::ofstream out(portdex::kServicesPath);
  portdex::bench::write_services(out, all, false);
  if (!out.flush()) {
    f->error = "cannot write the services file";
    return f;
  }
  out.close();
  std::map<string, int> name_uses, port_uses;
  for (const service_entry &e : all) {
    ++name_uses[e.name + "/" + e.proto];
    ++port_uses[std::to_string(e.port) + "/" + e.proto];
  }
  ::unlink(kHiddenDatabase.c_str());
  // Repeated names draw the tool's warnings; they are not this run's business.
  if (portdex::bench::run({PORTDEX_TOOL, portdex::kServicesPath}, true) != 0) {
    f->error = "the tool failed";
    return f;
  }

  // Entries that only one line names, by name and by port, spread over the
  // file: every source then answers each lookup with the same entry.
  std::vector<service_entry> unique;
  for (const service_entry &e : all) {
    if (name_uses[e.name + "/" + e.proto] == 1 &&
        port_uses[std::to_string(e.port) + "/" + e.proto] == 1) {
      unique.push_back(e);
    }
  }
  const std::size_t step = unique.size() / kLookupKeys > 0 ? unique.size() / kLookupKeys : 1;
  for (std::size_t i = 0; i < unique.size() && f->keys.size() < kLookupKeys; i += step) {
    const service_entry &e = unique[i];
    f->keys.push_back({e, portdex::bench::name_key(e.name, e.proto),
                       portdex::bench::name_key(e.name, ""),
                       portdex::bench::port_key(e.port, e.proto)});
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

// Each ratio with its goal: at most the goal, or at least it.
void ratio(const portdex::bench::timing_reporter &times, const char *what, const char *a,
           const char *b, double goal, bool at_least) {
  const auto r = times.ratio(a, b, portdex::bench::timing_reporter::clock::real);
  if (!r) return;
  const bool met = at_least ? *r >= goal : *r <= goal;
  std::printf("  %-36s %10.2fx  (goal %s %gx: %s)\n", what, *r, at_least ? ">=" : "<=", goal,
              met ? "met" : "missed");
}

void print_ratios(const portdex::bench::timing_reporter &times) {
  std::printf("\nratios (same run):\n");
  ratio(times, "database name/proto vs raw get", "BM_DatabaseNameProto", "BM_RawGetNameProto", 0.7,
        false);
  ratio(times, "database name vs raw cursor", "BM_DatabaseName", "BM_RawCursorName", 0.7, false);
  ratio(times, "database port vs raw get", "BM_DatabasePort", "BM_RawGetPort", 0.7, false);
  ratio(times, "file scan vs database, name/proto", "BM_FileNameProto", "BM_DatabaseNameProto", 500,
        true);
  ratio(times, "file scan vs database, name", "BM_FileName", "BM_DatabaseName", 500, true);
  ratio(times, "file scan vs database, port", "BM_FilePort", "BM_DatabasePort", 500, true);
}

}  // namespace

int main(int argc, char **argv) {
  if (!portdex::bench::initialize(argc, argv, "0.2")) return 1;
  fixture &f = bench_fixture();
  std::printf("services file: %zu entries (%s), %zu lookup keys\n", f.entries,
              debian_list() ? portdex::bench::kDebianServices
              : f.nmap      ? portdex::bench::kNmapServices
                            : "generated",
              f.keys.size());
  portdex::bench::timing_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  teardown();
  benchmark::Shutdown();
  return 0;
}
