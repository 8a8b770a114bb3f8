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
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "movefile.h"
#include "portdex/services.h"
#include "read_alike.h"
#include "records.h"
#include "services/paths.h"
#include "services/record_layout.h"

namespace {

using namespace portdex;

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

// Creates the temporary file, empty; its one descriptor, kept to the end,
// writes the pages, fixes the final mode and syncs the file. The open that
// creates the file gives a descriptor for writing whatever the mode.
int create_temporary() {
  const int fd = ::open(kNewDatabasePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLiveMode);
  if (fd >= 0) temporary_is_ours = true;
  return fd;
}

// The services file as the line reader reads it, through a stream whose
// every byte also goes to the check of whether files reads it alike.
struct services_input {
  int fd;
  alike_state alike;
};

ssize_t read_input(void *cookie, char *buf, std::size_t size) {
  auto *in = static_cast<services_input *>(cookie);
  ssize_t n;
  while ((n = ::read(in->fd, buf, size)) < 0 && errno == EINTR) {
  }
  if (n > 0) feed_alike(&in->alike, buf, static_cast<std::size_t>(n));
  return n;
}

int close_input(void *cookie) { return ::close(static_cast<services_input *>(cookie)->fd); }

// A device named by mistake would be read forever (/dev/zero) or have its
// open do something (a tape, a terminal): only a regular file or a pipe is
// opened at all. The stat keeps others from being opened; the fstat catches
// one put in place since. A regular file's open cannot block (O_NONBLOCK
// changes nothing else for it); a FIFO's waits for its writer, as it must.
bool readable_kind(mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode); }

[[noreturn]] void refuse(const char *path, mode_t mode) {
  if (S_ISDIR(mode)) {
    errno = EISDIR;
    err(1, "%s", path);
  }
  errx(1, "%s: not a regular file or a pipe", path);
}

// What tells that a file changed while it was read. Its status-change
// time is also what the database records of the file it was built from.
struct file_state {
  bool regular;
  off_t size;
  timespec mtime;
  timespec ctime;
};

file_state state_of(const struct stat &st) {
  return {S_ISREG(st.st_mode), st.st_size, st.st_mtim, st.st_ctim};
}

// Opens path for reading, and gives the state of what it opened; null with
// errno set. A file of another kind ends the run.
std::FILE *open_input(const char *path, services_input *in, file_state *opened_state) {
  struct stat st;
  if (::stat(path, &st) != 0) return nullptr;
  if (!readable_kind(st.st_mode)) refuse(path, st.st_mode);
  const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (S_ISREG(st.st_mode) ? O_NONBLOCK : 0);
  in->fd = ::open(path, flags);
  if (in->fd < 0) return nullptr;
  struct stat opened;
  if (::fstat(in->fd, &opened) != 0) return nullptr;
  if (!readable_kind(opened.st_mode)) refuse(path, opened.st_mode);
  // A FIFO opened without blocking may have no writer yet: no other file
  // than the one the stat saw is read.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    errx(1, "%s: changed while it was read", path);
  *opened_state = state_of(opened);
  std::FILE *f = ::fopencookie(in, "r", {read_input, nullptr, nullptr, close_input});
  if (f == nullptr) {
    const int saved = errno;
    ::close(in->fd);
    errno = saved;
    return nullptr;
  }
  // A large list (or a pipe's) is read in 64 KB, not 8 KB, a read: an
  // eighth of the reads, and of the lines the check finds cut at a read's
  // end. A small one keeps the stream's own buffer, whose fewer pages are
  // all it touches.
  static char buffer[1 << 16];
  if (!S_ISREG(opened.st_mode) || opened.st_size > static_cast<off_t>(sizeof buffer))
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  return f;
}

bool get_state(int fd, file_state *s) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *s = state_of(st);
  return true;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Only a regular file can be checked: a pipe's time changes as it is fed.
// Any change of the file, its bytes or its inode, gives a new ctime.
bool changed(const file_state &before, const file_state &after) {
  if (!before.regular) return false;
  return before.size != after.size || !same_time(before.mtime, after.mtime) ||
         !same_time(before.ctime, after.ctime);
}

