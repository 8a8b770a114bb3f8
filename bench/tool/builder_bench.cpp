// The builder on a services file of about 27,000 entries (nmap's services
// list, or generated names when it is not installed): the line reader's
// throughput beside plain fgets over the same file, and the whole build
// (read, format, put, close) beside the writer's puts of the same records
// alone. Ratios are printed after the run, from this run's figures.
//
// Then whole runs of the tool, as a child process, on Debian's list, nmap's
// list (as services lines), a generated list of 1,000,000 entries, one
// 10 MB line of 200,000 aliases and a generated list of some 200 MB; the
// first three beside Debian's own awk | makedb path on the same file and
// beside reading and cutting its lines alone (in this process, and in a
// process of its own as the tool runs) and beside the floor of any run as
// durable, a process that writes, syncs and moves a file of the tool's
// file's size and syncs the directory; the tool's peak resident memory
// beside the input's size; and the size of its file beside the one
// Berkeley DB writes from the same puts.

#include <benchmark/benchmark.h>
#include <db.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "db_writer.h"
#include "portdex/services.h"
#include "records.h"
#include "services/db.h"
#include "services/limits.h"
#include "services/paths.h"

using portdex::bench::spawn;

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
  ::unlink(f.database.c_str());
  sv.fp = std::fopen(f.services.c_str(), "r");
  if (sv.fp == nullptr) return false;
  portdex::builder *h = portdex::create_builder(f.database.c_str());
  if (h == nullptr) return false;
  while (const servent *e = __vex_lclsv_fnxt(&sv)) portdex::store_entry(h, e);
  bool ok = !std::ferror(sv.fp);
  std::fclose(sv.fp);
  return portdex::finish(h) == 0 && ok;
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

// ---- Whole runs on each list ----

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct list_file {
  const char *name;
  string path;
  bool with_peer = true;  // awk | makedb and the cut lines too
  long tool_rss_kb = 0;
  std::uintmax_t tool_bytes = 0;
  std::uintmax_t libdb_bytes = 0;
};

string work_dir() {
  static string dir = [] {
    char tmpl[] = "/tmp/portdex-lists-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return string(tmpl);
  }();
  return dir;
}

// Entry i: port i/2 (tcp, then udp), a protocol suffix once the ports
// wrap, none to three aliases; no key repeats. Some 41 bytes an entry.
string generated_list(const char *name, long entries) {
  const string path = work_dir() / fs::path(name);
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  for (long i = 0; i < entries; ++i) {
    std::fprintf(f, "svc-%ld\t%ld/%s", i, (i >> 1) & 0xffff, (i & 1) == 0 ? "tcp" : "udp");
    if ((i >> 17) != 0) std::fprintf(f, "%ld", i >> 17);
    for (long a = 0; a < (i * 7 + 3) % 4; ++a) std::fprintf(f, " svc-%ld-%ld", i, a);
    std::fputc('\n', f);
  }
  if (std::fclose(f) != 0) std::abort();
  return path;
}

// One line of some 10 MB: a name, a port and 200,000 aliases.
string long_line_list() {
  const string path = work_dir() / fs::path("long-line.services");
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fprintf(f, "long 1/tcp");
  for (int i = 0; i < 200000; ++i) std::fprintf(f, " alias-%06d-%036d", i, i);
  std::fprintf(f, "\nafter 2/tcp\n");
  if (std::fclose(f) != 0) std::abort();
  return path;
}

std::vector<list_file> &lists() {
  static std::vector<list_file> all = [] {
    std::vector<list_file> l;
    l.push_back({"debian", portdex::bench::kDebianServices});
    const std::vector<service_entry> nmap = portdex::bench::nmap_entries();
    if (!nmap.empty()) {
      const string path = work_dir() / fs::path("nmap.services");
      std::ofstream out(path);
      portdex::bench::write_services(out, nmap, true);
      l.push_back({"nmap", path});
    }
    l.push_back({"million", generated_list("million.services", 1000000)});
    l.push_back({"long_line", long_line_list(), false});
    // Some 200 MB: the tool alone, awk | makedb would take minutes.
    l.push_back({"large", generated_list("large.services", 5000000), false});
    return l;
  }();
  return all;
}

