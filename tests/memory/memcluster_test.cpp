#include "portdex/memcluster.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "malloc_fault.h"
#include "memory/limits.h"
#include "portdex/assertions.h"
#include "test_support.h"

namespace {

using portdex::kChunksPerBatch;
using portdex::kDefaultChunkSize;
using portdex::kDefaultMaxSize;
using portdex::kRoundUnit;
using portdex::test::capture_stderr;
using portdex_test::fail_malloc_call;
using portdex_test::malloc_calls;

// Expectations are derived from the unit alone; with a 4-byte unit they are
// the figures of a 32-bit build (113 blocks of 36 bytes, 1024 of 4).
constexpr std::size_t rounded(std::size_t size) {
  return (size + kRoundUnit - 1) / kRoundUnit * kRoundUnit;
}
constexpr std::size_t kLargestListSize = (kDefaultMaxSize - 1) / kRoundUnit * kRoundUnit;
constexpr std::size_t blocks_per_chunk(std::size_t size) {
  return kDefaultChunkSize / rounded(size);
}

// A block this allocator never handed out, at an address a forked child
// shares with its parent.
alignas(std::max_align_t) unsigned char foreign_block[64];

// The allocator is process-wide and cannot be reset: every scenario runs in
// a forked child of a parent that never touches it, so each starts fresh. A
// death test's child reports nothing itself, so its failures are collected
// and written to stderr, where the parent shows them.
void in_fresh_process(const std::function<void()> &scenario) {
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray failures;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
              &failures);
          scenario();
        }
        for (int i = 0; i < failures.size(); ++i) {
          const ::testing::TestPartResult &failure = failures.GetTestPartResult(i);
          std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?",
                       failure.line_number(), failure.message());
        }
        std::_Exit(failures.size() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string stats_report() {
  char *text = nullptr;
  std::size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  __memstats(out);
  std::fclose(out);
  std::string report(text, length);
  std::free(text);
  return report;
}

std::string pointer_text(const void *p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// One report line as the counters should show it; carved is 0 for a line
// without the part in parentheses.
std::string report_line(std::size_t size, unsigned long cumulative, unsigned long held,
                        unsigned long carved = 0, unsigned long free_blocks = 0) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%s%5zu: %11lu gets, %11lu rem",
                        size == kDefaultMaxSize ? ">=" : "  ", size, cumulative, held);
  if (carved != 0) {
    std::snprintf(buf + n, sizeof buf - n, " (%lu bl, %lu ff)", carved, free_blocks);
  }
  return std::string(buf) + "\n";
}

struct CheckCall {
  int count = 0;
  std::string file;
  int line = 0;
  assertion_type type = assertion_require;
  std::string cond;
  int print_errno = -1;
};
CheckCall check_call;

void record_check(const char *file, int line, assertion_type type, const char *cond,
                  int print_errno) {
  check_call.count += 1;
  check_call.file = file;
  check_call.line = line;
  check_call.type = type;
  check_call.cond = cond;
  check_call.print_errno = print_errno;
}

char *get(std::size_t size) { return static_cast<char *>(__memget(size)); }

// Initialisation --------------------------------------------------------

TEST(Memcluster, DefaultsWhetherSetByTheFirstGetOrByMeminit) {
  const std::vector<std::function<void()>> preludes = {
      [] {},
      [] { ASSERT_EQ(__meminit(0, 0), 0); },
      [] { ASSERT_EQ(__meminit(kDefaultMaxSize, kDefaultChunkSize), 0); },
  };
  for (const auto &prelude : preludes) {
    in_fresh_process([&] {
      prelude();
      ASSERT_NE(get(8), nullptr);
      errno = 0;
      EXPECT_EQ(__meminit(100, 128), -1);
      EXPECT_EQ(errno, EEXIST);

      // The chunk size is still the default: three blocks of the largest
      // list size per chunk, the fourth from the next chunk.
      char *first = get(kLargestListSize);
      for (int i = 1; i < 3; ++i) EXPECT_EQ(get(kLargestListSize), first + i * kLargestListSize);
      EXPECT_EQ(get(kLargestListSize), first + kDefaultChunkSize);
      // And so is the bound.
      ASSERT_NE(get(kDefaultMaxSize - 1), nullptr);

      EXPECT_EQ(stats_report(), report_line(8, 1, 1, 1, kDefaultChunkSize / 8 - 1) +
                                    report_line(kLargestListSize, 4, 4, 2, 2) +
                                    report_line(kDefaultMaxSize, 1, 1));
    });
  }
}

