// The builder run end to end: the built tool in PORTDEX_SYSCONFDIR, its
// exit status and messages, and the live database after every failure.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records.h"
#include "services/paths.h"
#include "tool_harness.h"

namespace portdex::test {
namespace {

const std::string kNew = kNewDatabasePath;
const std::string kLive = kDatabasePath;

// The database the fixture builder-live.services gives, in part.
void expect_live_fixture_database(const std::string &path) {
  std::optional<records> stored = read_database(path);
  ASSERT_TRUE(stored.has_value()) << path;
  EXPECT_EQ(stored->size(), 21u);
  record_map m(stored->begin(), stored->end());
  EXPECT_EQ(m[name_key("smtp", "tcp")], name_value(25, {"mail"}));
  EXPECT_EQ(m[name_key("www", "tcp")], name_value(80, {"www"}));
  EXPECT_EQ(m[port_key(110, "tcp")], port_value("pop3", "tcp", {"pop-3"}));
}

constexpr char kDumpTool[] = "/usr/bin/db5.3_dump";

mode_t permission_bits(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(BuilderTest, BuildsReadOnlyDatabaseAndMovesItIntoPlace) {
  tool_run run = run_tool({PORTDEX_FIXTURES "/builder-live.services", "ignored", "arguments"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  expect_live_fixture_database(kLive);
  EXPECT_FALSE(exists(kNew));
  // Built with umask 022: the live database ends read-only for everyone.
  EXPECT_EQ(permission_bits(kLive), 0444);

  // An ordinary B-tree file, as the database library's own tools read it.
  if (::access(kDumpTool, X_OK) == 0) {
    FILE *dump = ::popen((std::string(kDumpTool) + " -p " + kLive + " 2>&1").c_str(), "r");
    ASSERT_NE(dump, nullptr);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, dump)) > 0;) text.append(buf, n);
    EXPECT_EQ(::pclose(dump), 0) << text;
    EXPECT_NE(text.find("\ntype=btree\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n smtp/tcp\\00\n \\00\\19mail\\00\n"), std::string::npos) << text;
  }
}

// db5.3_stat -d puts the counts it finds into the metadata page, writing
// the page back whenever it may write the file: the tool has written those
// counts, so the bytes stay (the modification time does not: see portdex(8)).
TEST_F(BuilderTest, LibdbStatFindsNothingToChange) {
  constexpr char kStatTool[] = "/usr/bin/db5.3_stat";
  if (::access(kStatTool, X_OK) != 0) GTEST_SKIP() << kStatTool << " is not installed";
  ASSERT_EQ(run_tool({PORTDEX_FIXTURES "/builder-live.services"}).status, 0);
  const std::string built = read_file(kLive);
  ASSERT_EQ(::chmod(kLive.c_str(), 0644), 0);  // writable, as it is for root
  FILE *stat = ::popen((std::string(kStatTool) + " -d " + kLive + " 2>&1").c_str(), "r");
  ASSERT_NE(stat, nullptr);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stat)) > 0;) text.append(buf, n);
  EXPECT_EQ(::pclose(stat), 0) << text;
  EXPECT_NE(text.find("\n21\tNumber of unique keys"), std::string::npos) << text;
  EXPECT_TRUE(read_file(kLive) == built) << "db5.3_stat changed the database";
}

// The database names the file it was built from by that file's ctime, and
// the run ends only once no later change of the file can give it that
// ctime again: a change right after the run stamps another one. (Kernels
// with fine-grained file times may stamp a time ahead of the coarse clock,
// which the run need not wait for: they never stamp a queried time again.)
TEST_F(BuilderTest, DatabaseTimeIsTheServicesFileCtime) {
  const std::string path = temp_dir_ + "/services";
  for (int round = 0; round < 20; ++round) {
    write_file(path, "smtp 25/tcp mail\n");
    tool_run run = run_tool({path});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat services;
    struct stat live;
    ASSERT_EQ(::stat(path.c_str(), &services), 0);
    ASSERT_EQ(::stat(kLive.c_str(), &live), 0);
    EXPECT_EQ(live.st_mtim.tv_sec, services.st_ctim.tv_sec);
    EXPECT_EQ(live.st_mtim.tv_nsec, services.st_ctim.tv_nsec);
    write_file(path, "smtp 25/tcp mail\nssh 22/tcp\n");
    ASSERT_EQ(::stat(path.c_str(), &services), 0);
    EXPECT_TRUE(live.st_mtim.tv_sec != services.st_ctim.tv_sec ||
                live.st_mtim.tv_nsec != services.st_ctim.tv_nsec)
        << "round " << round;
  }
}

