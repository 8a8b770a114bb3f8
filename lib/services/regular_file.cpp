#include "services/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/file_calls.h"

namespace portdex {

namespace {

// The lowest descriptor that a file is kept on: above the standard streams.
constexpr int kLowestKept = 3;

}  // namespace

int open_regular(const char *path, struct stat *out, bool regular_known) {
  // The stat keeps devices from being opened at all; the open cannot block
  // (O_NONBLOCK), and the fstat rejects a file swapped in since the stat.
  // O_NONBLOCK changes nothing for the regular file that is kept.
  struct stat st;
  if (!regular_known) {
    if (file_calls::stat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
  }
  int fd = file_calls::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fd < kLowestKept) {
    // The duplicate shares the open file and its flags; close-on-exec is
    // set by the duplication itself, leaving no window for a spawn.
    const int moved = file_calls::fcntl(fd, F_DUPFD_CLOEXEC, kLowestKept);
    const int e = errno;
    file_calls::close(fd);
    if (moved < 0) {
      errno = e;
      return -1;
    }
    fd = moved;
  }
  if (file_calls::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    file_calls::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (out != nullptr) *out = st;
  return fd;
}

}  // namespace portdex