bool later(const timespec &a, const timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// File times are taken from the coarse real-time clock: once it has passed
// t, any later change of the file gets a ctime other than t. Until then a
// new file may be stamped exactly t: a kernel that stamps fine-grained
// times hands out no time below the latest it gave, and t may be that
// time, ahead of the coarse clock by a tick or, when ticks run late on a
// loaded machine, by several. Waits at most kLateTicks ticks of that clock,
// and not at all for a t further ahead: a clock set back since, which no
// wait of this run could pass. Whether it waited: a file changed meanwhile
// is seen only by a look after the wait.
bool outlast(const timespec &t) {
  constexpr long kLateTicks = 16;
  timespec tick;
  timespec now;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 ||
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || later(now, t))
    return false;
  const long long span =
      (static_cast<long long>(tick.tv_sec) * 1'000'000'000 + tick.tv_nsec) * kLateTicks;
  timespec bound = now;
  bound.tv_sec += static_cast<time_t>(span / 1'000'000'000);
  bound.tv_nsec += static_cast<long>(span % 1'000'000'000);
  bound.tv_sec += bound.tv_nsec / 1'000'000'000;
  bound.tv_nsec %= 1'000'000'000;
  if (later(t, bound)) return false;
  while (!later(now, t) && !later(now, bound)) {
    constexpr timespec kPoll = {0, 1'000'000};
    ::nanosleep(&kPoll, nullptr);
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) break;
  }
  return true;
}

// Makes the written database what readers trust, read-only and durable,
// ready to move: its modification time is the services file's ctime
// (readers compare the two; the access time stays). The fsync makes the
// pages, the time and the mode durable at once. False with errno set on failure.
bool finish_database(int fd, const timespec &services_ctime) {
  const timespec times[2] = {{0, UTIME_OMIT}, services_ctime};
  return ::futimens(fd, times) == 0 && ::fchmod(fd, kLiveMode) == 0 && ::fsync(fd) == 0;
}

// The move of the synced database into place and the sync of the
// directory that makes the move durable, in that order; the errno of the
// step that failed, 0 for none.
struct move_in {
  int dir_fd;
  int rename_error = -1;
  int sync_error = -1;
};

void *move_database(void *arg) {
  auto *m = static_cast<move_in *>(arg);
  m->rename_error = tarn_movefile(kNewDatabasePath, kDatabasePath) != 0 ? errno : 0;
  if (m->rename_error == 0) m->sync_error = ::fsync(m->dir_fd) != 0 ? errno : 0;
  return nullptr;
}

// From this size of the services file on, the move waits for the disk (it
// frees the old database's blocks, the sync flushes the disk's cache) in a
// thread of its own while the builder's memory, some times the file's
// size, is freed.
constexpr off_t kMoveApart = off_t{4} << 20;

}  // namespace

int main(int argc, char **argv) {
  // Warnings come by the thousand from a list that repeats its names: they
  // go out together, in the same bytes and order, not three writes each.
  // Every end of the run (exit, err, errx) flushes them.
  static char message_buffer[1 << 16];
  std::setvbuf(stderr, message_buffer, _IOFBF, sizeof message_buffer);
  const int dir_fd = lock_directory();
  if (dir_fd < 0) err(1, "%s", kSysconfDir);
  std::atexit(remove_own_temporary);
  ::unlink(kNewDatabasePath);

  const char *path = argc > 1 ? argv[1] : kServicesPath;
  static lclsv_file sv;
  static services_input input;
  file_state before;
  sv.fp = open_input(path, &input, &before);
  if (sv.fp == nullptr) err(1, "%s", path);

  const int new_fd = create_temporary();
  if (new_fd < 0) err(1, "%s", kNewDatabasePath);
  builder *h = create_builder(new_fd);
  if (h == nullptr) err(1, "%s", kNewDatabasePath);

  while (const servent *e = __vex_lclsv_fnxt(&sv)) store_entry(h, e);

  // The reader gives null at a read error as at the end: only ferror tells
  // that the entries stopped short. The ctime recorded is one that no later
  // change of the file can give it again.
  file_state after;
  bool read_whole = !std::ferror(sv.fp) && get_state(input.fd, &after);
  if (read_whole && after.regular && outlast(after.ctime)) read_whole = get_state(input.fd, &after);
  if (!read_whole) {
    abandon(h);
    err(1, "%s", path);
  }
  // An editor saving in place while the file is read gives a mix of two
  // versions, or a part of one.
  if (changed(before, after)) {
    abandon(h);
    errx(1, "%s: changed while it was read", path);
  }
  // Misses in the database are then final for the NSS module.
  if (finish_alike(&input.alike)) set_note(h, kNoteReadAlike);
  // The warnings for repeated keys come here, once the input has been
  // read whole and unchanged.
  if (write_database(h) != 0 || !finish_database(new_fd, after.ctime))
    err(1, "%s", kNewDatabasePath);
  // The rename is durable only once the directory that holds it is synced.
  move_in move{dir_fd};
  pthread_t mover;
  const bool apart = after.regular && after.size >= kMoveApart &&
                     ::pthread_create(&mover, nullptr, move_database, &move) == 0;
  if (!apart) move_database(&move);
  abandon(h);
  if (apart) ::pthread_join(mover, nullptr);
  if (move.rename_error != 0) {
    errno = move.rename_error;
    err(1, "rename %s -> %s", kNewDatabasePath, kDatabasePath);
  }
  temporary_is_ours = false;
  if (move.sync_error != 0) {
    errno = move.sync_error;
    err(1, "%s", kSysconfDir);
  }
  std::exit(0);
}
