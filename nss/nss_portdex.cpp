// The services source of glibc's name service switch: getservbyname,
// getservbyport and getservent answered by the services accessor. This file
// holds the entry points and the lock; answer.cpp shapes what they hand
// glibc, freshness.cpp keeps their sources current.
//
// Each thread looks up with a context of its own (an accessor and a
// services file for scans), made at its first lookup and given back when
// it exits, and answers without the lock; one more accessor walks for
// getservent, because every lookup rewinds its accessor and would
// otherwise restart a walk in progress. One mutex guards the contexts kept
// for new threads and the walk's bookkeeping; a lookup takes it only to
// make its thread's context. The accessors lie in blocks of the module's
// own (sv_create_in), not in the accessors' allocator.

#include <netdb.h>
#include <nss.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "nss_internal.h"
#include "portdex/services.h"
#include "services/lcl_sv_internal.h"

extern "C" {
nss_status _nss_portdex_getservbyname_r(const char *name, const char *proto, servent *result,
                                        char *buffer, size_t buflen, int *errnop);
nss_status _nss_portdex_getservbyport_r(int port, const char *proto, servent *result, char *buffer,
                                        size_t buflen, int *errnop);
nss_status _nss_portdex_setservent(int stayopen);
nss_status _nss_portdex_getservent_r(servent *result, char *buffer, size_t buflen, int *errnop);
nss_status _nss_portdex_endservent(void);
}

namespace portdex::nss {

// A plain pthread mutex: nothing of the C++ runtime (or its exceptions) is
// pulled into programs that load the module.
constinit pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
constinit module_state g_state{};

namespace {

// No entry point is a cancellation point: a thread cancelled inside one
// would leave what glibc holds around the call (its enumeration lock) and
// what the module holds held for good. Cancellation is off for the call
// (no system call) and a deferred cancel acts at the caller's next
// cancellation point.
class cancel_off {
 public:
  cancel_off() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~cancel_off() {
    int ignored;
    pthread_setcancelstate(old_, &ignored);
  }
  cancel_off(const cancel_off &) = delete;
  cancel_off &operator=(const cancel_off &) = delete;

