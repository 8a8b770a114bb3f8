// portdex: compiles the services file into the services database. The new
// database is written under a temporary name and moved over the live one
// only when every entry has been handled, so a failed run leaves the live
// database as it was.

#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "movefile.h"
#include "portdex/services.h"
#include "records.h"
#include "services/db.h"
#include "services/paths.h"

namespace {

using namespace portdex;

// Owner-writable while it is built: this Berkeley DB reopens the file it
// has just created, which a read-only mode forbids to all but root.
constexpr mode_t kBuildMode = 0644;
constexpr mode_t kLiveMode = 0444;

// Closes the database and makes it durable, read-only, ready to move.
// Berkeley DB's close already syncs the pages; the fsync after the fchmod
// makes the new mode durable too. False with errno set on failure.
bool finish_database(db::handle *h) {
  if (db::close(h) != 0) return false;
  int fd = ::open(kNewDatabasePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, kLiveMode & ~mask) == 0 && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// The rename is durable only once the directory that holds it is synced.
bool sync_directory() {
  int fd = ::open(kSysconfDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  ::unlink(kNewDatabasePath);

  const char *path = argc > 1 ? argv[1] : kServicesPath;
  static lclsv_file sv;
  sv.fp = std::fopen(path, "r");
  if (sv.fp == nullptr) err(1, "%s", path);

  db::handle *h = db::open(kNewDatabasePath, O_RDWR | O_CREAT, kBuildMode, kBuildCacheBytes);
  if (h == nullptr) err(1, "%s", kNewDatabasePath);

  static record_buffers buffers;
  while (const servent *e = __vex_lclsv_fnxt(&sv)) store_entry(h, e, &buffers);

  // The reader gives null at a read error as at the end: only ferror tells
  // that the entries stopped short.
  if (std::ferror(sv.fp)) {
    int saved = errno;
    db::close(h);
    errno = saved;
    err(1, "%s", path);
  }
  if (!finish_database(h)) err(1, "%s", kNewDatabasePath);
  if (tarn_movefile(kNewDatabasePath, kDatabasePath) != 0)
    err(1, "rename %s -> %s", kNewDatabasePath, kDatabasePath);
  if (!sync_directory()) err(1, "%s", kSysconfDir);
  std::exit(0);
}
