// Running the built portdex as a child process and reading back what it
// left in PORTDEX_SYSCONFDIR.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace portdex::test {

// How the child is set up before it runs the tool.
struct child_options {
  rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE, SIGXFSZ ignored
  bool sigxfsz_kills = false;              // SIGXFSZ left to its default action
  rlim_t memory_limit = RLIM_INFINITY;     // RLIMIT_AS
  bool as_nobody = false;                  // drop to uid/gid 65534 when root
  std::vector<std::string> env;            // NAME=value pairs set in the environment
  mode_t umask = 022;                      // the umask the tool runs under
  int stdin_fd = -1;                       // the tool's standard input; -1: /dev/null
};

struct tool_run {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Status a child reports when it cannot run the tool as the unprivileged
// user at all; tests skip on it.
inline constexpr int kCannotDropPrivileges = 77;

// Runs the tool with argv[0] "portdex" and the given arguments.
tool_run run_tool(const std::vector<std::string> &args, const child_options &options = {});

// A tool started and not yet waited for, so that several run at once.
struct started_tool {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
started_tool start_tool(const std::vector<std::string> &args, const child_options &options = {});
// Reads the started tool's output to its end and waits for it.
tool_run finish_tool(started_tool started);

// "portdex: " + message + "\n", the line err/errx/warnx print.
std::string diag(std::string_view message);
// The err form: message, ": " and the text of errnum.
std::string diag(std::string_view message, int errnum);

// Every record of a database in key order, or nothing if it cannot be opened.
using records = std::vector<std::pair<std::string, std::string>>;
std::optional<records> read_database(const std::string &path);

// The records a test expects; a std::map keeps them in the database's
// byte-wise key order.
using record_map = std::map<std::string, std::string>;
records as_records(const record_map &m);

// What a path holds, to tell that a failed run left it alone.
struct snapshot {
  bool exists = false;
  ino_t inode = 0;
  mode_t mode = 0;
  std::string bytes;                 // a file's contents
  std::vector<std::string> entries;  // a directory's entry names
  bool operator==(const snapshot &) const = default;
};
snapshot take_snapshot(const std::string &path);

bool exists(const std::string &path);

// Clears PORTDEX_SYSCONFDIR of every services.db* entry (and the database
// library's __db.services.db* creation leftovers) and gives each test a
// temporary directory of its own for its services files.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A services file with the given text in the test's temporary directory.
  std::string services_file(std::string_view text, std::string_view name = "services");

  // Builds a live database from a small fixture and returns its snapshot.
  snapshot make_live_database();

  std::string temp_dir_;
};

}  // namespace portdex::test
