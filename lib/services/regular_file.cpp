#include "services/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace portdex {

int open_regular(const char *path, struct stat *out) {
  // The stat keeps devices from being opened at all; the open cannot block
  // (O_NONBLOCK), and the fstat rejects a file swapped in since the stat.
  // O_NONBLOCK changes nothing for the regular file that is kept.
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (out != nullptr) *out = st;
  return fd;
}

}  // namespace portdex
