// A process-wide setup that only a process with more than one thread
// needs, run once the process has a second thread, as pthread_once runs
// it. While the process has one thread it costs a load: no call, no page
// of the C library's code that the program would not touch itself.
#pragma once

#include <pthread.h>
#include <sys/single_threaded.h>

#include <atomic>

namespace portdex {

struct once_flag {
  pthread_once_t once = PTHREAD_ONCE_INIT;
  std::atomic<bool> done{false};
};

template <once_flag &Flag, void (*Routine)()>
void run_once_threaded() {
  if (Flag.done.load(std::memory_order_acquire) || __libc_single_threaded) return;
  pthread_once(&Flag.once, Routine);
  Flag.done.store(true, std::memory_order_release);
}

}  // namespace portdex
