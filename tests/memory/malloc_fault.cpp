#include "malloc_fault.h"

#include <cerrno>
#include <cstddef>

extern "C" void *__real_malloc(std::size_t size);

namespace {
unsigned long countdown;
unsigned long calls;
}  // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
  calls += 1;
  if (countdown != 0 && --countdown == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

namespace portdex_test {

void fail_malloc_call(unsigned long nth) { countdown = nth; }

unsigned long malloc_calls() { return calls; }

}  // namespace portdex_test