// Reaps pid; false unless it exited with status 0. Its peak memory joins *rss_kb.
bool reap(pid_t pid, long *rss_kb) {
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) return false;
  *rss_kb = std::max(*rss_kb, ru.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_WholeTool(benchmark::State &state, list_file *l) {
  if (std::strcmp(portdex::kSysconfDir, "/etc") == 0) {
    state.SkipWithError("PORTDEX_SYSCONFDIR is /etc: the tool would replace the live database");
    return;
  }
  string arg = l->path;
  char *argv[] = {const_cast<char *>(PORTDEX_TOOL), arg.data(), nullptr};
  for (auto _ : state) {
    long ignored = 0;
    const pid_t pid = spawn(argv, -1, -1);
    if (pid < 0 || !reap(pid, &ignored)) {
      state.SkipWithError("the tool failed");
      return;
    }
  }
  l->tool_bytes = fs::file_size(portdex::kDatabasePath);
}

void BM_AwkMakedb(benchmark::State &state, list_file *l) {
  const string out = work_dir() + "/makedb.db";
  string in = l->path;
  string db = out;
  char *awk[] = {const_cast<char *>("awk"), const_cast<char *>(portdex::bench::kMakedbAwk),
                 in.data(), nullptr};
  char *makedb[] = {const_cast<char *>("makedb"), const_cast<char *>("--quiet"),
                    const_cast<char *>("-o"),     db.data(),
                    const_cast<char *>("-"),      nullptr};
  long rss = 0;  // of no meaning here: see peak_spawn.cpp
  for (auto _ : state) {
    std::remove(out.c_str());
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    const pid_t a = spawn(awk, -1, p[1]);
    const pid_t m = spawn(makedb, p[0], -1);
    ::close(p[0]);
    ::close(p[1]);
    const bool ok_a = a > 0 && reap(a, &rss);
    const bool ok_m = m > 0 && reap(m, &rss);
    if (!ok_a || !ok_m) {
      state.SkipWithError("awk | makedb failed (is libnss-db installed?)");
      return;
    }
  }
}

// Reading the file and cutting its lines into entries, in a process of its
// own: the same process start and loading as a tool run, which the figure
// above leaves out.
void BM_CutLinesProcess(benchmark::State &state, list_file *l) {
  string arg = l->path;
  char *argv[] = {const_cast<char *>(PORTDEX_CUT_LINES), arg.data(), nullptr};
  for (auto _ : state) {
    long ignored = 0;
    const pid_t pid = spawn(argv, -1, -1);
    if (pid < 0 || !reap(pid, &ignored)) {
      state.SkipWithError("cutting the lines failed");
      return;
    }
  }
}

// What no run that keeps the tool's file as durable can go below: a process
// that writes a file of the size the tool wrote from the list, syncs it,
// moves it into place and syncs the directory, beside the tool's database.
// The runs are interleaved: the size comes from a run of the tool's own.
void BM_WriteFloor(benchmark::State &state, list_file *l) {
  if (std::strcmp(portdex::kSysconfDir, "/etc") == 0) {
    state.SkipWithError("PORTDEX_SYSCONFDIR is /etc: the floor writes beside the live database");
    return;
  }
  string arg = l->path;
  char *tool[] = {const_cast<char *>(PORTDEX_TOOL), arg.data(), nullptr};
  long ignored = 0;
  const pid_t built = spawn(tool, -1, -1);
  if (built < 0 || !reap(built, &ignored)) {
    state.SkipWithError("the tool failed");
    return;
  }
  string dir = portdex::kSysconfDir;
  string size = std::to_string(fs::file_size(portdex::kDatabasePath));
  char *argv[] = {const_cast<char *>(PORTDEX_WRITE_FLOOR), dir.data(), size.data(), nullptr};
  for (auto _ : state) {
    const pid_t pid = spawn(argv, -1, -1);
    if (pid < 0 || !reap(pid, &ignored)) {
      state.SkipWithError("writing the file failed");
      return;
    }
  }
  std::remove((dir + "/floor.db").c_str());
}

// Reading the file and cutting its lines into entries, in this process.
void BM_CutLines(benchmark::State &state, list_file *l) {
  static lclsv_file sv;
  for (auto _ : state) {
    sv.fp = std::fopen(l->path.c_str(), "r");
    std::size_t n = 0;
    while (__vex_lclsv_fnxt(&sv) != nullptr) ++n;
    std::fclose(sv.fp);
    benchmark::DoNotOptimize(n);
  }
}

// The size of the file Berkeley DB writes from the tool's puts (the
// records read back from the tool's own file, put in the order the tool
// puts them: the order of the lines).
std::uintmax_t libdb_size(const list_file &l) {
  const string path = work_dir() + "/libdb.db";
  std::remove(path.c_str());
  DB *d = nullptr;
  if (db_create(&d, nullptr, 0) != 0 || d->set_flags(d, DB_CHKSUM) != 0 ||
      d->open(d, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644) != 0)
    return 0;
  static lclsv_file sv;
  sv.fp = std::fopen(l.path.c_str(), "r");
  auto put = [&](const string &k, const string &v) {
    DBT dk{};
    DBT dv{};
    dk.data = const_cast<char *>(k.data());
    dk.size = static_cast<u_int32_t>(k.size());
    dv.data = const_cast<char *>(v.data());
    dv.size = static_cast<u_int32_t>(v.size());
    d->put(d, nullptr, &dk, &dv, DB_NOOVERWRITE);
  };
  while (const servent *e = __vex_lclsv_fnxt(&sv)) {
    const string proto = e->s_proto;
    const auto port = static_cast<std::uint16_t>(e->s_port);
    string aliases;
    for (char *const *a = e->s_aliases; *a != nullptr; ++a) {
      const std::size_t n = std::strlen(*a) + 1;
      if (2 + aliases.size() + n <= portdex::kValueBufSize) aliases.append(*a, n);
    }
    if (std::strlen(e->s_name) + proto.size() + 2 > portdex::kKeyBufSize) continue;
    const string port_bytes(reinterpret_cast<const char *>(&port), 2);
    put(string(e->s_name) + "/" + proto + '\0', port_bytes + aliases);
    for (char *const *a = e->s_aliases; *a != nullptr; ++a)
      if (std::strlen(*a) + proto.size() + 2 <= portdex::kKeyBufSize)
        put(string(*a) + "/" + proto + '\0', port_bytes + aliases);
    string port_value = string(e->s_name) + "/" + proto + '\0';
    for (char *const *a = e->s_aliases; *a != nullptr; ++a) {
      const std::size_t n = std::strlen(*a) + 1;
      if (port_value.size() + n <= portdex::kValueBufSize) port_value.append(*a, n);
    }
    put(string(2, '\0') + port_bytes + proto + '\0', port_value);
  }
  std::fclose(sv.fp);
  d->close(d, 0);
  const std::uintmax_t size = fs::file_size(path);
  std::remove(path.c_str());
  return size;
}

// The million-entry list: a few runs of a second or so each.
bool one_iteration(const list_file &l) {
  return std::strcmp(l.name, "million") == 0 || std::strcmp(l.name, "large") == 0;
}

string run_name(const char *benchmark, const list_file &l) {
  return string(benchmark) + "/" + l.name + (one_iteration(l) ? "/iterations:1" : "") +
         "/real_time";
}

// The tool's peak resident memory on the list, from a run of its own
// started by the static helper; it leaves the tool's file in place.
long tool_peak_kb(list_file *l) {
  const string command = string(PORTDEX_PEAK_SPAWN) + " " + PORTDEX_TOOL + " '" + l->path + "'";
  std::FILE *p = ::popen(command.c_str(), "r");
  long kb = 0;
  int status = -1;
  if (p == nullptr || std::fscanf(p, "%ld %d", &kb, &status) != 2) kb = 0;
  if (p != nullptr) ::pclose(p);
  if (status != 0) return 0;
  l->tool_bytes = fs::file_size(portdex::kDatabasePath);
  return kb;
}

void register_lists() {
  for (list_file &l : lists()) {
    const string n = l.name;
    const bool big = one_iteration(l);
    auto reps = [&](benchmark::internal::Benchmark *b) {
      b->Unit(benchmark::kMillisecond)->UseRealTime();
      if (big) b->Iterations(1);
    };
    reps(benchmark::RegisterBenchmark(("BM_WholeTool/" + n).c_str(), BM_WholeTool, &l));
    if (!l.with_peer) continue;
    reps(benchmark::RegisterBenchmark(("BM_AwkMakedb/" + n).c_str(), BM_AwkMakedb, &l));
    reps(benchmark::RegisterBenchmark(("BM_CutLines/" + n).c_str(), BM_CutLines, &l));
    reps(benchmark::RegisterBenchmark(("BM_CutLinesProcess/" + n).c_str(), BM_CutLinesProcess, &l));
    reps(benchmark::RegisterBenchmark(("BM_WriteFloor/" + n).c_str(), BM_WriteFloor, &l));
  }
}

// " (goal <= g: met)", or NOT MET, or nothing without a goal (g 0).
string against(std::optional<double> r, double g) {
  if (g == 0) return "";
  char text[64];
  std::snprintf(text, sizeof text, " (goal <= %g: %s)", g, r && *r <= g ? "met" : "NOT MET");
  return text;
}

void print_lists(const portdex::bench::timing_reporter &times) {
  std::printf("\nwhole tool runs by list (medians of this run):\n");
  for (list_file &l : lists()) {
    const string n = l.name;
    const string tool = run_name("BM_WholeTool", l);
    if (l.with_peer) {
      const auto peer = times.ratio(tool, run_name("BM_AwkMakedb", l),
                                    portdex::bench::timing_reporter::clock::real);
      const auto cut = times.ratio(tool, run_name("BM_CutLines", l),
                                   portdex::bench::timing_reporter::clock::real);
      const auto cut_process = times.ratio(tool, run_name("BM_CutLinesProcess", l),
                                           portdex::bench::timing_reporter::clock::real);
      const double peer_goal = n == "debian" || n == "nmap" ? 0.2 : 0;
      const double cut_goal = n == "nmap" ? 4 : n == "million" ? 6 : 0;
      std::printf("  %-10s tool / awk+makedb %6.3f%s   tool / cutting the lines %6.2f\n", l.name,
                  peer.value_or(-1), against(peer, peer_goal).c_str(), cut.value_or(-1));
      std::printf("  %-10s tool / cutting the lines in a process of its own %6.2f%s\n", l.name,
                  cut_process.value_or(-1), against(cut_process, cut_goal).c_str());
      const auto floor = times.ratio(run_name("BM_WriteFloor", l), run_name("BM_AwkMakedb", l),
                                     portdex::bench::timing_reporter::clock::real);
      const auto over_floor = times.ratio(tool, run_name("BM_WriteFloor", l),
                                          portdex::bench::timing_reporter::clock::real);
      std::printf(
          "  %-10s floor (write, sync, move, sync the directory) / awk+makedb %6.3f   tool / "
          "floor %6.2f\n",
          l.name, floor.value_or(-1), over_floor.value_or(-1));
    }
    l.tool_rss_kb = tool_peak_kb(&l);
    if (l.tool_rss_kb == 0) {
      std::printf("  %-10s the tool failed\n", l.name);
      continue;
    }
    const std::uintmax_t libdb = l.with_peer ? libdb_size(l) : 0;
    const double mb = static_cast<double>(l.tool_rss_kb) / 1024;
    const double input_mb = static_cast<double>(fs::file_size(l.path)) / 1048576;
    const double goal = 2.5 * input_mb + 8;
    std::printf(
        "  %-10s peak RSS %.1f MB, %.2f x the input's %.1f MB (goal <= 2.5 x + 8 MB = "
        "%.1f MB: %s)",
        l.name, mb, mb / input_mb, input_mb, goal, mb <= goal ? "met" : "NOT MET");
    if (libdb != 0)
      std::printf("; file %ju bytes, libdb's from the same puts %ju (%.2f)", l.tool_bytes, libdb,
                  static_cast<double>(l.tool_bytes) / static_cast<double>(libdb));
    std::printf("\n");
  }
}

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
  register_lists();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  print_lists(reporter);
  teardown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
