// Several builder runs started at once over one live database: each must
// wait for the one before, then do its whole job. After every round each
// run has exited 0, the live database is exactly the complete database of
// one of them, and nothing of theirs is left in the directory; a reader in
// the middle of a round finds one complete database too.
//
// PORTDEX_RACE_ROUNDS overrides the number of rounds of each size, for
// longer runs by hand.

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "services/db.h"
#include "services/paths.h"
#include "tool_harness.h"

namespace portdex::test {
namespace {

constexpr unsigned long kDefaultRounds = 200;
// Inputs of different sizes, so that runs overlap in every phase.
constexpr unsigned kInputEntries[] = {100, 1500, 300, 3000};
constexpr std::size_t kInputs = std::size(kInputEntries);

unsigned long rounds() {
  const char *s = std::getenv("PORTDEX_RACE_ROUNDS");
  return s != nullptr && *s != '\0' ? std::strtoul(s, nullptr, 10) : kDefaultRounds;
}

// Input i: its own names, ports and aliases, no key repeated.
std::string services_text(std::size_t i) {
  std::string text = "# input " + std::to_string(i) + "\n";
  for (unsigned e = 0; e < kInputEntries[i]; ++e) {
    const std::string n = std::to_string(i) + "-" + std::to_string(e);
    text += "svc" + n + "\t" + std::to_string((e * 7 + i) % 65536) + "/tcp";
    if (e % 2 == 0) text += " alias" + n;
    text += "\n";
  }
  return text;
}

// Every record of a database in key order, as (key size, key, value size,
// value) runs, into one buffer that is reused: the rounds then allocate
// little, which keeps the forks of a sanitized test process cheap. False
// when the database cannot be opened or walked to its end.
bool dump_database(std::string *out) {
  out->clear();
  db::handle *h = db::open(kDatabasePath);
  if (h == nullptr) return false;
  auto append = [out](const db::dbt &d) {
    const auto size = static_cast<std::uint32_t>(d.size);
    out->append(reinterpret_cast<const char *>(&size), sizeof size);
    out->append(static_cast<const char *>(d.data), d.size);
  };
  db::dbt key{};
  db::dbt value{};
  int ret;
  for (unsigned flag = db::R_FIRST; (ret = db::seq(h, &key, &value, flag)) == 0;
       flag = db::R_NEXT) {
    append(key);
    append(value);
  }
  db::close(h);
  return ret == 1;
}

std::vector<std::string> directory_entries() {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(kSysconfDir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ConcurrencyTest : public BuilderTest {
 protected:
  void SetUp() override {
    BuilderTest::SetUp();
    for (std::size_t i = 0; i < kInputs; ++i) {
      inputs_.push_back(services_file(services_text(i), "services." + std::to_string(i)));
      tool_run run = run_tool({inputs_[i]});
      ASSERT_EQ(run.status, 0) << run.err;
      std::optional<records> db = read_database(kDatabasePath);
      ASSERT_TRUE(db.has_value());
      ASSERT_GE(db->size(), 2u * kInputEntries[i]);
      std::string bytes;
      ASSERT_TRUE(dump_database(&bytes));
      expected_.push_back(bytes);
    }
    entries_ = directory_entries();
    // Leaks do not depend on the race, and the check at every exit would
    // take most of each round under the sanitizers; other tests make it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    options_.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
  }

  // Which input's database the live one is, or -1 for none of them.
  long live_input() {
    if (!dump_database(&live_)) return -1;
    for (std::size_t i = 0; i < kInputs; ++i)
      if (live_ == expected_[i]) return static_cast<long>(i);
    return -1;
  }

  // `runs` runs at once, on different inputs chosen by the round.
  void race(std::size_t runs) {
    const unsigned long n = rounds();
    for (unsigned long round = 0; round < n; ++round) {
      SCOPED_TRACE("round " + std::to_string(round) + " of " + std::to_string(runs) + " runs");
      std::vector<std::size_t> chosen;
      std::vector<started_tool> started;
      for (std::size_t r = 0; r < runs; ++r) {
        chosen.push_back((round + r * (round % 3 + 1)) % kInputs);
        started.push_back(start_tool({inputs_[chosen.back()]}, options_));
      }
      ASSERT_GE(live_input(), 0) << "a reader found no complete database during the round";

      for (started_tool &s : started) {
        tool_run run = finish_tool(s);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
      }
      const long live = live_input();
      ASSERT_GE(live, 0) << "the live database is no run's complete database";
      EXPECT_NE(std::find(chosen.begin(), chosen.end(), static_cast<std::size_t>(live)),
                chosen.end())
          << "the live database is input " << live << "'s, from an earlier round";
      ASSERT_EQ(directory_entries(), entries_) << "a run left a file behind";
      if (HasFailure()) return;
    }
  }

  std::vector<std::string> inputs_;
  std::vector<std::string> expected_;
  std::string live_;
  std::vector<std::string> entries_;
  child_options options_;
};

TEST_F(ConcurrencyTest, TwoRunsAtOnceEachMoveTheirOwnCompleteDatabase) { race(2); }

TEST_F(ConcurrencyTest, FourRunsAtOnceEachMoveTheirOwnCompleteDatabase) { race(4); }

}  // namespace
}  // namespace portdex::test
