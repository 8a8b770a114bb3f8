// The floor of a whole tool run: a process that writes a file of its
// second argument's size under a temporary name in the directory of its
// first, syncs it, moves it over the live name and syncs the directory, as
// the tool does with its database, with no input to read and no records or
// pages to build. Linked as the tool is. Exits 1 on any failure.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  // Names of its own: a floor run leaves the tool's database be.
  char next[4096];
  char live[4096];
  if (std::snprintf(next, sizeof next, "%s/floor.db.new", argv[1]) >= int{sizeof next} ||
      std::snprintf(live, sizeof live, "%s/floor.db", argv[1]) >= int{sizeof live})
    return 1;
  // Written as the tool writes its pages: up to 64 of them at once.
  static char batch[64 * 4096];
  std::memset(batch, 1, size < sizeof batch ? size : sizeof batch);
  const int dir_fd = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fd = ::open(next, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (dir_fd < 0 || fd < 0) return 1;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = size - at < sizeof batch ? size - at : sizeof batch;
    const ssize_t w = ::pwrite(fd, batch, n, static_cast<off_t>(at));
    if (w <= 0) return 1;
    at += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0 || ::rename(next, live) != 0 || ::fsync(dir_fd) != 0) return 1;
  return 0;
}
