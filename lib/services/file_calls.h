// The file system calls of the readers of the services files, made
// directly, as the C library's own name service sources make them: none is
// a cancellation point (the module's entry points run with cancellation
// off anyway), and a process whose own code makes no such call does not
// fault the C library's code for them in (on this machine, a fault and
// 64 KB of resident pages) nor bind them when it loads the module. Results
// and errno as the C library's functions give them. Elsewhere than on
// x86-64, where struct stat is the kernel's, and under a sanitizer (whose
// wrappers check the buffers handed to the kernel), the C library's
// functions.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PORTDEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PORTDEX_SANITIZED 1
#endif
#endif

namespace portdex::file_calls {

// Not on x32 (__ILP32__), whose long cannot carry a 64-bit offset and
// whose system call numbers differ.
#if defined(__x86_64__) && !defined(__ILP32__) && !defined(PORTDEX_SANITIZED)

inline long call(long number, long a, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  // -4095 to -1 are errors.
  if (static_cast<unsigned long>(result) > -4096ul) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

inline int stat(const char *path, struct stat *st) {
  return static_cast<int>(
      call(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(st), 0));
}

inline int fstat(int fd, struct stat *st) {
  return static_cast<int>(call(SYS_newfstatat, fd, reinterpret_cast<long>(""),
                               reinterpret_cast<long>(st), AT_EMPTY_PATH));
}

inline int open(const char *path, int flags) {
  return static_cast<int>(call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags));
}

inline ssize_t pread(int fd, void *to, std::size_t size, off_t at) {
  return call(SYS_pread64, fd, reinterpret_cast<long>(to), static_cast<long>(size), at);
}

inline int fcntl(int fd, int command, long arg = 0) {
  return static_cast<int>(call(SYS_fcntl, fd, command, arg));
}

// Linux releases the descriptor whatever the result.
inline int close(int fd) { return static_cast<int>(call(SYS_close, fd)); }

#else

inline int stat(const char *path, struct stat *st) { return ::stat(path, st); }
inline int fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
inline int open(const char *path, int flags) { return ::open(path, flags); }
inline ssize_t pread(int fd, void *to, std::size_t size, off_t at) {
  return ::pread(fd, to, size, at);
}
inline int fcntl(int fd, int command, long arg = 0) { return ::fcntl(fd, command, arg); }
inline int close(int fd) { return ::close(fd); }

#endif

}  // namespace portdex::file_calls
