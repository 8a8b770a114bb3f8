// tarn_movefile is rename(2) and nothing else: it replaces the target and
// hands back rename's result and errno.

#include "movefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tool_harness.h"

namespace portdex::test {
namespace {

class MoveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the template must be a mutable
    // string and dir_ is copied from it afterwards.
    std::string tmpl = ::testing::TempDir() + "portdex-move-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Both paths are siblings in one fresh directory, so the rename stays within a single
    // filesystem and cannot fail with EXDEV.
    from_ = dir_ + "/from";
    to_ = dir_ + "/to";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_, from_, to_;
};

TEST_F(MoveFileTest, ReplacesExistingTarget) {
  write_file(from_, "new");
  write_file(to_, "old");
  EXPECT_EQ(tarn_movefile(from_.c_str(), to_.c_str()), 0);
  EXPECT_FALSE(exists(from_));
  EXPECT_EQ(read_file(to_), "new");
}

TEST_F(MoveFileTest, FailureLeavesBothPathsAlone) {
  struct {
    const char *what;
    bool from_exists;
    bool to_is_directory;
    int error;
  } cases[] = {
      {"missing source", false, false, ENOENT},
      {"directory at the target", true, true, EISDIR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The cases share one directory, so each starts by clearing what the last one left. The target
    // may be a directory with a file in it, which unlink could not remove.
    std::filesystem::remove_all(to_, ec);
    ::unlink(from_.c_str());
    if (c.from_exists) write_file(from_, "new");
    if (c.to_is_directory) {
      ASSERT_EQ(::mkdir(to_.c_str(), 0755), 0);
      // The entry gives the directory's snapshot a name to compare, so losing its contents would
      // show.
      write_file(to_ + "/keep", "x");
    } else {
      write_file(to_, "old");
    }
    const snapshot from_before = take_snapshot(from_);
    const snapshot to_before = take_snapshot(to_);
    // Cleared so that a value left by the setup calls cannot pass for the error of the move.
    errno = 0;
    EXPECT_EQ(tarn_movefile(from_.c_str(), to_.c_str()), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(take_snapshot(from_), from_before);
    EXPECT_EQ(take_snapshot(to_), to_before);
  }
}

}  // namespace
}  // namespace portdex::test
