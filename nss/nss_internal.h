// Shared by the NSS module's files: its state, its lock, and the parts that
// shape answers and keep the sources fresh. Nothing here is exported.

#ifndef PORTDEX_NSS_INTERNAL_H
#define PORTDEX_NSS_INTERNAL_H

#include <netdb.h>
#include <nss.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "portdex/services.h"
#include "services/lcl_sv_internal.h"

namespace portdex::nss {

// What replacing or changing the file at a path changes.
struct file_id {
  bool present;
  dev_t dev;
  ino_t ino;
  timespec mtime;
  timespec ctime;
};

// What one thread's lookups work with, without the lock: an accessor, the
// buffers of the services file that its scans read, and the probe
// generation the accessor's sources were opened in.
struct lookup_context {
  sv_accessor *sv;
  lclsv_file *scan;  // made at the first scan (scan_buffers); fp is open only during one
  std::uint64_t generation;
  bool stale;  // as the module found it when the lookup began
  // In the module's list of contexts that threads hold, under the lock:
  // in a child of fork, those of the threads it left behind stay reachable.
  lookup_context *prev;
  lookup_context *next;
};

// The port key of the database walk's last entry (the port, then the
// protocol, as the database orders port keys), from which the services
// file completes a walk that meets a damaged page: the walk returned one
// entry per port key up to there.
struct walk_mark {
  bool set;            // an entry has been returned
  bool kept;           // its protocol fitted proto (false: the walk cannot be completed)
  std::uint16_t port;  // host order
  char proto[32];
};

// c's buffers for scans of the services file, made when first asked for
// (under the lock); null when they cannot be.
lclsv_file *scan_buffers(lookup_context &c);

// Contexts of exited threads kept for new ones; more are closed.
inline constexpr std::size_t kIdleContexts = 8;

// What the latest probe found, in one word that lookups read without the
// lock: the probe generation above kGenerationShift, and these flags.
inline constexpr std::uint64_t kProbed = 1;
inline constexpr std::uint64_t kAvailable = 2;  // the database or the services file opened
// Both files opened and the services file is not the one the database was
// built from: answers come from the services file, as files gives them,
// until the database is rebuilt.
inline constexpr std::uint64_t kStale = 4;
inline constexpr std::uint64_t kServicesFile = 8;  // the services file opened
// A regular file at the database's path: the accessors' opens of the
// generation make no stat of their own.
inline constexpr std::uint64_t kDatabaseFile = 16;
inline constexpr unsigned kGenerationShift = 5;

constexpr std::uint64_t generation_of(std::uint64_t sources) { return sources >> kGenerationShift; }

struct module_state {
  lookup_context *idle[kIdleContexts];
  std::size_t idle_count;
  lookup_context *held;  // the contexts threads hold, linked through prev and next
  bool key_made;         // context_key holds the key of the threads' own contexts
  pthread_key_t context_key;
  sv_accessor *walk;  // answers getservent
  bool walk_busy;     // a thread steps the walk, without the lock
  // In a child of fork: the walk another thread was stepping, never used
  // again, kept so that nothing the parent held is lost.
  sv_accessor *left_walk;
  file_id db_id;
  file_id text_id;
  bool walking;  // between the walk's start and endservent
  std::uint64_t walk_generation;
  bool walk_available;
  bool walk_text;        // the walk reads the services file itself
  bool walk_completing;  // ... the lines above walk_last only, after a damaged page
  bool walk_failed;      // a damaged page ended it: EIO until it starts over
  walk_mark walk_last;
  servent *pending;  // the walk's entry that did not fit the caller's buffer
};

// Guards the state; held only for
// bookkeeping, for probing the files and for making and closing contexts,
// never across a lookup or a step of the walk, so that fork (which takes
// it) never waits on one. A lookup's common path does not take it.
extern pthread_mutex_t g_lock;
extern module_state g_state;

// Registers, once the process has a second thread, the fork handlers that
// take the lock around a fork; to be called before every taking of the
// lock.
void keep_lock_across_fork();

// Freshness. current_sources gives what the latest probe found, and probes
// again when the files may have changed: without the lock unless a probe
// is due, and then only in the one thread that does it. Not to be called
// with the lock held. A new generation means every accessor reopens its
// sources before it answers. published_sources is the latest word as it
// is, for callers that hold the lock.
std::uint64_t current_sources();
std::uint64_t published_sources();

// Answers: the entry files would give, from the lookup accessor or from a
// scan of the services file; null when there is none. Valid until the next
// lookup. An answer that the database gives directly may be decoded
// straight into target: the result is then target->result, or null with
// target->erange set when it does not fit.
servent *find_by_name(lookup_context &c, const char *name, const char *proto, sv_target *target);
servent *find_by_port(lookup_context &c, int port, const char *proto, sv_target *target);

// The walk of the services file, in file order, for a stale database and
// to complete a database walk: restart_text_walk starts it over (false
// when the file does not open), next_in_text_walk gives the next entry or
// null (with above, only the lines whose port key sorts after it; it is a
// call of its own, after which its descriptor is proven again),
// end_text_walk closes it, and leave_text_walk forgets it without a call
// into stdio (in a child forked while another thread stepped it).
bool restart_text_walk();
servent *next_in_text_walk(const walk_mark *above = nullptr);
void end_text_walk();
void leave_text_walk();

// Records e as the last entry of the database walk.
void mark_walk(walk_mark *m, const servent &e);

// Sets *errnop to error and returns status.
nss_status fail(int *errnop, int error, nss_status status);

// Copies e into *result and buffer; ERANGE and NSS_STATUS_TRYAGAIN when the
// buffer is too small.
nss_status copy_entry(const servent &e, servent *result, char *buffer, std::size_t buflen,
                      int *errnop);

}  // namespace portdex::nss

#endif
