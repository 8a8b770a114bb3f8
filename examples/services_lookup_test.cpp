// The C example, built as C11 against the installed headers and library
// through pkg-config, answers from the database the tool has just built, and
// from the services file without one. The README's uninstall takes away
// what the install put there.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

// On a prefix laid out as Debian's /usr/local, the README's uninstall
// leaves no file and no directory that the install made.
TEST_F(ServicesLookupExample, ReadmeUninstallLeavesThePrefixAsItWas) {
  for (const char *dir :
       {"bin", "etc", "games", "include", PORTDEX_INSTALL_LIBDIR, "sbin", "share/man", "src"})
    std::filesystem::create_directories(prefix_ + "/" + dir);
  std::filesystem::create_directory_symlink("share/man", prefix_ + "/man");
  const std::vector<string> before = tree(prefix_);

  run_result r = run(install_command(prefix_));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NE(tree(prefix_), before);

  r = run("xargs rm -f < " PORTDEX_BINARY_DIR
          "/install_manifest.txt && rmdir --ignore-fail-on-non-empty " +
          prefix_ + "/include/portdex " + prefix_ + "/" PORTDEX_INSTALL_LIBDIR "/pkgconfig " +
          prefix_ + "/share/man/man8");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(tree(prefix_), before);
}

}  // namespace
