// getservbyname through the name service switch module against glibc's
// files source (a linear scan of the services file) and Debian's libnss-db
// (services: db), on one 27,000-entry services file, each source selected
// in-process with __nss_configure_lookup. Prints the time per lookup of each
// peer divided by the module's.
//
// glibc's sources read fixed paths (/etc/services, /var/lib/misc/services.db)
// and so does the module (PORTDEX_SYSCONFDIR): the benchmark runs itself
// again in a private mount namespace in which the benchmark's own files are
// bind-mounted over those paths, and removes its files afterwards. Nothing
// is written to the real paths. Needs root (for the mount namespace).
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <nss.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "services/paths.h"

namespace {

namespace fs = std::filesystem;
using portdex::bench::run;
using portdex::bench::service_entry;

constexpr char kModule[] = PORTDEX_NSS_MODULE;
constexpr char kDbMakefile[] = "/var/lib/misc/Makefile";
constexpr char kDbDir[] = "/var/lib/misc";
constexpr char kFilesPath[] = "/etc/services";
// Set in the environment of the run inside the namespace: the benchmark's
// directory.
constexpr char kInsideVar[] = "PORTDEX_NSS_BENCH_DIR";
// Names looked up in turn, spread evenly over the file.
constexpr std::size_t kSampleNames = 64;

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

// nmap's list, or when it is not installed a generated one: names on tcp
// and udp, two entries a port.
std::vector<service_entry> base_entries() {
  std::vector<service_entry> entries = portdex::bench::nmap_entries();
  if (!entries.empty()) return entries;
  for (std::size_t i = 0; i < portdex::bench::kGeneratedEntries; ++i)
    entries.push_back({"svc-" + std::to_string(i), static_cast<unsigned>(1 + i / 2),
                       i % 2 == 0 ? "tcp" : "udp", ""});
  return entries;
}

// The base entries without comments, and the source's marker.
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
[[noreturn]] void enter_namespace(const fs::path &dir, char **argv) {
  if (unshare(CLONE_NEWNS) != 0) _exit(fail(std::string("unshare: ") + std::strerror(errno)));
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    _exit(fail(std::string("make / private: ") + std::strerror(errno)));
  if (bind(dir / "portdex", portdex::kSysconfDir) != 0 ||
      bind(dir / "files" / "services", kFilesPath) != 0 || bind(dir / "db", kDbDir) != 0)
    _exit(1);
  // The tool writes into PORTDEX_SYSCONFDIR, here the benchmark's directory.
  const std::string portdex_src = (dir / "portdex-services").string();
  if (run({PORTDEX_TOOL, portdex_src}, true) != 0) _exit(fail("the tool failed on " + portdex_src));
  const std::string module_dir = fs::path(kModule).parent_path();
  setenv("LD_LIBRARY_PATH", module_dir.c_str(), 1);
  setenv(kInsideVar, dir.c_str(), 1);
  execv("/proc/self/exe", argv);
  _exit(fail(std::string("execv: ") + std::strerror(errno)));
}

// The three services files, and libnss-db's database built from its own with
// its own Makefile rule, the rule's paths pointed at the benchmark's.
bool prepare_files(const fs::path &dir) {
  const std::vector<service_entry> base = base_entries();
  fs::create_directories(dir / "portdex");
  fs::create_directories(dir / "db");
  if (!write_services(dir / "files" / "services", base, kFiles) ||
      !write_services(dir / "db-etc" / "services", base, kDb) ||
      !write_services(dir / "portdex-services", base, kPortdex))
    return report("cannot write the services files");
  if (run({"make", "-s", "-f", kDbMakefile, "ETC=" + (dir / "db-etc").string(),
           "VAR_DB=" + (dir / "db").string(), (dir / "db" / "services.db").string()},
          true) != 0)
    return report("libnss-db's Makefile could not build services.db");
  std::printf("%zu services entries\n", base.size() + 1);
  std::fflush(stdout);
  return true;
}

int outside(char **argv) {
  if (std::strcmp(portdex::kSysconfDir, "/etc") == 0)
    return fail("configure the benchmarks with a PORTDEX_SYSCONFDIR of their own");
  if (geteuid() != 0) return fail("needs root, for a private mount namespace");
  for (const char *p : {kFilesPath, kDbMakefile})
    if (!fs::exists(p)) return fail(std::string(p) + " is missing (packages netbase, libnss-db)");
  mkdir(portdex::kSysconfDir, 0755);

  char tmpl[] = "/tmp/portdex-nss-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  const fs::path dir = tmpl;
  int status = 1;
  if (prepare_files(dir)) {
    pid_t pid = fork();
    if (pid == 0) enter_namespace(dir, argv);
    int child;
    if (pid > 0 && waitpid(pid, &child, 0) == pid && WIFEXITED(child)) status = WEXITSTATUS(child);
  }
  fs::remove_all(dir);
  return status;
}

// --- inside the namespace: the benchmarks -----------------------------------

struct sample {
  std::string name;
  int port;
};

// Names whose tcp entry is the only one of that name, evenly spread over
// the file, so that the linear scan reads half of it on average.
std::vector<sample> sample_names(const fs::path &services) {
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
  std::erase_if(tcp, [&seen](const sample &s) { return seen[s.name] != 1; });
  std::vector<sample> picked;
  for (std::size_t i = 0; i < kSampleNames && !tcp.empty(); ++i)
    picked.push_back(tcp[(2 * i + 1) * tcp.size() / (2 * kSampleNames)]);
  return picked;
}

bool use(const source &s) { return __nss_configure_lookup("services", s.nss_name) == 0; }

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

void lookups(benchmark::State &state, const source *s, const std::vector<sample> *names) {
  if (!use(*s)) {
    state.SkipWithError("cannot select the source");
    return;
  }
  std::size_t i = 0;
  std::size_t misses = 0;
  for (auto _ : state) {
    servent *e = getservbyname((*names)[i].name.c_str(), "tcp");
    benchmark::DoNotOptimize(e);
    misses += e == nullptr;
    if (++i == names->size()) i = 0;
  }
  if (misses != 0) state.SkipWithError("a lookup found nothing");
}

// Console output, then the CPU time per lookup of each peer over the module's.
class ratio_reporter : public portdex::bench::timing_reporter {
 public:
  void Finalize() override {
    timing_reporter::Finalize();
    for (const source &peer : {kDb, kFiles}) {
      if (const auto r = ratio(name_of(peer), name_of(kPortdex), clock::cpu))
        std::printf("%s / portdex: %.0f times the module's time per lookup\n", peer.nss_name, *r);
    }
  }
  static std::string name_of(const source &s) { return std::string("getservbyname/") + s.nss_name; }
};

int inside(int argc, char **argv, const fs::path &dir) {
  const std::vector<sample> names = sample_names(dir / "files" / "services");
  if (names.empty()) return fail("no names to look up");
  if (!check_sources(names)) return 1;
  for (const source &s : kSources)
    benchmark::RegisterBenchmark(ratio_reporter::name_of(s).c_str(), lookups, &s, &names);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *dir = std::getenv(kInsideVar);
  return dir != nullptr ? inside(argc, argv, dir) : outside(argv);
}
