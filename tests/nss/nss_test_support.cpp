/*
 * Runs child programs with their output captured through a pipe, and sets which services source is
 * in place for a test. Both run and build_database go through spawn; only build_database also
 * captures stderr, so that a failed assertion can show it. prepare clears the sources before it
 * calls build_database or install_services_file. getent_environment puts what sanitizer_runtimes
 * finds into a list of strings, which a caller must turn into a null-terminated pointer array
 * before run can take it.
 */
#include "nss_test_support.h"

#include <nss.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "services/paths.h"
#include "test_support.h"

namespace portdex::test {

namespace {
std::string g_self = "/proc/self/exe";
}  // namespace

const char *self_path() { return g_self.c_str(); }

void set_self_path(const char *argv0) {
  std::error_code ec;
  // Made absolute against the current directory, so a later change of directory does not break the
  // path; on an error the /proc link stays.
  const std::filesystem::path p = std::filesystem::absolute(argv0, ec);
  if (!ec) g_self = p.string();
}

int fresh_rounds(int rounds) {
  const char *cap = std::getenv("PORTDEX_FRESH_ROUNDS");
  const int n = cap != nullptr ? std::atoi(cap) : 0;
  // The cap only lowers the count: with rounds 200, a cap of 50 gives 50 and a cap of 500 gives
  // 200. Text that atoi reads as 0, and negative numbers, leave rounds as it is.
  return n > 0 && n < rounds ? n : rounds;
}

namespace {

// Runs args with env, reading what it writes to stdout, and to stderr too
// when with_stderr.
run_result spawn(const std::vector<std::string> &args, char **env, bool with_stderr) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before the loop below, or read would never see end of
  // file.
  close(out[1]);
  run_result r{-1, ""};
  char buf[4096];
  // Drained before waitpid: a child that fills the pipe would block and never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  close(out[0]);
  int status;
  // pid is set only when the spawn succeeded, so rc is tested first; a failed spawn or a child
  // ended by a signal keeps status -1.
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  return r;
}

const char *name_of(source s) {
  return s == source::database ? "Database" : s == source::text_file ? "TextFile" : "Neither";
}

}  // namespace

run_result run(const std::vector<std::string> &args, char **env) { return spawn(args, env, false); }

void build_database(const std::string &services) {
  const run_result r = spawn({PORTDEX_TOOL, services}, environ, true);
  ASSERT_EQ(r.status, 0) << "building from " << services << ":\n" << r.out;
}

void install_services_file(const std::string &services) {
  const std::string text = read_file(services);
  ASSERT_FALSE(text.empty()) << services;
  replace_file(kServicesPath, text);
}

void install_services_file_text(const std::string &text) { replace_file(kServicesPath, text); }

void prepare(source s) {
  remove_sources();
  if (s == source::database) build_database(kFixture);
  if (s == source::text_file) install_services_file(kFixture);
}

void PrintTo(source s, std::ostream *os) { *os << name_of(s); }

std::string source_name(const testing::TestParamInfo<source> &info) { return name_of(info.param); }

bool use_sources(const char *config) { return __nss_configure_lookup("services", config) == 0; }

std::string sanitizer_runtimes() {
  std::vector<std::string> mapped;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (std::size_t slash = line.find('/'); slash != std::string::npos)
      mapped.push_back(line.substr(slash));
  // The ASan runtime must come first.
  std::string preload;
  for (const char *rt : {"libasan.so", "libubsan.so", "libtsan.so"}) {
    auto it = std::ranges::find_if(mapped, [rt](const std::string &p) {
      return std::filesystem::path(p).filename().string().starts_with(rt);
    });
    // A library is mapped in several segments, so only the first match is taken, giving for
    // example "/lib/libasan.so.8:/lib/libubsan.so.1".
    if (it != mapped.end()) preload += (preload.empty() ? "" : ":") + *it;
  }
  return preload;
}

std::vector<std::string> getent_environment() {
  const std::string preload = sanitizer_runtimes();
  std::vector<std::string> env;
  // Leaks of getent itself are not the module's.
  std::string asan_options = "ASAN_OPTIONS=detect_leaks=0";
  for (char **e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    if (var.starts_with("ASAN_OPTIONS="))
      asan_options = std::string(var) + ":detect_leaks=0";
    else if (!var.starts_with("LD_PRELOAD="))
      env.emplace_back(var);
  }
  env.push_back(asan_options);
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  return env;
}

}  // namespace portdex::test
