// Keyed misses through the package's line, "portdex [NOTFOUND=return]
// files", against hits through it, and against files' own misses: on
// Debian's stock list and on nmap's, whose databases vouch that files reads
// them alike (a miss is final at the module), and on Debian's list with a
// few unusual lines (a DOS line end, no protocol, a hexadecimal port),
// whose misses go on to files. Warm: getservbyname_r in a loop in this
// process, the benchmarks interleaved. One-shot: one getent process per
// lookup, the kinds interleaved round by round, started by the static
// helper of nss_oneshot_bench. Prints each ratio.
//
// files reads /etc/services and the module PORTDEX_SYSCONFDIR: the
// benchmark runs itself again in a private mount namespace in which one
// list at a time is bind-mounted over both; nothing is written to the real
// paths. Needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <nss.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mount_view.h"
#include "services/paths.h"

namespace {

namespace fs = std::filesystem;
using portdex::bench::service_entry;

constexpr char kModule[] = PORTDEX_NSS_MODULE;
constexpr char kFilesPath[] = "/etc/services";
constexpr char kInsideVar[] = "PORTDEX_MISS_BENCH_DIR";
constexpr char kPackageLine[] = "portdex [NOTFOUND=return] files";
constexpr std::size_t kSampleKeys = 16;
constexpr int kOneShotRounds = 120;
// Lines that files reads otherwise than the module, added to Debian's list.
constexpr char kUnusualLines[] =
    "crlf-bench\t47110/tcp\r\n"
    "noproto-bench\t47102\n"
    "hex-bench\t0xb808/tcp\n";

int fail(const std::string &what) {
  std::fprintf(stderr, "nss_miss_bench: %s\n", what.c_str());
  return 1;
}

struct list {
  const char *label;
  std::vector<service_entry> entries;
  bool unusual;
};

std::vector<list> lists() {
  return {{"debian", portdex::bench::list_entries(portdex::bench::kDebianServices), false},
          {"nmap", portdex::bench::nmap_entries(), false},
          {"unusual", portdex::bench::list_entries(portdex::bench::kDebianServices), true}};
}

bool prepare(const fs::path &dir, const list &l) {
  const fs::path d = dir / l.label;
  fs::create_directories(d);
  if (std::strcmp(l.label, "nmap") == 0) {
    std::ofstream out(d / "services");
    portdex::bench::write_services(out, l.entries, false);
    return static_cast<bool>(out.flush());
  }
  fs::copy_file(portdex::bench::kDebianServices, d / "services");
  if (l.unusual) std::ofstream(d / "services", std::ios::app) << kUnusualLines;
  return true;
}

int outside(char **argv) {
  if (std::strcmp(portdex::kSysconfDir, "/etc") == 0)
    return fail("configure the benchmarks with a PORTDEX_SYSCONFDIR of their own");
  if (geteuid() != 0) return fail("needs root, for a private mount namespace");
  for (const char *p : {portdex::bench::kDebianServices, portdex::bench::kNmapServices})
    if (!fs::exists(p)) return fail(std::string(p) + " is missing (packages netbase, nmap-common)");
  mkdir(portdex::kSysconfDir, 0755);
  char tmpl[] = "/tmp/portdex-miss-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  const fs::path dir = tmpl;
  int status = 1;
  bool ready = true;
  for (const list &l : lists()) ready = ready && !l.entries.empty() && prepare(dir, l);
  if (!ready) {
    fail("cannot prepare the lists");
  } else if (pid_t pid = fork(); pid == 0) {
    char why[256];
    if (!portdex::test::private_mount_namespace(why, sizeof why)) _exit(fail(why));
    setenv(kInsideVar, dir.c_str(), 1);
    // glibc finds the module through it, which the loader reads at start.
    setenv("LD_LIBRARY_PATH", fs::path(kModule).parent_path().c_str(), 1);
    execv("/proc/self/exe", argv);
    _exit(fail(std::string("execv: ") + std::strerror(errno)));
  } else if (int child; pid > 0 && waitpid(pid, &child, 0) == pid && WIFEXITED(child)) {
    status = WEXITSTATUS(child);
  }
  fs::remove_all(dir);
  return status;
}

// --- inside the namespace ---------------------------------------------------

struct key {
  std::string name;  // empty: by port
  unsigned port;
  std::string proto;
  std::string text() const { return (name.empty() ? std::to_string(port) : name) + "/" + proto; }
};

// Hits: names no other line has, spread over the list, so that files would
// read half of it. Misses: as many names and ports that no line has.
struct keys {
  std::vector<key> hits;
  std::vector<key> misses;
};

keys keys_of(const std::vector<service_entry> &entries) {
  std::map<std::string, int> count;
  std::vector<bool> port_used(65536);
  for (const auto &e : entries) {
    ++count[e.name];
    if (e.proto == "tcp") port_used[e.port] = true;
  }
  std::vector<std::size_t> unique;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (count[entries[i].name] == 1 && entries[i].proto == "tcp") unique.push_back(i);
  keys k;
  for (std::size_t i = 0; i < kSampleKeys && !unique.empty(); ++i) {
    const service_entry &e = entries[unique[(2 * i + 1) * unique.size() / (2 * kSampleKeys)]];
    k.hits.push_back({e.name, 0, "tcp"});
  }
  unsigned port = 60000;
  for (std::size_t i = 0; i < kSampleKeys; ++i) {
    if (i % 2 == 0) {
      k.misses.push_back({"portdex-miss-" + std::to_string(i), 0, "tcp"});
    } else {
      while (port_used[port]) ++port;
      k.misses.push_back({"", port++, "tcp"});
    }
  }
  return k;
}

bool look_up(const key &k) {
  servent s;
  servent *result = nullptr;
  std::array<char, 4096> buf;
  if (k.name.empty())
    getservbyport_r(htons(static_cast<std::uint16_t>(k.port)), k.proto.c_str(), &s, buf.data(),
                    buf.size(), &result);
  else
    getservbyname_r(k.name.c_str(), k.proto.c_str(), &s, buf.data(), buf.size(), &result);
  return result != nullptr;
}

struct list_run {
  const list *l;
  keys k;
};

// The list whose files are bound now: the benchmarks of one list run
// together, each list's once its own files are in place.
bool bind_list(const fs::path &dir, const list &l) {
  for (const char *p : {kFilesPath, portdex::kSysconfDir}) umount2(p, MNT_DETACH);
  const fs::path d = dir / l.label;
  if (mount(d.c_str(), portdex::kSysconfDir, nullptr, MS_BIND, nullptr) != 0 ||
      mount((d / "services").c_str(), kFilesPath, nullptr, MS_BIND, nullptr) != 0)
    return false;
  return portdex::bench::run({PORTDEX_TOOL}, true) == 0;
}

void warm(benchmark::State &state, const list_run *r, const char *line, bool misses) {
  // The module alone must answer the hits: without it glibc would skip it.
  if (__nss_configure_lookup("services", "portdex") != 0 || !look_up(r->k.hits.front()) ||
      __nss_configure_lookup("services", line) != 0) {
    state.SkipWithError("cannot configure the line, or the module does not answer");
    return;
  }
  const std::vector<key> &ks = misses ? r->k.misses : r->k.hits;
  for (const key &k : ks)
    if (look_up(k) == misses) {
      state.SkipWithError(("a key gives the wrong answer: " + k.text()).c_str());
      return;
    }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(look_up(ks[i++ % ks.size()]));
}

// --- one-shot ---------------------------------------------------------------

// The wall time of one getent -s line services key; -1 when its exit
// status is not the one wanted.
double one(portdex::bench::oneshot_spawner &spawn, const char *line, const std::string &key,
           int want_status) {
  portdex::bench::oneshot_spawner::answer a;
  if (!spawn.one(fs::path(kModule).parent_path().c_str(), line, key, &a) || a.status != want_status)
    return -1;
  return static_cast<double>(a.wall_ns);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct kind {
  const char *label;
  const char *line;
  bool misses;
};

// Median wall times of each kind's processes, interleaved round by round.
std::map<std::string, double> one_shot(const list_run &r, const std::vector<kind> &kinds) {
  portdex::bench::oneshot_spawner spawn(PORTDEX_ONESHOT_SPAWN);
  std::map<std::string, std::vector<double>> walls;
  for (int round = 0; round < kOneShotRounds; ++round) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const kind &k = kinds[(round + i) % kinds.size()];
      const std::vector<key> &ks = k.misses ? r.k.misses : r.k.hits;
      const double wall = one(spawn, k.line, ks[round % ks.size()].text(), k.misses ? 2 : 0);
      if (wall < 0) return {};
      walls[k.label].push_back(wall);
    }
  }
  std::map<std::string, double> out;
  for (const auto &[label, w] : walls) out[label] = median(w);
  return out;
}

