// getservbyname through the name service switch module against glibc's
// files source (a linear scan of the services file) and Debian's libnss-db
// (services: db), on Debian's stock list (/etc/services), on nmap's and on
// a generated list of 1,000,000 entries,
// each source selected in-process with __nss_configure_lookup, with 1, 2,
// 4, 8 and 16 threads looking up at once in one process. Prints, for each
// list, each source's lookups per second at each thread count over its own
// at one thread (and that over the thread count: 1 is linear), each peer's
// time per lookup over the module's, and the peak memory of a process whose
// threads all look up, at 16 threads over one. Pin the run to the cores it
// may use (taskset -c 0-7 ...): scaling is only linear up to those. The
// module's entry point called directly shows its own scaling apart from
// glibc's work around each call, and a loop of plain computation, run at
// the same thread counts, how far the machine itself scales.
//
// The module's warm hits and misses, through glibc and at its entry point,
// are also set beside a raw libdb get of the same key (name/tcp and its
// zero byte) on a handle of the module's own database opened with libdb's
// defaults but a cache that holds the pages the samples reach: the floor of
// a keyed read from memory, before any decoding or copying. glibc's own
// part of a call (through glibc less at the entry point) is set beside it
// too: the module's figure through glibc is at least that.
//
// glibc's sources read fixed paths (/etc/services, /var/lib/misc/services.db)
// and so does the module (PORTDEX_SYSCONFDIR): the benchmark runs itself
// again in a private mount namespace in which the benchmark's own files are
// bind-mounted over those paths, one list at a time, and removes its files
// afterwards. Nothing is written to the real paths. Needs root (for the
// mount namespace).
#include <benchmark/benchmark.h>
#include <db.h>
#include <dlfcn.h>
#include <netdb.h>
#include <nss.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "mount_view.h"
#include "services/paths.h"

namespace {

namespace fs = std::filesystem;
using portdex::bench::run;
using portdex::bench::service_entry;

constexpr char kModule[] = PORTDEX_NSS_MODULE;
constexpr char kDbMakefile[] = "/var/lib/misc/Makefile";
constexpr char kDbDir[] = "/var/lib/misc";
constexpr char kFilesPath[] = "/etc/services";
constexpr char kStockServices[] = "/etc/services";
// Set in the environment of the run inside the namespace: the benchmark's
// directory and the list's label.
constexpr char kInsideVar[] = "PORTDEX_NSS_BENCH_DIR";
constexpr char kListVar[] = "PORTDEX_NSS_BENCH_LIST";
// The first argument of a process that measures peak memory.
constexpr char kPeakArg[] = "--peak-memory";
// Names looked up in turn, spread evenly over the file.
constexpr std::size_t kSampleNames = 64;
constexpr std::size_t kMillion = 1'000'000;
// The names a peak-memory process looks up at most, spread evenly over the
// list: on the 1,000,000-entry list every name would take libnss-db, which
// opens its database at each lookup, minutes.
constexpr std::size_t kMostMemoryNames = 20'000;
constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};
constexpr int kMostThreads = 16;

// The sources, each with an entry that only its own file holds, so that a
// run can tell which source answered.
struct source {
  const char *nss_name;
  const char *marker;
};
constexpr source kPortdex = {"portdex", "portdex-bench-marker"};
constexpr source kFiles = {"files", "files-bench-marker"};
constexpr source kDb = {"db", "db-bench-marker"};
constexpr source kSources[] = {kPortdex, kFiles, kDb};

// Reports what went wrong; 1, the exit status.
int fail(const std::string &what) {
  std::fprintf(stderr, "nss_portdex_bench: %s\n", what.c_str());
  return 1;
}

bool report(const std::string &what) {
  fail(what);
  return false;
}

// --- outside the namespace: the benchmark's files ---------------------------

struct list {
  const char *label;
  std::vector<service_entry> entries;
};

// Debian's list as it is installed; nmap's converted to the services
// format; the generated one.
std::vector<list> lists() {
  std::vector<service_entry> stock;
  std::ifstream in(kStockServices);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string name, port_proto;
    if (!(words >> name >> port_proto)) continue;
    const std::size_t slash = port_proto.find('/');
    if (slash == std::string::npos) continue;
    stock.push_back({name, static_cast<unsigned>(std::atoi(port_proto.c_str())),
                     port_proto.substr(slash + 1), ""});
  }
  return {{"debian", stock},
          {"nmap", portdex::bench::nmap_entries()},
          {"million", portdex::bench::numbered_entries(kMillion)}};
}

