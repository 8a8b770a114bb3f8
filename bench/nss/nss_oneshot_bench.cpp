// Whole-process cost of a program that makes one services lookup: one
// `getent -s <source> services name/proto` process at a time, for glibc's
// files source, Debian's libnss-db, the module and an empty module (one
// whose lookups return NOTFOUND: what loading any module costs), and one
// process of the smallest program that calls getservbyname once
// (one_lookup.c, through an nsswitch.conf of "services: portdex") for the
// module and the empty one, all interleaved round by round, on Debian's
// stock list (/etc/services), on nmap's and on a generated list of
// 1,000,000 entries. Prints the median wall time and peak memory
// (ru_maxrss, and its mean) of each source's processes over files' and
// over the empty module's, getent's against getent's and the program's
// against the program's.
//
// As in nss_portdex_bench, the sources' fixed paths are covered by bind
// mounts in a private mount namespace (needs root); nothing is written to
// the real paths. PORTDEX_ONESHOT_VARIANTS may name more module builds,
// "label=directory:label=directory", each measured beside the others with
// its directory first on LD_LIBRARY_PATH.
//
// With PORTDEX_ONESHOT_PAGES set, the one-lookup program of each module
// also runs once at each of kPlacements placements of its mappings,
// stopped at its exit, and what is resident then (/proc/PID/smaps, exact)
// is printed by kind of mapping (the module, libc, the heap...), over the
// empty module's at the same placements, with VmHWM. ru_maxrss is no
// measure of a difference of a few pages: the kernel (6.x) counts pages
// in per-CPU batches of 32 and reads them without the batches' rest, so
// it lies up to 400 KB below the exact peak, and one process's figure
// falls in clusters about 100 KB apart. The kernel also maps file pages
// around a fault (a 64 KB window, or a whole large folio), so which pages
// of libc are resident depends on where they lie, which ASLR draws at
// random. Here ASLR is off and the stack limit moves the mmap base in
// steps of 33 pages: every offset within a 64 KB window, spread over
// 2 MB, the same for every module.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "mount_view.h"
#include "services/paths.h"

