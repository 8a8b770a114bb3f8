/* Preloaded into the tool by its tests: makes one pwrite to the database
 * under construction go wrong. PORTDEX_FAULT_AT names the call (1 is the
 * first), PORTDEX_FAULT_HOW what it does: "eintr" fails it with EINTR
 * before anything is written, "short" writes only part of it, "eio" and
 * "enospc" fail it. Every other call is the real one.
 *
 * With PORTDEX_FAULT_HOW "fallocate-partial" or "fallocate-unsupported",
 * the allocation call PORTDEX_FAULT_AT goes wrong instead: it allocates
 * the first half of its range (setting the size to that half's end) and
 * fails with ENOSPC, as a disk that fills up partway does, or fails with
 * EOPNOTSUPP. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long calls;

static int is_database(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  const char *suffix = "/services.db.new";
  size_t len = strlen(suffix);
  return (size_t)n >= len && strcmp(target + n - len, suffix) == 0;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  ssize_t (*next)(int, const void *, size_t, off_t) =
      (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  const char *at = getenv("PORTDEX_FAULT_AT");
  const char *how = getenv("PORTDEX_FAULT_HOW");
  if (at == NULL || how == NULL || strncmp(how, "fallocate-", 10) == 0 || !is_database(fd) ||
      ++calls != atol(at))
    return next(fd, buf, count, offset);
  if (strcmp(how, "eintr") == 0) {
    errno = EINTR;
    return -1;
  }
  if (strcmp(how, "short") == 0) return next(fd, buf, count > 1 ? count / 2 - 1 : count, offset);
  errno = strcmp(how, "enospc") == 0 ? ENOSPC : EIO;
  return -1;
}

/* The same call under its large-file name. */
ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) {
  return pwrite(fd, buf, count, offset);
}

static long allocations;

int fallocate(int fd, int mode, off_t offset, off_t len) {
  int (*next)(int, int, off_t, off_t) =
      (int (*)(int, int, off_t, off_t))dlsym(RTLD_NEXT, "fallocate");
  const char *at = getenv("PORTDEX_FAULT_AT");
  const char *how = getenv("PORTDEX_FAULT_HOW");
  if (at == NULL || how == NULL || strncmp(how, "fallocate-", 10) != 0 || !is_database(fd) ||
      ++allocations != atol(at))
    return next(fd, mode, offset, len);
  if (strcmp(how, "fallocate-partial") == 0) {
    next(fd, mode, offset, len / 2);
    errno = ENOSPC;
  } else {
    errno = EOPNOTSUPP;
  }
  return -1;
}

int fallocate64(int fd, int mode, off_t offset, off_t len) {
  return fallocate(fd, mode, offset, len);
}