// The entries without comments, and the source's marker.
bool write_services(const fs::path &path, const std::vector<service_entry> &base, const source &s) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  portdex::bench::write_services(out, base, false);
  out << s.marker << "\t1/tcp\n";
  return static_cast<bool>(out.flush());
}

int bind(const fs::path &from, const char *onto) {
  if (mount(from.c_str(), onto, nullptr, MS_BIND, nullptr) == 0) return 0;
  return fail(std::string("bind ") + from.string() + " over " + onto + ": " + std::strerror(errno));
}

// In a child: a private mount namespace with the benchmark's files over the
// sources' paths, the module's database built there, then this program again.
[[noreturn]] void enter_namespace(const fs::path &dir, const char *label, char **argv) {
  char why[256];
  if (!portdex::test::private_mount_namespace(why, sizeof why)) _exit(fail(why));
  if (bind(dir / "portdex", portdex::kSysconfDir) != 0 ||
      bind(dir / "files" / "services", kFilesPath) != 0 || bind(dir / "db", kDbDir) != 0)
    _exit(1);
  // The tool writes into PORTDEX_SYSCONFDIR, here the benchmark's directory.
  const std::string portdex_src = (dir / "portdex-services").string();
  if (run({PORTDEX_TOOL, portdex_src}, true) != 0) _exit(fail("the tool failed on " + portdex_src));
  const std::string module_dir = fs::path(kModule).parent_path();
  setenv("LD_LIBRARY_PATH", module_dir.c_str(), 1);
  setenv(kInsideVar, dir.c_str(), 1);
  setenv(kListVar, label, 1);
  execv("/proc/self/exe", argv);
  _exit(fail(std::string("execv: ") + std::strerror(errno)));
}

// The three services files, and libnss-db's database built from its own with
// its own Makefile rule, the rule's paths pointed at the benchmark's.
bool prepare_files(const fs::path &dir, const list &l) {
  fs::create_directories(dir / "portdex");
  fs::create_directories(dir / "db");
  if (!write_services(dir / "files" / "services", l.entries, kFiles) ||
      !write_services(dir / "db-etc" / "services", l.entries, kDb) ||
      !write_services(dir / "portdex-services", l.entries, kPortdex))
    return report("cannot write the services files");
  if (run({"make", "-s", "-f", kDbMakefile, "ETC=" + (dir / "db-etc").string(),
           "VAR_DB=" + (dir / "db").string(), (dir / "db" / "services.db").string()},
          true) != 0)
    return report("libnss-db's Makefile could not build services.db");
  std::printf("%s: %zu services entries\n", l.label, l.entries.size() + 1);
  std::fflush(stdout);
  return true;
}

int outside(char **argv) {
  if (std::strcmp(portdex::kSysconfDir, "/etc") == 0)
    return fail("configure the benchmarks with a PORTDEX_SYSCONFDIR of their own");
  if (geteuid() != 0) return fail("needs root, for a private mount namespace");
  for (const char *p : {kFilesPath, kDbMakefile, portdex::bench::kNmapServices})
    if (!fs::exists(p))
      return fail(std::string(p) + " is missing (packages netbase, libnss-db, nmap-common)");
  mkdir(portdex::kSysconfDir, 0755);

  int status = 0;
  for (const list &l : lists()) {
    char tmpl[] = "/tmp/portdex-nss-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
    const fs::path dir = tmpl;
    int list_status = 1;
    if (prepare_files(dir, l)) {
      pid_t pid = fork();
      if (pid == 0) enter_namespace(dir, l.label, argv);
      int child;
      if (pid > 0 && waitpid(pid, &child, 0) == pid && WIFEXITED(child))
        list_status = WEXITSTATUS(child);
    }
    fs::remove_all(dir);
    if (list_status != 0) status = list_status;
  }
  return status;
}

// --- inside the namespace: the benchmarks -----------------------------------

struct sample {
  std::string name;
  int port;
};

// Names whose tcp entry is the only one of that name, in file order, but
// the marker of the file they are read from.
std::vector<sample> unique_tcp_names(const fs::path &services) {
  std::vector<sample> tcp;
  std::map<std::string, int> seen;
  std::ifstream in(services);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, port_proto;
    words >> name >> port_proto;
    std::size_t slash = port_proto.find('/');
    if (slash == std::string::npos || port_proto.substr(slash + 1) != "tcp") continue;
    if (++seen[name] == 1) tcp.push_back({name, std::atoi(port_proto.c_str())});
  }
  std::erase_if(tcp,
                [&seen](const sample &s) { return seen[s.name] != 1 || s.name == kFiles.marker; });
  return tcp;
}

