// The services source of glibc's name service switch: getservbyname,
// getservbyport and getservent answered by the services accessor.
//
// One accessor, created on first use and kept, answers the keyed lookups; a
// second one walks for getservent, because every lookup rewinds its
// accessor and would otherwise restart a walk in progress. One mutex
// serialises both accessors and the allocator behind them.
//
// A replaced database (or services file) is noticed by comparing the
// identity of both paths with the identity recorded when the module last
// (re)opened its sources, at most once per kCheckIntervalNs. The identity is
// recorded before the accessor reopens, so a file replaced in between only
// costs one more reopen at the next check; it is never missed.

#include <fcntl.h>
#include <netdb.h>
#include <nss.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "portdex/services.h"
#include "services/paths.h"

extern "C" {
nss_status _nss_portdex_getservbyname_r(const char *name, const char *proto, servent *result,
                                        char *buffer, size_t buflen, int *errnop);
nss_status _nss_portdex_getservbyport_r(int port, const char *proto, servent *result, char *buffer,
                                        size_t buflen, int *errnop);
nss_status _nss_portdex_setservent(int stayopen);
nss_status _nss_portdex_getservent_r(servent *result, char *buffer, size_t buflen, int *errnop);
nss_status _nss_portdex_endservent(void);
}

namespace portdex {
namespace {

// A stat costs several keyed reads: the paths are compared at most this often.
constexpr std::int64_t kCheckIntervalNs = 1'000'000'000;

// What replacing the file at a path changes.
struct file_id {
  bool present;
  dev_t dev;
  ino_t ino;
  timespec mtime;
};

bool same_id(const file_id &a, const file_id &b) {
  if (a.present != b.present) return false;
  return !a.present || (a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
                        a.mtime.tv_nsec == b.mtime.tv_nsec);
}

file_id id_of(const struct stat &st) { return {true, st.st_dev, st.st_ino, st.st_mtim}; }

file_id stat_id(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return {};
  return id_of(st);
}

// The identity of path, and in *readable whether this process can open it.
file_id probe_id(const char *path, bool *readable) {
  *readable = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return stat_id(path);
  struct stat st;
  *readable = fstat(fd, &st) == 0;
  close(fd);
  return *readable ? id_of(st) : stat_id(path);
}

struct module_state {
  sv_accessor *lookups;  // answers getservbyname and getservbyport
  sv_accessor *walk;     // answers getservent
  bool probed;
  bool available;  // the database or the services file opened at the last probe
  file_id db_id;
  file_id text_id;
  unsigned generation;  // counts probes
  std::int64_t next_check_ns;
  bool walking;  // between the walk's start and endservent
  unsigned walk_generation;
  bool walk_available;
  servent *pending;  // the walk's entry that did not fit the caller's buffer
  bool atfork_registered;
};

// A plain pthread mutex: nothing of the C++ runtime (or its exceptions) is
// pulled into programs that load the module.
constinit pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

class lock_hold {
 public:
  lock_hold() { pthread_mutex_lock(&g_lock); }
  ~lock_hold() { pthread_mutex_unlock(&g_lock); }
  lock_hold(const lock_hold &) = delete;
  lock_hold &operator=(const lock_hold &) = delete;
};

constinit module_state g_state{};

std::int64_t coarse_now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A child forked while another thread held the lock would never get it.
void keep_lock_across_fork(module_state &m) {
  if (m.atfork_registered) return;
  m.atfork_registered =
      pthread_atfork([] { pthread_mutex_lock(&g_lock); }, [] { pthread_mutex_unlock(&g_lock); },
                     [] { pthread_mutex_unlock(&g_lock); }) == 0;
}

// Records the identity of both paths, then lets the lookup accessor reopen
// at its next operation; the walk accessor reopens when the next walk starts.
void probe(module_state &m) {
  bool db_readable;
  bool text_readable;
  m.db_id = probe_id(kDatabasePath, &db_readable);
  m.text_id = probe_id(kServicesPath, &text_readable);
  m.available = db_readable || text_readable;
  m.probed = true;
  ++m.generation;
  if (m.lookups != nullptr) m.lookups->release(m.lookups);
}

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

bool ensure_accessor(sv_accessor **sv) {
  if (*sv == nullptr) *sv = __vex_lcl_sv();
  return *sv != nullptr;
}

nss_status fail(int *errnop, int error, nss_status status) {
  *errnop = error;
  return status;
}

// Copies e into *result and buffer: the alias pointers first, aligned for a
// pointer, then the strings. A null protocol is given as the empty string.
nss_status copy_entry(const servent &e, servent *result, char *buffer, std::size_t buflen,
                      int *errnop) {
  const char *proto = e.s_proto != nullptr ? e.s_proto : "";
  std::size_t aliases = 0;
  std::size_t string_bytes = std::strlen(e.s_name) + 1 + std::strlen(proto) + 1;
  for (char **a = e.s_aliases; a != nullptr && *a != nullptr; ++a) {
    ++aliases;
    string_bytes += std::strlen(*a) + 1;
  }
  constexpr std::size_t kAlign = alignof(char *);
  std::size_t pad = (kAlign - reinterpret_cast<std::uintptr_t>(buffer) % kAlign) % kAlign;
  std::size_t list_bytes = (aliases + 1) * sizeof(char *);
  if (buflen < pad || buflen - pad < list_bytes || buflen - pad - list_bytes < string_bytes)
    return fail(errnop, ERANGE, NSS_STATUS_TRYAGAIN);

  char **list = reinterpret_cast<char **>(buffer + pad);
  char *next = buffer + pad + list_bytes;
  auto place = [&next](const char *s) {
    std::size_t n = std::strlen(s) + 1;
    char *copy = static_cast<char *>(std::memcpy(next, s, n));
    next += n;
    return copy;
  };
  result->s_name = place(e.s_name);
  result->s_proto = place(proto);
  for (std::size_t i = 0; i < aliases; ++i) list[i] = place(e.s_aliases[i]);
  list[aliases] = nullptr;
  result->s_aliases = list;
  result->s_port = e.s_port;
  return NSS_STATUS_SUCCESS;
}

template <typename Find>
nss_status lookup(Find find, servent *result, char *buffer, std::size_t buflen, int *errnop) {
  int saved_errno = errno;
  lock_hold hold;
  module_state &m = g_state;
  if (!ensure_accessor(&m.lookups)) return fail(errnop, ENOMEM, NSS_STATUS_TRYAGAIN);
  refresh(m);
  if (!m.available) return fail(errnop, ENOENT, NSS_STATUS_UNAVAIL);
  servent *e = find(m.lookups);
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
  m.walk_available = m.available;
  if (m.walk_available) m.walk->rewind(m.walk);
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
  servent *e = m.pending != nullptr ? m.pending : m.walk->next(m.walk);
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
  m.walking = false;
  m.pending = nullptr;
  errno = saved_errno;
  return NSS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace portdex

nss_status _nss_portdex_getservbyname_r(const char *name, const char *proto, servent *result,
                                        char *buffer, size_t buflen, int *errnop) {
  if (name == nullptr) return portdex::fail(errnop, ENOENT, NSS_STATUS_NOTFOUND);
  return portdex::lookup([=](sv_accessor *sv) { return sv->lookup_name(sv, name, proto); }, result,
                         buffer, buflen, errnop);
}

nss_status _nss_portdex_getservbyport_r(int port, const char *proto, servent *result, char *buffer,
                                        size_t buflen, int *errnop) {
  return portdex::lookup([=](sv_accessor *sv) { return sv->lookup_port(sv, port, proto); }, result,
                         buffer, buflen, errnop);
}

// stayopen changes nothing: the sources stay open between calls anyway.
nss_status _nss_portdex_setservent(int /*stayopen*/) { return portdex::set_walk(); }

nss_status _nss_portdex_getservent_r(servent *result, char *buffer, size_t buflen, int *errnop) {
  return portdex::next_in_walk(result, buffer, buflen, errnop);
}

nss_status _nss_portdex_endservent(void) { return portdex::end_walk(); }
