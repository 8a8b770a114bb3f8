/*
 * Runs the built tool in a child process and reads back what it printed and stored. start_tool
 * makes two pipes and forks; the child sets up its streams, limits, user and environment before it
 * execs, while the parent keeps the read ends. finish_tool drains both pipes and then waits, and
 * is called once per started tool because it closes the descriptors and reaps the child. The
 * fixture empties one shared database directory before and after each test, so its tests must not
 * run at the same time.
 */
#include "tool_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "mount_view.h"
#include "services/db.h"
#include "services/paths.h"

extern char **environ;

namespace portdex::test {
namespace {

constexpr uid_t kNobody = 65534;

// Child side of run_tool: never returns.
[[noreturn]] void exec_tool(const std::vector<std::string> &args, const child_options &options,
                            int out_fd, int err_fd) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(options.stdin_fd >= 0 ? options.stdin_fd : null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  ::umask(options.umask);
  // Ignored signals stay ignored across exec: a write past the limit then
  // fails with EFBIG instead of killing the tool.
  std::signal(SIGXFSZ, options.sigxfsz_kills ? SIG_DFL : SIG_IGN);
  rlimit limit{options.file_size_limit, options.file_size_limit};
  if (options.file_size_limit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
    ::_exit(126);
  const rlimit memory{options.memory_limit, options.memory_limit};
  if (options.memory_limit != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &memory) != 0) ::_exit(126);
  // The order matches the modes in wanted below. Without arguments "/" stands in for the input,
  // keeping the two arrays the same length.
  const char *const needed[] = {PORTDEX_TOOL, kSysconfDir, args.empty() ? "/" : args[0].c_str()};
  if (options.as_nobody && ::geteuid() == 0) {
    // The tree may lie in a directory closed to that user (a clone under
    // /root): the tool, the directory and the input are then shown to it at
    // their places in a mount namespace of the child's own.
    char why[2 * PATH_MAX + 160];
    // Runs while the child is still root, before the ids are dropped below.
    if (!reachable_for_others(needed, std::size(needed), why, sizeof why)) {
      ::dprintf(STDERR_FILENO, "%s\n", why);
      ::_exit(kCannotDropPrivileges);
    }
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::dprintf(STDERR_FILENO, "cannot become uid %d: %s\n", static_cast<int>(kNobody),
                std::strerror(errno));
      ::_exit(kCannotDropPrivileges);
    }
  }
  if (options.as_nobody) {
    // Search the tool, write entries in the directory, read the input: execute, write plus search,
    // and read permission. A run not started as root skips the drop above but is still checked
    // here, under its own uid.
    const int wanted[] = {X_OK, W_OK | X_OK, R_OK};
    for (std::size_t i = 0; i < std::size(needed); ++i)
      if (::access(needed[i], wanted[i]) != 0) {
        ::dprintf(STDERR_FILENO, "uid %d cannot use %s: %s\n", static_cast<int>(::getuid()),
                  needed[i], std::strerror(errno));
        ::_exit(kCannotDropPrivileges);
      }
  }

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("portdex"));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  // The given variables replace those of the same name.
  auto overridden = [&](const char *var) {
    // The compared length includes the '=', so "PATH=/x" compares five characters and replaces
    // PATH but not PATHS. Each entry must contain '=': without it npos + 1 wraps to 0, and a
    // comparison of no characters matches every variable.
    for (const std::string &e : options.env)
      if (std::strncmp(var, e.c_str(), e.find('=') + 1) == 0) return true;
    return false;
  };
  for (char **e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) envp.push_back(*e);
  for (const std::string &e : options.env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(PORTDEX_TOOL, argv.data(), envp.data());
  ::_exit(127);
}

// Reads both pipes to their end; pipes, unlike files, are not bound by the
// child's RLIMIT_FSIZE, so its messages always arrive.
void drain(int out_fd, int err_fd, std::string *out, std::string *err) {
  // Both pipes are polled together, because a child blocked on one full pipe would never close the
  // other if they were read in turn.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {out, err};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, so a hangup without data arrives there as a result of 0 and
      // ends that pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
}

}  // namespace