TEST_F(BuilderTest, WithoutArgumentReadsTheServicesFileOfItsDirectory) {
  // The directory's own services file may belong to other tests: put it back.
  const bool had_services = exists(kServicesPath);
  const std::string saved = had_services ? read_file(kServicesPath) : "";
  write_file(kServicesPath, "smtp 25/tcp mail\n");
  tool_run run = run_tool({});
  if (had_services)
    write_file(kServicesPath, saved);
  else
    ::unlink(kServicesPath);

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::optional<records> stored = read_database(kLive);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, as_records({{name_key("smtp", "tcp"), name_value(25, {"mail"})},
                                 {name_key("mail", "tcp"), name_value(25, {"mail"})},
                                 {port_key(25, "tcp"), port_value("smtp", "tcp", {"mail"})}}));
}

TEST_F(BuilderTest, FileWithoutEntriesGivesEmptyDatabase) {
  for (const char *text : {"", "# comments only\n\n   \t\n\t# and blanks\nnot-an-entry\n"}) {
    SCOPED_TRACE(text);
    make_live_database();
    tool_run run = run_tool({services_file(text)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::optional<records> stored = read_database(kLive);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 0u);
    EXPECT_FALSE(exists(kNew));
  }
}

TEST_F(BuilderTest, StaleTemporaryIsRemovedFirst) {
  // Not a database: were it opened instead of removed, the create would fail.
  write_file(kNew, "left by an earlier run");
  ASSERT_EQ(::chmod(kNew.c_str(), 0444), 0);
  tool_run run = run_tool({PORTDEX_FIXTURES "/builder-live.services"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  expect_live_fixture_database(kLive);
}

// After a create that fails part way, the next run must still be able to
// create the database.
TEST_F(BuilderTest, FailedCreateDoesNotBlockTheNextRun) {
  child_options full_disk;
  full_disk.file_size_limit = 0;
  tool_run failed = run_tool({PORTDEX_FIXTURES "/builder-live.services"}, full_disk);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, diag(kNew, EFBIG));

  tool_run run = run_tool({PORTDEX_FIXTURES "/builder-live.services"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  expect_live_fixture_database(kLive);
}

// The tool's address space while a put must fail: the records are gathered
// in memory, so a put fails only when no more can be had.
constexpr rlim_t kMemoryForPuts = 32 * 1024 * 1024;

// Entries whose records need far more memory than that, so that a put
// fails while records are still being put.
std::string larger_than_memory() {
  // Each entry puts 31 records of some 800 bytes, 30 of them sharing one
  // value: some 3,000 bytes gathered.
  const std::size_t entries = 100 + 2 * kMemoryForPuts / 3000;
  std::string text;
  for (std::size_t i = 0; i < entries; ++i) {
    text += "svc" + std::to_string(i) + " " + std::to_string(i % 65536) + "/tcp";
    for (int j = 0; j < 30; ++j)
      text += " a" + std::to_string(i) + "_" + std::to_string(j) + "_" + std::string(20, 'x');
    text += "\n";
  }
  return text;
}

// Entries svc1 to svcN, ports 1 to N, each with one alias: three records
// an entry.
std::string numbered_services(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += "svc" + std::to_string(i) + " " + std::to_string(i) + "/tcp alias" + std::to_string(i) +
            "\n";
  return text;
}

// Some 900 small records, well past the file size limit below.
std::string small_records() { return numbered_services(300); }

constexpr rlim_t kRoomForEmptyDatabase = 64 * 1024;
constexpr rlim_t kBelowFinalSize = 16 * 1024;

// One failing run: its arguments, what it prints, whether the temporary
// must be gone afterwards.
// A list of some 4.5 MB, no key repeated: the tool moves its database in
// a thread of its own while it frees its memory.
std::string large_list() {
  std::string text;
  for (int i = 0; i < 110000; ++i)
    text += "service-" + std::to_string(1000000 + i) + " " + std::to_string(i % 65536) + "/tcp" +
            std::to_string(i / 65536) + " alias-" + std::to_string(1000000 + i) + "-x\n";
  return text;
}

struct failing_run {
  std::vector<std::string> args;
  std::string err;
  bool err_is_prefix = false;  // the message names a key the database chose
  // The test put its own entry at the temporary path, which the tool
  // cannot remove; else no temporary file may be left.
  bool foreign_temporary = false;
  // A limit of the address space, which a sanitizer's shadow memory passes.
  bool limits_memory = false;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// valgrind's own preloaded library marks a test run under it, whose
// address space valgrind shares.
bool under_valgrind() {
  const char *preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

struct failure_case {
  const char *name;
  bool live_is_directory;  // else a live database is built first
  std::function<failing_run(const std::string &temp_dir, child_options *options)> prepare;
};

// The preloaded library precedes a shared sanitizer runtime.
std::string asan_options_for_preload() {
  const char *asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
}

// A services file that the preloaded library changes the given way after
// the tool has read its first line. Its time is set well in the past, so
// that a change that keeps the size still shows in the time.
failing_run changed_input_run(const std::string &dir, child_options *options, const char *how,
                              const std::string &text = small_records()) {
  const std::string path = dir + "/services";
  write_file(path, text);
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  options->env = {"LD_PRELOAD=" PORTDEX_CHANGE_INPUT_LIB, "PORTDEX_CHANGE_FILE=" + path,
                  std::string("PORTDEX_CHANGE_HOW=") + how, "PORTDEX_CHANGE_AFTER=1",
                  asan_options_for_preload()};
  return failing_run{{path}, diag(path + ": changed while it was read")};
}

std::vector<failure_case> failure_cases() {
  return {
      {"MissingServicesFile", false,
       [](const std::string &dir, child_options *) {
         write_file(kNew, "stale");
         const std::string path = dir + "/missing";
         return failing_run{{path}, diag(path, ENOENT)};
       }},
      // fopen of a directory succeeds and the read fails: that is no end of data.
      {"ServicesFileIsDirectory", false,
       [](const std::string &dir, child_options *) {
         return failing_run{{dir}, diag(dir, EISDIR)};
       }},
      // A device is never read: /dev/zero would be read forever. The
      // standard input of the run is /dev/null here, a device too.
      {"ServicesFileIsDevice", false,
       [](const std::string &, child_options *) {
         return failing_run{{"/dev/zero"}, diag("/dev/zero: not a regular file or a pipe")};
       }},
      {"StandardInputIsDevice", false,
       [](const std::string &, child_options *) {
         return failing_run{{"/dev/stdin"}, diag("/dev/stdin: not a regular file or a pipe")};
       }},
      {"DatabaseCannotBeCreated", false,
       [](const std::string &, child_options *) {
         EXPECT_EQ(::mkdir(kNew.c_str(), 0755), 0);
         write_file(kNew + "/keep", "x");
         return failing_run{
             {PORTDEX_FIXTURES "/builder-live.services"}, diag(kNew, EISDIR), false, true};
       }},
      {"DatabaseCannotBeCreatedOnFullDisk", false,
       [](const std::string &, child_options *options) {
         options->file_size_limit = 0;
         return failing_run{{PORTDEX_FIXTURES "/builder-live.services"}, diag(kNew, EFBIG)};
       }},
      {"PutFails", false,
       [](const std::string &dir, child_options *options) {
         options->file_size_limit = kRoomForEmptyDatabase;
         options->memory_limit = kMemoryForPuts;
         const std::string path = dir + "/services";
         write_file(path, larger_than_memory());
         return failing_run{{path}, "portdex: failed to write ", true, false, true};
       }},
      // A truncated database must never be moved over the live one.
      {"CloseFails", false,
       [](const std::string &dir, child_options *options) {
         options->file_size_limit = kBelowFinalSize;
         const std::string path = dir + "/services";
         write_file(path, small_records());
         return failing_run{{path}, diag(kNew, EFBIG)};
       }},
      // The warnings come once the file has been read whole, before the
      // pages are written: a run that fails later prints them first.
      {"CloseFailsAfterTheWarnings", false,
       [](const std::string &dir, child_options *options) {
         options->file_size_limit = kBelowFinalSize;
         const std::string path = dir + "/services";
         write_file(path, small_records() + "svc1 1/tcp\n");
         return failing_run{{path},
                            diag("will not overwrite svc1/tcp") + diag("will not overwrite 1/tcp") +
                                diag(kNew, EFBIG)};
       }},
      {"MoveFails", true,
       [](const std::string &, child_options *) {
         EXPECT_EQ(::mkdir(kLive.c_str(), 0755), 0);
         write_file(kLive + "/keep", "x");
         return failing_run{{PORTDEX_FIXTURES "/builder-live.services"},
                            diag("rename " + kNew + " -> " + kLive, EISDIR)};
       }},
      {"MoveFailsForALargeList", true,
       [](const std::string &dir, child_options *) {
         EXPECT_EQ(::mkdir(kLive.c_str(), 0755), 0);
         write_file(kLive + "/keep", "x");
         const std::string path = dir + "/services";
         write_file(path, large_list());
         return failing_run{{path}, diag("rename " + kNew + " -> " + kLive, EISDIR)};
       }},
      {"InputAppendedWhileRead", false,
       [](const std::string &dir, child_options *options) {
         return changed_input_run(dir, options, "append");
       }},
      {"InputTruncatedWhileRead", false,
       [](const std::string &dir, child_options *options) {
         return changed_input_run(dir, options, "truncate");
       }},
      // Same size, new time: the bytes read may be of either version.
      {"InputRewrittenWhileRead", false,
       [](const std::string &dir, child_options *options) {
         return changed_input_run(dir, options, "rewrite");
       }},
      // An input that did not read whole warns of nothing: its records are
      // never stored.
      {"InputWithRepeatsChangedWhileRead", false,
       [](const std::string &dir, child_options *options) {
         return changed_input_run(dir, options, "append", "a 1/tcp\na 1/tcp\n" + small_records());
       }},
      // The bytes as they were, but not the file the database would record.
      {"InputModeChangedWhileRead", false,
       [](const std::string &dir, child_options *options) {
         return changed_input_run(dir, options, "chmod");
       }},
  };
}

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class FailureTest : public BuilderTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(FailureTest, ExitsWithMessageAndLeavesLiveDatabase) {
  const failure_case &c = GetParam();
  if (!c.live_is_directory) make_live_database();
  child_options options;
  failing_run expected = c.prepare(temp_dir_, &options);
  if (expected.limits_memory && (kSanitized || under_valgrind()))
    GTEST_SKIP() << "the sanitizer or valgrind needs the address space";
  const snapshot before = take_snapshot(kLive);
  ASSERT_TRUE(before.exists);

  tool_run run = run_tool(expected.args, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  if (expected.err_is_prefix) {
    EXPECT_TRUE(run.err.starts_with(expected.err)) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  } else {
    EXPECT_EQ(run.err, expected.err);
  }
  EXPECT_EQ(take_snapshot(kLive), before);
  if (!c.live_is_directory) expect_live_fixture_database(kLive);
  if (!expected.foreign_temporary) {
    EXPECT_FALSE(exists(kNew));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, FailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A database of some twenty pages: leaves under a root, and values long
// enough for overflow pages.
std::string some_pages() {
  std::string text;
  for (int i = 1; i <= 600; ++i) {
    text += "svc" + std::to_string(i) + " " + std::to_string(i) + "/tcp alias" + std::to_string(i);
    if (i % 100 == 0)
      for (int j = 0; j < 34; ++j)
        text += " long" + std::to_string(i) + "_" + std::to_string(j) + std::string(26, 'x');
    text += "\n";
  }
  return text;
}

// The disk full at every size the new database passes through, page by
// page and a byte either side: each run fails with the file's message and
// leaves no temporary file and the live database as it was.
TEST_F(BuilderTest, DiskFullAtEverySizeFailsAndLeavesTheLiveDatabase) {
  const std::string path = services_file(some_pages());
  ASSERT_EQ(run_tool({path}).status, 0);
  const std::string complete = read_file(kLive);
  ASSERT_GE(complete.size(), 16 * 4096u);
  make_live_database();
  const snapshot before = take_snapshot(kLive);
  std::vector<rlim_t> limits;
  for (rlim_t page = 0; page * 4096 < complete.size(); ++page)
    for (rlim_t size : {page * 4096, page * 4096 + 1, page * 4096 + 4095})
      if (size < complete.size()) limits.push_back(size);
  for (rlim_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    child_options full;
    full.file_size_limit = limit;
    tool_run run = run_tool({path}, full);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, diag(kNew, EFBIG));
    EXPECT_FALSE(exists(kNew));
    EXPECT_EQ(take_snapshot(kLive), before);
  }
  child_options exact;
  exact.file_size_limit = complete.size();
  EXPECT_EQ(run_tool({path}, exact).status, 0);
  EXPECT_TRUE(read_file(kLive) == complete);
}

// One write of the new database made to go wrong: interrupted or short, it
// is finished and the run gives the same file; failed, the run fails with
// the file's message and leaves the live database. The writes of
// some_pages() are the pages after the root in two batches, then the root
// and the metadata page; a file of a few pages is written at once.
struct write_fault {
  bool small;
  const char *how;
  int at;
  int errnum;  // 0: the run succeeds
};

TEST_F(BuilderTest, FailedOrInterruptedWriteIsHandled) {
  const std::string paths[] = {services_file(some_pages()),
                               services_file("echo 7/tcp\nssh 22/tcp\n", "small")};
  std::string complete[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run_tool({paths[i]}).status, 0);
    complete[i] = read_file(kLive);
  }
  const write_fault faults[] = {
      {false, "eintr", 1, 0},       {false, "eintr", 2, 0},       {false, "eintr", 3, 0},
      {false, "short", 1, 0},       {false, "short", 2, 0},       {false, "short", 3, 0},
      {false, "eio", 1, EIO},       {false, "eio", 3, EIO},       {false, "eio", 2, EIO},
      {false, "enospc", 1, ENOSPC}, {false, "enospc", 3, ENOSPC}, {true, "eintr", 1, 0},
      {true, "short", 1, 0},        {true, "eio", 1, EIO},        {true, "enospc", 1, ENOSPC},
  };
  for (const write_fault &f : faults) {
    SCOPED_TRACE(std::string(f.small ? "small list, " : "") + f.how + " at write " +
                 std::to_string(f.at));
    const std::string &path = paths[f.small];
    make_live_database();
    const snapshot before = take_snapshot(kLive);
    child_options options;
    options.env = {"LD_PRELOAD=" PORTDEX_WRITE_FAULT_LIB, std::string("PORTDEX_FAULT_HOW=") + f.how,
                   "PORTDEX_FAULT_AT=" + std::to_string(f.at), asan_options_for_preload()};
    tool_run run = run_tool({path}, options);
    EXPECT_FALSE(exists(kNew));
    if (f.errnum == 0) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(read_file(kLive) == complete[f.small]);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, diag(kNew, f.errnum));
      EXPECT_EQ(take_snapshot(kLive), before);
    }
  }
}

// Some 25,000 entries, 75,000 records: a database of some MB, whose blocks
// are allocated ahead of its pages.
std::string many_entries() { return numbered_services(25000); }

// Blocks allocated ahead of the pages never show in the file: neither when
// an allocation fails, nor when one fails partway and leaves the file
// longer than its pages, nor under a file size limit of the database's own
// size, which the allocation stays within (a file that fits the limit is
// not killed by SIGXFSZ).
TEST_F(BuilderTest, BlocksAllocatedAheadLeaveTheSameFile) {
  const std::string path = services_file(many_entries(), "many");
  ASSERT_EQ(run_tool({path}).status, 0);
  const std::string complete = read_file(kLive);
  ASSERT_GE(complete.size(), std::size_t{2} << 20);
  struct allocation_fault {
    const char *how;
    int at;
  };
  const allocation_fault faults[] = {{"fallocate-partial", 1},
                                     {"fallocate-partial", 2},
                                     {"fallocate-unsupported", 1},
                                     {"fallocate-unsupported", 2}};
  for (const allocation_fault &f : faults) {
    SCOPED_TRACE(std::string(f.how) + " at allocation " + std::to_string(f.at));
    child_options options;
    options.env = {"LD_PRELOAD=" PORTDEX_WRITE_FAULT_LIB, std::string("PORTDEX_FAULT_HOW=") + f.how,
                   "PORTDEX_FAULT_AT=" + std::to_string(f.at), asan_options_for_preload()};
    const tool_run run = run_tool({path}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_file(kLive) == complete);
    EXPECT_FALSE(exists(kNew));
  }
  for (const rlim_t limit :
       {complete.size(), complete.size() + 4095, complete.size() + (1 << 20)}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    child_options options;
    options.file_size_limit = limit;
    options.sigxfsz_kills = true;
    const tool_run run = run_tool({path}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_file(kLive) == complete);
  }
  make_live_database();
  const snapshot before = take_snapshot(kLive);
  child_options short_of_it;
  short_of_it.file_size_limit = complete.size() - 1;
  const tool_run run = run_tool({path}, short_of_it);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, diag(kNew, EFBIG));
  EXPECT_FALSE(exists(kNew));
  EXPECT_EQ(take_snapshot(kLive), before);
}

// Restores a directory's permission bits however the test ends.
class mode_guard {
 public:
  explicit mode_guard(const char *path) : path_(path), mode_(permission_bits(path)) {}
  ~mode_guard() { ::chmod(path_, mode_); }
  mode_guard(const mode_guard &) = delete;
  mode_guard &operator=(const mode_guard &) = delete;

 private:
  const char *path_;
  mode_t mode_;
};

// A database created read-only cannot be opened for writing again by its
// owner: anyone who may write the directory must still be able to build.
TEST_F(BuilderTest, UnprivilegedUserBuilds) {
  mode_guard guard(kSysconfDir);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(kSysconfDir, 0777), 0);
  }
  child_options nobody;
  nobody.as_nobody = true;
  tool_run run = run_tool({PORTDEX_FIXTURES "/builder-live.services"}, nobody);
  if (run.status == kCannotDropPrivileges)
    GTEST_SKIP() << "the tool cannot run as nobody here: " << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  expect_live_fixture_database(kLive);
  EXPECT_EQ(permission_bits(kLive), 0444);
}

// The database holds only what the world-readable services file holds:
// readable by everyone, whatever the umask of the run that built it.
TEST_F(BuilderTest, LiveDatabaseIsReadOnlyForAllWhateverTheUmask) {
  for (mode_t mask : {0077, 0000, 0777}) {
    SCOPED_TRACE(mask);
    child_options options;
    options.umask = mask;
    tool_run run = run_tool({PORTDEX_FIXTURES "/builder-live.services"}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_live_fixture_database(kLive);
    EXPECT_EQ(permission_bits(kLive), 0444);
  }
}

// The directory's lock is what keeps runs apart: a run that cannot take it
// must not go on.
TEST_F(BuilderTest, DirectoryThatCannotBeLockedEndsTheRun) {
  const snapshot before = make_live_database();
  mode_guard guard(kSysconfDir);
  // Writable and searchable, but not readable, so it cannot be opened.
  ASSERT_EQ(::chmod(kSysconfDir, 0333), 0);
  child_options nobody;
  nobody.as_nobody = true;
  tool_run run = run_tool({PORTDEX_FIXTURES "/builder-live.services"}, nobody);
  if (run.status == kCannotDropPrivileges)
    GTEST_SKIP() << "the tool cannot run as nobody here: " << run.err;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, diag(kSysconfDir, EACCES));
  EXPECT_EQ(take_snapshot(kLive), before);
  EXPECT_FALSE(exists(kNew));
}

// While another holder has the directory locked, a run touches nothing,
// not even a temporary file it would take for stale; then it does its job.
TEST_F(BuilderTest, RunWaitsForTheDirectoryLock) {
  const snapshot before = make_live_database();
  const int dir_fd = ::open(kSysconfDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  ASSERT_EQ(::flock(dir_fd, LOCK_EX), 0);
  write_file(kNew, "the lock holder's");

  started_tool started = start_tool({services_file("smtp 25/tcp mail\n")});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(::waitpid(started.pid, &status, WNOHANG), 0) << "the run did not wait";
  EXPECT_EQ(read_file(kNew), "the lock holder's");
  EXPECT_EQ(take_snapshot(kLive), before);

  ASSERT_EQ(::close(dir_fd), 0);
  tool_run run = finish_tool(started);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_database(kLive),
            as_records({{name_key("smtp", "tcp"), name_value(25, {"mail"})},
                        {name_key("mail", "tcp"), name_value(25, {"mail"})},
                        {port_key(25, "tcp"), port_value("smtp", "tcp", {"mail"})}}));
  EXPECT_FALSE(exists(kNew));
}

// A pipe is written while it is read: that is no change of the input.
TEST_F(BuilderTest, ReadsServicesFromPipe) {
  const std::string fifo = temp_dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    static const char kFirst[] = "smtp 25/tcp mail\n";
    static const char kSecond[] = "pop3 110/tcp\n";
    int fd = ::open(fifo.c_str(), O_WRONLY);
    bool ok = fd >= 0 && ::write(fd, kFirst, sizeof kFirst - 1) > 0;
    ::usleep(50000);
    ok = ok && ::write(fd, kSecond, sizeof kSecond - 1) > 0;
    ::_exit(ok ? 0 : 1);
  }
  tool_run run = run_tool({fifo});
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::optional<records> stored = read_database(kLive);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 5u);
}

