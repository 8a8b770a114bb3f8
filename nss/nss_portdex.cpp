// The services source of glibc's name service switch: getservbyname,
// getservbyport and getservent answered by the services accessor. This file
// holds the entry points and the lock; answer.cpp shapes what they hand
// glibc, freshness.cpp keeps their sources current.
//
// One accessor, created on first use and kept, answers the keyed lookups; a
// second one walks for getservent, because every lookup rewinds its
// accessor and would otherwise restart a walk in progress. One mutex
// serialises both accessors and the allocator behind them.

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

// The module takes only its two accessor objects from its private
// allocator (their states are larger than any pooled size). The default
// first batch, 64 chunks of 4096 bytes all touched as they are linked,
// would cost a process that makes one lookup 64 page faults and 256 KB.
constexpr std::size_t kPoolBound = 128;
constexpr std::size_t kPoolChunk = 128;
static_assert(sizeof(sv_accessor) < kPoolBound);

// Called with the lock held.
bool ensure_accessor(sv_accessor **sv) {
  if (*sv == nullptr) {
    // Before the first get; later calls fail with EEXIST and change nothing.
    __meminit(kPoolBound, kPoolChunk);
    *sv = __vex_lcl_sv();
  }
  return *sv != nullptr;
}

template <typename Find>
nss_status lookup(Find find, servent *result, char *buffer, std::size_t buflen, int *errnop) {
  int saved_errno = errno;
  lock_hold hold;
  module_state &m = g_state;
  if (!ensure_accessor(&m.lookups)) return fail(errnop, ENOMEM, NSS_STATUS_TRYAGAIN);
  refresh(m);
  if (!m.available) return fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
  servent *e = find(m);
  if (e == nullptr) return fail(errnop, ENOENT, NSS_STATUS_NOTFOUND);
  nss_status status = copy_entry(*e, result, buffer, buflen, errnop);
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
  if (!begin_walk(m)) return NSS_STATUS_TRYAGAIN;
  errno = saved_errno;
  return m.walk_available ? NSS_STATUS_SUCCESS : NSS_STATUS_UNAVAIL;
}

nss_status next_in_walk(servent *result, char *buffer, std::size_t buflen, int *errnop) {
  int saved_errno = errno;
  lock_hold hold;
  module_state &m = g_state;
  if (!m.walking && !begin_walk(m)) return fail(errnop, ENOMEM, NSS_STATUS_TRYAGAIN);
  if (!m.walk_available) return fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
  servent *e = m.pending != nullptr ? m.pending
               : m.walk_text        ? next_in_text_walk()
                                    : m.walk->next(m.walk);
  if (e == nullptr) return fail(errnop, ENOENT, NSS_STATUS_NOTFOUND);
  nss_status status = copy_entry(*e, result, buffer, buflen, errnop);
  // glibc retries the same call with a larger buffer: keep the entry for it.
  m.pending = status == NSS_STATUS_TRYAGAIN ? e : nullptr;
  if (status == NSS_STATUS_SUCCESS) errno = saved_errno;
  return status;
}

nss_status end_walk() {
  int saved_errno = errno;
  lock_hold hold;
  module_state &m = g_state;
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
      [=](portdex::nss::module_state &m) { return portdex::nss::find_by_name(m, name, proto); },
      result, buffer, buflen, errnop);
}

nss_status _nss_portdex_getservbyport_r(int port, const char *proto, servent *result, char *buffer,
                                        size_t buflen, int *errnop) {
  return portdex::nss::lookup(
      [=](portdex::nss::module_state &m) { return portdex::nss::find_by_port(m, port, proto); },
      result, buffer, buflen, errnop);
}

// stayopen changes nothing: the sources stay open between calls anyway.
nss_status _nss_portdex_setservent(int /*stayopen*/) { return portdex::nss::set_walk(); }

nss_status _nss_portdex_getservent_r(servent *result, char *buffer, size_t buflen, int *errnop) {
  return portdex::nss::next_in_walk(result, buffer, buflen, errnop);
}

nss_status _nss_portdex_endservent(void) { return portdex::nss::end_walk(); }
