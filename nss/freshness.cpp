// The freshness of the module's sources.
//
// A replaced database (or services file) is noticed by comparing the
// identity of both paths with the identity recorded when the module last
// (re)opened its sources, at most once per kCheckIntervalNs. The identity is
// recorded before the accessor reopens, so a file replaced in between only
// costs one more reopen at the next check; it is never missed.
//
// The same check decides whether the database is stale: a services file
// modified after the database was written has been edited since the build.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "nss_internal.h"
#include "services/paths.h"
#include "services/regular_file.h"

namespace portdex::nss {
namespace {

// A stat costs several keyed reads: the paths are compared at most this often.
constexpr std::int64_t kCheckIntervalNs = 1'000'000'000;

bool same_id(const file_id &a, const file_id &b) {
  if (a.present != b.present) return false;
  return !a.present || (a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
                        a.mtime.tv_nsec == b.mtime.tv_nsec);
}

// A services file modified after the database was written was edited
// since the build. Equal times count as built after the edit: a build that
// ends in the same clock tick as an edit is far more often the build of
// that edit than an edit right after a build.
bool newer(const timespec &a, const timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

file_id id_of(const struct stat &st) { return {true, st.st_dev, st.st_ino, st.st_mtim}; }

file_id stat_id(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return {};
  return id_of(st);
}

// The identity of path, and in *readable whether this process can open it
// as a regular file (a FIFO would block the open).
file_id probe_id(const char *path, bool *readable) {
  *readable = false;
  int fd = open_regular(path);
  if (fd < 0) return stat_id(path);
  struct stat st;
  *readable = fstat(fd, &st) == 0;
  close(fd);
  return *readable ? id_of(st) : stat_id(path);
}

std::int64_t coarse_now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The child of a fork shares the parent's open files: a new generation
// makes it reopen every accessor's sources before its next answer, and its
// walk starts over. A walk another thread was stepping, and the lookup
// contexts other threads held, stay with those threads, in the parent.
void after_fork_in_child() {
  module_state &m = g_state;
  ++m.generation;
  if (m.walk_busy) m.walk = nullptr;
  m.walk_busy = false;
  m.walking = false;
  m.pending = nullptr;
  pthread_mutex_unlock(&g_lock);
}

// A child forked while another thread held the lock would never get it; the
// lock is only ever held briefly, so fork waits on no lookup.
void keep_lock_across_fork(module_state &m) {
  if (m.atfork_registered) return;
  m.atfork_registered =
      pthread_atfork([] { pthread_mutex_lock(&g_lock); }, [] { pthread_mutex_unlock(&g_lock); },
                     after_fork_in_child) == 0;
}

// Records the identity of both paths and starts a new generation: a lookup
// context reopens its accessor's sources before its next lookup, the walk
// accessor when the next walk starts.
void probe(module_state &m) {
  bool db_readable;
  bool text_readable;
  m.db_id = probe_id(kDatabasePath, &db_readable);
  m.text_id = probe_id(kServicesPath, &text_readable);
  m.available = db_readable || text_readable;
  m.stale = db_readable && text_readable && newer(m.text_id.mtime, m.db_id.mtime);
  m.probed = true;
  ++m.generation;
}

}  // namespace

void refresh(module_state &m) {
  keep_lock_across_fork(m);
  std::int64_t now = coarse_now_ns();
  if (m.probed && now < m.next_check_ns) return;
  m.next_check_ns = now + kCheckIntervalNs;
  if (m.probed && same_id(stat_id(kDatabasePath), m.db_id) &&
      same_id(stat_id(kServicesPath), m.text_id))
    return;
  probe(m);
}

}  // namespace portdex::nss
