// A module that answers nothing, under the module's own name, built into a
// directory of its own: a one-shot process that loads it costs what glibc
// spends on any NSS module (finding and loading it, binding its imports),
// the baseline that the module's one-shot figures are read against.
#include <netdb.h>
#include <nss.h>

#include <cerrno>
#include <cstddef>

extern "C" {

nss_status _nss_portdex_getservbyname_r(const char *, const char *, servent *, char *, size_t,
                                        int *errnop) {
  *errnop = ENOENT;
  return NSS_STATUS_NOTFOUND;
}

nss_status _nss_portdex_getservbyport_r(int, const char *, servent *, char *, size_t, int *errnop) {
  *errnop = ENOENT;
  return NSS_STATUS_NOTFOUND;
}

nss_status _nss_portdex_setservent(int) { return NSS_STATUS_SUCCESS; }

nss_status _nss_portdex_getservent_r(servent *, char *, size_t, int *errnop) {
  *errnop = ENOENT;
  return NSS_STATUS_NOTFOUND;
}

nss_status _nss_portdex_endservent(void) { return NSS_STATUS_SUCCESS; }
}
