#include "malloc_fault.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" void *__real_malloc(std::size_t size);

namespace {
// Atomic because threads of a test allocate too, armed or not.
std::atomic<unsigned long> countdown;
std::atomic<unsigned long> calls;
}  // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
  calls.fetch_add(1, std::memory_order_relaxed);
  unsigned long left = countdown.load(std::memory_order_relaxed);
  while (left != 0 && !countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  if (left == 1) {  // this call took the countdown to zero
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

namespace portdex_test {

void fail_malloc_call(unsigned long nth) { countdown = nth; }

unsigned long malloc_calls() { return calls; }

}  // namespace portdex_test
