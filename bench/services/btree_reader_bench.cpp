// The B-tree reader beside libdb on the databases the tool builds from
// Debian's services list (this machine's /etc/services, read only) and from
// nmap's: opening and closing a file, and warm keyed reads (get, and seek
// to the same key) against libdb's get and positioned cursor read on a
// handle opened with its defaults. libdb maps a small read-only file only
// when its pages need no checking at page-in, so its reads run on a copy
// of the records without checksums (mapped), and its get also on the
// tool's file itself (read through its cache). Ratios are printed after
// the run, from the figures of this one run.
//
// BM_DistinctLookupsRss: what 100,000 distinct gets on a database of
// 1,000,000 entries (a name and a port record each, written with libdb)
// add to the resident memory of a fresh child process that makes them.

#include <benchmark/benchmark.h>
#include <db.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "services/btree_reader.h"
#include "services/paths.h"

namespace {

using std::string;
namespace btree = portdex::btree;

constexpr std::size_t kLookupKeys = 1000;
constexpr char kDebianServices[] = "/etc/services";

struct database {
  const char *list;
  string path;               // as the tool wrote it, with checksums
  string plain;              // the same records without checksums
  std::vector<string> keys;  // spread over all of the file's keys
  bool mapped = false;       // whether libdb maps plain
};

struct fixture {
  database files[2] = {{"debian", {}, {}, {}}, {"nmap", {}, {}, {}}};
  string error;
};

DB *open_libdb(const string &path) {
  DB *d = nullptr;
  if (db_create(&d, nullptr, 0) != 0) return nullptr;
  if (d->open(d, nullptr, path.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) != 0) {
    d->close(d, 0);
    return nullptr;
  }
  return d;
}

// Whether the process maps path, as /proc/self/maps tells.
bool mapped(const string &path) {
  std::ifstream maps("/proc/self/maps");
  for (string line; std::getline(maps, line);)
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  return false;
}

// Builds the database of the services text with the tool and its copy
// without checksums, and picks the lookup keys from the database's own.
bool build(const string &services, database *out) {
  std::ofstream(portdex::kServicesPath) << services;
  if (portdex::bench::run({PORTDEX_TOOL, portdex::kServicesPath}, true) != 0) return false;
  out->path = string(portdex::kDatabasePath) + "." + out->list;
  out->plain = out->path + ".plain";
  if (std::rename(portdex::kDatabasePath, out->path.c_str()) != 0) return false;
  DB *d = open_libdb(out->path);
  DB *copy = nullptr;
  DBC *c = nullptr;
  ::unlink(out->plain.c_str());
  if (d == nullptr || d->cursor(d, nullptr, &c, 0) != 0 || db_create(&copy, nullptr, 0) != 0 ||
      copy->open(copy, nullptr, out->plain.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644) != 0)
    return false;
  std::vector<string> all;
  DBT k{};
  DBT v{};
  bool ok = true;
  while (ok && c->get(c, &k, &v, DB_NEXT) == 0) {
    all.emplace_back(static_cast<char *>(k.data), k.size);
    ok = copy->put(copy, nullptr, &k, &v, 0) == 0;
  }
  c->close(c);
  d->close(d, 0);
  if (copy->close(copy, 0) != 0 || !ok) return false;
  if (DB *m = open_libdb(out->plain); m != nullptr) {
    out->mapped = mapped(out->plain);
    m->close(m, 0);
  }
  const std::size_t step = all.size() / kLookupKeys > 0 ? all.size() / kLookupKeys : 1;
  for (std::size_t i = 0; i < all.size() && out->keys.size() < kLookupKeys; i += step)
    out->keys.push_back(all[i]);
  // Out of the file's order, the same order in every run.
  std::shuffle(out->keys.begin(), out->keys.end(), std::mt19937(1));
  return !out->keys.empty();
}

fixture *setup() {
  auto *f = new fixture;
  std::ifstream debian(kDebianServices);
  std::stringstream debian_text;
  debian_text << debian.rdbuf();
  std::ostringstream nmap_text;
  portdex::bench::write_services(nmap_text, portdex::bench::nmap_entries(), false);
  if (debian_text.str().empty() || nmap_text.str().empty())
    f->error = "Debian's or nmap's services list is missing";
  else if (!build(debian_text.str(), &f->files[0]) || !build(nmap_text.str(), &f->files[1]))
    f->error = "cannot build the databases";
  ::unlink(portdex::kServicesPath);
  return f;
}

fixture &bench_fixture() {
  static fixture *f = setup();
  return *f;
}

const database *database_for(benchmark::State &state) {
  fixture &f = bench_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return nullptr;
  }
  return &f.files[state.range(0)];
}

// --- Opening ------------------------------------------------------------------

