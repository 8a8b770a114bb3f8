/*
 * Checks how a failed assertion is reported and how that report can be replaced. A check macro
 * whose condition is false calls through the pointer __assertion_failed, which
 * set_assertion_failure_callback switches between the default report and record_call. The default
 * prints a line and aborts, so those tests run it in the child process of EXPECT_EXIT and compare
 * its whole stderr. record_call returns instead, leaving its arguments in the global last_call,
 * which the fixture clears before each test.
 */
#include "portdex/assertions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "assert/checks.h"

namespace {

// The defaults mark a call that never came: print_errno starts at -1, so a recorded 0 must have
// been passed. type starts as a real kind, so only count tells whether anything was recorded.
struct Call {
  int count = 0;
  const char *file = nullptr;
  int line = 0;
  assertion_type type = assertion_require;
  const char *cond = nullptr;
  int print_errno = -1;
};
Call last_call;

void record_call(const char *file, int line, assertion_type type, const char *cond,
                 int print_errno) {
  last_call.count += 1;
  last_call.file = file;
  last_call.line = line;
  last_call.type = type;
  last_call.cond = cond;
  last_call.print_errno = print_errno;
}

// Each test leaves the default callback in force for the next one.
class Assertions : public ::testing::Test {
 protected:
  void SetUp() override { last_call = Call{}; }
  void TearDown() override { set_assertion_failure_callback(nullptr); }
};

TEST_F(Assertions, TypeToTextNamesTheFourKindsOnly) {
  EXPECT_STREQ(assertion_type_to_text(assertion_require), "REQUIRE");
  EXPECT_STREQ(assertion_type_to_text(assertion_ensure), "ENSURE");
  EXPECT_STREQ(assertion_type_to_text(assertion_insist), "INSIST");
  EXPECT_STREQ(assertion_type_to_text(assertion_invariant), "INVARIANT");
  EXPECT_EQ(assertion_type_to_text(static_cast<assertion_type>(4)), nullptr);
  EXPECT_EQ(assertion_type_to_text(static_cast<assertion_type>(-1)), nullptr);
}

TEST_F(Assertions, DefaultReportPrintsOneLineAndAborts) {
  EXPECT_EXIT(__assertion_failed("memcluster", 355, assertion_require, "freelists != NULL", 0),
              ::testing::KilledBySignal(SIGABRT),
              ::testing::Eq(std::string("memcluster:355: REQUIRE(freelists != NULL) failed.\n")));
}

TEST_F(Assertions, DefaultReportIgnoresErrnoWithoutTheFlag) {
  EXPECT_EXIT(
      {
        errno = ENOENT;
        __assertion_failed("a.c", 7, assertion_invariant, "x > 0", 0);
      },
      ::testing::KilledBySignal(SIGABRT),
      ::testing::Eq(std::string("a.c:7: INVARIANT(x > 0) failed.\n")));
}

TEST_F(Assertions, DefaultReportAddsTheErrorTextOfErrnoAtEntry) {
  // Built with strerror because the wording belongs to the C library and its locale.
  const std::string expected =
      std::string("a.c:8: ENSURE(fd >= 0): ") + std::strerror(ENOENT) + " failed.\n";
  EXPECT_EXIT(
      {
        errno = ENOENT;
        __assertion_failed("a.c", 8, assertion_ensure, "fd >= 0", 1);
      },
      ::testing::KilledBySignal(SIGABRT), ::testing::Eq(expected));
}

TEST_F(Assertions, DefaultReportNamesAnUnknownKindWithoutANullString) {
  EXPECT_EXIT(__assertion_failed("a.c", 9, static_cast<assertion_type>(7), "p", 0),
              ::testing::KilledBySignal(SIGABRT),
              ::testing::Eq(std::string("a.c:9: UNKNOWN(p) failed.\n")));
}

TEST_F(Assertions, FailedCheckReachesTheDefaultReport) {
  EXPECT_EXIT(PORTDEX_CHECK_AT("m", 3, assertion_insist, 1 == 2),
              ::testing::KilledBySignal(SIGABRT),
              ::testing::Eq(std::string("m:3: INSIST(1 == 2) failed.\n")));
}

TEST_F(Assertions, ReplacementReceivesTheFiveArgumentsAndExecutionGoesOn) {
  set_assertion_failure_callback(record_call);
  // The condition computes 1 == 0, which fails; a second evaluation, say for the message, would
  // leave 2 here.
  int evaluations = 0;
  // The check must stay on the very next line, or the line comparison below fails.
  const int line = __LINE__ + 1;
  PORTDEX_REQUIRE(++evaluations == 0);
  // Reached only because the replacement returned.
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(last_call.count, 1);
  EXPECT_STREQ(last_call.file, __FILE__);
  EXPECT_EQ(last_call.line, line);
  EXPECT_EQ(last_call.type, assertion_require);
  EXPECT_STREQ(last_call.cond, "++evaluations == 0");
  EXPECT_EQ(last_call.print_errno, 0);
}

TEST_F(Assertions, EachCheckReportsItsKind) {
  set_assertion_failure_callback(record_call);
  const bool no = false;
  PORTDEX_ENSURE(no);
  EXPECT_EQ(last_call.type, assertion_ensure);
  PORTDEX_INSIST(no);
  EXPECT_EQ(last_call.type, assertion_insist);
  PORTDEX_INVARIANT(no);
  EXPECT_EQ(last_call.type, assertion_invariant);
  // File and line come from the arguments here, not from the place of the check. The count of 4
  // below covers all the failures since SetUp.
  PORTDEX_CHECK_AT("memcluster", 436, assertion_insist, no);
  EXPECT_STREQ(last_call.file, "memcluster");
  EXPECT_EQ(last_call.line, 436);
  EXPECT_EQ(last_call.count, 4);
}

TEST_F(Assertions, PassingCheckEvaluatesOnceAndCallsNothing) {
  set_assertion_failure_callback(record_call);
  int evaluations = 0;
  // Evaluated once this is 1 == 1 and passes.
  PORTDEX_INSIST(++evaluations == 1);
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(last_call.count, 0);
}

TEST_F(Assertions, NullCallbackRestoresTheDefault) {
  set_assertion_failure_callback(record_call);
  EXPECT_EQ(__assertion_failed, &record_call);
  set_assertion_failure_callback(nullptr);
  EXPECT_NE(__assertion_failed, nullptr);
  // record_call would return, so death by SIGABRT shows that the default is back in force.
  EXPECT_EXIT(PORTDEX_CHECK_AT("m", 4, assertion_require, false),
              ::testing::KilledBySignal(SIGABRT),
              ::testing::Eq(std::string("m:4: REQUIRE(false) failed.\n")));
  EXPECT_EQ(last_call.count, 0);
}

}  // namespace