// Of those, kSampleNames evenly spread over the file, so that the linear
// scan reads half of it on average.
std::vector<sample> sample_names(const std::vector<sample> &tcp) {
  std::vector<sample> picked;
  for (std::size_t i = 0; i < kSampleNames && !tcp.empty(); ++i)
    picked.push_back(tcp[(2 * i + 1) * tcp.size() / (2 * kSampleNames)]);
  return picked;
}

bool use(const source &s) { return __nss_configure_lookup("services", s.nss_name) == 0; }

const source *source_named(const std::string &name) {
  for (const source &s : kSources)
    if (name == s.nss_name) return &s;
  return nullptr;
}

// Every source answers the samples and its own marker, and only its own.
bool check_sources(const std::vector<sample> &names) {
  bool ok = true;
  for (const source &s : kSources) {
    if (!use(s)) return report(std::string("cannot select ") + s.nss_name);
    for (const source &m : kSources) {
      const bool found = getservbyname(m.marker, "tcp") != nullptr;
      if (found != (&m == &s)) {
        ok = report(std::string(s.nss_name) + (found ? " answers " : " does not answer ") +
                    m.marker);
      }
    }
    for (const sample &n : names) {
      servent *e = getservbyname(n.name.c_str(), "tcp");
      if (e == nullptr || ntohs(static_cast<uint16_t>(e->s_port)) != n.port) {
        ok = report(std::string(s.nss_name) + " gives a wrong answer for " + n.name + "/tcp");
        break;
      }
    }
  }
  return ok;
}

// One name of names after another, from a place of the thread's own; false
// when one was not found.
bool look_up(const std::vector<sample> &names, std::size_t from, std::size_t count) {
  std::size_t misses = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const sample &n = names[(from + i) % names.size()];
    servent s;
    servent *result = nullptr;
    char buf[1024];
    getservbyname_r(n.name.c_str(), "tcp", &s, buf, sizeof buf, &result);
    misses += result == nullptr;
  }
  return misses == 0;
}

// Before a run's threads start: no lookup may run while the line changes.
template <const source &S>
void select(const benchmark::State &) {
  if (!use(S)) std::abort();
}

