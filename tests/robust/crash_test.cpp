// The builder killed at random moments over a live database: after every
// kill the live database must hold exactly the records of the run before
// (or, when the kill came after the move, exactly the new ones), and the
// next normal run must succeed and produce the new database.
//
// PORTDEX_CRASH_KILLS, PORTDEX_CRASH_ENTRIES and PORTDEX_CRASH_SEED
// override the number of kills, the size of the generated services files
// and the random seed, for longer runs by hand.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "services/db.h"
#include "services/paths.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr unsigned long kDefaultKills = 50;
constexpr unsigned long kDefaultEntries = 200000;
// Kills that miss (the run had ended) are retried, up to this many times
// the number of kills asked for.
constexpr unsigned long kMaxAttemptsPerKill = 4;
// Kill moments are drawn from [0, kSpanFactor * a normal run's duration],
// so the move and the exit are struck too; every kEndEvery-th one from its
// last part only, from kEndFrom of the duration on, where the database is
// flushed, synced and moved.
constexpr double kSpanFactor = 1.1;
constexpr unsigned long kEndEvery = 3;
constexpr double kEndFrom = 0.85;

unsigned long env_number(const char *name, unsigned long fallback) {
  const char *s = std::getenv(name);
  return s != nullptr && *s != '\0' ? std::strtoul(s, nullptr, 10) : fallback;
}

