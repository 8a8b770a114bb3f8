// portdex: compiles the services file into the services database. The new
// database is written under a temporary name and moved over the live one
// only when every entry has been handled, so a failed run leaves the live
// database as it was.
//
// Runs exclude each other with an flock on the database directory, held
// from before the stale temporary file is removed until the process ends:
// the temporary path is one fixed name, and two runs sharing it would move
// each other's half-written files into place.

#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "movefile.h"
#include "portdex/services.h"
#include "records.h"
#include "db_writer.h"
#include "services/paths.h"

namespace {

using namespace portdex;

// Owner-writable while it is built: this Berkeley DB reopens the file it
// has just created, which a read-only mode forbids to all but root.
constexpr mode_t kBuildMode = 0644;
// The database holds only what the world-readable services file holds; a
// mode narrowed by the umask would send other users to the text file.
constexpr mode_t kLiveMode = 0444;

// The temporary file this run created and has not moved; removed when the
// run fails, whichever path it fails on (err and errx end through exit).
bool temporary_is_ours = false;

void remove_own_temporary() {
  if (temporary_is_ours) ::unlink(kNewDatabasePath);
}

// The database directory, opened and locked exclusively; the descriptor
// stays open, and the lock held, until the process ends. -1 with errno set.
int lock_directory() {
  int fd = ::open(kSysconfDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int ret;
  while ((ret = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (ret != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Creates the temporary file with the build mode whatever the umask; its
// descriptor, kept to the end, fixes the final mode and syncs the file.
int create_temporary() {
  int fd = ::open(kNewDatabasePath, O_RDWR | O_CREAT | O_CLOEXEC, kBuildMode);
  if (fd < 0) return -1;
  temporary_is_ours = true;
  if (::fchmod(fd, kBuildMode) != 0) return -1;
  return fd;
}

// What tells that a file changed while it was read.
struct file_state {
  bool regular;
  off_t size;
  timespec mtime;
};

bool get_state(std::FILE *f, file_state *s) {
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return false;
  *s = {S_ISREG(st.st_mode), st.st_size, st.st_mtim};
  return true;
}

// Only a regular file can be checked: a pipe's time changes as it is fed.
bool changed(const file_state &before, const file_state &after) {
  if (!before.regular) return false;
  return before.size != after.size || before.mtime.tv_sec != after.mtime.tv_sec ||
         before.mtime.tv_nsec != after.mtime.tv_nsec;
}

// Makes the closed database read-only and durable, ready to move. Berkeley
// DB's close already syncs the pages; the fsync after the fchmod makes the
// new mode durable too. False with errno set on failure.
bool finish_database(int fd) { return ::fchmod(fd, kLiveMode) == 0 && ::fsync(fd) == 0; }

}  // namespace

int main(int argc, char **argv) {
  const int dir_fd = lock_directory();
  if (dir_fd < 0) err(1, "%s", kSysconfDir);
  std::atexit(remove_own_temporary);
  ::unlink(kNewDatabasePath);

  const char *path = argc > 1 ? argv[1] : kServicesPath;
  static lclsv_file sv;
  sv.fp = std::fopen(path, "r");
  if (sv.fp == nullptr) err(1, "%s", path);
  file_state before;
  if (!get_state(sv.fp, &before)) err(1, "%s", path);

  const int new_fd = create_temporary();
  if (new_fd < 0) err(1, "%s", kNewDatabasePath);
  db::writer *h = db::create(kNewDatabasePath, kBuildCacheBytes);
  if (h == nullptr) err(1, "%s", kNewDatabasePath);

  static record_buffers buffers;
  while (const servent *e = __vex_lclsv_fnxt(&sv)) store_entry(h, e, &buffers);

  // The reader gives null at a read error as at the end: only ferror tells
  // that the entries stopped short.
  file_state after;
  if (std::ferror(sv.fp) || !get_state(sv.fp, &after)) {
    int saved = errno;
    db::close(h);
    errno = saved;
    err(1, "%s", path);
  }
  // An editor saving in place while the file is read gives a mix of two
  // versions, or a part of one.
  if (changed(before, after)) {
    db::close(h);
    errx(1, "%s: changed while it was read", path);
  }
  if (db::close(h) != 0 || !finish_database(new_fd)) err(1, "%s", kNewDatabasePath);
  if (tarn_movefile(kNewDatabasePath, kDatabasePath) != 0)
    err(1, "rename %s -> %s", kNewDatabasePath, kDatabasePath);
  temporary_is_ours = false;
  // The rename is durable only once the directory that holds it is synced.
  if (::fsync(dir_fd) != 0) err(1, "%s", kSysconfDir);
  std::exit(0);
}