void BM_OpenLibdb(benchmark::State &state) {
  const database *d = database_for(state);
  if (d == nullptr) return;
  for (auto _ : state) {
    DB *db = open_libdb(d->path);
    if (db == nullptr || db->close(db, 0) != 0) {
      state.SkipWithError("the open failed");
      break;
    }
  }
}

// Each open is the file's only one: the metadata page is read and checked,
// the cache made and freed.
void BM_OpenReader(benchmark::State &state) {
  const database *d = database_for(state);
  if (d == nullptr) return;
  for (auto _ : state) {
    btree::reader *r = btree::open(d->path.c_str());
    if (r == nullptr) {
      state.SkipWithError("the open failed");
      break;
    }
    btree::close(r);
  }
}

// --- Warm keyed reads ------------------------------------------------------------

DBT dbt(const string &s) {
  DBT d{};
  d.data = const_cast<char *>(s.data());
  d.size = static_cast<u_int32_t>(s.size());
  return d;
}

void run_libdb_gets(benchmark::State &state, bool plain) {
  const database *d = database_for(state);
  if (d == nullptr) return;
  DB *db = open_libdb(plain ? d->plain : d->path);
  if (db == nullptr) {
    state.SkipWithError("the open failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    DBT key = dbt(d->keys[i]);
    DBT value{};
    if (db->get(db, nullptr, &key, &value, 0) != 0) {
      state.SkipWithError("a key was not found");
      break;
    }
    benchmark::DoNotOptimize(value.data);
    if (++i == d->keys.size()) i = 0;
  }
  db->close(db, 0);
}

void BM_GetLibdb(benchmark::State &state) { run_libdb_gets(state, true); }
void BM_GetLibdbChecksummed(benchmark::State &state) { run_libdb_gets(state, false); }

void BM_SeekLibdb(benchmark::State &state) {
  const database *d = database_for(state);
  if (d == nullptr) return;
  DB *db = open_libdb(d->plain);
  DBC *c = nullptr;
  if (db == nullptr || db->cursor(db, nullptr, &c, 0) != 0) {
    state.SkipWithError("the open failed");
    if (db != nullptr) db->close(db, 0);
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    DBT key = dbt(d->keys[i]);
    DBT value{};
    if (c->get(c, &key, &value, DB_SET_RANGE) != 0) {
      state.SkipWithError("a key was not found");
      break;
    }
    benchmark::DoNotOptimize(value.data);
    if (++i == d->keys.size()) i = 0;
  }
  c->close(c);
  db->close(db, 0);
}

// A reader whose cache already holds every page the keys lead to.
btree::reader *warm_reader(benchmark::State &state, const database &d) {
  btree::reader *r = btree::open(d.path.c_str());
  if (r == nullptr) {
    state.SkipWithError("the open failed");
    return nullptr;
  }
  btree::bytes value{};
  for (const string &k : d.keys) btree::get(r, k.data(), k.size(), &value);
  return r;
}

void BM_GetReader(benchmark::State &state) {
  const database *d = database_for(state);
  if (d == nullptr) return;
  btree::reader *r = warm_reader(state, *d);
  if (r == nullptr) return;
  std::size_t i = 0;
  for (auto _ : state) {
    btree::bytes value{};
    if (btree::get(r, d->keys[i].data(), d->keys[i].size(), &value) != 0) {
      state.SkipWithError("a key was not found");
      break;
    }
    benchmark::DoNotOptimize(value.data);
    if (++i == d->keys.size()) i = 0;
  }
  btree::close(r);
}

void BM_SeekReader(benchmark::State &state) {
  const database *d = database_for(state);
  if (d == nullptr) return;
  btree::reader *r = warm_reader(state, *d);
  if (r == nullptr) return;
  std::size_t i = 0;
  for (auto _ : state) {
    btree::bytes key{};
    btree::bytes value{};
    if (btree::seek(r, d->keys[i].data(), d->keys[i].size(), &key, &value) != 0) {
      state.SkipWithError("a key was not found");
      break;
    }
    benchmark::DoNotOptimize(value.data);
    if (++i == d->keys.size()) i = 0;
  }
  btree::close(r);
}

// --- Memory of many distinct lookups ----------------------------------------------

constexpr std::size_t kLargeEntries = 1000000;
constexpr std::size_t kDistinctLookups = 100000;

string large_key(std::size_t i) {
  return portdex::bench::name_key("service" + std::to_string(i), i % 2 ? "udp" : "tcp");
}

bool write_large(const string &p) {
  DB *d = nullptr;
  if (db_create(&d, nullptr, 0) != 0) return false;
  bool ok = d->set_flags(d, DB_CHKSUM) == 0 &&
            d->open(d, nullptr, p.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644) == 0;
  for (std::size_t i = 0; ok && i < kLargeEntries; ++i) {
    const unsigned port = static_cast<unsigned>(i % 65536);
    const string proto = i % 2 ? "udp" : "tcp";
    const string name = "service" + std::to_string(i);
    const string name_key = large_key(i);
    const string port_key = portdex::bench::port_key(port, proto) + std::to_string(i);
    const string name_value = portdex::bench::port_bytes(port);
    const string port_value = name + "/" + proto + string(1, '\0');
    DBT k = dbt(name_key);
    DBT v = dbt(name_value);
    ok = d->put(d, nullptr, &k, &v, 0) == 0;
    k = dbt(port_key);
    v = dbt(port_value);
    ok = ok && d->put(d, nullptr, &k, &v, 0) == 0;
  }
  return d->close(d, 0) == 0 && ok;
}

// The large database, written once per run by a child, so that libdb's
// freed memory is not this process's to hand on; empty when it cannot be.
const string &large_database() {
  static const string path = [] {
    const string p = string(portdex::kDatabasePath) + ".large";
    ::unlink(p.c_str());
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(write_large(p) ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) return string();
    return p;
  }();
  return path;
}

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// In a child of its own, so that no other benchmark's pages count: the
// resident memory after open and after the lookups, kB added.
void BM_DistinctLookupsRss(benchmark::State &state) {
  const string &path = large_database();
  if (path.empty()) {
    state.SkipWithError("cannot build the large database");
    return;
  }
  long added = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::malloc_trim(0);  // what the parent freed is not resident memory of the lookups
      btree::reader *r = btree::open(path.c_str());
      const long before = resident_kb();
      long result = -1;
      if (r != nullptr) {
        std::size_t found = 0;
        btree::bytes value{};
        // Spread over the whole key space, each key once.
        for (std::size_t n = 0; n < kDistinctLookups; ++n) {
          const string k = large_key(n * (kLargeEntries / kDistinctLookups) + n % 7);
          found += btree::get(r, k.data(), k.size(), &value) == 0;
        }
        if (found == kDistinctLookups) result = resident_kb() - before;
      }
      if (::write(fds[1], &result, sizeof result) != sizeof result) ::_exit(1);
      ::_exit(0);
    }
    ::close(fds[1]);
    long result = -1;
    const bool read_ok = pid > 0 && ::read(fds[0], &result, sizeof result) == sizeof result;
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (!read_ok || result < 0) {
      state.SkipWithError("the lookups failed");
      return;
    }
    added = result;
  }
  state.counters["rss_added_kB"] = static_cast<double>(added);
}

