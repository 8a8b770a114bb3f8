// What the reader's guards against damaged and replaced databases cost, on a
// database of about 27,000 entries (nmap's list, or generated names) and on
// one of its first kSmallEntries (about a stock services file): opening
// mapped (the library's default for a small read-only file), unmapped, with
// page checksums, and through the library's reader (regular file only,
// opened through its descriptor, metadata and page headers checked); keyed
// reads on each kind of handle (the reader's cache holds the whole file, up
// to a bound; a raw handle has the library's default); and the accessor's walk (which checks that
// keys ascend) beside a raw cursor walk. Ratios are printed after the run,
// from the figures of this one run.

#include <benchmark/benchmark.h>
#include <db.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "portdex/services.h"
#include "services/db.h"
#include "services/paths.h"

namespace {

using portdex::bench::service_entry;
using std::string;

// An upper bound, not a promise: a list shorter than this gives the small and the large database
// the same records.
constexpr std::size_t kSmallEntries = 600;
constexpr std::size_t kLookupKeys = 1000;

// Per size (0 small, 1 large): the database as the tool writes it (with
// checksums) and the same records without them, as an earlier build wrote.
struct database_files {
  string checksummed;
  string plain;
  std::vector<string> keys;  // name/proto and its zero byte
};

// Built once and then only read by the benchmarks. The benchmark argument is the index into files,
// and a non-empty error means that files may be incomplete, which files_for turns into a skipped
// benchmark.
struct fixture {
  database_files files[2];
  std::size_t entries = 0;
  string error;
};

// Walks the source with a cursor and puts each record into a new database on which DB_CHKSUM is
// never set, so the two files differ in their pages but hold the same keys and values.
bool copy_without_checksums(const string &from, const string &to) {
  ::unlink(to.c_str());
  DB *src = nullptr;
  DB *dst = nullptr;
  // Each step runs only if the one before it succeeded, so a handle that was never created stays
  // null. One whose open failed is not null and must still be closed, which is why the cleanup
  // below tests the pointers and not ok.
  bool ok = db_create(&src, nullptr, 0) == 0 &&
            src->open(src, nullptr, from.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) == 0 &&
            db_create(&dst, nullptr, 0) == 0 &&
            dst->open(dst, nullptr, to.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644) == 0;
  DBC *c = nullptr;
  if (ok && src->cursor(src, nullptr, &c, 0) == 0) {
    // Zeroed DBTs leave the returned memory to the library. It stays valid until the cursor's next
    // call, so each record has to be put before the next get.
    DBT k{};
    DBT v{};
    while (ok && c->get(c, &k, &v, DB_NEXT) == 0) ok = dst->put(dst, nullptr, &k, &v, 0) == 0;
    // Berkeley DB wants cursors closed before the database they belong to.
    c->close(c);
  }
  // Closing writes out the cached pages, so a failed close is a failed copy. The call stands
  // before ok so that it runs even when an earlier step has failed.
  if (dst != nullptr) ok = dst->close(dst, 0) == 0 && ok;
  if (src != nullptr) src->close(src, 0);
  return ok;
}

// Writes the list, has the tool build from it, then moves the result aside under the suffix. The
// tool writes to one fixed path, so without the move the second build would replace the first.
bool build(const std::vector<service_entry> &entries, database_files *out, const string &suffix) {
  std::ofstream list(portdex::kServicesPath);
  portdex::bench::write_services(list, entries, false);
  // Closed before the tool starts, so that the buffered text is in the file it reads.
  list.close();
  if (portdex::bench::run({PORTDEX_TOOL, portdex::kServicesPath}, true) != 0) return false;
  out->checksummed = string(portdex::kDatabasePath) + suffix;
  out->plain = out->checksummed + ".plain";
  if (std::rename(portdex::kDatabasePath, out->checksummed.c_str()) != 0) return false;
  // Spreads the keys over the whole list: 27,000 entries give a step of 27 and indexes 0, 27, up
  // to 26,973. With 600 entries the division gives 0, the step becomes 1 and all 600 keys are
  // used.
  const std::size_t step = entries.size() / kLookupKeys > 0 ? entries.size() / kLookupKeys : 1;
  for (std::size_t i = 0; i < entries.size() && out->keys.size() < kLookupKeys; i += step)
    out->keys.push_back(portdex::bench::name_key(entries[i].name, entries[i].proto));
  return copy_without_checksums(out->checksummed, out->plain);
}

fixture *setup() {
  auto *f = new fixture;
  bool nmap = false;
  const std::vector<service_entry> all = portdex::bench::load_entries(&nmap);
  f->entries = all.size();
  const std::vector<service_entry> small(all.begin(),
                                         all.begin() + std::min(all.size(), kSmallEntries));
  // A failed small build skips the large one. The fixture is returned either way, with the error
  // set for the benchmarks to report.
  if (!build(small, &f->files[0], ".small") || !build(all, &f->files[1], ".large"))
    f->error = "cannot build the databases";
  ::unlink(portdex::kServicesPath);
  return f;
}

// The first call does the building. main makes that call before the benchmarks run, which keeps
// the tool's work out of the timings.
fixture &bench_fixture() {
  static fixture *f = setup();
  return *f;
}

void teardown() {
  for (const database_files &d : bench_fixture().files) {
    ::unlink(d.checksummed.c_str());
    ::unlink(d.plain.c_str());
  }
  ::unlink(portdex::kDatabasePath);
}

// Returns an open read-only handle that the caller must close, or null. A handle whose open failed
// is still closed here, as the library requires.
DB *open_raw(const string &path, u_int32_t flags) {
  DB *d = nullptr;
  if (db_create(&d, nullptr, 0) != 0) return nullptr;
  if (d->open(d, nullptr, path.c_str(), nullptr, DB_BTREE, DB_RDONLY | flags, 0) != 0) {
    d->close(d, 0);
    return nullptr;
  }
  return d;
}

// After a null return the benchmark is already marked as skipped, and the caller must return
// without entering its timing loop.
const database_files *files_for(benchmark::State &state) {
  fixture &f = bench_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return nullptr;
  }
  return &f.files[state.range(0)];
}

