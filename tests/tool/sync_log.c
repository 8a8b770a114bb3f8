/* Preloaded into the tool by its tests: logs each fsync, fdatasync and
 * rename, in order, to the file named by PORTDEX_SYNC_LOG, so a test can
 * tell what was on disk before the move and after it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void log_line(const char *what, const char *a, const char *b) {
  const char *path = getenv("PORTDEX_SYNC_LOG");
  if (path == NULL) return;
  char line[2 * PATH_MAX + 32];
  int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
  if (n < 0 || (size_t)n >= sizeof line) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) != n) {
    /* A lost line shows in the test as a missing sync. */
  }
  close(fd);
}

static void log_fd(const char *what, int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  target[n < 0 ? 0 : n] = '\0';
  log_line(what, target, NULL);
}

int fsync(int fd) {
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  log_fd("sync", fd);
  return next(fd);
}

int fdatasync(int fd) {
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  log_fd("sync", fd);
  return next(fd);
}

int rename(const char *from, const char *to) {
  int (*next)(const char *, const char *) =
      (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  log_line("rename", from, to);
  return next(from, to);
}