 private:
  int old_;
};

class lock_hold {
 public:
  lock_hold() {
    keep_lock_across_fork();
    pthread_mutex_lock(&g_lock);
  }
  ~lock_hold() { pthread_mutex_unlock(&g_lock); }
  lock_hold(const lock_hold &) = delete;
  lock_hold &operator=(const lock_hold &) = delete;
};

// A lookup context and its accessor, in one block of exactly their size
// from the C library's heap: a process that makes one lookup takes that
// block and nothing else, and never initialises the accessors' allocator
// (whose tables and first batch would cost it some 13 KB and four pages).
struct context_block {
  lookup_context context;  // first: the block's address is the context's
  sv_storage accessor;
};
static_assert(std::is_standard_layout_v<context_block>);

context_block *block_of(lookup_context *c) { return reinterpret_cast<context_block *>(c); }

// Nothing is left allocated on failure.
lookup_context *new_context() {
  auto *b = static_cast<context_block *>(std::malloc(sizeof(context_block)));
  if (b == nullptr) return nullptr;
  lookup_context *c = &b->context;
  c->sv = sv_create_in(&b->accessor);
  // Made at the first scan: a lookup that the database answers never
  // touches its 8.5 KB.
  c->scan = nullptr;
  // No generation is 0: the first lookup opens the sources of the latest.
  c->generation = 0;
  c->stale = false;
  return c;
}

void close_context(lookup_context *c) {
  c->sv->close(c->sv);
  std::free(c->scan);
  std::free(block_of(c));
}

// The walk's accessor, made when a walk first starts and never closed.
bool ensure_walk(module_state &m) {
  if (m.walk == nullptr) {
    auto *storage = static_cast<sv_storage *>(std::malloc(sizeof(sv_storage)));
    if (storage != nullptr) m.walk = sv_create_in(storage);
  }
  return m.walk != nullptr;
}

}  // namespace

lclsv_file *scan_buffers(lookup_context &c) {
  if (c.scan != nullptr) return c.scan;
  c.scan = static_cast<lclsv_file *>(std::malloc(sizeof(lclsv_file)));
  if (c.scan != nullptr) c.scan->fp = nullptr;
  return c.scan;
}

namespace {

// Called with the lock held.
void give_back_locked(lookup_context *c) {
  module_state &m = g_state;
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (m.held == c) m.held = c->next;
  if (m.idle_count < kIdleContexts) {
    // The database's descriptor is shared by every reader of it; the
    // services file's is the accessor's own, and not kept for a thread
    // that may never come.
    if (!sv_reads_database(c->sv)) c->sv->release(c->sv);
    m.idle[m.idle_count++] = c;
    return;
  }
  close_context(c);
}

void give_back(lookup_context *c) {
  lock_hold hold;
  give_back_locked(c);
}

// The calling thread's context. Trivially destroyed: the key's destructor,
// not the C++ runtime, gives the context back when the thread exits. In
// the static TLS that glibc keeps spare for modules it loads later: read
// without a call to __tls_get_addr, and nothing allocated per thread.
[[gnu::tls_model("initial-exec")]] constinit thread_local lookup_context *t_context = nullptr;

// Runs in the exiting thread, after its last lookup.
void give_back_at_exit(void *c) {
  t_context = nullptr;
  give_back(static_cast<lookup_context *>(c));
}

// A context for the calling thread: its own, or a new one it keeps until
// it exits. *kept is false when the thread cannot keep one (no key could
// be made or set): that context is given back after the lookup.
lookup_context *take_context(bool *kept) {
  *kept = true;
  if (t_context != nullptr) return t_context;
  lock_hold hold;
  module_state &m = g_state;
  if (!m.key_made) m.key_made = pthread_key_create(&m.context_key, give_back_at_exit) == 0;
  lookup_context *c = m.idle_count > 0 ? m.idle[--m.idle_count] : new_context();
  if (c == nullptr) return nullptr;
  c->prev = nullptr;
  c->next = m.held;
  if (m.held != nullptr) m.held->prev = c;
  m.held = c;
  if (m.key_made && pthread_setspecific(m.context_key, c) == 0) {
    t_context = c;
  } else {
    *kept = false;
  }
  return c;
}

template <typename Find>
nss_status lookup(Find find, servent *result, char *buffer, std::size_t buflen, int *errnop) {
  const int saved_errno = errno;
  const std::uint64_t sources = current_sources();
  if (!(sources & kAvailable)) return fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
  bool kept;
  lookup_context *c = take_context(&kept);
  if (c == nullptr) return fail(errnop, ENOMEM, NSS_STATUS_TRYAGAIN);
  // Opened before the latest probe (or a fork): reopened now.
  if (c->generation != generation_of(sources)) {
    c->sv->release(c->sv);
    if (sources & kDatabaseFile) sv_database_probed(c->sv);
    c->generation = generation_of(sources);
  }
  // Written only when it changes: the contexts of several threads may share
  // a cache line.
  const bool stale = (sources & kStale) != 0;
  if (c->stale != stale) c->stale = stale;
  sv_target target{result, buffer, buflen, false};
  servent *e = find(*c, &target);
  nss_status status;
  if (e == result) {
    status = NSS_STATUS_SUCCESS;
  } else if (e != nullptr) {
    status = copy_entry(*e, result, buffer, buflen, errnop);
  } else if (target.erange) {
    status = fail(errnop, ERANGE, NSS_STATUS_TRYAGAIN);
  } else if (!stale && !sv_read_failed(c->sv) && sv_database_vouches(c->sv)) {
    // Read from a database whose builder vouched that files reads every
    // line of its services file alike: files lacks the key too.
    status = fail(errnop, ENOENT, NSS_STATUS_NOTFOUND);
  } else {
    // Files may read a line otherwise than the module (or the module had
    // nothing to read): the next source of the line decides, which
    // UNAVAIL's default action lets glibc ask.
    status = fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
  }
  if (!kept) give_back(c);
  if (status == NSS_STATUS_SUCCESS) errno = saved_errno;
  return status;
}

// Starts the walk over, on the sources of the latest probe; called with the
// lock held, after current_sources.
bool begin_walk(module_state &m) {
  if (!ensure_walk(m)) return false;
  const std::uint64_t sources = published_sources();
  if (m.walk_generation != generation_of(sources)) {
    m.walk->release(m.walk);
    if (sources & kDatabaseFile) sv_database_probed(m.walk);
    m.walk_generation = generation_of(sources);
  }
  // A stale database is walked as files walks: the services file in order.
  m.walk_text = (sources & kStale) != 0;
  m.walk_available = m.walk_text ? restart_text_walk() : (sources & kAvailable) != 0;
  if (m.walk_available && !m.walk_text) m.walk->rewind(m.walk);
  m.walk_completing = false;
  m.walk_failed = false;
  m.walk_last = {};
  m.pending = nullptr;
  m.walking = true;
  return true;
}

nss_status set_walk() {
  int saved_errno = errno;
  current_sources();
  lock_hold hold;
  module_state &m = g_state;
  if (m.walk_busy || !begin_walk(m)) return NSS_STATUS_TRYAGAIN;
  errno = saved_errno;
  return m.walk_available ? NSS_STATUS_SUCCESS : NSS_STATUS_UNAVAIL;
}

// The walk's next entry, null at its end or when it failed. Called by the
// thread that set walk_busy: until it clears it, no other thread touches
// the walk's fields. A database walk that meets a damaged page is
// completed from the services file, with the lines whose port key sorts
// after the last entry returned: every entry comes once. Without the file
// the walk fails.
servent *step_walk(module_state &m) {
  if (!m.walk_text) {
    servent *e = m.walk->next(m.walk);
    if (e != nullptr) {
      if (sv_reads_database(m.walk)) mark_walk(&m.walk_last, *e);
      return e;
    }
    if (!sv_read_failed(m.walk)) return nullptr;
    const bool resumable = !m.walk_last.set || m.walk_last.kept;
    if (!resumable || !(published_sources() & kServicesFile) || !restart_text_walk()) {
      m.walk_failed = true;
      return nullptr;
    }
    m.walk_text = true;
    m.walk_completing = true;
  }
  return next_in_text_walk(m.walk_completing ? &m.walk_last : nullptr);
}

nss_status next_in_walk(servent *result, char *buffer, std::size_t buflen, int *errnop) {
  int saved_errno = errno;
  servent *pending;
  current_sources();
  {
    lock_hold hold;
    module_state &m = g_state;
    if (m.walk_busy) return fail(errnop, EAGAIN, NSS_STATUS_TRYAGAIN);
    if (!m.walking && !begin_walk(m)) return fail(errnop, ENOMEM, NSS_STATUS_TRYAGAIN);
    if (!m.walk_available) return fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
    if (m.walk_failed) return fail(errnop, EIO, NSS_STATUS_UNAVAIL);
    m.walk_busy = true;
    pending = m.pending;
  }
  module_state &walking = g_state;
  servent *e = pending != nullptr ? pending : step_walk(walking);
  nss_status status;
  if (e != nullptr)
    status = copy_entry(*e, result, buffer, buflen, errnop);
  else if (walking.walk_failed)
    status = fail(errnop, EIO, NSS_STATUS_UNAVAIL);
  else if (!walking.walk_text && !sv_has_source(walking.walk))
    status = fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
  else
    status = fail(errnop, ENOENT, NSS_STATUS_NOTFOUND);
  {
    lock_hold hold;
    module_state &m = g_state;
    // glibc retries the same call with a larger buffer: keep the entry for it.
    m.pending = status == NSS_STATUS_TRYAGAIN && e != nullptr ? e : nullptr;
    m.walk_busy = false;
  }
  if (status == NSS_STATUS_SUCCESS) errno = saved_errno;
  return status;
}

nss_status end_walk() {
  int saved_errno = errno;
  lock_hold hold;
  module_state &m = g_state;
  if (m.walk_busy) return NSS_STATUS_TRYAGAIN;
  if (m.walk != nullptr) m.walk->release(m.walk);
  end_text_walk();
  m.walking = false;
  m.pending = nullptr;
  errno = saved_errno;
  return NSS_STATUS_SUCCESS;
}

}  // namespace

}  // namespace portdex::nss

