// The freshness of the module's sources.
//
// A replaced or changed database (or services file) is noticed by comparing
// the identity of both paths with the identity recorded when the module
// last probed them, at most once per kCheckIntervalNs, and at a process's
// second lookup whenever it comes (the first reads no clock). The identity is
// recorded before the accessors reopen, so a file replaced in between only
// costs one more reopen at the next check; it is never missed.
//
// The same probe decides whether the database is stale. The tool records,
// as the database's modification time, the status-change time of the
// services file it read, as it was at the end of the read; any change of
// that file since (a write, a file put back with an older modification
// time, another file at the path) gives it another status-change time.
// So the database is trusted only while the two times are equal to the
// nanosecond, and a database built from another file is stale too.
//
// Lookups read the probe's findings from one atomic word. The time of the
// next check is atomic as well: the thread whose compare-and-swap moves it
// on stats the files, under the lock; the others go on with the word as
// it is.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "nss_internal.h"
#include "services/file_calls.h"
#include "services/lcl_sv_internal.h"
#include "services/once.h"
#include "services/paths.h"

namespace portdex::nss {
namespace {

// A stat costs several keyed reads: the paths are compared at most this often.
constexpr std::int64_t kCheckIntervalNs = 1'000'000'000;

// Written under the lock, read by lookups without it.
constinit std::atomic<std::uint64_t> g_sources{0};
constinit std::atomic<std::int64_t> g_next_check_ns{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free);

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_id(const file_id &a, const file_id &b) {
  if (a.present != b.present) return false;
  return !a.present || (a.dev == b.dev && a.ino == b.ino && same_time(a.mtime, b.mtime) &&
                        same_time(a.ctime, b.ctime));
}

file_id id_of(const struct stat &st) {
  return {true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

file_id stat_id(const char *path) {
  struct stat st;
  if (file_calls::stat(path, &st) != 0) return {};
  return id_of(st);
}

// The identity of path, and in *regular whether it is a regular file.
// Nothing is opened: the accessor opens what it reads, and a file that
// still fails to open then is told by the lookup.
file_id probe_id(const char *path, bool *regular) {
  struct stat st;
  *regular = false;
  if (file_calls::stat(path, &st) != 0) return {};
  *regular = S_ISREG(st.st_mode);
  return id_of(st);
}

std::int64_t coarse_now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Called with the lock held: the word with a new generation and flags.
void publish(std::uint64_t flags) {
  const std::uint64_t generation = generation_of(g_sources.load(std::memory_order_relaxed)) + 1;
  g_sources.store(generation << kGenerationShift | flags, std::memory_order_release);
}

// In the child of a fork of a process with other threads: a new
// generation makes every accessor's sources reopen before its next
// answer. A walk another thread was stepping stays with that thread, in
// the parent, as do the lookup contexts other threads held: the child's
// walk starts over. Any other walk goes on where it was, as in a child of
// a process of one thread, which runs no handler: the child reads the
// parent's descriptors at offsets of its own (pread), and proves each one
// before it reads, as after any return to the program.
void after_fork_in_child() {
  module_state &m = g_state;
  publish(g_sources.load(std::memory_order_relaxed) & ((1u << kGenerationShift) - 1));
  if (m.walk_busy) {
    m.left_walk = m.walk;
    m.walk = nullptr;
    if (m.walk_text) leave_text_walk();
    m.walk_busy = false;
    m.walking = false;
    m.pending = nullptr;
  }
  pthread_mutex_unlock(&g_lock);
}

constinit once_flag g_fork_handlers_once;

void register_fork_handlers() {
  // Handlers registered later run first before a fork: this lock is taken
  // around opens of the database, so fork must take it before the
  // accessor's.
  sv_keep_across_fork();
  pthread_atfork([] { pthread_mutex_lock(&g_lock); }, [] { pthread_mutex_unlock(&g_lock); },
                 after_fork_in_child);
}

}  // namespace

// A child forked while another thread held the lock would never get it; the
// lock is only ever held briefly, so fork waits on no lookup. A process of
// one thread cannot fork while it holds the lock, and makes no
// registration (which would fault in code of the C library's that a small
// program never touches). Registered before the process first takes the
// lock with a second thread: a registration waits for a fork that another
// thread has begun, and the lock must not be held by then, since that fork
// does not take it.
void keep_lock_across_fork() { run_once_threaded<g_fork_handlers_once, register_fork_handlers>(); }

namespace {

// Called with the lock held. Records the identity of both paths and starts
// a new generation: a lookup context reopens its accessor's sources before
// its next lookup, the walk accessor when the next walk starts.
std::uint64_t probe(module_state &m) {
  bool db_readable;
  bool text_regular;
  // A database that this process may not read fails to open, and the
  // accessor reads the services file, as a stale database would make it:
  // its access is not asked. The services file's is asked where it decides
  // what is read: whether a database built from another file is stale, or
  // whether there is anything to read without one. A trusted database needs
  // the file only to answer past a damaged page, and the scan's open tells
  // then.
  m.db_id = probe_id(kDatabasePath, &db_readable);
  m.text_id = probe_id(kServicesPath, &text_regular);
  const bool trusted = db_readable && same_time(m.text_id.ctime, m.db_id.mtime);
  const bool text_readable =
      text_regular && (trusted || faccessat(AT_FDCWD, kServicesPath, R_OK, AT_EACCESS) == 0);
  std::uint64_t flags = kProbed;
  if (db_readable) flags |= kDatabaseFile;
  if (db_readable || text_readable) flags |= kAvailable;
  if (text_readable) flags |= kServicesFile;
  if (db_readable && text_readable && !same_time(m.text_id.ctime, m.db_id.mtime)) flags |= kStale;
  publish(flags);
  // The contexts kept for new threads let their sources go now, rather than
  // hold a replaced file open until a thread takes them (and reopens).
  for (std::size_t i = 0; i < m.idle_count; ++i) m.idle[i]->sv->release(m.idle[i]->sv);
  return g_sources.load(std::memory_order_relaxed);
}

// Probes when nothing has been probed yet, or, when due, when either path
// has changed since the last probe.
std::uint64_t check(bool due) {
  keep_lock_across_fork();
  pthread_mutex_lock(&g_lock);
  module_state &m = g_state;
  std::uint64_t sources = g_sources.load(std::memory_order_relaxed);
  if (!(sources & kProbed)) {
    // No clock is read: the next lookup finds the check due (at 0), checks,
    // and sets the next time. A process that makes one lookup reads no
    // clock at all, whose first reading faults the clock's page in.
    sources = probe(m);
  } else if (due && !(same_id(stat_id(kDatabasePath), m.db_id) &&
                      same_id(stat_id(kServicesPath), m.text_id))) {
    sources = probe(m);
  }
  pthread_mutex_unlock(&g_lock);
  return sources;
}

}  // namespace

std::uint64_t current_sources() {
  const std::uint64_t sources = g_sources.load(std::memory_order_acquire);
  if (!(sources & kProbed)) return check(false);
  const std::int64_t now = coarse_now_ns();
  std::int64_t next = g_next_check_ns.load(std::memory_order_relaxed);
  if (now < next) return sources;
  // One thread checks; the others answer from the sources as they are.
  if (!g_next_check_ns.compare_exchange_strong(next, now + kCheckIntervalNs,
                                               std::memory_order_relaxed))
    return sources;
  return check(true);
}

std::uint64_t published_sources() { return g_sources.load(std::memory_order_acquire); }

}  // namespace portdex::nss