// `cat services | portdex /dev/stdin`: the standard input is a pipe.
TEST_F(BuilderTest, ReadsServicesFromStandardInputPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  static const char kText[] = "smtp 25/tcp mail\npop3 110/tcp\n";
  ASSERT_EQ(::write(p[1], kText, sizeof kText - 1), static_cast<ssize_t>(sizeof kText - 1));
  ::close(p[1]);
  child_options options;
  options.stdin_fd = p[0];
  tool_run run = run_tool({"/dev/stdin"}, options);
  ::close(p[0]);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::optional<records> stored = read_database(kLive);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 5u);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string real_path(const char *path) {
  char buf[PATH_MAX];
  return ::realpath(path, buf) != nullptr ? buf : path;
}

// The new database is on disk before the rename, and the rename before
// exit: for a small list, and for a large one, moved in a thread of its own.
TEST_F(BuilderTest, SyncsDatabaseBeforeMoveAndDirectoryAfter) {
  const std::string large = services_file(large_list(), "large");
  for (const std::string &input : {std::string(PORTDEX_FIXTURES "/builder-live.services"), large}) {
    SCOPED_TRACE(input);
    const std::string log = temp_dir_ + "/sync.log";
    ::unlink(log.c_str());
    child_options traced;
    traced.env = {"LD_PRELOAD=" PORTDEX_SYNC_LOG_LIB, "PORTDEX_SYNC_LOG=" + log,
                  asan_options_for_preload()};
    tool_run run = run_tool({input}, traced);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    const std::vector<std::string> events = lines_of(read_file(log));
    const std::string dir = real_path(kSysconfDir);
    const std::string rename_line = "rename " + kNew + " " + kLive;
    auto at = [&](const std::string &line) {
      for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i] == line) return static_cast<long>(i);
      return -1L;
    };
    const long moved = at(rename_line);
    ASSERT_GE(moved, 0) << read_file(log);
    const long file_synced = at("sync " + dir + "/services.db.new");
    EXPECT_GE(file_synced, 0) << read_file(log);
    EXPECT_LT(file_synced, moved) << read_file(log);
    bool dir_synced_after = false;
    for (std::size_t i = static_cast<std::size_t>(moved) + 1; i < events.size(); ++i)
      dir_synced_after = dir_synced_after || events[i] == "sync " + dir;
    EXPECT_TRUE(dir_synced_after) << read_file(log);
  }
}

