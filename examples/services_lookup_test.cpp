// The C example, and the example of the installed libportdex(3), built as
// C11 against the installed headers and library through pkg-config, answer
// from the database the tool has just built, and from the services file
// without one. The README's uninstall takes away what the install put there.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/paths.h"

namespace {

using std::string;

struct run_result {
  string output;  // stdout and stderr
  int status;
};

run_result run(const string &cmd) {
  run_result r{"", -1};
  FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Every path under root, relative to it, after a letter for its kind.
std::vector<string> tree(const string &root) {
  std::vector<string> paths;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
    const char kind = e.is_symlink() ? 'l' : e.is_directory() ? 'd' : 'f';
    paths.push_back(string(1, kind) + " " + e.path().lexically_relative(root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

string read_file(const string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of a roff line of a man page's example, as the reader sees it.
string unescape_roff(const string &line) {
  static const struct {
    const char *escape;
    const char *text;
  } escapes[] = {{"\\-", "-"}, {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""}};
  string out;
  for (std::size_t i = 0; i < line.size();) {
    bool replaced = false;
    for (const auto &e : escapes) {
      if (line.compare(i, std::strlen(e.escape), e.escape) == 0) {
        out += e.text;
        i += std::strlen(e.escape);
        replaced = true;
        break;
      }
    }
    if (!replaced) out += line[i++];
  }
  return out;
}

// The .EX blocks of the page's EXAMPLES section, in order.
std::vector<string> example_blocks(const string &page) {
  std::vector<string> blocks;
  std::istringstream in(page);
  string line;
  bool in_examples = false;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) in_examples = line == ".SH EXAMPLES";
    if (!in_examples) continue;
    if (line == ".EX") {
      in_block = true;
      blocks.emplace_back();
    } else if (line == ".EE") {
      in_block = false;
    } else if (in_block) {
      blocks.back() += unescape_roff(line) + "\n";
    }
  }
  return blocks;
}

// The commands of README.md's uninstall that take away the installed files
// and directories, word for word.
std::vector<string> readme_uninstall_commands() {
  std::istringstream in(read_file(PORTDEX_SOURCE_DIR "/README.md"));
  std::vector<string> commands;
  string line;
  bool after_uninstall = false;
  while (std::getline(in, line)) {
    if (line.find("To uninstall") != string::npos) after_uninstall = true;
    if (!after_uninstall) continue;
    if (line.rfind("    xargs ", 0) == 0) {
      commands.push_back(line.substr(4));
    } else if (!commands.empty()) {
      break;
    }
  }
  return commands;
}

string install_command(const string &prefix) {
  return string(PORTDEX_CMAKE) + " --install " PORTDEX_BINARY_DIR " --prefix " + prefix;
}

void remove_sources() {
  std::filesystem::remove(portdex::kServicesPath);
  std::filesystem::remove(portdex::kDatabasePath);
}

class ServicesLookupExample : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/portdex-example-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    prefix_ = dir;
    remove_sources();
  }
  void TearDown() override {
    remove_sources();
    std::filesystem::remove_all(prefix_);
  }

  string prefix_;
};

TEST_F(ServicesLookupExample, BuildsFromTheInstalledLibraryAndLooksUp) {
  run_result r = run(install_command(prefix_));
  ASSERT_EQ(r.status, 0) << r.output;

  const string program = prefix_ + "/services_lookup";
  const string pc_path = prefix_ + "/" PORTDEX_INSTALL_LIBDIR "/pkgconfig";
  r = run(string(PORTDEX_CC) +
          " -std=c11 -Wall -Wextra -Werror -pedantic " PORTDEX_EXAMPLE_CFLAGS " " PORTDEX_EXAMPLE
          " -o " +
          program + " $(PKG_CONFIG_PATH=" + pc_path + " pkg-config --cflags --libs portdex)");
  ASSERT_EQ(r.status, 0) << r.output;

  r = run(string(PORTDEX_TOOL) + " " PORTDEX_FIXTURES "/accessor-services");
  ASSERT_EQ(r.status, 0) << r.output;
  const struct {
    const char *args;
    const char *output;
    int status;
  } cases[] = {
      {"smtp/tcp", "smtp 25/tcp mail\n", 0},
      {"mail", "mail 25/tcp mail\n", 0},
      {"domain", "domain 53/tcp nameserver\n", 0},
      {"25/udp", "smtp 25/udp mail\n", 0},
      {"53", "domain 53/tcp nameserver\n", 0},
      {"empty/", "empty 99/\n", 0},
      {"nosuch/tcp", "nosuch/tcp: not found\n", 1},
      {"70000", "70000: not found\n", 1},
      {"",
       "echo 7/tcp\necho 7/udp\nssh 22/tcp\nsmtp 25/tcp mail\nsmtp 25/udp mail\n"
       "domain 53/tcp nameserver\ndomain 53/udp\nhttp 80/tcp www www-http\ntcponly 98/tcp\n"
       "empty 99/\n",
       0},
  };
  for (const auto &c : cases) {
    r = run(program + " " + c.args);
    EXPECT_EQ(r.output, c.output) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }

  // Without the database, the services file answers: an alias gives the
  // entry under its official name.
  std::filesystem::remove(portdex::kDatabasePath);
  std::filesystem::copy_file(PORTDEX_FIXTURES "/accessor-services", portdex::kServicesPath);
  r = run(program + " mail");
  EXPECT_EQ(r.output, "smtp 25/tcp mail\n");
  EXPECT_EQ(r.status, 0);
}

// The installed page's example compiles as it stands, and prints what the
// page says it prints from the database and from the services file.
TEST_F(ServicesLookupExample, ManualExampleCompilesAndPrintsWhatThePageSays) {
  run_result r = run(install_command(prefix_));
  ASSERT_EQ(r.status, 0) << r.output;
  const string man3 = prefix_ + "/" PORTDEX_INSTALL_MANDIR "/man3";
  for (const char *name : {"__vex_lcl_sv", "__memget", "set_assertion_failure_callback"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(man3 + "/" + name + ".3")) << name;
    EXPECT_TRUE(std::filesystem::is_regular_file(man3 + "/" + name + ".3")) << name;
  }

  // The program, the command that builds it, its output with and without
  // the database.
  const std::vector<string> blocks = example_blocks(read_file(man3 + "/libportdex.3"));
  ASSERT_EQ(blocks.size(), 4u);
  const string source = prefix_ + "/example.c";
  std::ofstream(source) << blocks[0];
  const string program = prefix_ + "/example";
  const string pc_path = prefix_ + "/" PORTDEX_INSTALL_LIBDIR "/pkgconfig";
  r = run(string(PORTDEX_CC) +
          " -std=c11 -Wall -Wextra -Werror -pedantic " PORTDEX_EXAMPLE_CFLAGS " " + source +
          " -o " + program + " $(PKG_CONFIG_PATH=" + pc_path +
          " pkg-config --cflags --libs portdex)");
  ASSERT_EQ(r.status, 0) << r.output << blocks[0];

  r = run(string(PORTDEX_TOOL) + " " PORTDEX_FIXTURES "/accessor-services");
  ASSERT_EQ(r.status, 0) << r.output;
  r = run(program);
  EXPECT_EQ(r.output, blocks[2]);
  EXPECT_EQ(r.status, 0);

  std::filesystem::remove(portdex::kDatabasePath);
  std::filesystem::copy_file(PORTDEX_FIXTURES "/accessor-services", portdex::kServicesPath);
  r = run(program);
  EXPECT_EQ(r.output, blocks[3]);
  EXPECT_EQ(r.status, 0);
}

// The README's uninstall commands, run as they are written from a tree
// whose build/ is this build: on a prefix laid out as Debian's /usr/local
// they leave no file and no directory that the install made, and keep the
// empty directories that were there; a prefix that the install made is
// gone, but for the directories that hold what was put there since.
TEST_F(ServicesLookupExample, ReadmeUninstallLeavesThePrefixAsItWas) {
  const std::vector<string> commands = readme_uninstall_commands();
  ASSERT_EQ(commands.size(), 2u);
  const string source_tree = prefix_ + "/source";
  std::filesystem::create_directory(source_tree);
  std::filesystem::create_directory_symlink(PORTDEX_BINARY_DIR, source_tree + "/build");
  const auto uninstall = [&] {
    for (const string &c : commands) {
      const run_result r = run("cd " + source_tree + " && " + c);
      ASSERT_EQ(r.status, 0) << c << "\n" << r.output;
    }
  };

  const string local = prefix_ + "/local";
  for (const char *dir :
       {"bin", "etc", "games", "include", PORTDEX_INSTALL_LIBDIR, "sbin", "share/man", "src"})
    std::filesystem::create_directories(local + "/" + dir);
  std::filesystem::create_directory_symlink("share/man", local + "/man");
  const std::vector<string> before = tree(local);
  run_result r = run(install_command(local));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NE(tree(local), before);
  uninstall();
  EXPECT_EQ(tree(local), before);

  // Twice into a new prefix: the second install creates nothing, and the
  // record still names what the first one made.
  const string fresh = prefix_ + "/new/prefix";
  for (int i = 0; i < 2; ++i) {
    r = run(install_command(fresh));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::ofstream(fresh + "/share/own-file") << "kept\n";
  uninstall();
  EXPECT_EQ(tree(prefix_ + "/new"),
            (std::vector<string>{"d prefix", "d prefix/share", "f prefix/share/own-file"}));
  std::filesystem::remove(fresh + "/share/own-file");
  r = run(install_command(fresh));
  ASSERT_EQ(r.status, 0) << r.output;
  uninstall();
  EXPECT_FALSE(std::filesystem::exists(prefix_ + "/new"));
}

}  // namespace