nss_status _nss_portdex_getservbyname_r(const char *name, const char *proto, servent *result,
                                        char *buffer, size_t buflen, int *errnop) {
  if (name == nullptr) return portdex::nss::fail(errnop, ENOENT, NSS_STATUS_NOTFOUND);
  portdex::nss::cancel_off off;
  return portdex::nss::lookup(
      [=](portdex::nss::lookup_context &c, portdex::sv_target *target) {
        return portdex::nss::find_by_name(c, name, proto, target);
      },
      result, buffer, buflen, errnop);
}

nss_status _nss_portdex_getservbyport_r(int port, const char *proto, servent *result, char *buffer,
                                        size_t buflen, int *errnop) {
  portdex::nss::cancel_off off;
  return portdex::nss::lookup(
      [=](portdex::nss::lookup_context &c, portdex::sv_target *target) {
        return portdex::nss::find_by_port(c, port, proto, target);
      },
      result, buffer, buflen, errnop);
}

// stayopen changes nothing: the sources stay open between calls anyway.
nss_status _nss_portdex_setservent(int /*stayopen*/) {
  portdex::nss::cancel_off off;
  return portdex::nss::set_walk();
}

nss_status _nss_portdex_getservent_r(servent *result, char *buffer, size_t buflen, int *errnop) {
  portdex::nss::cancel_off off;
  return portdex::nss::next_in_walk(result, buffer, buflen, errnop);
}

nss_status _nss_portdex_endservent(void) {
  portdex::nss::cancel_off off;
  return portdex::nss::end_walk();
}
