// The services source of glibc's name service switch: getservbyname,
// getservbyport and getservent answered by the services accessor. This file
// holds the entry points and the lock; answer.cpp shapes what they hand
// glibc, freshness.cpp keeps their sources current.
//
// Each lookup takes a context of its own (an accessor and a services file
// for scans) from a small pool, or a new one, and answers without the lock;
// one more accessor walks for getservent, because every lookup rewinds its
// accessor and would otherwise restart a walk in progress. One mutex guards
// the pool, the walk's bookkeeping and the allocator behind the accessors,
// and is held only briefly.

#include <netdb.h>
#include <nss.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>

#include "nss_internal.h"
#include "portdex/memcluster.h"
#include "portdex/services.h"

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

class lock_hold {
 public:
  lock_hold() { pthread_mutex_lock(&g_lock); }
  ~lock_hold() { pthread_mutex_unlock(&g_lock); }
  lock_hold(const lock_hold &) = delete;
  lock_hold &operator=(const lock_hold &) = delete;
};

// The module takes only its accessor objects from its private allocator
// (their states, and the services files of the lookup contexts, are larger
// than any pooled size). The default first batch, 64 chunks of 4096 bytes
// all touched as they are linked, would cost a process that makes one
// lookup 64 page faults and 256 KB.
constexpr std::size_t kPoolBound = 128;
constexpr std::size_t kPoolChunk = 128;
static_assert(sizeof(sv_accessor) < kPoolBound);

// Called with the lock held.
sv_accessor *new_accessor() {
  // Before the first get; later calls fail with EEXIST and change nothing.
  __meminit(kPoolBound, kPoolChunk);
  return __vex_lcl_sv();
}

bool ensure_accessor(sv_accessor **sv) {
  if (*sv == nullptr) *sv = new_accessor();
  return *sv != nullptr;
}

// Called with the lock held; nothing is left allocated on failure.
bool new_context(lookup_context *c, unsigned generation) {
  c->sv = new_accessor();
  if (c->sv == nullptr) return false;
  c->scan = static_cast<lclsv_file *>(__memget(sizeof(lclsv_file)));
  if (c->scan == nullptr) {
    c->sv->close(c->sv);
    return false;
  }
  c->scan->fp = nullptr;
  c->generation = generation;
  return true;
}

// Called with the lock held.
void close_context(lookup_context &c) {
  __memput(c.scan, sizeof(lclsv_file));
  c.sv->close(c.sv);
}

enum class taken { ready, unavailable, no_memory };

// A context for one lookup, on the sources of the latest probe.
taken take_context(lookup_context *c) {
  bool reopen;
  {
    lock_hold hold;
    module_state &m = g_state;
    refresh(m);
    if (!m.available) return taken::unavailable;
    if (m.idle_count > 0) {
      *c = m.idle[--m.idle_count];
    } else if (!new_context(c, m.generation)) {
      return taken::no_memory;
    }
    c->stale = m.stale;
    reopen = c->generation != m.generation;
    c->generation = m.generation;
  }
  // Opened before the latest probe (or a fork): reopened at first use.
  if (reopen) c->sv->release(c->sv);
  return taken::ready;
}

void give_back(lookup_context &c) {
  lock_hold hold;
  module_state &m = g_state;
  if (m.idle_count < kIdleContexts) {
    m.idle[m.idle_count++] = c;
  } else {
    close_context(c);
  }
}

template <typename Find>
nss_status lookup(Find find, servent *result, char *buffer, std::size_t buflen, int *errnop) {
  int saved_errno = errno;
  lookup_context c;
  switch (take_context(&c)) {
    case taken::unavailable:
      return fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
    case taken::no_memory:
      return fail(errnop, ENOMEM, NSS_STATUS_TRYAGAIN);
    case taken::ready:
      break;
  }
  servent *e = find(c);
  nss_status status = e == nullptr ? fail(errnop, ENOENT, NSS_STATUS_NOTFOUND)
                                   : copy_entry(*e, result, buffer, buflen, errnop);
  give_back(c);
  if (status == NSS_STATUS_SUCCESS) errno = saved_errno;
  return status;
}

// Starts the walk over, on the sources of the latest probe.
bool begin_walk(module_state &m) {
  if (!ensure_accessor(&m.walk)) return false;
  refresh(m);
  if (m.walk_generation != m.generation) {
    m.walk->release(m.walk);
    m.walk_generation = m.generation;
  }
  // A stale database is walked as files walks: the services file in order.
  m.walk_text = m.stale;
  m.walk_available = m.walk_text ? restart_text_walk() : m.available;
  if (m.walk_available && !m.walk_text) m.walk->rewind(m.walk);
  m.pending = nullptr;
  m.walking = true;
  return true;
}

nss_status set_walk() {
  int saved_errno = errno;
  lock_hold hold;
  module_state &m = g_state;
  if (m.walk_busy || !begin_walk(m)) return NSS_STATUS_TRYAGAIN;
  errno = saved_errno;
  return m.walk_available ? NSS_STATUS_SUCCESS : NSS_STATUS_UNAVAIL;
}

nss_status next_in_walk(servent *result, char *buffer, std::size_t buflen, int *errnop) {
  int saved_errno = errno;
  sv_accessor *walk;
  servent *pending;
  bool text;
  {
    lock_hold hold;
    module_state &m = g_state;
    if (m.walk_busy) return fail(errnop, EAGAIN, NSS_STATUS_TRYAGAIN);
    if (!m.walking && !begin_walk(m)) return fail(errnop, ENOMEM, NSS_STATUS_TRYAGAIN);
    if (!m.walk_available) return fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
    m.walk_busy = true;
    walk = m.walk;
    pending = m.pending;
    text = m.walk_text;
  }
  servent *e = pending != nullptr ? pending : text ? next_in_text_walk() : walk->next(walk);
  nss_status status = e == nullptr ? fail(errnop, ENOENT, NSS_STATUS_NOTFOUND)
                                   : copy_entry(*e, result, buffer, buflen, errnop);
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
  return portdex::nss::lookup(
      [=](portdex::nss::lookup_context &c) { return portdex::nss::find_by_name(c, name, proto); },
      result, buffer, buflen, errnop);
}

nss_status _nss_portdex_getservbyport_r(int port, const char *proto, servent *result, char *buffer,
                                        size_t buflen, int *errnop) {
  return portdex::nss::lookup(
      [=](portdex::nss::lookup_context &c) { return portdex::nss::find_by_port(c, port, proto); },
      result, buffer, buflen, errnop);
}

// stayopen changes nothing: the sources stay open between calls anyway.
nss_status _nss_portdex_setservent(int /*stayopen*/) { return portdex::nss::set_walk(); }

nss_status _nss_portdex_getservent_r(servent *result, char *buffer, size_t buflen, int *errnop) {
  return portdex::nss::next_in_walk(result, buffer, buflen, errnop);
}

nss_status _nss_portdex_endservent(void) { return portdex::nss::end_walk(); }
