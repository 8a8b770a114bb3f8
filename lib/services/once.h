// A process-wide setup run once, as pthread_once runs it, without the
// system call with which glibc's pthread_once wakes possible waiters each
// time a routine completes: while the process has a single thread, none
// can be waiting, and the routine simply runs.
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
void run_once() {
  struct body {
    // Under pthread_once, or alone in the process: a run made while the
    // process had one thread is not repeated.
    static void run() {
      if (!Flag.done.load(std::memory_order_relaxed)) Routine();
      Flag.done.store(true, std::memory_order_release);
    }
  };
  if (Flag.done.load(std::memory_order_acquire)) return;
  if (__libc_single_threaded)
    body::run();
  else
    pthread_once(&Flag.once, body::run);
}

}  // namespace portdex