// A services file of n entries, every line different in generation g:
// names, aliases (none or one), ports and protocols all depend on g, with
// comments and blank lines between. No key repeats.
void write_services(const fs::path &path, unsigned long n, unsigned g) {
  std::FILE *f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "# generation %u\n\n", g);
  for (unsigned long i = 0; i < n; ++i) {
    unsigned long port = (i + g) % 65536;
    unsigned long proto = (i + g) / 65536;
    std::fprintf(f, "g%u-service-%lu\t%lu/proto%lu", g, i, port, proto);
    for (unsigned long a = 0; a < (i + g) % 2; ++a) std::fprintf(f, " g%u-alias-%lu-%lu", g, i, a);
    if (i % 7 == 0) std::fprintf(f, "\t# comment %lu", i);
    std::fputc('\n', f);
    if (i % 1000 == 0) std::fprintf(f, "# block %lu\n\n", i / 1000);
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// Every record of a database in key order, as one byte string of
// (key size, key, value size, value) runs.
struct dump_result {
  bool opened = false;
  bool complete = false;  // the walk ended at the end, not at an error
  std::string bytes;
  std::size_t records = 0;
};

void append_sized(std::string *out, const portdex::db::dbt &d) {
  auto size = static_cast<std::uint32_t>(d.size);
  out->append(reinterpret_cast<const char *>(&size), sizeof size);
  out->append(static_cast<const char *>(d.data), d.size);
}

dump_result dump_database(const char *path) {
  dump_result r;
  portdex::db::handle *h = portdex::db::open(path);
  if (h == nullptr) return r;
  r.opened = true;
  portdex::db::dbt k{}, v{};
  int ret = 0;
  for (unsigned flag = portdex::db::R_FIRST; (ret = portdex::db::seq(h, &k, &v, flag)) == 0;
       flag = portdex::db::R_NEXT) {
    append_sized(&r.bytes, k);
    append_sized(&r.bytes, v);
    ++r.records;
  }
  r.complete = ret == 1;
  portdex::db::close(h);
  return r;
}

// A file's bytes; empty when it cannot be read.
std::string file_bytes(const char *path) {
  std::string out;
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return out;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

struct run_result {
  bool killed = false;
  int exit_status = -1;
  double seconds = 0;
};

pid_t spawn_tool(const fs::path &services, const fs::path &log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  std::string arg = services.string();
  char *argv[] = {const_cast<char *>(PORTDEX_TOOL), arg.data(), nullptr};
  pid_t pid = -1;
  int ret = posix_spawn(&pid, PORTDEX_TOOL, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return ret == 0 ? pid : -1;
}

// Runs the tool to its end, or SIGKILLs it after delay when one is given.
run_result run_tool(const fs::path &services, const fs::path &log,
                    std::chrono::nanoseconds delay = std::chrono::nanoseconds::max()) {
  run_result r;
  auto start = clock_type::now();
  pid_t pid = spawn_tool(services, log);
  if (pid < 0) return r;
  if (delay != std::chrono::nanoseconds::max()) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  return r;
}

// The first record index at which got and want part, for the message.
std::string describe_mismatch(const dump_result &got, const dump_result &want) {
  std::size_t n = std::min(got.bytes.size(), want.bytes.size());
  std::size_t at =
      std::mismatch(got.bytes.begin(), got.bytes.begin() + n, want.bytes.begin()).first -
      got.bytes.begin();
  return "records " + std::to_string(got.records) + " (want " + std::to_string(want.records) +
         "), bytes first differ at offset " + std::to_string(at) + " of " +
         std::to_string(got.bytes.size());
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/portdex-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ / "tool.log";
    fs::remove(portdex::kDatabasePath);
    fs::remove(portdex::kNewDatabasePath);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove(portdex::kDatabasePath, ec);
    fs::remove(portdex::kNewDatabasePath, ec);
  }

  fs::path dir_;
  fs::path log_;
};

TEST_F(CrashTest, KilledRunLeavesOldOrNewDatabaseAndNextRunSucceeds) {
  const unsigned long kills = env_number("PORTDEX_CRASH_KILLS", kDefaultKills);
  const unsigned long entries = env_number("PORTDEX_CRASH_ENTRIES", kDefaultEntries);
  const unsigned long seed = env_number("PORTDEX_CRASH_SEED", std::random_device{}());
  SCOPED_TRACE("PORTDEX_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  // Two generations of the services file and the database each one gives:
  // its records, walked once, and its bytes, which every later run of the
  // same generation gives again. A live file with the bytes of one of them
  // is that database; only one with other bytes needs a walk, to tell how
  // it differs.
  fs::path services[2] = {dir_ / "services.0", dir_ / "services.1"};
  dump_result expected[2];
  std::string expected_bytes[2];
  double total_seconds = 0;
  for (unsigned g = 0; g < 2; ++g) {
    write_services(services[g], entries, g);
    run_result r = run_tool(services[g], log_);
    ASSERT_EQ(r.exit_status, 0) << "normal run of generation " << g;
    total_seconds += r.seconds;
    expected[g] = dump_database(portdex::kDatabasePath);
    expected_bytes[g] = file_bytes(portdex::kDatabasePath);
    ASSERT_TRUE(expected[g].opened && expected[g].complete);
    ASSERT_GE(expected[g].records, 2 * entries);
  }
  ASSERT_NE(expected[0].bytes, expected[1].bytes);
  // The same file again: a run gives the same bytes for the same input.
  {
    run_result again = run_tool(services[1], log_);
    ASSERT_EQ(again.exit_status, 0);
    total_seconds += again.seconds;
    ASSERT_TRUE(file_bytes(portdex::kDatabasePath) == expected_bytes[1]);
  }
  unsigned long normal_runs = 3;

  // Generation 1 is live; each round builds the other one.
  unsigned live = 1;
  unsigned long landed = 0, left_new = 0;
  for (unsigned long attempt = 0; landed < kills && attempt < kills * kMaxAttemptsPerKill;
       ++attempt) {
    const unsigned next = 1 - live;
    const double run = total_seconds / static_cast<double>(normal_runs);
    const double from = attempt % kEndEvery == kEndEvery - 1 ? kEndFrom * run : 0;
    auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
        std::uniform_real_distribution<double>(from, kSpanFactor * run)(rng)));
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ", kill after " +
                 std::to_string(delay.count() / 1000) + " us");

    run_result k = run_tool(services[next], log_, delay);
    if (k.killed) {
      ++landed;
    } else {
      ASSERT_EQ(k.exit_status, 0) << "a run that the kill missed must have succeeded";
    }

    const std::string live_bytes = file_bytes(portdex::kDatabasePath);
    if (live_bytes == expected_bytes[next]) {
      if (k.killed) ++left_new;
    } else if (live_bytes == expected_bytes[live]) {
      ASSERT_TRUE(k.killed) << "a run that ended normally must have moved the new database";
    } else {
      const dump_result got = dump_database(portdex::kDatabasePath);
      ASSERT_TRUE(got.opened) << "the live database must always open";
      ASSERT_TRUE(got.complete) << "the walk of the live database failed";
      ASSERT_NE(got.bytes, expected[next].bytes) << "the new records in other bytes";
      ASSERT_EQ(got.bytes.size(), expected[live].bytes.size())
          << "neither the old nor the new database: " << describe_mismatch(got, expected[live]);
      ASSERT_TRUE(got.bytes == expected[live].bytes)
          << "neither the old nor the new database: " << describe_mismatch(got, expected[live]);
      FAIL() << "the old records in other bytes than the run that moved them wrote";
    }

    run_result n = run_tool(services[next], log_);
    ASSERT_EQ(n.exit_status, 0) << "the normal run after a kill";
    total_seconds += n.seconds;
    ++normal_runs;
    if (file_bytes(portdex::kDatabasePath) != expected_bytes[next]) {
      const dump_result got = dump_database(portdex::kDatabasePath);
      ASSERT_TRUE(got.opened && got.complete);
      ASSERT_TRUE(got.bytes == expected[next].bytes)
          << "the normal run after a kill: " << describe_mismatch(got, expected[next]);
      FAIL() << "the normal run after a kill gave the new records in other bytes";
    }
    ASSERT_FALSE(fs::exists(portdex::kNewDatabasePath));
    live = next;
  }
  EXPECT_GE(landed, kills) << "too few kills struck a running tool";
  std::printf("%lu kills struck a running tool, %lu of them after the move; seed %lu\n", landed,
              left_new, seed);
}

}  // namespace