started_tool start_tool(const std::vector<std::string> &args, const child_options &options) {
  started_tool started;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec does not pass to the dup2 copies, so the tool keeps its standard streams but not
  // the original pipe ends.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return started;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return started;
  }
  // The parent must close its write ends after this, or drain would never see end of file.
  pid_t pid = ::fork();
  if (pid == 0) exec_tool(args, options, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return started;
  }
  return {pid, out_pipe[0], err_pipe[0]};
}

tool_run finish_tool(started_tool started) {
  tool_run run;
  // A failed start has already been reported and leaves pid at -1; the run then keeps its status
  // of -1.
  if (started.pid < 0) return run;
  // Draining comes before waitpid, since a child stuck on a full pipe would never exit.
  drain(started.out_fd, started.err_fd, &run.out, &run.err);
  int status = 0;
  while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by SIGKILL, signal 9, gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

tool_run run_tool(const std::vector<std::string> &args, const child_options &options) {
  return finish_tool(start_tool(args, options));
}

std::string diag(std::string_view message) { return "portdex: " + std::string(message) + "\n"; }

std::string diag(std::string_view message, int errnum) {
  return diag(std::string(message) + ": " + std::strerror(errnum));
}

std::optional<records> read_database(const std::string &path) {
  db::handle *h = db::open(path.c_str());
  if (h == nullptr) return std::nullopt;
  records all;
  db::dbt key{};
  db::dbt value{};
  for (int ret = db::seq(h, &key, &value, db::R_FIRST); ret == 0;
       ret = db::seq(h, &key, &value, db::R_NEXT)) {
    // The explicit sizes keep NUL bytes inside keys and values, and the copies are made before the
    // next seq call reuses key and value.
    all.emplace_back(std::string(static_cast<const char *>(key.data), key.size),
                     std::string(static_cast<const char *>(value.data), value.size));
  }
  db::close(h);
  return all;
}

records as_records(const record_map &m) { return records(m.begin(), m.end()); }

snapshot take_snapshot(const std::string &path) {
  snapshot s;
  struct stat st;
  // A missing path returns the default snapshot, so two snapshots of an absent path are equal.
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  // The inode tells a file replaced by one with the same bytes from a file left alone.
  s.inode = st.st_ino;
  s.mode = st.st_mode;
  if (S_ISDIR(st.st_mode)) {
    for (const auto &e : std::filesystem::directory_iterator(path))
      s.entries.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and the vectors are compared element by element.
    std::sort(s.entries.begin(), s.entries.end());
  } else {
    s.bytes = read_file(path);
  }
  return s;
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Some cases make services.db or services.db.new a directory, which the
// other tests of the directory, removing files, could not take away.
void remove_databases() {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(kSysconfDir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("services.db") || name.starts_with("__db.services.db"))
      std::filesystem::remove_all(e.path(), ec);
  }
}

}  // namespace

void BuilderTest::SetUp() {
  // Also done before the test, since a run that was cut short never reached its TearDown.
  remove_databases();
  std::string tmpl = ::testing::TempDir() + "portdex-builder-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  temp_dir_ = tmpl;
}

void BuilderTest::TearDown() {
  std::error_code ec;
  // The name is empty when SetUp failed before making the directory.
  if (!temp_dir_.empty()) std::filesystem::remove_all(temp_dir_, ec);
  remove_databases();
}

std::string BuilderTest::services_file(std::string_view text, std::string_view name) {
  std::string path = temp_dir_ + "/" + std::string(name);
  write_file(path, text);
  return path;
}

snapshot BuilderTest::make_live_database() {
  tool_run run = run_tool({PORTDEX_FIXTURES "/builder-live.services"});
  // The function returns a value, so the fatal ASSERT macros cannot be used here; a failed build
  // is recorded and the caller goes on.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  snapshot live = take_snapshot(kDatabasePath);
  EXPECT_TRUE(live.exists);
  return live;
}

}  // namespace portdex::test