int inside(int argc, char **argv, const fs::path &dir) {
  static std::vector<list> all = lists();
  static std::vector<list_run> runs;
  runs.reserve(all.size());
  for (const list &l : all) runs.push_back({&l, keys_of(l.entries)});
  if (!portdex::bench::initialize(argc, argv, "0.2")) return 1;
  portdex::bench::timing_reporter reporter;
  std::vector<std::string> summary;
  for (const list_run &r : runs) {
    if (!bind_list(dir, *r.l)) return fail(std::string("cannot bind the list ") + r.l->label);
    const std::string p = std::string("miss/") + r.l->label + "/";
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark((p + "line_hit").c_str(), warm, &r, kPackageLine, false);
    benchmark::RegisterBenchmark((p + "line_miss").c_str(), warm, &r, kPackageLine, true);
    if (r.l->unusual)
      benchmark::RegisterBenchmark((p + "files_miss").c_str(), warm, &r, "files", true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ratio = [&](const char *a, const char *b) {
      const auto x = reporter.ratio(p + a, p + b, portdex::bench::timing_reporter::clock::real);
      return x ? *x : 0.0;
    };
    char line[256];
    std::snprintf(line, sizeof line, "%s, warm: a miss through the line %.2f times a hit",
                  r.l->label, ratio("line_miss", "line_hit"));
    summary.push_back(line);
    if (r.l->unusual) {
      std::snprintf(line, sizeof line, "%s, warm: a miss through the line %.2f times files' miss",
                    r.l->label, ratio("line_miss", "files_miss"));
      summary.push_back(line);
    }
    std::vector<kind> kinds = {{"hit", kPackageLine, false}, {"miss", kPackageLine, true}};
    if (r.l->unusual) kinds.push_back({"files_miss", "files", true});
    const std::map<std::string, double> shot = one_shot(r, kinds);
    if (shot.empty()) return fail(std::string("a one-shot lookup failed on ") + r.l->label);
    std::snprintf(line, sizeof line,
                  "%s, one-shot getent: a miss through the line %.2f times a hit (%.0f us)",
                  r.l->label, shot.at("miss") / shot.at("hit"), shot.at("hit") / 1e3);
    summary.push_back(line);
    if (r.l->unusual) {
      std::snprintf(line, sizeof line,
                    "%s, one-shot getent: a miss through the line %.2f times files' miss (%.0f us)",
                    r.l->label, shot.at("miss") / shot.at("files_miss"),
                    shot.at("files_miss") / 1e3);
      summary.push_back(line);
    }
  }
  benchmark::Shutdown();
  for (const std::string &s : summary) std::printf("%s\n", s.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *dir = std::getenv(kInsideVar);
  return dir != nullptr ? inside(argc, argv, dir) : outside(argv);
}