void lookups(benchmark::State &state, const std::vector<sample> *names) {
  // Each thread is new: its first lookups make what it keeps (the
  // module's context, the sources' open files), before the clock starts.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  std::size_t misses = look_up(*names, i, names->size()) ? 0 : 1;
  for (auto _ : state) {
    const sample &n = (*names)[i % names->size()];
    servent result_buf;
    servent *result = nullptr;
    char buf[1024];
    getservbyname_r(n.name.c_str(), "tcp", &result_buf, buf, sizeof buf, &result);
    benchmark::DoNotOptimize(result);
    misses += result == nullptr;
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (misses != 0) state.SkipWithError("a lookup found nothing");
}

// The module's entry point called directly, as glibc calls it: what the
// module itself costs, without glibc's own work around each call (which
// writes a process-wide counter of its nscd retries at every lookup).
using by_name_fn = nss_status (*)(const char *, const char *, servent *, char *, size_t, int *);

by_name_fn module_entry() {
  static const by_name_fn fn = [] {
    void *h = dlopen(kModule, RTLD_NOW);
    return h != nullptr ? reinterpret_cast<by_name_fn>(dlsym(h, "_nss_portdex_getservbyname_r"))
                        : nullptr;
  }();
  return fn;
}

void entry_lookups(benchmark::State &state, const std::vector<sample> *names) {
  const by_name_fn by_name = module_entry();
  if (by_name == nullptr) {
    state.SkipWithError("cannot find the module's entry point");
    return;
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  std::size_t misses = look_up(*names, i, names->size()) ? 0 : 1;
  for (auto _ : state) {
    const sample &n = (*names)[i % names->size()];
    servent result;
    char buf[1024];
    int err = 0;
    const nss_status st = by_name(n.name.c_str(), "tcp", &result, buf, sizeof buf, &err);
    benchmark::DoNotOptimize(st);
    misses += st != NSS_STATUS_SUCCESS;
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (misses != 0) state.SkipWithError("a lookup found nothing");
}
constexpr char kEntry[] = "entry_point/portdex";

// The names that no list holds, for misses.
std::vector<sample> absent_names(const std::vector<sample> &names) {
  std::vector<sample> out;
  for (const sample &n : names) out.push_back({n.name + "-absent", n.port});
  return out;
}

// Keyed lookups of names that are not there: each must find nothing.
void miss_lookups(benchmark::State &state, const std::vector<sample> *absent) {
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    servent result_buf;
    servent *result = nullptr;
    char buf[1024];
    getservbyname_r((*absent)[i++ % absent->size()].name.c_str(), "tcp", &result_buf, buf,
                    sizeof buf, &result);
    benchmark::DoNotOptimize(result);
    found += result != nullptr;
  }
  state.SetItemsProcessed(state.iterations());
  if (found != 0) state.SkipWithError("a missing name was found");
}

void entry_misses(benchmark::State &state, const std::vector<sample> *absent) {
  const by_name_fn by_name = module_entry();
  if (by_name == nullptr) {
    state.SkipWithError("cannot find the module's entry point");
    return;
  }
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    servent result;
    char buf[1024];
    int err = 0;
    const nss_status st = by_name((*absent)[i++ % absent->size()].name.c_str(), "tcp", &result, buf,
                                  sizeof buf, &err);
    benchmark::DoNotOptimize(st);
    found += st == NSS_STATUS_SUCCESS;
  }
  state.SetItemsProcessed(state.iterations());
  if (found != 0) state.SkipWithError("a missing name was found");
}

// A raw libdb get of each name's key: found is whether the keys are there.
struct raw_keys {
  DB *db;
  std::vector<std::string> keys;  // name/tcp and its zero byte
  bool found;
};

raw_keys make_raw_keys(DB *db, const std::vector<sample> &names, bool found) {
  raw_keys r{db, {}, found};
  for (const sample &n : names) r.keys.push_back(portdex::bench::name_key(n.name, "tcp"));
  return r;
}

// libdb's defaults but for its cache, which holds every page the samples
// reach as the module's cache does (the default 256 KB holds too few of
// the 1,000,000-entry list's, and each get would read pages): the floor is
// a keyed read from memory.
constexpr u_int32_t kRawCacheBytes = 16u << 20;

DB *open_raw(const char *path) {
  DB *db = nullptr;
  if (db_create(&db, nullptr, 0) != 0) return nullptr;
  if (db->set_cachesize(db, 0, kRawCacheBytes, 1) != 0 ||
      db->open(db, nullptr, path, nullptr, DB_BTREE, DB_RDONLY, 0) != 0) {
    db->close(db, 0);
    return nullptr;
  }
  return db;
}

void raw_gets(benchmark::State &state, const raw_keys *r) {
  std::size_t i = 0;
  std::size_t wrong = 0;
  for (auto _ : state) {
    std::string &k = const_cast<std::string &>(r->keys[i++ % r->keys.size()]);
    DBT key{};
    DBT value{};
    key.data = k.data();
    key.size = static_cast<u_int32_t>(k.size());
    const int ret = r->db->get(r->db, nullptr, &key, &value, 0);
    benchmark::DoNotOptimize(value.data);
    wrong += (ret == 0) != r->found;
  }
  state.SetItemsProcessed(state.iterations());
  if (wrong != 0) state.SkipWithError("a raw get did not answer as the list says");
}
constexpr char kRawHit[] = "libdb_get/hit";
constexpr char kRawMiss[] = "libdb_get/miss";
constexpr char kPortdexMiss[] = "getservbyname_miss/portdex";
constexpr char kEntryMiss[] = "entry_point_miss/portdex";

// The machine's own scaling, for reference: about as much work as a
// lookup, on a buffer of the thread's own, with no memory shared.
void compute(benchmark::State &state) {
  char buf[4096];
  std::memset(buf, state.thread_index(), sizeof buf);
  unsigned h = 0;
  for (auto _ : state) {
    for (unsigned k = 0; k < 512; ++k) {
      h = h * 31 + static_cast<unsigned char>(buf[k * 8 % sizeof buf]);
      buf[k * 7 % sizeof buf] = static_cast<char>(h);
    }
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
constexpr char kCompute[] = "compute";

// In a process of its own: threads threads look names up through s at
// once, each every name once from a place of its own, and the process's
// peak resident memory is printed in KB (VmHWM). No thread ends before all
// have looked up: what each keeps is held at the same time.
int peak_memory(const source &s, int threads, const std::vector<sample> &names) {
  if (!use(s)) return fail("cannot select the source");
  std::vector<std::thread> pool;
  std::vector<char> ok(static_cast<std::size_t>(threads), 0);
  std::barrier all_done(threads);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ok[static_cast<std::size_t>(t)] =
          look_up(names, static_cast<std::size_t>(t) * names.size() / threads, names.size());
      all_done.arrive_and_wait();
    });
  for (std::thread &t : pool) t.join();
  for (char o : ok)
    if (!o) return fail("a lookup found nothing");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) {
      std::printf("%ld\n", std::atol(line.c_str() + 6));
      return 0;
    }
  return fail("no VmHWM in /proc/self/status");
}

