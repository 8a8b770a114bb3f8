// Many accessor lifecycles, several accessors alive at once, over every
// state of the sources and while the sources change under them: afterwards
// no descriptor stays open and every block is back with the allocator.

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "portdex/memcluster.h"
#include "portdex/services.h"
#include "services/paths.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLifecycles = 300;
constexpr int kAlive = 16;  // accessors held open at the same time
const fs::path kFixture = PORTDEX_FIXTURES "/accessor-services";

std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const std::string own = std::to_string(::dirfd(d));
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.' || own == e->d_name) continue;
    std::string path = "/proc/self/fd/" + std::string(e->d_name);
    std::error_code ec;
    fds.insert(std::string(e->d_name) + " -> " + fs::read_symlink(path, ec).string());
  }
  ::closedir(d);
  return fds;
}

enum class sources { database, file, both, none };

void set_sources(sources s) {
  std::error_code ec;
  fs::remove(portdex::kDatabasePath, ec);
  fs::remove(portdex::kServicesPath, ec);
  if (s == sources::database || s == sources::both) {
    std::string cmd = std::string(PORTDEX_TOOL) + " " + kFixture.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  if (s == sources::file || s == sources::both) {
    fs::copy_file(kFixture, portdex::kServicesPath, fs::copy_options::overwrite_existing);
  }
}

// Every operation once or more, in the order that a caller might use them.
void exercise(sv_accessor *sv, std::mt19937 &rng) {
  sv->lookup_name(sv, "smtp", "tcp");
  sv->lookup_name(sv, "mail", nullptr);
  sv->lookup_name(sv, "no-such-service", "tcp");
  sv->lookup_port(sv, htons(25), "udp");
  sv->lookup_port(sv, htons(53), nullptr);
  sv->lookup_port(sv, htons(1), "");
  for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n) {
    if (sv->next(sv) == nullptr) break;
  }
  if (rng() % 2 == 0) sv->release(sv);
  sv->rewind(sv);
  sv->next(sv);
  if (rng() % 3 == 0) sv->release(sv);
}

class Hygiene : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove(portdex::kNewDatabasePath, ec);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(portdex::kDatabasePath, ec);
    fs::remove(portdex::kServicesPath, ec);
  }
};

TEST_F(Hygiene, ManyLifecyclesLeaveNoDescriptorAndNoBlock) {
  std::mt19937 rng(20261220);
  const std::set<std::string> before = open_descriptors();
  ASSERT_EQ(__memactive(), 0);

  for (sources s : {sources::database, sources::file, sources::both, sources::none}) {
    set_sources(s);
    for (int i = 0; i < kLifecycles; ++i) {
      sv_accessor *sv = __vex_lcl_sv();
      ASSERT_NE(sv, nullptr);
      exercise(sv, rng);
      sv->close(sv);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(__memactive(), 0);
  }
}

TEST_F(Hygiene, AccessorsAliveTogetherWhileTheSourcesChange) {
  std::mt19937 rng(7);
  const std::set<std::string> before = open_descriptors();
  ASSERT_EQ(__memactive(), 0);

  std::vector<sv_accessor *> alive;
  const sources cycle[] = {sources::database, sources::none, sources::file, sources::both};
  for (int round = 0; round < kLifecycles / kAlive; ++round) {
    // The sources change while accessors hold them open.
    set_sources(cycle[round % 4]);
    while (alive.size() < kAlive) {
      sv_accessor *sv = __vex_lcl_sv();
      ASSERT_NE(sv, nullptr);
      alive.push_back(sv);
    }
    for (sv_accessor *sv : alive) exercise(sv, rng);
    // Close some, in random order; the rest live on into the next round.
    std::shuffle(alive.begin(), alive.end(), rng);
    for (std::size_t n = alive.size() / 2; n > 0; --n) {
      alive.back()->close(alive.back());
      alive.pop_back();
    }
  }
  for (sv_accessor *sv : alive) sv->close(sv);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(__memactive(), 0);
}

}  // namespace
