#include "services/owned_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/file_calls.h"
#include "services/regular_file.h"

namespace portdex {

namespace {

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The status flags open_regular leaves on the open file, among those a
// program's own open could differ in.
constexpr int kCompared =
    O_ACCMODE | O_NONBLOCK | O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME | O_SYNC | O_PATH;
constexpr int kOpened = O_RDONLY | O_NONBLOCK;

}  // namespace

bool still_owned(int fd, const file_identity &id, struct stat *out) {
  struct stat st;
  if (fd < 0 || file_calls::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino) return false;
  if (out != nullptr) *out = st;
  return true;
}

void close_owned(int fd, const file_identity &id) {
  // The same file opened by the program itself (on the number it closed)
  // reads the same, but is the program's to close: it would have to have
  // been opened exactly as the library opens, and marked close-on-exec.
  if (!still_owned(fd, id)) return;
  const int status = file_calls::fcntl(fd, F_GETFL);
  const int flags = file_calls::fcntl(fd, F_GETFD);
  if (status < 0 || flags < 0 || (status & kCompared) != kOpened || !(flags & FD_CLOEXEC)) return;
  file_calls::close(fd);
}

// --- Streams ----------------------------------------------------------------

struct owned_stream {
  int fd;  // -1 once forgotten
  file_identity id;
  // The file read, to go on with after its descriptor was taken over.
  off_t size;
  timespec mtime;
  timespec ctime;
  off64_t pos;
  bool proven;
  const char *path;  // in the same block, after the struct
};

namespace {

void take(owned_stream *s, int fd, const struct stat &st) {
  s->fd = fd;
  s->id = identity_of(st);
  s->size = st.st_size;
  s->mtime = st.st_mtim;
  s->ctime = st.st_ctim;
}

bool same_file(const owned_stream &s, const struct stat &st) {
  return s.id.dev == st.st_dev && s.id.ino == st.st_ino && s.size == st.st_size &&
         same_time(s.mtime, st.st_mtim) && same_time(s.ctime, st.st_ctim);
}

// False with errno set when the stream cannot read on.
bool prove(owned_stream *s) {
  if (still_owned(s->fd, s->id)) {
    s->proven = true;
    return true;
  }
  s->fd = -1;  // the program's now, or nothing
  struct stat st;
  const int fd = open_regular(s->path, &st);
  if (fd < 0) return false;
  if (s->pos != 0 && !same_file(*s, st)) {
    file_calls::close(fd);
    errno = ESTALE;
    return false;
  }
  take(s, fd, st);
  s->proven = true;
  return true;
}

ssize_t stream_read(void *cookie, char *buf, size_t size) {
  auto *s = static_cast<owned_stream *>(cookie);
  if (!s->proven && !prove(s)) return -1;
  for (;;) {
    const ssize_t n = file_calls::pread(s->fd, buf, size, s->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) s->pos += n;
    return n;
  }
}

int stream_seek(void *cookie, off64_t *offset, int whence) {
  auto *s = static_cast<owned_stream *>(cookie);
  off64_t to;
  if (whence == SEEK_SET)
    to = *offset;
  else if (whence == SEEK_CUR)
    to = s->pos + *offset;
  else
    to = -1;
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  s->pos = *offset = to;
  return 0;
}

int stream_close(void *cookie) {
  auto *s = static_cast<owned_stream *>(cookie);
  close_owned(s->fd, s->id);
  std::free(s);
  return 0;
}

}  // namespace

FILE *open_owned_stream(const char *path, bool regular_known, owned_stream **out) {
  const std::size_t len = std::strlen(path);
  auto *s = static_cast<owned_stream *>(std::malloc(sizeof(owned_stream) + len + 1));
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  char *copy = reinterpret_cast<char *>(s + 1);
  std::memcpy(copy, path, len + 1);
  struct stat st;
  const int fd = open_regular(path, &st, regular_known);
  if (fd < 0) {
    const int e = errno;
    std::free(s);
    errno = e;
    return nullptr;
  }
  take(s, fd, st);
  s->pos = 0;
  s->proven = true;  // just opened
  s->path = copy;
  FILE *fp = fopencookie(s, "r", {stream_read, nullptr, stream_seek, stream_close});
  if (fp == nullptr) {
    const int e = errno;
    file_calls::close(fd);
    std::free(s);
    errno = e;
    return nullptr;
  }
  if (out != nullptr) *out = s;
  return fp;
}

void reprove(owned_stream *s) {
  if (s != nullptr) s->proven = false;
}

}  // namespace portdex