TEST(Memcluster, MeminitBeforeTheFirstGetSetsBothSizes) {
  in_fresh_process([] {
    ASSERT_EQ(__meminit(100, 128), 0);
    // One 96-byte block per 128-byte chunk.
    char *a = get(96);
    EXPECT_EQ(get(96), a + 128);
    ASSERT_NE(get(97), nullptr);  // rounds to the bound or above
    ASSERT_NE(get(100), nullptr);
    EXPECT_EQ(stats_report(),
              "     96:           2 gets,           2 rem (2 bl, 0 ff)\n"
              ">=  100:           2 gets,           2 rem\n");
    errno = 0;
    EXPECT_EQ(__meminit(0, 0), -1);
    EXPECT_EQ(errno, EEXIST);
  });
}

TEST(Memcluster, MeminitRejectsUnusableSizesAndStaysUninitialised) {
  in_fresh_process([] {
    struct Case {
      std::size_t max_size, chunk_size;
    };
    const std::size_t huge_chunk = (SIZE_MAX / kChunksPerBatch + 1) / kRoundUnit * kRoundUnit +
                                   kRoundUnit;  // a batch would not fit in size_t
    const Case cases[] = {
        {0, kDefaultChunkSize + 1},          // chunk not a multiple of the unit
        {0, kLargestListSize - kRoundUnit},  // the largest list size does not fit in a chunk
        {0, huge_chunk},
        {SIZE_MAX, SIZE_MAX / kRoundUnit * kRoundUnit},
    };
    for (const Case &c : cases) {
      errno = 0;
      EXPECT_EQ(__meminit(c.max_size, c.chunk_size), -1) << c.max_size << " " << c.chunk_size;
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(stats_report(), "");
    // Still uninitialised; a chunk of exactly the largest list size is enough.
    ASSERT_EQ(__meminit(0, kLargestListSize), 0);
    char *a = get(kLargestListSize);
    EXPECT_EQ(get(kLargestListSize), a + kLargestListSize);
  });
}

// Lists, rounding and the bound -----------------------------------------

TEST(Memcluster, EachSizeIsServedByTheListOfItsRoundedSize) {
  in_fresh_process([] {
    const std::size_t sizes[] = {1,
                                 2,
                                 3,
                                 kRoundUnit - 1,
                                 kRoundUnit,
                                 kRoundUnit + 1,
                                 36,
                                 1089,
                                 kLargestListSize - 3,
                                 kLargestListSize};
    for (std::size_t size : sizes) {
      // LIFO: the block given back is the next one out of its list.
      char *p = get(size);
      ASSERT_NE(p, nullptr);
      __memput(p, size);
      char *q = get(rounded(size));
      EXPECT_EQ(q, p) << "size " << size;
      __memput(q, rounded(size));
    }
    EXPECT_EQ(__memactive(), 0);
  });
}

TEST(Memcluster, SizesFromTheRoundedBoundUpGoToMalloc) {
  in_fresh_process([] {
    ASSERT_EQ(__meminit(0, 0), 0);
    const std::size_t sizes[] = {kLargestListSize + 1, kDefaultMaxSize - 1, kDefaultMaxSize, 4096,
                                 1 << 20};
    std::vector<char *> held;
    for (std::size_t size : sizes) {
      const unsigned long before = malloc_calls();
      char *p = get(size);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(malloc_calls() - before, 1U) << "size " << size;
      std::memset(p, 0x5a, size);  // all of it is the caller's
      held.push_back(p);
    }
    EXPECT_EQ(stats_report(), report_line(kDefaultMaxSize, 5, 5));
    for (std::size_t i = 0; i < held.size(); ++i) __memput(held[i], sizes[i]);
    EXPECT_EQ(stats_report(), report_line(kDefaultMaxSize, 5, 0));
    EXPECT_EQ(__memactive(), 0);
  });
}

// Counters and carving --------------------------------------------------

TEST(Memcluster, GetsCountByRequestedSizeAndCarvingByRoundedSize) {
  in_fresh_process([] {
    ASSERT_NE(get(36), nullptr);
    ASSERT_NE(get(5), nullptr);
    std::map<std::size_t, std::string> lines;
    lines[5] = report_line(5, 1, 1);  // 5 is never a list size
    lines[36] = rounded(36) == 36 ? report_line(36, 1, 1, 1, blocks_per_chunk(36) - 1)
                                  : report_line(36, 1, 1);
    std::string expected;
    for (const auto &[size, line] : lines) expected += line;
    EXPECT_EQ(stats_report(), expected);

    // A get of each rounded size shows the carving the earlier gets made.
    for (std::size_t size : {rounded(5), rounded(36)}) {
      ASSERT_NE(get(size), nullptr);
      const unsigned long held = size == 36 ? 2 : 1;
      lines[size] = report_line(size, held, held, 1, blocks_per_chunk(size) - 2);
    }
    expected.clear();
    for (const auto &[size, line] : lines) expected += line;
    EXPECT_EQ(stats_report(), expected);
  });
}

TEST(Memcluster, BlocksAreCarvedInAddressOrderAndReusedLastInFirstOut) {
  in_fresh_process([] {
    char *a = get(64);
    char *b = get(64);
    EXPECT_EQ(b, a + 64);
    // The next list is carved from the next chunk: a was the first chunk's start.
    EXPECT_EQ(get(128), a + kDefaultChunkSize);
    __memput(a, 64);
    __memput(b, 64);
    EXPECT_EQ(get(64), b);
    EXPECT_EQ(get(64), a);
    EXPECT_EQ(get(64), b + 64);
  });
}

TEST(Memcluster, OneBatchServesSixtyFourRefills) {
  in_fresh_process([] {
    ASSERT_EQ(__meminit(0, 0), 0);
    const unsigned long before = malloc_calls();
    // One refill per size, each carving the next chunk of the batch.
    char *first = get(kRoundUnit);
    for (std::size_t k = 2; k <= kChunksPerBatch; ++k) {
      EXPECT_EQ(get(k * kRoundUnit), first + (k - 1) * kDefaultChunkSize) << "refill " << k;
    }
    EXPECT_EQ(malloc_calls() - before, 1U);
    char *next = get((kChunksPerBatch + 1) * kRoundUnit);
    EXPECT_EQ(malloc_calls() - before, 2U);
    EXPECT_TRUE(next < first || next >= first + kChunksPerBatch * kDefaultChunkSize);
  });
}

TEST(Memcluster, SizeZeroIsRefused) {
  in_fresh_process([] {
    errno = 0;
    EXPECT_EQ(__memget(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(__meminit(0, 0), -1);  // the get initialised the allocator first
    EXPECT_EQ(errno, EEXIST);

    char *p = get(8);
    const std::string report = stats_report();
    errno = 0;
    __memput(p, 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(stats_report(), report);
    EXPECT_EQ(__memactive(), 1);
    EXPECT_NE(get(8), p);  // not taken back
  });
}

TEST(Memcluster, ActiveWhileAnyCountedBlockIsHeld) {
  in_fresh_process([] {
    EXPECT_EQ(__memactive(), 0);
    ASSERT_EQ(__meminit(0, 0), 0);
    EXPECT_EQ(__memactive(), 0);
    char *small = get(8);
    EXPECT_EQ(__memactive(), 1);
    char *large = get(4096);
    __memput(small, 8);
    EXPECT_EQ(__memactive(), 1);
    __memput(large, 4096);
    EXPECT_EQ(__memactive(), 0);
  });
}

// Allocation failures ---------------------------------------------------

TEST(Memcluster, FailedInitialisationLeavesTheAllocatorUninitialised) {
  struct Case {
    const char *what;
    unsigned long failing_call;
    bool by_get;
  };
  const Case cases[] = {
      {"list table", 1, false},
      {"counters table", 2, false},
      {"first get", 1, true},
      {"first get, counters", 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    in_fresh_process([&] {
      fail_malloc_call(c.failing_call);
      errno = 0;
      if (c.by_get) {
        EXPECT_EQ(__memget(8), nullptr);
      } else {
        EXPECT_EQ(__meminit(0, 0), -1);
      }
      EXPECT_EQ(errno, ENOMEM);
      EXPECT_EQ(stats_report(), "");
      EXPECT_EQ(__memactive(), 0);
      // The next get tries the initialisation again.
      ASSERT_NE(get(8), nullptr);
      EXPECT_EQ(__meminit(0, 0), -1);
    });
  }
}

TEST(Memcluster, FailedBatchChangesNoCounter) {
  in_fresh_process([] {
    ASSERT_EQ(__meminit(0, 0), 0);
    fail_malloc_call(1);
    errno = 0;
    EXPECT_EQ(__memget(8), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(stats_report(), "");
    EXPECT_EQ(__memactive(), 0);
    ASSERT_NE(get(8), nullptr);
    EXPECT_EQ(stats_report(), report_line(8, 1, 1, 1, kDefaultChunkSize / 8 - 1));
  });
}

TEST(Memcluster, FailedMallocAtTheBoundStaysCounted) {
  in_fresh_process([] {
    ASSERT_EQ(__meminit(0, 0), 0);
    fail_malloc_call(1);
    errno = 0;
    EXPECT_EQ(__memget(4096), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(__memactive(), 1);
    EXPECT_EQ(stats_report(), report_line(kDefaultMaxSize, 1, 1));

    // A size whose rounding wraps to 0 is still above the bound. (The
    // failure is injected: under ASan a real malloc of it aborts.)
    fail_malloc_call(1);
    errno = 0;
    EXPECT_EQ(__memget(SIZE_MAX), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(stats_report(), report_line(kDefaultMaxSize, 2, 2));
    __memput(nullptr, SIZE_MAX);  // free(NULL), and the count goes down
    EXPECT_EQ(stats_report(), report_line(kDefaultMaxSize, 2, 1));
  });
}

// Internal checks -------------------------------------------------------

TEST(Memcluster, ChecksReportThroughTheDefaultCallbackAndAbort) {
  struct Case {
    void (*release)();
    const char *report;
  };
  const Case cases[] = {
      {[] { __memput(foreign_block, 8); }, "memcluster:355: REQUIRE(freelists != NULL) failed.\n"},
      {[] {
         ASSERT_EQ(__meminit(0, 0), 0);
         __memput(std::malloc(4096), 4096);
       },
       "memcluster:399: INSIST(stats[max_size].gets != 0U) failed.\n"},
      {[] {
         ASSERT_EQ(__meminit(0, 0), 0);
         ASSERT_NE(get(8), nullptr);  // held, but of another size
         __memput(foreign_block, 16);
       },
       "memcluster:436: INSIST(stats[size].gets != 0U) failed.\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(c.release(), ::testing::KilledBySignal(SIGABRT),
                ::testing::Eq(std::string(c.report)));
  }
}

TEST(Memcluster, ReleaseGoesOnWhenTheCallbackReturns) {
  // Uninitialised: the release touches nothing, size 0 still ends with EINVAL.
  in_fresh_process([] {
    set_assertion_failure_callback(record_check);
    std::memset(foreign_block, 0xab, sizeof foreign_block);
    __memput(foreign_block, 8);
    EXPECT_EQ(check_call.count, 1);
    EXPECT_EQ(check_call.file, "memcluster");
    EXPECT_EQ(check_call.line, 355);
    EXPECT_EQ(check_call.type, assertion_require);
    EXPECT_EQ(check_call.cond, "freelists != NULL");
    EXPECT_EQ(check_call.print_errno, 0);
    for (unsigned char byte : foreign_block) ASSERT_EQ(byte, 0xab);
    errno = 0;
    __memput(foreign_block, 0);
    EXPECT_EQ(check_call.count, 2);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(__meminit(0, 0), 0);
  });

  // At the bound: the block is freed and the counter wraps.
  in_fresh_process([] {
    set_assertion_failure_callback(record_check);
    ASSERT_EQ(__meminit(0, 0), 0);
    __memput(std::malloc(4096), 4096);
    EXPECT_EQ(check_call.count, 1);
    EXPECT_EQ(check_call.line, 399);
    EXPECT_EQ(check_call.type, assertion_insist);
    EXPECT_EQ(check_call.cond, "stats[max_size].gets != 0U");
    EXPECT_EQ(__memactive(), 1);
    EXPECT_EQ(stats_report(), ">= 1100:           0 gets, " + std::to_string(ULONG_MAX) + " rem\n");
  });

  // Below the bound: the block goes on its list and the counter wraps.
  in_fresh_process([] {
    set_assertion_failure_callback(record_check);
    ASSERT_EQ(__meminit(0, 0), 0);
    __memput(foreign_block, 16);
    EXPECT_EQ(check_call.count, 1);
    EXPECT_EQ(check_call.line, 436);
    EXPECT_EQ(check_call.type, assertion_insist);
    EXPECT_EQ(check_call.cond, "stats[size].gets != 0U");
    EXPECT_EQ(stats_report(), "     16:           0 gets, " + std::to_string(ULONG_MAX) + " rem\n");
    EXPECT_EQ(get(16), reinterpret_cast<char *>(foreign_block));
    EXPECT_EQ(__memactive(), 0);
  });
}

// Report ----------------------------------------------------------------

TEST(Memcluster, ReportOfOneSmallAndOneLargeBlockHeld) {
  in_fresh_process([] {
    ASSERT_NE(get(36), nullptr);
    ASSERT_NE(get(4096), nullptr);
    // With a 4-byte unit the line for 36 also shows " (1 bl, 112 ff)".
    const std::string carved =
        36 % kRoundUnit == 0 ? " (1 bl, " + std::to_string(blocks_per_chunk(36) - 1) + " ff)" : "";
    EXPECT_EQ(stats_report(), "     36:           1 gets,           1 rem" + carved +
                                  "\n"
                                  ">= 1100:           1 gets,           1 rem\n");
  });
}

TEST(Memcluster, ReportIsEmptyUntilTheFirstGet) {
  in_fresh_process([] {
    EXPECT_EQ(stats_report(), "");
    ASSERT_EQ(__meminit(0, 0), 0);
    EXPECT_EQ(stats_report(), "");
  });
}

TEST(Memcluster, ReportKeepsTheLineOfASizeAllGivenBack) {
  in_fresh_process([] {
    char *p = get(40);
    __memput(p, 40);
    EXPECT_EQ(stats_report(), "     40:           1 gets,           0 rem (1 bl, 102 ff)\n");
  });
}

TEST(Memcluster, ReportCountsEverySizeAtOrAboveTheBoundOnOneLine) {
  in_fresh_process([] {
    ASSERT_NE(get(1100), nullptr);
    ASSERT_NE(get(4096), nullptr);
    EXPECT_EQ(stats_report(), ">= 1100:           2 gets,           2 rem\n");
  });
}

// Traces ----------------------------------------------------------------

TEST(Memcluster, TracedGetWritesItsLineAfterTheGet) {
  in_fresh_process([] {
    void *p = nullptr;
    const std::string trace = capture_stderr([&] { p = __memget_debug(36, "t.c", 12); });
    EXPECT_EQ(trace, "t.c:12: memget(36) -> " + pointer_text(p) + "\n");
    ASSERT_NE(p, nullptr);
    __memput(p, 36);
    EXPECT_EQ(get(36), p);
  });
}

TEST(Memcluster, TracedGetThatFailsShowsTheNullResultAndKeepsErrno) {
  in_fresh_process([] {
    void *p = &p;
    int error = 0;
    EXPECT_EQ(capture_stderr([&] {
                errno = 0;
                p = __memget_debug(0, "t.c", 13);
                error = errno;
              }),
              "t.c:13: memget(0) -> " + pointer_text(nullptr) + "\n");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(error, EINVAL);

    EXPECT_EQ(capture_stderr([&] {
                fail_malloc_call(1);
                errno = 0;
                p = __memget_debug(64, "t.c", 14);
                error = errno;
              }),
              "t.c:14: memget(64) -> " + pointer_text(nullptr) + "\n");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(error, ENOMEM);
  });
}

TEST(Memcluster, TracedReleaseWritesItsLineFirst) {
  in_fresh_process([] {
    char *p = get(36);
    EXPECT_EQ(capture_stderr([&] { __memput_debug(p, 36, "t.c", 15); }),
              "t.c:15: memput(" + pointer_text(p) + ", 36)\n");
    EXPECT_EQ(__memactive(), 0);
    EXPECT_EQ(get(36), p);

    int error = 0;
    EXPECT_EQ(capture_stderr([&] {
                errno = 0;
                __memput_debug(p, 0, "t.c", 16);
                error = errno;
              }),
              "t.c:16: memput(" + pointer_text(p) + ", 0)\n");
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(__memactive(), 1);
  });

  // Also when the release then fails its check and the process ends.
  EXPECT_EXIT(
      {
        ASSERT_EQ(__meminit(0, 0), 0);
        __memput_debug(foreign_block, 16, "t.c", 17);
      },
      ::testing::KilledBySignal(SIGABRT),
      ::testing::Eq("t.c:17: memput(" + pointer_text(foreign_block) +
                    ", 16)\n"
                    "memcluster:436: INSIST(stats[size].gets != 0U) failed.\n"));
}

}  // namespace