// --- opening ----------------------------------------------------------------

template <typename Open>
void run_opens(benchmark::State &state, Open open) {
  const database_files *d = files_for(state);
  if (d == nullptr) return;
  for (auto _ : state) {
    if (!open(*d)) {
      state.SkipWithError("the open failed");
      break;
    }
  }
}

bool raw_open_close(const string &path, u_int32_t flags) {
  DB *d = open_raw(path, flags);
  return d != nullptr && d->close(d, 0) == 0;
}

void BM_OpenMapped(benchmark::State &state) {
  run_opens(state, [](const database_files &d) { return raw_open_close(d.plain, 0); });
}

void BM_OpenUnmapped(benchmark::State &state) {
  run_opens(state, [](const database_files &d) { return raw_open_close(d.plain, DB_NOMMAP); });
}

// Differs from BM_OpenUnmapped only in the file it opens, so the gap between the two is the cost
// of checksums and not of mapping.
void BM_OpenChecksummed(benchmark::State &state) {
  run_opens(state,
            [](const database_files &d) { return raw_open_close(d.checksummed, DB_NOMMAP); });
}

void BM_OpenReader(benchmark::State &state) {
  run_opens(state, [](const database_files &d) {
    portdex::db::handle *h = portdex::db::open(d.checksummed.c_str());
    return h != nullptr && portdex::db::close(h) == 0;
  });
}

// --- keyed reads --------------------------------------------------------------