// A services line as this test reads it, apart from the tool's reader:
// "name port/proto aliases... # comment".
struct plain_entry {
  std::string name;
  std::uint16_t port;
  std::string proto;
  std::vector<std::string> aliases;
};

std::vector<plain_entry> plain_entries(const std::string &text) {
  std::vector<plain_entry> entries;
  for (std::string line : lines_of(text)) {
    if (std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    plain_entry e;
    std::string port_proto;
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || !(words >> e.name >> port_proto))
      continue;
    const std::size_t slash = port_proto.find_first_of("/,");
    if (slash == 0 || slash == std::string::npos ||
        port_proto.find_first_not_of("0123456789") != slash)
      continue;
    e.port = static_cast<std::uint16_t>(std::stol(port_proto.substr(0, slash)));
    e.proto = port_proto.substr(slash + 1);
    for (std::string alias; words >> alias;)
      if (e.aliases.size() < 34) e.aliases.push_back(alias);
    entries.push_back(e);
  }
  return entries;
}

// Every record as a model puts it, each key kept from the first entry that
// gives it; the warnings the others draw, in order.
std::pair<record_map, std::string> model_of(const std::vector<plain_entry> &entries) {
  record_map expected;
  std::string warnings;
  auto put = [&](const std::string &key, const std::string &value, const std::string &shown) {
    if (!expected.emplace(key, value).second) warnings += diag("will not overwrite " + shown);
  };
  for (const plain_entry &e : entries) {
    put(name_key(e.name, e.proto), name_value(e.port, e.aliases), e.name + "/" + e.proto);
    for (const std::string &a : e.aliases)
      put(name_key(a, e.proto), name_value(e.port, e.aliases), a + "/" + e.proto);
    put(port_key(e.port, e.proto), port_value(e.name, e.proto, e.aliases),
        std::to_string(e.port) + "/" + e.proto);
  }
  return {expected, warnings};
}