// Every tcp name of the list (at most kMostMemoryNames of them, spread
// evenly) for the module and libnss-db; files, whose memory does not grow
// with the names it reads, the samples, so that its scans finish in seconds.
std::vector<sample> memory_names(const source &s, const std::vector<sample> &all,
                                 const std::vector<sample> &samples) {
  if (std::strcmp(s.nss_name, kFiles.nss_name) == 0) return samples;
  if (all.size() <= kMostMemoryNames) return all;
  std::vector<sample> spread;
  for (std::size_t i = 0; i < kMostMemoryNames; ++i)
    spread.push_back(all[i * all.size() / kMostMemoryNames]);
  return spread;
}

void peak(benchmark::State &state, const source *s) {
  // A shell would read its own /proc/self/exe.
  static const std::string self = fs::read_symlink("/proc/self/exe");
  long kb = 0;
  for (auto _ : state) {
    const std::string cmd =
        self + " " + kPeakArg + " " + s->nss_name + " " + std::to_string(state.range(0));
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%ld", &kb) != 1 || pclose(p) != 0) {
      state.SkipWithError("the measuring process failed");
      break;
    }
  }
  state.counters["peak_KB"] = static_cast<double>(kb);
}

std::string lookup_name(const source &s) { return std::string("getservbyname/") + s.nss_name; }
std::string peak_name(const source &s) { return std::string("peak_memory/") + s.nss_name; }

// Console output, then the ratios, from the medians of the repetitions.
class ratio_reporter : public portdex::bench::timing_reporter {
 public:
  explicit ratio_reporter(std::string label) : label_(std::move(label)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      const auto kb = r.counters.find("peak_KB");
      if (kb != r.counters.end())
        peak_kb_[r.run_name.function_name + "/" + r.run_name.args] = kb->second.value;
    }
    timing_reporter::ReportRuns(runs);
  }

  void Finalize() override {
    timing_reporter::Finalize();
    const char *l = label_.c_str();
    std::printf("\n%s: lookups per second at N threads over 1 thread (over N):\n", l);
    for (const source &s : kSources) print_scaling(s.nss_name, lookup_name(s));
    print_scaling("entry", kEntry);
    print_scaling(kCompute, kCompute);
    std::printf("%s: time per lookup over the module's, at N threads:\n", l);
    for (const source &peer : {kFiles, kDb}) {
      std::printf("  %-8s", peer.nss_name);
      for (int n : kThreadCounts)
        if (const auto r = ratio(timed(peer, n), timed(kPortdex, n), clock::real))
          std::printf("  %2d: %7.1f", n, *r);
      std::printf("\n");
    }
    std::printf("%s: the module's warm lookups over a raw libdb get of the key, 1 thread:\n", l);
    const auto one = [](const std::string &name) { return timed(name, 1); };
    const auto print_over = [&](const char *what, const std::string &a, const char *raw) {
      if (const auto r = ratio(one(a), one(raw), clock::real))
        std::printf("  %-28s %5.2f\n", what, *r);
    };
    print_over("hits, through glibc", lookup_name(kPortdex), kRawHit);
    print_over("hits, at the entry point", kEntry, kRawHit);
    print_over("misses, through glibc", kPortdexMiss, kRawMiss);
    print_over("misses, at the entry point", kEntryMiss, kRawMiss);
    // What glibc itself adds to each call (its dispatch, its errno and nscd
    // bookkeeping): through glibc less at the entry point. The module's
    // figure through glibc cannot fall below it.
    const auto print_glibc = [&](const char *what, const std::string &through,
                                 const std::string &entry, const char *raw) {
      const auto a = ratio(one(through), one(raw), clock::real);
      const auto b = ratio(one(entry), one(raw), clock::real);
      if (a && b) std::printf("  %-28s %5.2f\n", what, *a - *b);
    };
    print_glibc("glibc's own part, hits", lookup_name(kPortdex), kEntry, kRawHit);
    print_glibc("glibc's own part, misses", kPortdexMiss, kEntryMiss, kRawMiss);
    std::printf("%s: peak memory of a process, %d threads looking up over 1:\n", l, kMostThreads);
    for (const source &s : kSources) {
      const auto one = peak_kb_.find(peak_name(s) + "/1");
      const auto most = peak_kb_.find(peak_name(s) + "/" + std::to_string(kMostThreads));
      if (one != peak_kb_.end() && most != peak_kb_.end() && one->second > 0)
        std::printf("  %-8s %.3f (%+.0f KB)\n", s.nss_name, most->second / one->second,
                    most->second - one->second);
    }
  }

 private:
  static std::string timed(const std::string &name, int threads) {
    return name + "/real_time/threads:" + std::to_string(threads);
  }
  static std::string timed(const source &s, int threads) { return timed(lookup_name(s), threads); }
  void print_scaling(const char *label, const std::string &name) const {
    std::printf("  %-8s", label);
    for (int n : kThreadCounts)
      if (const auto r = ratio(timed(name, 1), timed(name, n), clock::real))
        std::printf("  %2d: %5.2f (%.2f)", n, *r, *r / n);
    std::printf("\n");
  }
  std::string label_;
  std::map<std::string, double> peak_kb_;
};

