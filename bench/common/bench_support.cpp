/*
 * Builds lists of services and the byte keys made from them, starts child processes, and keeps
 * benchmark times for ratios. The lists are parsed from a services-format file or computed from an
 * index, and write_services turns them back into text that list_entries can parse. Child processes
 * come in three forms: run waits for its child, spawn leaves the waiting to the caller, and
 * oneshot_spawner keeps one helper alive behind two pipes. timing_reporter fills its map as runs
 * are reported, so ratio has values only afterwards.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

extern char **environ;

namespace portdex::bench {

std::vector<service_entry> nmap_entries() { return list_entries(kNmapServices); }

std::vector<service_entry> list_entries(const char *path) {
  std::vector<service_entry> out;
  // A path that cannot be opened makes the first getline fail, so the result is an empty list and
  // not an error.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, port_proto;
    // Only the first two words are taken, which drops aliases and nmap's frequency: "http 80/tcp
    // 0.48 # web" gives http, 80, tcp and the comment "# web".
    if (!(fields >> name >> port_proto)) continue;
    const std::size_t slash = port_proto.find('/');
    if (slash == std::string::npos) continue;
    service_entry e{name, static_cast<unsigned>(std::stoul(port_proto.substr(0, slash))),
                    port_proto.substr(slash + 1), ""};
    if (std::size_t hash = line.find('#'); hash != std::string::npos) e.comment = line.substr(hash);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<service_entry> generated_entries() {
  static const char *const protos[] = {"tcp", "udp", "sctp"};
  std::vector<service_entry> out;
  // Three entries share a port, so 27000 entries cover ports 1 to 9000; entry 5 is svc5 on 2/sctp,
  // with a comment because 5 is odd.
  for (std::size_t i = 0; i < kGeneratedEntries; ++i)
    out.push_back({"svc" + std::to_string(i), static_cast<unsigned>(i / 3 + 1), protos[i % 3],
                   i % 2 ? "# generated" : ""});
  return out;
}

std::vector<service_entry> numbered_entries(std::size_t count) {
  std::vector<service_entry> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string proto = (i & 1) == 0 ? "tcp" : "udp";
    // 65536 ports times two protocols give 131072 distinct pairs. Entry 131072 is back on port 0
    // and becomes tcp1, which keeps its port key unique.
    if ((i >> 17) != 0) proto += std::to_string(i >> 17);
    out.push_back({"svc-" + std::to_string(i), static_cast<unsigned>((i >> 1) & 0xffff),
                   std::move(proto), ""});
  }
  return out;
}

std::vector<service_entry> load_entries(bool *from_nmap) {
  std::vector<service_entry> out = nmap_entries();
  *from_nmap = !out.empty();
  // A list that is present but yields no entries also falls back to the generated one.
  if (*from_nmap) return out;
  return generated_entries();
}

void write_services(std::ostream &out, const std::vector<service_entry> &entries,
                    bool with_comments) {
  for (const service_entry &e : entries) {
    out << e.name << '\t' << e.port << '/' << e.proto;
    if (with_comments && !e.comment.empty()) out << "\t\t" << e.comment;
    out << '\n';
  }
}

std::string port_bytes(unsigned port) {
  // The braces build a string of exactly two characters, zero bytes included: port 80 gives 0x00
  // 0x50.
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

std::string name_key(const std::string &name, const std::string &proto) {
  std::string k = name;
  k += '/';
  k += proto;
  // Appended as a char, the zero byte counts in the length; a "\0" literal would add nothing.
  k += '\0';
  return k;
}

std::string port_key(unsigned port, const std::string &proto) {
  std::string k(2, '\0');
  k += port_bytes(port);
  k += proto;
  k += '\0';
  return k;
}

pid_t spawn(char *const argv[], int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns an error number, with 0 for success. The caller still owns in_fd and
  // out_fd and has to reap the pid.
  const int ret = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return ret == 0 ? pid : -1;
}

int run(const std::vector<std::string> &args, bool quiet) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // A failed exec ends the child with 127, which the parent returns like any other exit status; a
  // child killed by a signal gives -1.
  if (pid == 0) {
    if (quiet) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
    }
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool initialize(int argc, char **argv, const char *min_time) {
  // Google Benchmark may keep pointers into the argument vector.
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static std::string min_time_flag;
  static std::vector<char *> args;
  // Set before args takes its data(), since a later assignment could move the buffer.
  min_time_flag = std::string("--benchmark_min_time=") + min_time;
  args = {argv[0], repetitions, interleave, aggregates, min_time_flag.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // Counted before the closing null is added. Initialize removes the flags it knows and lowers
  // count, so whatever remains after argv[0] is unrecognized.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

oneshot_spawner::oneshot_spawner(const char *helper) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // The child must not keep in[1], or its own copy of the write end would hide the end of its
    // input.
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    execl(helper, "nss_oneshot_spawn", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
}

oneshot_spawner::~oneshot_spawner() {
  // Closing to_ gives the helper end of input, so it comes before the wait, which could otherwise
  // block for good.
  if (to_ != nullptr) std::fclose(to_);
  if (from_ != nullptr) std::fclose(from_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

bool oneshot_spawner::one(const char *library_dir, const char *nss_name, const std::string &key,
                          answer *out, const char *program) {
  if (to_ == nullptr || from_ == nullptr) return false;
  std::fprintf(to_, "%s\t%s\t%s\t%s\n", program, library_dir, nss_name, key.c_str());
  // The stream to a pipe is buffered; without the flush the request could stay here while fscanf
  // waits for its answer.
  std::fflush(to_);
  answer a;
  if (std::fscanf(from_, "%lld %ld %d", &a.wall_ns, &a.maxrss_kb, &a.status) != 3) return false;
  *out = a;
  return true;
}

namespace {

double unit_ns(benchmark::TimeUnit unit) {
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

}  // namespace

void timing_reporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &r : runs) {
    if (r.error_occurred) continue;
    // The median comes after the repetitions it sums up and replaces them.
    const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
    // The run name carries no aggregate suffix, so the median and its repetitions share one map
    // key.
    const std::string name = r.run_name.str();
    // Of plain repetitions only the first is stored, until a median overwrites it: 10, 12 and 11
    // ns leave 10, then 11. Other aggregates are ignored.
    if (median || (r.run_type == Run::RT_Iteration && times_.count(name) == 0)) {
      const double ns = unit_ns(r.time_unit);
      times_[name] = {r.GetAdjustedRealTime() * ns, r.GetAdjustedCPUTime() * ns};
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

std::optional<double> timing_reporter::ratio(const std::string &a, const std::string &b,
                                             clock c) const {
  const auto x = times_.find(a);
  const auto y = times_.find(b);
  if (x == times_.end() || y == times_.end()) return std::nullopt;
  const double num = c == clock::real ? x->second.real_ns : x->second.cpu_ns;
  const double den = c == clock::real ? y->second.real_ns : y->second.cpu_ns;
  if (den <= 0) return std::nullopt;
  return num / den;
}

}  // namespace portdex::bench
