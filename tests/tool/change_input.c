/* Preloaded into the tool by its tests: once the tool has read
 * PORTDEX_CHANGE_AFTER lines, changes the file PORTDEX_CHANGE_FILE the way
 * PORTDEX_CHANGE_HOW names, as an editor saving in place would while the
 * tool reads it: "append" adds an entry, "truncate" empties the file,
 * "rewrite" writes the same number of bytes over its start, "chmod"
 * changes its mode and so only its status-change time. */
#include <sys/stat.h>
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void change_file(void) {
  const char *path = getenv("PORTDEX_CHANGE_FILE");
  const char *how = getenv("PORTDEX_CHANGE_HOW");
  if (path == NULL || how == NULL) return;
  static const char kEntry[] = "added 9999/tcp\n";
  if (strcmp(how, "chmod") == 0) {
    if (chmod(path, 0600) != 0) abort();
    return;
  }
  int fd = -1;
  if (strcmp(how, "append") == 0) {
    fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  } else if (strcmp(how, "truncate") == 0) {
    fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  } else if (strcmp(how, "rewrite") == 0) {
    fd = open(path, O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) abort(); /* the test's setup is wrong: let it show */
  if (strcmp(how, "truncate") != 0 && write(fd, kEntry, sizeof kEntry - 1) < 0) abort();
  close(fd);
}

/* Counts the lines returned; changes the file once, after the chosen one. */
static void count_line(void) {
  static long lines;
  const char *after = getenv("PORTDEX_CHANGE_AFTER");
  if (after != NULL && ++lines == atol(after)) change_file();
}

char *fgets(char *s, int n, FILE *f) {
  char *(*next)(char *, int, FILE *) = (char *(*)(char *, int, FILE *))dlsym(RTLD_NEXT, "fgets");
  char *line = next(s, n, f);
  if (line != NULL) count_line();
  return line;
}

/* The same under _FORTIFY_SOURCE. */
char *__fgets_chk(char *s, size_t size, int n, FILE *f) {
  char *(*next)(char *, size_t, int, FILE *) =
      (char *(*)(char *, size_t, int, FILE *))dlsym(RTLD_NEXT, "__fgets_chk");
  char *line = next(s, size, n, f);
  if (line != NULL) count_line();
  return line;
}