namespace {

namespace fs = std::filesystem;

constexpr char kModule[] = PORTDEX_NSS_MODULE;
constexpr char kEmptyModule[] = PORTDEX_EMPTY_MODULE;
constexpr char kStockServices[] = "/etc/services";
constexpr char kDbMakefile[] = "/var/lib/misc/Makefile";
constexpr char kDbDir[] = "/var/lib/misc";
constexpr char kFilesPath[] = "/etc/services";
constexpr char kNsswitchPath[] = "/etc/nsswitch.conf";
constexpr char kOneLookup[] = PORTDEX_ONE_LOOKUP;
// The label suffix of the one-lookup program's processes.
constexpr char kProgramSuffix[] = "+getservbyname";
constexpr char kInsideVar[] = "PORTDEX_ONESHOT_BENCH_DIR";
constexpr char kVariantsVar[] = "PORTDEX_ONESHOT_VARIANTS";
constexpr char kPagesVar[] = "PORTDEX_ONESHOT_PAGES";
constexpr int kPlacements = 16;
// Processes of each source per list, one of each per round.
constexpr int kRounds = 240;
// Names looked up in turn, spread evenly over the list.
constexpr std::size_t kSampleKeys = 16;
constexpr std::size_t kMillion = 1'000'000;

int fail(const std::string &what) {
  std::fprintf(stderr, "nss_oneshot_bench: %s\n", what.c_str());
  return 1;
}

struct list {
  const char *label;
  std::vector<portdex::bench::service_entry> entries;
};

// Debian's list as it is; nmap's converted to the services format.
std::vector<list> lists() {
  std::vector<list> out;
  std::vector<portdex::bench::service_entry> stock;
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
  out.push_back({"debian", stock});
  out.push_back({"nmap", portdex::bench::nmap_entries()});
  out.push_back({"million", portdex::bench::numbered_entries(kMillion)});
  return out;
}

// --- outside the namespace --------------------------------------------------

// dir/<label>/: files/services (the list as read), db/services.db
// (libnss-db's, from its own Makefile rule) and portdex/services, from which
// the module's database is built inside the namespace.
bool prepare(const fs::path &dir, const list &l) {
  const fs::path d = dir / l.label;
  for (const char *sub : {"files", "db", "db-etc", "portdex"}) fs::create_directories(d / sub);
  if (std::strcmp(l.label, "debian") == 0) {
    for (const char *sub : {"files", "db-etc", "portdex"})
      fs::copy_file(kStockServices, d / sub / "services");
  } else {
    std::ofstream out(d / "files" / "services");
    portdex::bench::write_services(out, l.entries, false);
    if (!out.flush()) return false;
    fs::copy_file(d / "files" / "services", d / "db-etc" / "services");
    fs::copy_file(d / "files" / "services", d / "portdex" / "services");
  }
  return portdex::bench::run({"make", "-s", "-f", kDbMakefile, "ETC=" + (d / "db-etc").string(),
                              "VAR_DB=" + (d / "db").string(), (d / "db" / "services.db").string()},
                             true) == 0;
}

// The module and the empty one are measured from copies made alike, each
// in a directory of its own, as a package would install them: not one as
// the linker left it in the build tree beside the other's.
fs::path module_copy(const fs::path &dir, const char *label) { return dir / "modules" / label; }

bool copy_modules(const fs::path &dir) {
  std::error_code e;
  for (const auto &[label, file] : {std::pair{"portdex", kModule}, {"empty", kEmptyModule}}) {
    const fs::path to = module_copy(dir, label);
    fs::create_directories(to, e);
    if (e || !fs::copy_file(file, to / fs::path(file).filename(), e)) return false;
  }
  return true;
}

int outside(char **argv) {
  if (std::strcmp(portdex::kSysconfDir, "/etc") == 0)
    return fail("configure the benchmarks with a PORTDEX_SYSCONFDIR of their own");
  if (geteuid() != 0) return fail("needs root, for a private mount namespace");
  for (const char *p : {kStockServices, kDbMakefile, portdex::bench::kNmapServices})
    if (!fs::exists(p))
      return fail(std::string(p) + " is missing (packages netbase, libnss-db, nmap-common)");
  mkdir(portdex::kSysconfDir, 0755);
  char tmpl[] = "/tmp/portdex-oneshot-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  const fs::path dir = tmpl;
  int status = 1;
  bool ready = true;
  for (const list &l : lists()) ready = ready && !l.entries.empty() && prepare(dir, l);
  ready = ready && copy_modules(dir);
  {
    std::ofstream conf(dir / "nsswitch.conf");
    conf << "services: portdex\n";
    ready = ready && static_cast<bool>(conf.flush());
  }
  if (!ready) {
    fail("cannot prepare the lists");
  } else if (pid_t pid = fork(); pid == 0) {
    char why[256];
    if (!portdex::test::private_mount_namespace(why, sizeof why)) _exit(fail(why));
    setenv(kInsideVar, dir.c_str(), 1);
    execv("/proc/self/exe", argv);
    _exit(fail(std::string("execv: ") + std::strerror(errno)));
  } else if (int child; pid > 0 && waitpid(pid, &child, 0) == pid && WIFEXITED(child)) {
    status = WEXITSTATUS(child);
  }
  fs::remove_all(dir);
  return status;
}

// --- inside the namespace ---------------------------------------------------

struct source {
  std::string label;        // as reported
  std::string nss_name;     // getent -s
  std::string library_dir;  // first on LD_LIBRARY_PATH
  bool must_answer = true;  // a variant may be a build that answers nothing
  // The one-lookup program runs instead of getent (label ends in
  // kProgramSuffix); only the module's builds, which nsswitch.conf names.
  bool program = false;
};

std::vector<source> sources(const fs::path &dir) {
  const std::string module_dir = module_copy(dir, "portdex");
  std::vector<source> out = {{"files", "files", module_dir},
                             {"db", "db", module_dir},
                             {"portdex", "portdex", module_dir},
                             {"empty", "portdex", module_copy(dir, "empty"), false}};
  if (const char *v = std::getenv(kVariantsVar)) {
    std::istringstream items(v);
    for (std::string item; std::getline(items, item, ':');) {
      const std::size_t eq = item.find('=');
      if (eq != std::string::npos)
        out.push_back({item.substr(0, eq), "portdex", item.substr(eq + 1), false});
    }
  }
  const std::size_t getent_sources = out.size();
  for (std::size_t i = 0; i < getent_sources; ++i) {
    if (out[i].nss_name != "portdex") continue;
    source s = out[i];
    s.label += kProgramSuffix;
    s.program = true;
    out.push_back(s);
  }
  return out;
}

// Lines whose name no other line has, evenly spread over the list, so that
// files reads half of it on average (nmap's list has thousands of lines
// named "unknown", found at its top).
std::vector<std::size_t> sample_lines(const std::vector<portdex::bench::service_entry> &entries) {
  std::map<std::string, int> count;
  for (const auto &e : entries) ++count[e.name];
  std::vector<std::size_t> unique;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (count[entries[i].name] == 1) unique.push_back(i);
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < kSampleKeys && !unique.empty(); ++i)
    picked.push_back(unique[(2 * i + 1) * unique.size() / (2 * kSampleKeys)]);
  return picked;
}