// 0 is Debian's list, 1 nmap's.
void lists(benchmark::internal::Benchmark *b) { b->ArgName("list")->Arg(0)->Arg(1); }

BENCHMARK(BM_OpenLibdb)->Apply(lists)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenReader)->Apply(lists)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetLibdb)->Apply(lists);
BENCHMARK(BM_GetLibdbChecksummed)->Apply(lists);
BENCHMARK(BM_GetReader)->Apply(lists);
BENCHMARK(BM_SeekLibdb)->Apply(lists);
BENCHMARK(BM_SeekReader)->Apply(lists);
BENCHMARK(BM_DistinctLookupsRss)->Iterations(1)->Unit(benchmark::kMillisecond);

void ratio(const portdex::bench::timing_reporter &times, const char *what, const string &a,
           const string &b) {
  const auto r = times.ratio(a, b, portdex::bench::timing_reporter::clock::real);
  if (r) std::printf("  %-48s %8.2fx\n", what, *r);
}

void print_ratios(const portdex::bench::timing_reporter &times) {
  std::printf("\nratios (same run):\n");
  for (const char *list : {"list:0", "list:1"}) {
    const string s = string("/") + list;
    std::printf(" %s\n", list[5] == '0' ? "Debian's list" : "nmap's list");
    ratio(times, "reader open vs libdb open", "BM_OpenReader" + s, "BM_OpenLibdb" + s);
    ratio(times, "reader get vs libdb get (mapped)", "BM_GetReader" + s, "BM_GetLibdb" + s);
    ratio(times, "reader seek vs libdb get (mapped)", "BM_SeekReader" + s, "BM_GetLibdb" + s);
    ratio(times, "reader seek vs libdb positioned read (mapped)", "BM_SeekReader" + s,
          "BM_SeekLibdb" + s);
    ratio(times, "reader get vs libdb get (tool's file)", "BM_GetReader" + s,
          "BM_GetLibdbChecksummed" + s);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (!portdex::bench::initialize(argc, argv, "0.2")) return 1;
  fixture &f = bench_fixture();
  for (const database &d : f.files)
    std::printf("%s: %s; libdb %s its copy without checksums\n", d.list, d.path.c_str(),
                d.mapped ? "maps" : "does not map");
  portdex::bench::timing_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  for (const database &d : f.files) {
    ::unlink(d.path.c_str());
    ::unlink(d.plain.c_str());
  }
  ::unlink((string(portdex::kDatabasePath) + ".large").c_str());
  benchmark::Shutdown();
  return 0;
}