template <bool kChecksummed>
void run_gets(benchmark::State &state, u_int32_t flags) {
  const database_files *d = files_for(state);
  if (d == nullptr) return;
  DB *db = open_raw(kChecksummed ? d->checksummed : d->plain, flags);
  if (db == nullptr) {
    state.SkipWithError("the open failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    DBT key{};
    DBT value{};
    key.data = const_cast<char *>(d->keys[i].data());
    // The size counts the zero byte at the end of the key, which is part of the stored key;
    // without it the lookup would miss.
    key.size = static_cast<u_int32_t>(d->keys[i].size());
    if (db->get(db, nullptr, &key, &value, 0) != 0) {
      state.SkipWithError("a key was not found");
      break;
    }
    if (++i == d->keys.size()) i = 0;
  }
  db->close(db, 0);
}

// Through the library's reader, whose cache holds the whole file.
void BM_GetReader(benchmark::State &state) {
  const database_files *d = files_for(state);
  if (d == nullptr) return;
  // The same file and keys as run_gets<true>, so the two differ only in the code that reads.
  portdex::db::handle *h = portdex::db::open(d->checksummed.c_str());
  if (h == nullptr) {
    state.SkipWithError("the open failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    portdex::db::dbt key{const_cast<char *>(d->keys[i].data()), d->keys[i].size()};
    portdex::db::dbt value{};
    if (portdex::db::get(h, &key, &value, 0) != 0) {
      state.SkipWithError("a key was not found");
      break;
    }
    if (++i == d->keys.size()) i = 0;
  }
  portdex::db::close(h);
}

void BM_GetMapped(benchmark::State &state) { run_gets<false>(state, 0); }
void BM_GetUnmapped(benchmark::State &state) { run_gets<false>(state, DB_NOMMAP); }
void BM_GetChecksummed(benchmark::State &state) { run_gets<true>(state, DB_NOMMAP); }

// --- walks ----------------------------------------------------------------------

void BM_WalkRaw(benchmark::State &state) {
  const database_files *d = files_for(state);
  if (d == nullptr) return;
  DB *db = open_raw(d->checksummed, DB_NOMMAP);
  DBC *c = nullptr;
  // The cursor is only asked for on an open database. If that request fails, the database is open
  // and has to be closed before returning.
  if (db == nullptr || db->cursor(db, nullptr, &c, 0) != 0) {
    state.SkipWithError("the open failed");
    if (db != nullptr) db->close(db, 0);
    return;
  }
  for (auto _ : state) {
    DBT k{};
    DBT v{};
    std::size_t n = 0;
    // DB_FIRST puts the one cursor back at the start for each iteration, and DB_NEXT then steps
    // until a get returns non-zero.
    for (u_int32_t op = DB_FIRST; c->get(c, &k, &v, op) == 0; op = DB_NEXT) ++n;
    benchmark::DoNotOptimize(n);
  }
  c->close(c);
  db->close(db, 0);
}

void BM_WalkAccessor(benchmark::State &state) {
  const database_files *d = files_for(state);
  if (d == nullptr) return;
  // link does not replace an existing name, so a leftover one has to go first.
  std::remove(portdex::kDatabasePath);
  // The accessor takes no path, so the database must stand under the fixed name. A hard link does
  // this without a copy, and removing it later leaves the suffixed file in place for other
  // benchmarks.
  if (::link(d->checksummed.c_str(), portdex::kDatabasePath) != 0) {
    state.SkipWithError("cannot put the database in place");
    return;
  }
  sv_accessor *sv = __vex_lcl_sv();
  for (auto _ : state) {
    std::size_t n = 0;
    // Starts each iteration from the first entry again, since the accessor keeps its position
    // between calls.
    sv->rewind(sv);
    while (sv->next(sv) != nullptr) ++n;
    benchmark::DoNotOptimize(n);
  }
  sv->close(sv);
  std::remove(portdex::kDatabasePath);
}

// The argument name becomes part of the benchmark's name, as in BM_GetMapped/large:1. print_ratios
// builds the same names, so a change here must be made there too.
void sizes(benchmark::internal::Benchmark *b) { b->ArgName("large")->Arg(0)->Arg(1); }

BENCHMARK(BM_OpenMapped)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenUnmapped)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenChecksummed)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenReader)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetMapped)->Apply(sizes);
BENCHMARK(BM_GetUnmapped)->Apply(sizes);
BENCHMARK(BM_GetChecksummed)->Apply(sizes);
BENCHMARK(BM_GetReader)->Apply(sizes);
BENCHMARK(BM_WalkRaw)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkAccessor)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// Prints nothing when either timing is missing, for example when a filter left one of the
// benchmarks out.
void ratio(const portdex::bench::timing_reporter &times, const char *what, const string &a,
           const string &b) {
  const auto r = times.ratio(a, b, portdex::bench::timing_reporter::clock::real);
  if (r) std::printf("  %-44s %8.2fx\n", what, *r);
}

void print_ratios(const portdex::bench::timing_reporter &times) {
  std::printf("\nratios (same run):\n");
  for (const char *size : {"large:0", "large:1"}) {
    const string s = string("/") + size;
    // Index 6 is the digit after the six characters of "large:".
    std::printf(" %s\n", size[6] == '0' ? "small database" : "large database");
    ratio(times, "open unmapped vs mapped", "BM_OpenUnmapped" + s, "BM_OpenMapped" + s);
    ratio(times, "open checksummed vs mapped", "BM_OpenChecksummed" + s, "BM_OpenMapped" + s);
    ratio(times, "open through the reader vs mapped", "BM_OpenReader" + s, "BM_OpenMapped" + s);
    // Both sides read the checksummed file, so this ratio shows what the reader adds beyond the
    // checksums.
    ratio(times, "open through the reader vs checksummed", "BM_OpenReader" + s,
          "BM_OpenChecksummed" + s);
    ratio(times, "get unmapped vs mapped", "BM_GetUnmapped" + s, "BM_GetMapped" + s);
    ratio(times, "get checksummed vs mapped", "BM_GetChecksummed" + s, "BM_GetMapped" + s);
    ratio(times, "get through the reader vs mapped", "BM_GetReader" + s, "BM_GetMapped" + s);
    ratio(times, "accessor walk vs raw cursor walk", "BM_WalkAccessor" + s, "BM_WalkRaw" + s);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (!portdex::bench::initialize(argc, argv, "0.2")) return 1;
  fixture &f = bench_fixture();
  std::printf("services list: %zu entries; small database: its first %zu\n", f.entries,
              kSmallEntries);
  portdex::bench::timing_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  // Must follow the benchmarks, which open the database files by name on each run.
  teardown();
  benchmark::Shutdown();
  return 0;
}
