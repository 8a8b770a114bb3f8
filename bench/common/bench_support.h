// What the benchmarks share: the services list they build from, the bytes
// of a record key, a child process, Google Benchmark's defaults for a shared
// machine, and a console reporter that keeps each run's time for ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace portdex::bench {

inline constexpr char kNmapServices[] = "/usr/share/nmap/nmap-services";
inline constexpr char kDebianServices[] = "/etc/services";
// Entries of the generated list, about as many as nmap's.
inline constexpr std::size_t kGeneratedEntries = 27000;

// The services rule of libnss-db's Makefile (/var/lib/misc/Makefile), with
// make's $$ undone: the peer's awk, whose output its makedb reads.
inline constexpr char kMakedbAwk[] =
    "BEGIN { FS=\"[ \\t/]+\"; cnt=0 } "
    "/^[ \\t]*$/ { next } "
    "/^[ \\t]*#/ { next } "
    "{ printf \"0%u \", cnt++; print } "
    "/^[^#]/ { printf \".%s/%s \", $1, $3; print; "
    "printf \".%s/ \", $1; print; "
    "printf \"=%s/%s \", $2, $3; print; "
    "printf \"=%s/ \", $2; print; "
    "for (i = 4; i <= NF && !($i ~ /^#/); ++i) "
    "{ printf \".%s/%s \", $i, $3; print; "
    "printf \".%s/ \", $i; print } }";

struct service_entry {
  std::string name;
  unsigned port;
  std::string proto;
  std::string comment;  // from its '#' on, or empty
};

// nmap's list, "name port/proto frequency # comment" without the frequency
// (it would read as an alias); empty when nmap's list is not installed.
std::vector<service_entry> nmap_entries();
// The name, port and protocol of each line of a services file (aliases
// left out), and its comment; empty when it cannot be read.
std::vector<service_entry> list_entries(const char *path);

// kGeneratedEntries names with ports and protocols of nmap's spread
// (tcp, udp and sctp on each port), every other one with a comment.
std::vector<service_entry> generated_entries();

// A generated list of count entries, each key once: entry i is svc-i on
// port i/2 (tcp, then udp), with a protocol suffix once the ports wrap.
std::vector<service_entry> numbered_entries(std::size_t count);

// nmap's list, or the generated one when it is not installed; *from_nmap
// tells which.
std::vector<service_entry> load_entries(bool *from_nmap);

// One "name<TAB>port/proto" line an entry, its comment after two tabs when
// with_comments is set and it has one.
void write_services(std::ostream &out, const std::vector<service_entry> &entries,
                    bool with_comments);

// Record bytes as the builder stores them: the port in network order;
// "name/proto" and its zero byte; two zero bytes, the port, proto and its
// zero byte.
std::string port_bytes(unsigned port);
std::string name_key(const std::string &name, const std::string &proto);
std::string port_key(unsigned port, const std::string &proto);

// Starts argv[0] (searched in PATH) without waiting: standard input and
// output from in_fd and out_fd when they are not -1, standard error to
// /dev/null. Its pid, or -1.
pid_t spawn(char *const argv[], int in_fd, int out_fd);

// The helper that starts one-lookup processes (bench/nss/oneshot_spawn.cpp),
// run from the path given, and the pipes to it.
class oneshot_spawner {
 public:
  struct answer {
    long long wall_ns;  // from fork to reaped
    long maxrss_kb;
    int status;  // the process's exit status
  };

  explicit oneshot_spawner(const char *helper);
  ~oneshot_spawner();
  oneshot_spawner(const oneshot_spawner &) = delete;
  oneshot_spawner &operator=(const oneshot_spawner &) = delete;

  // One process looking key up through the NSS source nss_name, with
  // library_dir on its LD_LIBRARY_PATH: getent, or the one-lookup program
  // at the path given (which reads nsswitch.conf instead of nss_name);
  // false when the helper is not running or gave no answer, *out then
  // untouched.
  bool one(const char *library_dir, const char *nss_name, const std::string &key, answer *out,
           const char *program = "getent");

 private:
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

// Runs args[0] (searched in PATH) with the given arguments and waits for it;
// quiet sends its output to /dev/null. Its exit status, or -1 when it could
// not be run or did not exit.
int run(const std::vector<std::string> &args, bool quiet);

// Google Benchmark's flags with the defaults for a shared machine before
// the command line's own: each benchmark repeated, the repetitions of all
// of them interleaved, only the aggregates shown, and min_time seconds per
// repetition. Flags given on the command line come later and win. False,
// after saying so, when the command line has an unknown argument.
bool initialize(int argc, char **argv, const char *min_time);

// Console output that also keeps, for each run name, its time per
// iteration in nanoseconds: the median of the repetitions when there are
// several, otherwise the run itself. Runs that failed are not kept.
class timing_reporter : public benchmark::ConsoleReporter {
 public:
  enum class clock { real, cpu };

  explicit timing_reporter(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run> &runs) override;

  // Run a's time over run b's; nothing when either was not measured or b
  // took no time.
  std::optional<double> ratio(const std::string &a, const std::string &b, clock c) const;

 private:
  struct times {
    double real_ns;
    double cpu_ns;
  };
  std::map<std::string, times> times_;
};

}  // namespace portdex::bench