int inside(int argc, char **argv, const fs::path &dir, const char *label) {
  const std::vector<sample> all = unique_tcp_names(dir / "files" / "services");
  const std::vector<sample> names = sample_names(all);
  if (names.empty()) return fail("no names to look up");
  if (argc == 4 && std::strcmp(argv[1], kPeakArg) == 0) {
    const source *s = source_named(argv[2]);
    if (s == nullptr) return fail(std::string("no source ") + argv[2]);
    return peak_memory(*s, std::atoi(argv[3]), memory_names(*s, all, names));
  }
  if (!check_sources(names)) return 1;
  const std::vector<sample> absent = absent_names(names);
  DB *raw = open_raw(portdex::kDatabasePath);
  if (raw == nullptr) return fail("libdb cannot open the module's database");
  const raw_keys raw_hits = make_raw_keys(raw, names, true);
  const raw_keys raw_misses = make_raw_keys(raw, absent, false);
  using setup = void (*)(const benchmark::State &);
  const std::pair<const source &, setup> selected[] = {
      {kPortdex, select<kPortdex>}, {kFiles, select<kFiles>}, {kDb, select<kDb>}};
  for (const auto &[s, select_it] : selected) {
    auto *b = benchmark::RegisterBenchmark(lookup_name(s).c_str(), lookups, &names);
    b->Setup(select_it)->UseRealTime();
    for (int n : kThreadCounts) b->Threads(n);
  }
  {
    auto *b = benchmark::RegisterBenchmark(kEntry, entry_lookups, &names);
    b->Setup(select<kPortdex>)->UseRealTime();
    for (int n : kThreadCounts) b->Threads(n);
  }
  for (const auto &[name, keys] : {std::pair{kRawHit, &raw_hits}, std::pair{kRawMiss, &raw_misses}})
    benchmark::RegisterBenchmark(name, raw_gets, keys)->UseRealTime()->Threads(1);
  benchmark::RegisterBenchmark(kPortdexMiss, miss_lookups, &absent)
      ->Setup(select<kPortdex>)
      ->UseRealTime()
      ->Threads(1);
  benchmark::RegisterBenchmark(kEntryMiss, entry_misses, &absent)
      ->Setup(select<kPortdex>)
      ->UseRealTime()
      ->Threads(1);
  {
    auto *b = benchmark::RegisterBenchmark(kCompute, compute);
    b->UseRealTime();
    for (int n : kThreadCounts) b->Threads(n);
  }
  for (const source &s : kSources) {
    auto *b = benchmark::RegisterBenchmark(peak_name(s).c_str(), peak, &s);
    b->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
    for (int n : {1, kMostThreads}) b->Arg(n);
  }
  if (!portdex::bench::initialize(argc, argv, "0.3")) return 1;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    std::printf("%s: %d CPUs in this run's affinity mask\n", label, CPU_COUNT(&cpus));
  ratio_reporter reporter(label);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  raw->close(raw, 0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *dir = std::getenv(kInsideVar);
  const char *label = std::getenv(kListVar);
  return dir != nullptr && label != nullptr ? inside(argc, argv, dir, label) : outside(argv);
}
