// The shaping of the module's answers: the entry files would choose, and
// how it is laid out in the caller's buffer.
//
// Files answers with the first line of the services file that matches.
// The database answers a lookup with a protocol the same way (the builder
// keeps the first record of each key), except that an alias record names
// no official name: the port record of its line does. Without a protocol
// the database holds one record per protocol and no line order: when the
// records of all protocols agree on what such a lookup is for (the port of
// a name, the official name of a port), the record of the preferred
// protocol answers (tcp, udp, then the others in byte order), which is
// files' answer for that protocol but may name another protocol than
// files' first line; when they disagree, a scan of the services file
// gives files' answer.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nss_internal.h"
#include "services/lcl_sv_internal.h"
#include "services/paths.h"
#include "services/regular_file.h"

namespace portdex::nss {

namespace {

// Protocol names longer than this are not compared across candidates; such
// a lookup is answered by a scan.
constexpr std::size_t kMaxProtoChars = 31;
// Likewise official names, for a port lookup without a protocol.
constexpr std::size_t kMaxNameChars = 255;

// A string of the accessor's entry, kept across its next lookup.
template <std::size_t N>
struct kept {
  char str[N + 1];
  bool set(const char *s) {
    if (s == nullptr) return false;
    const std::size_t n = strnlen(s, N + 1);
    if (n > N) return false;
    std::memcpy(str, s, n + 1);
    return true;
  }
};
using kept_proto = kept<kMaxProtoChars>;
using kept_name = kept<kMaxNameChars>;

// The services file as files reads it, for scans and for the walk of a
// stale database. Static: neither is touched unless used.
constinit lclsv_file g_text_walk{};

void close_services(lclsv_file *f) {
  if (f->fp != nullptr) std::fclose(f->fp);
  f->fp = nullptr;
}

// Opened anew for each scan: an open file shared with a forked child would
// share its offset too. Only a regular file is read: opening a FIFO would
// wait for a writer, and it does not start over.
bool open_services(lclsv_file *f) {
  close_services(f);
  const int fd = open_regular(kServicesPath);
  if (fd < 0) return false;
  if ((f->fp = fdopen(fd, "r")) == nullptr) {
    ::close(fd);
    return false;
  }
  return true;
}

bool has_name(const servent &e, const char *name) {
  if (std::strcmp(e.s_name, name) == 0) return true;
  for (char **a = e.s_aliases; a != nullptr && *a != nullptr; ++a)
    if (std::strcmp(*a, name) == 0) return true;
  return false;
}

bool has_proto(const servent &e, const char *proto) {
  return proto == nullptr || (e.s_proto != nullptr && std::strcmp(e.s_proto, proto) == 0);
}

// files' answer: the first line that matches. *scanned is false when the
// services file does not open.
servent *scan_name(lookup_context &c, const char *name, const char *proto, bool *scanned) {
  *scanned = open_services(c.scan);
  servent *e = nullptr;
  while (*scanned && (e = __vex_lclsv_fnxt(c.scan)) != nullptr)
    if (has_name(*e, name) && has_proto(*e, proto)) break;
  // The entry lies in c.scan's buffers, not in the file's.
  close_services(c.scan);
  return e;
}

servent *scan_port(lookup_context &c, int port, const char *proto, bool *scanned) {
  *scanned = open_services(c.scan);
  servent *e = nullptr;
  while (*scanned && (e = __vex_lclsv_fnxt(c.scan)) != nullptr)
    if (e->s_port == port && has_proto(*e, proto)) break;
  close_services(c.scan);
  return e;
}

// Without a protocol, the database's candidates are taken in this order
// when they agree: tcp, udp, then the others in byte order.
int protocol_rank(const char *proto) {
  if (proto == nullptr) return 3;
  if (std::strcmp(proto, "tcp") == 0) return 0;
  if (std::strcmp(proto, "udp") == 0) return 1;
  return 2;
}

// Steps from e, the database's record of the lowest protocol of one key,
// through the records of the key's other protocols (next gives the one after
// a protocol). True when same holds for every one of them, with the
// preferred protocol in *best; false as soon as one differs.
template <typename Next, typename Same>
bool agreeing_protocols(servent *e, Next next, Same same, kept_proto *best) {
  kept_proto last;
  int best_rank = protocol_rank(e->s_proto);
  if (!best->set(e->s_proto) || !last.set(e->s_proto)) return false;
  while ((e = next(last.str)) != nullptr) {
    if (!same(*e) || !last.set(e->s_proto)) return false;
    if (protocol_rank(e->s_proto) < best_rank) {
      best_rank = protocol_rank(e->s_proto);
      best->set(e->s_proto);
    }
  }
  return true;
}

// e, found in the database under name: the entry of its line, official
// name first. An alias record holds no official name; the port record of
// the same port and protocol does, and belongs to the same line when name
// is among its names. Otherwise files' answer, from a scan.
servent *official(lookup_context &c, const char *name, servent *e) {
  if (e == nullptr || !sv_reads_database(c.sv)) return e;
  // A name record: e holds the official name, and name is not among the
  // aliases (unless the line lists its name as an alias too, which changes
  // nothing below).
  bool alias = false;
  for (char **a = e->s_aliases; *a != nullptr && !alias; ++a) alias = std::strcmp(*a, name) == 0;
  if (!alias) return e;
  kept_proto proto;
  bool scanned;
  if (!proto.set(e->s_proto)) return scan_name(c, name, e->s_proto, &scanned);
  const int port = e->s_port;
  servent *line = c.sv->lookup_port(c.sv, port, proto.str);
  if (line != nullptr && has_name(*line, name)) return line;
  servent *found = scan_name(c, name, proto.str, &scanned);
  return scanned ? found : c.sv->lookup_name(c.sv, name, proto.str);
}

}  // namespace

servent *find_by_name(lookup_context &c, const char *name, const char *proto) {
  bool scanned;
  if (c.stale) return scan_name(c, name, proto, &scanned);
  sv_accessor *sv = c.sv;
  if (proto != nullptr) return official(c, name, sv->lookup_name(sv, name, proto));
  servent *e = sv->lookup_name(sv, name, nullptr);
  if (e == nullptr || !sv_reads_database(sv)) return e;

  // One record per protocol of the name, in byte order: when all give the
  // same port, the preferred protocol answers; when they do not, only the
  // order of the lines tells, which the database does not keep.
  const int port = e->s_port;
  kept_proto best;
  const bool agree = agreeing_protocols(
      e, [&](const char *last) { return sv_lookup_name_after(sv, name, last); },
      [port](const servent &next) { return next.s_port == port; }, &best);
  if (!agree) {
    servent *found = scan_name(c, name, nullptr, &scanned);
    if (scanned) return found;
    return official(c, name, sv->lookup_name(sv, name, nullptr));
  }
  return official(c, name, sv->lookup_name(sv, name, best.str));
}

servent *find_by_port(lookup_context &c, int port, const char *proto) {
  bool scanned;
  // The database has no entry with an empty protocol to give files' answer.
  if (c.stale || (proto != nullptr && *proto == '\0')) return scan_port(c, port, proto, &scanned);
  sv_accessor *sv = c.sv;
  if (proto != nullptr) return sv->lookup_port(sv, port, proto);
  servent *e = sv->lookup_port(sv, port, nullptr);
  if (e == nullptr || !sv_reads_database(sv)) return e;

  // As for names: the port records of all protocols, agreeing on the name.
  kept_name name;
  kept_proto best;
  const bool agree =
      name.set(e->s_name) &&
      agreeing_protocols(
          e, [&](const char *last) { return sv_lookup_port_after(sv, port, last); },
          [&name](const servent &next) { return std::strcmp(next.s_name, name.str) == 0; }, &best);
  if (!agree) {
    servent *found = scan_port(c, port, nullptr, &scanned);
    if (scanned) return found;
    return sv->lookup_port(sv, port, nullptr);
  }
  return sv->lookup_port(sv, port, best.str);
}

// Reopened each time: the file at the path may have been replaced.
bool restart_text_walk() { return open_services(&g_text_walk); }

servent *next_in_text_walk() {
  return g_text_walk.fp != nullptr ? __vex_lclsv_fnxt(&g_text_walk) : nullptr;
}

void end_text_walk() { close_services(&g_text_walk); }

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
