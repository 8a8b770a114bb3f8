/* Preloaded into the tool by its tests: makes one pwrite to the database
 * under construction go wrong. PORTDEX_FAULT_AT names the call (1 is the
 * first), PORTDEX_FAULT_HOW what it does: "eintr" fails it with EINTR
 * before anything is written, "short" writes only part of it, "eio" and
 * "enospc" fail it. Every other call is the real one. */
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
  if (at == NULL || how == NULL || !is_database(fd) || ++calls != atol(at))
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
