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

namespace portdex::nss {

// What replacing the file at a path changes.
struct file_id {
  bool present;
  dev_t dev;
  ino_t ino;
  timespec mtime;
};

// What one lookup works with, taken from a small pool (or made) and used
// without the lock: an accessor, the buffers of the services file that its
// scans read, and the probe generation the accessor's sources were opened in.
struct lookup_context {
  sv_accessor *sv;
  lclsv_file *scan;  // fp is open only during a scan
  unsigned generation;
  bool stale;  // as the module found it when the lookup began
};

// Contexts kept between lookups; more than this many threads looking up at
// once make one each and give the extra ones up afterwards.
inline constexpr std::size_t kIdleContexts = 8;

struct module_state {
  lookup_context idle[kIdleContexts];  // answer getservbyname and getservbyport
  std::size_t idle_count;
  sv_accessor *walk;  // answers getservent
  bool walk_busy;     // a thread steps the walk, without the lock
  bool probed;
  bool available;  // the database or the services file opened at the last probe
  // At the last probe both files opened and the services file was modified
  // after the database: answers come from the services file, as files
  // gives them, until the database is rebuilt.
  bool stale;
  file_id db_id;
  file_id text_id;
  unsigned generation;  // counts probes
  std::int64_t next_check_ns;
  bool walking;  // between the walk's start and endservent
  unsigned walk_generation;
  bool walk_available;
  bool walk_text;    // the walk reads the services file itself
  servent *pending;  // the walk's entry that did not fit the caller's buffer
  bool atfork_registered;
};

// Guards the state and the allocator behind the accessors; held only for
// bookkeeping and for opening and closing sources, never across a lookup or
// a step of the walk, so that fork (which takes it) never waits on one.
extern pthread_mutex_t g_lock;
extern module_state g_state;

// Freshness: called with the lock held before every use of an accessor.
// Notices a replaced database or services file and starts a new generation,
// in which every accessor reopens its sources before it answers.
void refresh(module_state &m);

// Answers: the entry files would give, from the lookup accessor or from a
// scan of the services file; null when there is none. Valid until the next
// lookup.
servent *find_by_name(lookup_context &c, const char *name, const char *proto);
servent *find_by_port(lookup_context &c, int port, const char *proto);

// The walk of the services file, in file order, for a stale database:
// restart_text_walk starts it over (false when the file does not open),
// next_in_text_walk gives the next entry or null, end_text_walk closes it.
bool restart_text_walk();
servent *next_in_text_walk();
void end_text_walk();

// Sets *errnop to error and returns status.
nss_status fail(int *errnop, int error, nss_status status);

// Copies e into *result and buffer; ERANGE and NSS_STATUS_TRYAGAIN when the
// buffer is too small.
nss_status copy_entry(const servent &e, servent *result, char *buffer, std::size_t buflen,
                      int *errnop);

}  // namespace portdex::nss

#endif
