// Lookups through the line the package writes, "portdex [NOTFOUND=return]
// files", in nsswitch.conf, with getent: a child in a private mount
// namespace sees the test's services file over /etc/services (which files
// reads) and a test nsswitch.conf over /etc/nsswitch.conf. Needs root.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mount_view.h"
#include "nss_test_support.h"
#include "services/paths.h"
#include "test_support.h"

namespace portdex {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr char kFilesPath[] = "/etc/services";
constexpr char kNsswitchPath[] = "/etc/nsswitch.conf";
constexpr char kPackageLine[] = "services: portdex [NOTFOUND=return] files\n";

run_result getent(const std::vector<std::string> &args) {
  static const std::vector<std::string> vars = getent_environment();
  std::vector<char *> env;
  for (const std::string &v : vars) env.push_back(const_cast<char *>(v.c_str()));
  env.push_back(nullptr);
  std::vector<std::string> all = {"getent"};
  all.insert(all.end(), args.begin(), args.end());
  return run(all, env.data());
}

// The keys of getent's lines ("name port/proto aliases..."): the name and
// each alias, alone and with the protocol, and the port, alone and with it.
std::set<std::string> keys_of(const std::string &listing) {
  std::set<std::string> keys;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, port_proto;
    if (!(words >> name >> port_proto)) continue;
    const std::size_t slash = port_proto.find('/');
    const std::string proto = port_proto.substr(slash + 1);
    std::vector<std::string> names = {name};
    for (std::string a; words >> a;) names.push_back(a);
    for (const std::string &n : names) {
      keys.insert(n);
      if (!proto.empty()) keys.insert(n + "/" + proto);
    }
    keys.insert(port_proto.substr(0, slash));
    if (!proto.empty()) keys.insert(port_proto);
  }
  return keys;
}

// Runs check in a child that sees the test's services file and the
// package's line; what it reports, one problem a line.
std::vector<std::string> in_private_mounts(std::vector<std::string> (*check)()) {
  const std::string conf = std::string(kSysconfDir) + "/nsswitch.conf";
  write_file(conf, kPackageLine);
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = fork();
  if (pid < 0) return {"fork failed"};
  if (pid == 0) {
    close(fds[0]);
    FILE *to_parent = fdopen(fds[1], "w");
    std::vector<std::string> problems;
    char why[512];
    // The kernel ignores the type of a bind mount.
    if (!private_mount_namespace(why, sizeof why))
      problems.push_back(std::string("no mount namespace of its own: ") + why);
    else if (mount(kServicesPath, kFilesPath, "none", MS_BIND, nullptr) != 0 ||
             mount(conf.c_str(), kNsswitchPath, "none", MS_BIND, nullptr) != 0)
      problems.push_back(std::string("cannot bind the test's files: ") + std::strerror(errno));
    else
      problems = check();
    for (const std::string &p : problems) std::fprintf(to_parent, "%s\n", p.c_str());
    std::fflush(to_parent);
    _exit(0);
  }
  close(fds[1]);
  FILE *from_child = fdopen(fds[0], "r");
  std::vector<std::string> problems;
  std::string line;
  for (int c; (c = std::fgetc(from_child)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    problems.push_back(line);
    line.clear();
  }
  std::fclose(from_child);
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    problems.push_back("the child failed");
  fs::remove(conf);
  return problems;
}

// Keys that no line of either file has.
const std::vector<std::string> kMissingKeys = {"nosuch", "nosuch/tcp", "47999/tcp",
                                               "47999",  "okay1/udp",  "47201/udp"};

// Through the package's line: every key files answers is answered, with
// the module's entry where the module has it, else with files'; a key
// neither has is not found; getent services lists the module's entries,
// each once.
std::vector<std::string> check_package_line() {
  std::vector<std::string> problems;
  const run_result files_all = getent({"-s", "files", "services"});
  const run_result module_all = getent({"-s", "portdex", "services"});
  const run_result line_all = getent({"services"});
  if (files_all.status != 0 || module_all.status != 0)
    problems.push_back("cannot list the sources");
  std::vector<std::string> listed;
  std::istringstream lines(line_all.out);
  for (std::string l; std::getline(lines, l);) listed.push_back(l);
  if (line_all.out != module_all.out)
    problems.push_back("getent services is not the module's list");
  std::ranges::sort(listed);
  if (std::ranges::adjacent_find(listed) != listed.end())
    problems.push_back("getent services lists an entry twice: " +
                       *std::ranges::adjacent_find(listed));

  std::set<std::string> keys = keys_of(files_all.out);
  keys.merge(keys_of(module_all.out));
  for (const std::string &k : kMissingKeys) keys.insert(k);
  for (const std::string &key : keys) {
    const run_result files = getent({"-s", "files", "services", key});
    const run_result module = getent({"-s", "portdex", "services", key});
    const run_result line = getent({"services", key});
    const run_result &want = module.status == 0 ? module : files;
    if (line.status != want.status || line.out != want.out)
      problems.push_back(key + ": through the line " + std::to_string(line.status) + " '" +
                         line.out + "', files " + std::to_string(files.status) + " '" + files.out +
                         "', portdex " + std::to_string(module.status) + " '" + module.out + "'");
  }
  for (const std::string &key : kMissingKeys)
    if (getent({"services", key}).status != 2) problems.push_back(key + " does not exit 2");
  return problems;
}

std::string aliases(const char *tag, int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += " " + std::string(tag) + std::to_string(i);
  return s;
}

// Lines that files reads otherwise than the module, each beside a
// well-formed one.
struct unusual_line {
  const char *what;
  std::string line;  // with its line end
};

const unusual_line kUnusual[] = {
    {"DOS line end", "crlf2\t47110/tcp\r\n"},
    {"DOS line end after an alias", "crlf3\t47103/tcp\tcrlfalias\r\n"},
    {"no protocol", "noproto\t47102\n"},
    {"hexadecimal port", "hexsvc\t0xb808/tcp\n"},
    {"leading zero", "octsvc\t0134007/tcp\n"},
    {"leading blank", " leadsvc\t47113/tcp\n"},
    {"vertical tab", "vtsvc\v47114/tcp\tvtalias\n"},
    {"name over 512 bytes", std::string(600, 'n') + "\t47115/tcp\n"},
    {"35 aliases and more", "manysvc\t47116/tcp" + aliases("many", 40) + "\n"},
};

std::string unusual_file() {
  std::string text = "# unusual lines, each beside a well-formed one\n";
  int n = 0;
  for (const unusual_line &u : kUnusual) {
    ++n;
    text += "okay" + std::to_string(n) + "\t" + std::to_string(47200 + n) + "/tcp\tokalias" +
            std::to_string(n) + "\t# " + u.what + "\n";
    text += u.line;
  }
  return text;
}

bool database_vouches() {
  const std::string bytes = read_file(kDatabasePath);
  return bytes.size() > 516 && bytes.compare(512, 4, "pdxn") == 0;
}

class nss_line : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for a private mount namespace";
    if (run({"getent", "--help"}).status == -1) GTEST_SKIP() << "no getent";
    for (const char *p : {kFilesPath, kNsswitchPath})
      if (!fs::exists(p)) GTEST_SKIP() << "no " << p << " to bind the test's file over";
    remove_sources();
  }
  void TearDown() override { remove_sources(); }
};

