// The shaping of the module's answers: what it hands glibc, and how it is
// laid out in the caller's buffer.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nss_internal.h"

namespace portdex::nss {

nss_status fail(int *errnop, int error, nss_status status) {
  *errnop = error;
  return status;
}

// The alias pointers first, aligned for a pointer, then the strings. A null
// protocol is given as the empty string.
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

}  // namespace portdex::nss
