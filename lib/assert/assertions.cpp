#include "portdex/assertions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kKindWords[] = {"REQUIRE", "ENSURE", "INSIST", "INVARIANT"};
constexpr int kKindCount = static_cast<int>(sizeof(kKindWords) / sizeof(kKindWords[0]));
// Printed in place of the word for a value that is not a kind, so that the
// report never passes a null pointer to %s.
constexpr const char *kUnknownKindWord = "UNKNOWN";

}  // namespace

extern "C" {

static void report_assertion_failure(const char *file, int line, assertion_type type,
                                     const char *cond, int print_errno) {
  // errno is read before any call that could change it.
  const char *error_text = print_errno != 0 ? std::strerror(errno) : "";
  const char *word = assertion_type_to_text(type);
  if (word == nullptr) word = kUnknownKindWord;
  std::fprintf(stderr, "%s:%d: %s(%s)%s%s failed.\n", file, line, word, cond,
               print_errno != 0 ? ": " : "", error_text);
  std::abort();
}

constinit assertion_failure_callback __assertion_failed = report_assertion_failure;

void set_assertion_failure_callback(assertion_failure_callback cb) {
  __assertion_failed = cb != nullptr ? cb : report_assertion_failure;
}

const char *assertion_type_to_text(assertion_type type) {
  const int kind = static_cast<int>(type);
  if (kind < 0 || kind >= kKindCount) return nullptr;
  return kKindWords[kind];
}

}  // extern "C"
