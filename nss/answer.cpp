// The shaping of the module's answers: the entry files would choose, and
// how it is laid out in the caller's buffer.
//
// Files answers with the first line of the services file that matches.
// The database answers a lookup with a protocol the same way (the builder
// keeps the first record of each key), except that an alias record names
// no official name: the port record of its line does. Without a protocol
// the database holds one record per protocol and no line order: when the
// lines behind the records of all protocols are the same but for the
// protocol (official name, port and aliases in order), the line of the
// preferred protocol answers (tcp, udp, then the others in byte order),
// which is files' answer but may name another protocol than files' first
// line; otherwise a scan of the services file gives files' answer.
//
// A record that an answer needs and that cannot be read (not one that is
// missing) leaves the answer to a scan, and without one there is none:
// the records that could be read would give another entry than files'.

#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nss_internal.h"
#include "services/lcl_sv_internal.h"
#include "services/limits.h"
#include "services/owned_file.h"
#include "services/paths.h"

namespace portdex::nss {

namespace {

// Protocol names longer than this are not compared across candidates; such
// a lookup is answered by a scan.
constexpr std::size_t kMaxProtoChars = 31;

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

// The services file as files reads it, for the walk of a stale database:
// made at the first such walk and never freed. Not static storage: its
// 8.5 KB would put the module's other variables on pages that the loader
// has not written, and every process would fault them in at its first
// lookup. The walk's stream is held between calls: its descriptor is
// proven before it is read again (see owned_file.h).
constinit lclsv_file *g_text_walk = nullptr;
constinit owned_stream *g_text_walk_stream = nullptr;

// The stream closes its descriptor only while it is still its own.
void close_services(lclsv_file *f) {
  if (f->fp != nullptr) std::fclose(f->fp);
  f->fp = nullptr;
}

// Opened anew for each scan, on the file at the path as it is now. Only a
// regular file is read: opening a FIFO would wait for a writer, and it does
// not start over. Found one by the latest probe, it is not looked at again
// before the open.
bool open_services(lclsv_file *f, owned_stream **stream = nullptr) {
  close_services(f);
  const bool regular = (published_sources() & kServicesFile) != 0;
  f->fp = open_owned_stream(kServicesPath, regular, stream);
  return f->fp != nullptr;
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
  *scanned = scan_buffers(c) != nullptr && open_services(c.scan);
  servent *e = nullptr;
  while (*scanned && (e = __vex_lclsv_fnxt(c.scan)) != nullptr)
    if (has_name(*e, name) && has_proto(*e, proto)) break;
  // The entry lies in c.scan's buffers, not in the file's.
  if (*scanned) close_services(c.scan);
  return e;
}

servent *scan_port(lookup_context &c, int port, const char *proto, bool *scanned) {
  *scanned = scan_buffers(c) != nullptr && open_services(c.scan);
  servent *e = nullptr;
  while (*scanned && (e = __vex_lclsv_fnxt(c.scan)) != nullptr)
    if (e->s_port == port && has_proto(*e, proto)) break;
  if (*scanned) close_services(c.scan);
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

// The official name, the port and every alias in order.
bool same_but_protocol(const servent &a, const servent &b) {
  if (a.s_port != b.s_port || std::strcmp(a.s_name, b.s_name) != 0) return false;
  char *const *x = a.s_aliases;
  char *const *y = b.s_aliases;
  for (; x != nullptr && y != nullptr && *x != nullptr && *y != nullptr; ++x, ++y)
    if (std::strcmp(*x, *y) != 0) return false;
  return (x == nullptr || *x == nullptr) && (y == nullptr || *y == nullptr);
}

// Copies e into f's buffers, where it outlives the accessor's next lookup;
// null when it does not fit them.
servent *hold_entry(lclsv_file *f, const servent &e) {
  char *next = f->linebuf;
  std::size_t room = kLineBufSize;
  auto place = [&next, &room](const char *s) -> char * {
    if (s == nullptr) return nullptr;
    const std::size_t n = strnlen(s, room);
    if (n == room) return nullptr;
    char *copy = static_cast<char *>(std::memcpy(next, s, n + 1));
    next += n + 1;
    room -= n + 1;
    return copy;
  };
  std::size_t count = 0;
  for (char **a = e.s_aliases; a != nullptr && *a != nullptr; ++a, ++count) {
    if (count == kMaxAliases || (f->alias_slots[count] = place(*a)) == nullptr) return nullptr;
  }
  f->alias_slots[count] = nullptr;
  f->entry.s_name = place(e.s_name);
  f->entry.s_proto = place(e.s_proto);
  if (f->entry.s_name == nullptr || (e.s_proto != nullptr && f->entry.s_proto == nullptr))
    return nullptr;
  f->entry.s_port = e.s_port;
  f->entry.s_aliases = f->alias_slots;
  return &f->entry;
}

// What the lines behind the records of one key's protocols say together.
enum class verdict { agree, differ, unreadable };

// Steps from e, the database's record of the lowest protocol of one key,
// through the records of its other protocols (next gives the one after a
// protocol), and takes the line of each (line gives null when the database
// alone does not tell it). agree when all lines are the same but for the
// protocol, the line of the preferred protocol held in c.scan's buffers and
// given in *best; unreadable when a record could not be read, or when a
// protocol does not sort after the one before it (the database is
// inconsistent, and the loop would not end).
template <typename Next, typename Line>
verdict compare_lines(lookup_context &c, servent *e, Next next, Line line, servent **best) {
  kept_proto last;
  servent *kept = nullptr;
  int kept_rank = 0;
  for (bool first = true; e != nullptr; e = next(last.str), first = false) {
    if (!first && e->s_proto != nullptr && std::strcmp(e->s_proto, last.str) <= 0) {
      sv_fail_read(c.sv);
      return verdict::unreadable;
    }
    if (!last.set(e->s_proto)) return verdict::differ;
    const servent *l = line(e);
    if (l == nullptr) return sv_read_failed(c.sv) ? verdict::unreadable : verdict::differ;
    if (kept != nullptr && !same_but_protocol(*kept, *l)) return verdict::differ;
    if (kept == nullptr || protocol_rank(l->s_proto) < kept_rank) {
      kept_rank = protocol_rank(l->s_proto);
      if (scan_buffers(c) == nullptr || (kept = hold_entry(c.scan, *l)) == nullptr)
        return verdict::differ;
    }
  }
  // The run of the key ended, or a read failed.
  if (sv_read_failed(c.sv)) return verdict::unreadable;
  *best = kept;
  return kept != nullptr ? verdict::agree : verdict::differ;
}

// e, found in the database under name: the entry of its line from the
// database alone. A name record holds the official name (name is among its
// aliases only when it is an alias, or when the line lists its name as an
// alias too). An alias record holds none; the port record of the same port
// and protocol does, and belongs to the same line when name is among its
// names. Null when that record is missing, belongs to another line, or
// cannot be read.
servent *line_in_database(sv_accessor *sv, const char *name, servent *e) {
  bool alias = false;
  for (char **a = e->s_aliases; *a != nullptr && !alias; ++a) alias = std::strcmp(*a, name) == 0;
  if (!alias) return e;
  // The accessor holds its arguments before it overwrites e's strings.
  servent *line = sv->lookup_port(sv, e->s_port, e->s_proto);
  return line != nullptr && has_name(*line, name) ? line : nullptr;
}

bool names_alias(const servent &e, const char *name) {
  for (char **a = e.s_aliases; *a != nullptr; ++a)
    if (std::strcmp(*a, name) == 0) return true;
  return false;
}

// The entry of the line that the database's record of name/proto comes
// from (of name's lowest protocol when proto is null). With target, a name
// record, which is its line's entry, is decoded straight into it.
servent *line_of_record(lookup_context &c, const char *name, const char *proto,
                        sv_target *target = nullptr) {
  sv_accessor *sv = c.sv;
  bool scanned;
  if (target != nullptr && proto != nullptr) {
    servent *e = sv_lookup_name_into(sv, name, proto, target);
    if (e == target->result) {
      if (!names_alias(*e, name)) return e;
    } else if (!target->erange) {
      if (!sv_reads_database(sv)) return e;
      if (e == nullptr) return sv_read_failed(sv) ? scan_name(c, name, proto, &scanned) : nullptr;
    }
    // An alias record, an entry that may not fit, or a key longer than the
    // accessor builds: the whole way below.
    target->erange = false;
  }
  servent *e = sv->lookup_name(sv, name, proto);
  if (!sv_reads_database(sv)) return e;
  if (e == nullptr) return sv_read_failed(sv) ? scan_name(c, name, proto, &scanned) : nullptr;
  if (servent *line = line_in_database(sv, name, e)) return line;
  servent *found = scan_name(c, name, proto, &scanned);
  if (scanned || sv_read_failed(sv)) return found;
  // Another line's port record, and no services file to tell the line:
  // the alias record, with the alias for an official name.
  return sv->lookup_name(sv, name, proto);
}

}  // namespace

servent *find_by_name(lookup_context &c, const char *name, const char *proto, sv_target *target) {
  bool scanned;
  if (c.stale) return scan_name(c, name, proto, &scanned);
  if (proto != nullptr) return line_of_record(c, name, proto, target);
  sv_accessor *sv = c.sv;
  servent *e = sv->lookup_name(sv, name, nullptr);
  if (!sv_reads_database(sv)) return e;
  if (e == nullptr) return sv_read_failed(sv) ? scan_name(c, name, nullptr, &scanned) : nullptr;

  // One record per protocol of the name, in byte order: when their lines
  // are the same but for the protocol, the preferred protocol answers;
  // otherwise only the order of the lines tells, which the database does
  // not keep.
  servent *best = nullptr;
  const verdict v = compare_lines(
      c, e, [&](const char *last) { return sv_lookup_name_after(sv, name, last); },
      [&](servent *record) { return line_in_database(sv, name, record); }, &best);
  if (v == verdict::agree) return best;
  servent *found = scan_name(c, name, nullptr, &scanned);
  if (scanned || v == verdict::unreadable) return found;
  return line_of_record(c, name, nullptr);
}

servent *find_by_port(lookup_context &c, int port, const char *proto, sv_target *target) {
  bool scanned;
  // The database has no entry with an empty protocol to give files' answer.
  if (c.stale || (proto != nullptr && *proto == '\0')) return scan_port(c, port, proto, &scanned);
  sv_accessor *sv = c.sv;
  // A port record is its line's entry: decoded straight into target.
  servent *e = proto != nullptr && target != nullptr ? sv_lookup_port_into(sv, port, proto, target)
                                                     : sv->lookup_port(sv, port, proto);
  if (target != nullptr && (e == target->result || target->erange)) return e;
  if (!sv_reads_database(sv)) return e;
  if (e == nullptr) return sv_read_failed(sv) ? scan_port(c, port, proto, &scanned) : nullptr;
  if (proto != nullptr) return e;

  // As for names: a port record is the entry of its line.
  servent *best = nullptr;
  const verdict v = compare_lines(
      c, e, [&](const char *last) { return sv_lookup_port_after(sv, port, last); },
      [](servent *record) { return record; }, &best);
  if (v == verdict::agree) return best;
  servent *found = scan_port(c, port, nullptr, &scanned);
  if (scanned || v == verdict::unreadable) return found;
  return sv->lookup_port(sv, port, nullptr);
}

// Reopened each time: the file at the path may have been replaced.
bool restart_text_walk() {
  if (g_text_walk == nullptr) {
    g_text_walk = static_cast<lclsv_file *>(std::malloc(sizeof(lclsv_file)));
    if (g_text_walk == nullptr) return false;
    g_text_walk->fp = nullptr;
  }
  return open_services(g_text_walk, &g_text_walk_stream);
}

// Port keys compare by the port, then by the protocol's bytes and its zero
// byte: as strcmp compares.
bool above_mark(const servent &e, const walk_mark &m) {
  if (!m.set) return true;
  const std::uint16_t port = ntohs(static_cast<std::uint16_t>(e.s_port));
  if (port != m.port) return port > m.port;
  return std::strcmp(e.s_proto != nullptr ? e.s_proto : "", m.proto) > 0;
}

servent *next_in_text_walk(const walk_mark *above) {
  if (g_text_walk == nullptr || g_text_walk->fp == nullptr) return nullptr;
  reprove(g_text_walk_stream);
  servent *e;
  while ((e = __vex_lclsv_fnxt(g_text_walk)) != nullptr)
    if (above == nullptr || above_mark(*e, *above)) break;
  return e;
}

void end_text_walk() {
  if (g_text_walk != nullptr) close_services(g_text_walk);
  g_text_walk_stream = nullptr;
}

void leave_text_walk() {
  if (g_text_walk != nullptr) g_text_walk->fp = nullptr;
  g_text_walk_stream = nullptr;
}

void mark_walk(walk_mark *m, const servent &e) {
  kept_proto proto;
  m->set = true;
  m->port = ntohs(static_cast<std::uint16_t>(e.s_port));
  m->kept = proto.set(e.s_proto != nullptr ? e.s_proto : "");
  static_assert(sizeof m->proto == sizeof proto.str);
  if (m->kept) std::memcpy(m->proto, proto.str, sizeof m->proto);
}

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