TEST_F(nss_line, EveryKeyFilesAnswersIsAnsweredBesideUnusualLines) {
  install_services_file_text(unusual_file());
  build_database(kServicesPath);
  ASSERT_FALSE(database_vouches());
  for (const std::string &p : in_private_mounts(check_package_line)) ADD_FAILURE() << p;
}

TEST_F(nss_line, EveryKeyFilesAnswersIsAnsweredFromTheServicesFile) {
  install_services_file_text(unusual_file());
  for (const std::string &p : in_private_mounts(check_package_line)) ADD_FAILURE() << p;
}

TEST_F(nss_line, EveryKeyFilesAnswersIsAnsweredBesideAStaleDatabase) {
  install_services_file_text("okay1\t47201/tcp\n");
  build_database(kServicesPath);
  install_services_file_text(unusual_file());
  for (const std::string &p : in_private_mounts(check_package_line)) ADD_FAILURE() << p;
}

// Lines of every form the builder vouches for: files reads each as the
// module does, so the module's misses are final and its answers files'.
const char kVouched[] =
    "# comment bytes: \xc3\xb1 \x85 \r \v\n"
    "\n"
    "   \t\n"
    "  # indented comment\n"
    "smtp\t\t25/tcp\t\tmail\t# Simple Mail Transfer\n"
    "plain 26/tcp\n"
    "trailing 27/tcp   \n"
    "touching 28/tcp#comment\n"
    "aliased 29/tcp one two#three four\n"
    "zero 0/tcp\n"
    "top 65535/udp\n"
    "a,b 30/tcp,udp c,d\n"
    "last 31/tcp l1";

std::vector<std::string> check_same_as_files() {
  std::vector<std::string> problems;
  const run_result files_all = getent({"-s", "files", "services"});
  const run_result module_all = getent({"-s", "portdex", "services"});
  std::set<std::string> keys = keys_of(files_all.out);
  if (keys != keys_of(module_all.out)) problems.push_back("the sources list other keys");
  for (const std::string &k : kMissingKeys) keys.insert(k);
  for (const std::string &key : keys) {
    const run_result files = getent({"-s", "files", "services", key});
    const run_result line = getent({"services", key});
    if (line.status != files.status || line.out != files.out)
      problems.push_back(key + ": through the line '" + line.out + "', files '" + files.out + "'");
  }
  return problems;
}

TEST_F(nss_line, AVouchedFileReadsAsFilesReadsIt) {
  install_services_file_text(kVouched);
  build_database(kServicesPath);
  ASSERT_TRUE(database_vouches());
  for (const std::string &p : in_private_mounts(check_same_as_files)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace portdex