struct sample {
  double wall_ns;
  long maxrss_kb;
};

// One getent process: its wall time from fork to reaped, and its peak
// memory; false when it could not run or found nothing.
bool one_process(portdex::bench::oneshot_spawner &spawn, const source &s, const std::string &key,
                 sample *out) {
  portdex::bench::oneshot_spawner::answer a;
  bool ok = spawn.one(s.library_dir.c_str(), s.nss_name.c_str(), key, &a,
                      s.program ? kOneLookup : "getent");
  if (ok) {
    out->wall_ns = static_cast<double>(a.wall_ns);
    out->maxrss_kb = a.maxrss_kb;
    ok = a.status == 0;
  }
  return ok || !s.must_answer;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? T{} : v[v.size() / 2];
}

// --- resident memory at exit, by placement ----------------------------------

// KB resident by kind of mapping, and VmHWM, of one process at its exit.
using resident = std::map<std::string, double>;

std::string kind_of(const std::string &name) {
  if (name.find("libnss_portdex") != std::string::npos) return "module";
  if (name.find("/libc.so") != std::string::npos) return "libc";
  if (name.find("/ld-linux") != std::string::npos) return "loader";
  if (name == kOneLookup) return "program";
  if (name == "[heap]" || name == "[stack]") return name.substr(1, name.size() - 2);
  if (name.empty()) return "anonymous";
  return "other";
}

// Adds what pid (stopped at its exit) has resident to *out.
void read_resident(pid_t pid, resident *out) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string kind;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.back() != ':') {  // a mapping's line: range perms offset dev inode [name]
      std::string perms, offset, dev, inode, name;
      words >> perms >> offset >> dev >> inode;
      std::getline(words >> std::ws, name);
      kind = kind_of(name);
    } else if (first == "Rss:") {
      double kb = 0;
      words >> kb;
      (*out)[kind] += kb;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) (*out)["VmHWM"] = std::atof(line.c_str() + 6);
}