// Repeated keys are found once the records are sorted: the warnings still
// come in the order of the lines, whichever key and kind repeats, and the
// first record of each key is the one kept. Names share heads longer than
// the sort looks at, so that keys are told apart only by the whole compare.
// Some keys repeat a few times, some hundreds (as "unknown" does in nmap's
// list), and some keys differ only past a run of alike ones.
TEST_F(BuilderTest, RepeatedKeysWarnInTheOrderOfTheLines) {
  struct list_case {
    std::uint64_t names;  // per head
    std::uint64_t ports;
  };
  for (const list_case c : {list_case{300, 500}, list_case{4, 40000}}) {
    SCOPED_TRACE(c.names);
    std::uint64_t x = 12345;
    auto next = [&x](std::uint64_t n) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      return (x >> 33) % n;
    };
    const char *heads[] = {"s", "service-with-a-long-head-", "service-with-a-long-head-x"};
    auto name = [&] { return heads[next(3)] + std::to_string(next(c.names)); };
    std::string text;
    for (int i = 0; i < 4000; ++i) {
      text += name() + " " + std::to_string(next(c.ports)) + (next(2) ? "/tcp" : "/udp");
      for (std::uint64_t a = next(4); a > 0; --a) text += " " + name();
      text += "\n";
    }
    const auto [expected, warnings] = model_of(plain_entries(text));
    ASSERT_GT(warnings.size(), 1000u);
    tool_run run = run_tool({services_file(text)});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.err == warnings) << "the warnings differ";
    std::optional<records> stored = read_database(kLive);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, as_records(expected));
  }
}

// The machine's own services file, read only: every entry has its records,
// each key the value of the first entry that gave it.
TEST_F(BuilderTest, CompilesTheMachineServicesFile) {
  const std::string services = "/etc/services";
  if (::access(services.c_str(), R_OK) != 0) GTEST_SKIP() << services << " is not readable";
  const std::vector<plain_entry> entries = plain_entries(read_file(services));
  ASSERT_GT(entries.size(), 100u);
  // Far from the key and value limits, which the model leaves out.
  for (const plain_entry &e : entries)
    ASSERT_LT(port_value(e.name, e.proto, e.aliases).size(), 512u) << e.name;
  const auto [expected, warnings] = model_of(entries);

  tool_run run = run_tool({services});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, warnings);
  std::optional<records> stored = read_database(kLive);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, as_records(expected));
}

}  // namespace
}  // namespace portdex::test