// The one-lookup program of s looking key up, at the given placement,
// stopped at its exit to be read; false when that failed.
bool resident_at_exit(const source &s, const std::string &key, int placement, resident *out) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setenv("LD_LIBRARY_PATH", s.library_dir.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    // Above the kernel's least gap below the stack (128 MB), each step
    // moves the mmap base, and every mapping placed below it, as far.
    rlimit stack{};
    getrlimit(RLIMIT_STACK, &stack);
    stack.rlim_cur = (rlim_t{129} << 20) + static_cast<rlim_t>(placement) * 33 * 4096;
    if ((stack.rlim_max != RLIM_INFINITY && stack.rlim_max < stack.rlim_cur) ||
        setrlimit(RLIMIT_STACK, &stack) != 0 || personality(ADDR_NO_RANDOMIZE) < 0 ||
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      _exit(126);
    raise(SIGSTOP);
    execl(kOneLookup, kOneLookup, key.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool read = false;
  if (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    int pass = 0;  // a signal to pass on
    while (ptrace(PTRACE_CONT, pid, nullptr, pass) == 0 && waitpid(pid, &status, 0) == pid &&
           WIFSTOPPED(status)) {
      pass = 0;
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        read_resident(pid, out);
        read = true;
      } else if (WSTOPSIG(status) != SIGTRAP) {
        pass = WSTOPSIG(status);
      }
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return read;
}

// list label -> source label -> mean KB by kind
std::map<std::string, std::map<std::string, resident>> g_resident;

// Each module's one-lookup program at every placement, the modules in turn
// at each; the means go to g_resident.
bool measure_resident(const std::vector<source> &srcs, const std::string &key,
                      const std::string &list_label) {
  std::map<std::string, resident> &by_source = g_resident[list_label];
  for (int placement = 0; placement < kPlacements; ++placement)
    for (const source &s : srcs) {
      if (!s.program) continue;
      resident r;
      if (!resident_at_exit(s, key, placement, &r)) return false;
      for (const auto &[kind, kb] : r) by_source[s.label][kind] += kb / kPlacements;
    }
  return true;
}

void print_resident() {
  const std::string base = std::string("empty") + kProgramSuffix;
  for (const auto &[label, by_source] : g_resident) {
    const auto b = by_source.find(base);
    if (b == by_source.end()) continue;
    for (const auto &[name, r] : by_source) {
      if (name == base) continue;
      std::string parts;
      double total = 0;
      for (const auto &[kind, kb] : r) {
        if (kind == "VmHWM") continue;
        const auto e = b->second.find(kind);
        const double d = kb - (e != b->second.end() ? e->second : 0);
        total += d;
        char part[64];
        std::snprintf(part, sizeof part, ", %s %+.1f", kind.c_str(), d);
        if (d != 0) parts += part;
      }
      std::printf("%s: %s / %s: %+.1f KB resident at exit, VmHWM %+.1f KB (%d placements%s)\n",
                  label.c_str(), name.c_str(), base.c_str(), total,
                  r.at("VmHWM") - b->second.at("VmHWM"), kPlacements, parts.c_str());
    }
  }
}

struct figures {
  double wall_ns;
  long maxrss_kb;
  // ru_maxrss falls in clusters about 100 KB apart (see above): its
  // median may fall in either of two. Its mean is steadier, but no nearer
  // the exact figure: the one-lookup program's is some +170 to +195 KB
  // over the empty module's where the exact difference is +72 to +84 KB.
  double mean_maxrss_kb;
};
// list label -> source label -> medians (and the mean peak)
std::map<std::string, std::map<std::string, figures>> g_results;

bool bind(const fs::path &from, const char *onto) {
  if (mount(from.c_str(), onto, nullptr, MS_BIND, nullptr) == 0) return true;
  fail("bind " + from.string() + " over " + onto + ": " + std::strerror(errno));
  return false;
}

void one_list(benchmark::State &state, const list *l, const fs::path *dir) {
  const fs::path d = *dir / l->label;
  if (!bind(d / "portdex", portdex::kSysconfDir) || !bind(d / "files" / "services", kFilesPath) ||
      !bind(d / "db", kDbDir)) {
    state.SkipWithError("cannot bind the list's files");
    return;
  }
  const std::vector<source> srcs = sources(*dir);
  std::vector<std::string> keys;
  for (std::size_t i : sample_lines(l->entries))
    keys.push_back(l->entries[i].name + "/" + l->entries[i].proto);
  portdex::bench::oneshot_spawner spawn(PORTDEX_ONESHOT_SPAWN);
  bool ok = portdex::bench::run({PORTDEX_TOOL, (d / "portdex" / "services").string()}, true) == 0;
  // Every source answers every key before anything is timed.
  sample s{};
  for (const source &src : srcs)
    for (const std::string &k : keys) ok = ok && one_process(spawn, src, k, &s);
  if (!ok) {
    state.SkipWithError("a source does not answer the sample keys");
  } else {
    std::map<std::string, std::vector<sample>> runs;
    std::size_t round = 0;
    // Each round runs the sources in an order of its own: a process pays
    // for the one before it (libdb's is the heaviest), so none may always
    // follow the same one, nor always run first.
    std::vector<std::size_t> order(srcs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937 shuffle_bits(1);
    for (auto _ : state) {
      const std::string &key = keys[round % keys.size()];
      double total = 0;
      std::shuffle(order.begin(), order.end(), shuffle_bits);
      for (std::size_t i : order) {
        const source &src = srcs[i];
        if (!one_process(spawn, src, key, &s)) {
          state.SkipWithError("a lookup failed");
          break;
        }
        runs[src.label].push_back(s);
        total += s.wall_ns;
      }
      state.SetIterationTime(total / 1e9);
      ++round;
    }
    for (const source &src : srcs) {
      std::vector<double> wall;
      std::vector<long> rss;
      for (const sample &x : runs[src.label]) {
        wall.push_back(x.wall_ns);
        rss.push_back(x.maxrss_kb);
      }
      const double mean_rss =
          rss.empty() ? 0 : std::accumulate(rss.begin(), rss.end(), 0.0) / rss.size();
      const figures f{median(wall), median(rss), mean_rss};
      g_results[l->label][src.label] = f;
      state.counters[src.label + "_us"] = f.wall_ns / 1e3;
      state.counters[src.label + "_KB"] = static_cast<double>(f.maxrss_kb);
    }
  }
  if (ok && std::getenv(kPagesVar) != nullptr && !measure_resident(srcs, keys.front(), l->label))
    fail("no resident memory at exit measured");
  for (const char *p : {kDbDir, kFilesPath, portdex::kSysconfDir}) umount2(p, MNT_DETACH);
}

int inside(int argc, char **argv, const fs::path &dir) {
  if (mount((dir / "nsswitch.conf").c_str(), kNsswitchPath, nullptr, MS_BIND, nullptr) != 0)
    return fail(std::string("bind over ") + kNsswitchPath + ": " + std::strerror(errno));
  static const std::vector<list> all = lists();
  for (const list &l : all)
    benchmark::RegisterBenchmark((std::string("oneshot/") + l.label).c_str(), one_list, &l, &dir)
        ->Iterations(kRounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto is_program = [](const std::string &name) {
    return name.size() > sizeof kProgramSuffix - 1 &&
           name.compare(name.size() - (sizeof kProgramSuffix - 1), std::string::npos,
                        kProgramSuffix) == 0;
  };
  const std::string empty_program = std::string("empty") + kProgramSuffix;
  for (const auto &[label, by_source] : g_results) {
    for (const std::string &base : {std::string("files"), std::string("empty"), empty_program}) {
      const auto b = by_source.find(base);
      if (b == by_source.end() || b->second.wall_ns <= 0) continue;
      for (const auto &[name, f] : by_source) {
        if (name == base || is_program(name) != is_program(base)) continue;
        std::printf(
            "%s: %s / %s: %.2f times the wall time, %+ld KB peak memory, mean %+.0f KB (%s "
            "%.0f us, %ld KB)\n",
            label.c_str(), name.c_str(), base.c_str(), f.wall_ns / b->second.wall_ns,
            f.maxrss_kb - b->second.maxrss_kb, f.mean_maxrss_kb - b->second.mean_maxrss_kb,
            base.c_str(), b->second.wall_ns / 1e3, b->second.maxrss_kb);
      }
    }
  }
  print_resident();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *dir = std::getenv(kInsideVar);
  return dir != nullptr ? inside(argc, argv, dir) : outside(argv);
}
