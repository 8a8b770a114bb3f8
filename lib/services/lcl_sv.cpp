// The services accessor: lookups by name, by port and in sequence, from the
// services database when it opens, otherwise from the services file. Every
// entry it returns lies in its reader's linebuf, entry and alias_slots, the
// aliases of a database entry in the value bytes that the database returned.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "portdex/memcluster.h"
#include "portdex/services.h"
#include "services/btree_format.h"
#include "services/db.h"
#include "services/lcl_sv_internal.h"
#include "services/limits.h"
#include "services/owned_file.h"
#include "services/paths.h"
#include "services/record_layout.h"

namespace portdex {
namespace {

// The longest protocol a port key built in linebuf holds: 8188 characters.
constexpr std::size_t kMaxPortKeyProto = kLineBufSize - kPortKeyPrefix - 1;

// A lookup argument held apart from the accessor's buffers: callers pass
// back strings of an entry the accessor returned, and a lookup overwrites
// linebuf (and the database its value bytes) while it still needs them.
// Every string of linebuf is shorter than kLineBufSize, so it is copied
// whole; a longer one is read in place.
struct held_string {
  char *copy;       // in the state's args: the first kLineBufSize - 1 characters at most
  const char *str;  // copy, the argument itself when it is longer, or null
  std::size_t len;
};

// Laid out so that a lookup by key touches two pages of it: the fields
// and the start of linebuf (where keys are built), then the entry, the
// alias slots and the start of args (where the arguments are copied, one
// after the other). The rest of linebuf is written by a long key or the
// services file only, last_key by a walk only.
struct lclsv_state {
  db::handle *db;
  // The stream of reader.fp: its descriptor is proven before the first
  // read of each operation, and before its close.
  owned_stream *text;
  // The caller has just found a regular file at the database's path: its
  // next open makes no stat of its own.
  bool db_probed;
  unsigned seq_flag;  // R_FIRST until the walk reads a record, then R_NEXT
  // The value bytes that the aliases of the entry last returned from the
  // database point into; null when the last operation returned anything else.
  const char *value_begin;
  const char *value_end;
  // A read of db failed (a damaged page, a record refused, keys out of
  // order): it is closed and opened again at the next rewind, and the walk
  // on it has ended.
  bool db_failed;
  // The walk fails when keys stop ascending: a damaged file whose pages
  // link back would otherwise yield entries again and again. The key last
  // read, its first kKeyBufSize bytes at most (the builder writes none
  // longer).
  bool have_last_key;
  std::size_t last_key_size;
  // The lookup's arguments, held here rather than on the caller's stack.
  held_string name_arg;
  held_string proto_arg;
  // From here on written before they are read, so left out of the zeroing
  // at creation: untouched, their pages cost a short-lived process nothing.
  lclsv_file reader;  // fp is the services file; the rest holds every entry returned
  char args[2 * kLineBufSize];
  char last_key[kKeyBufSize];
};
static_assert(std::is_standard_layout_v<lclsv_state>);

// The object first, then the state, each aligned as it needs.
constexpr std::size_t kStateOffset =
    (sizeof(sv_accessor) + alignof(lclsv_state) - 1) / alignof(lclsv_state) * alignof(lclsv_state);
static_assert(kStateOffset + sizeof(lclsv_state) <= sizeof(sv_storage));
static_assert(alignof(sv_storage) >= alignof(lclsv_state) &&
              alignof(sv_storage) >= alignof(sv_accessor));

lclsv_state *state_of(sv_accessor *sv) { return static_cast<lclsv_state *>(sv->state); }

void forget_value(lclsv_state *st) { st->value_begin = st->value_end = nullptr; }

// Every operation is a call from a program that may have run since the
// last: a read of the services file proves its descriptor again.
void begin_operation(lclsv_state *st) {
  forget_value(st);
  reprove(st->text);
}

// Copies arg to into, which has room for kLineBufSize bytes.
void hold(held_string *h, const char *arg, char *into) {
  h->copy = into;
  if (arg == nullptr) {
    h->str = nullptr;
    h->len = 0;
    return;
  }
  const std::size_t n = strnlen(arg, kLineBufSize);
  if (n < kLineBufSize) {
    std::memcpy(h->copy, arg, n + 1);
    h->str = h->copy;
    h->len = n;
    return;
  }
  std::memcpy(h->copy, arg, kLineBufSize - 1);
  h->copy[kLineBufSize - 1] = '\0';
  h->str = arg;
  h->len = n + std::strlen(arg + n);
}

// A failed read marks the database for reopening; 0 on success.
int checked(lclsv_state *st, int ret) {
  if (ret < 0) st->db_failed = true;
  return ret;
}

// A read that found the file inconsistent: the same as a damaged page.
servent *inconsistent(lclsv_state *st) {
  st->db_failed = true;
  errno = EIO;
  return nullptr;
}

// A record that the builder cannot have written is damage, not a missing
// entry.
servent *answer(lclsv_state *st, const db::dbt *key, const db::dbt *value) {
  servent *e = sv_decode_record(&st->reader, key, value);
  if (e == nullptr) return inconsistent(st);
  st->value_begin = static_cast<const char *>(value->data);
  st->value_end = st->value_begin + value->size;
  return e;
}

// Whether found, the key that a seek for sought returned, sorts below it:
// the file is inconsistent, whatever the reader checked.
bool below(const db::dbt &found, const char *sought, std::size_t size) {
  return btree::format::compare_keys(static_cast<const unsigned char *>(found.data), found.size,
                                     reinterpret_cast<const unsigned char *>(sought), size) < 0;
}

// The seek of the key at linebuf, which its result may overwrite: 0 with
// a key at or above it, 1 for none, -1 for a failed read.
int seek_from(lclsv_state *st, db::dbt *k, db::dbt *v) {
  const char *sought = static_cast<const char *>(k->data);
  const std::size_t size = k->size;
  const int ret = checked(st, db::seq(st->db, k, v, db::R_CURSOR));
  if (ret == 0 && below(*k, sought, size)) {
    inconsistent(st);
    return -1;
  }
  return ret;
}

void close_sources(lclsv_state *st) {
  if (st->db != nullptr) {
    db::close(st->db);
    st->db = nullptr;
  }
  if (st->reader.fp != nullptr) {
    // Closes the descriptor only while it is still the stream's.
    std::fclose(st->reader.fp);
    st->reader.fp = nullptr;
    st->text = nullptr;
  }
}

// The opening steps, run by every rewind: an open text file is rewound and
// kept; otherwise the walk starts over, on the database if it opens, else on
// the text file. Both are opened close-on-exec.
void open_source(lclsv_state *st) {
  if (st->reader.fp != nullptr) {
    if (std::fseek(st->reader.fp, 0, SEEK_SET) == 0) return;
    std::fclose(st->reader.fp);
    st->reader.fp = nullptr;
    st->text = nullptr;
  }
  st->seq_flag = db::R_FIRST;
  st->have_last_key = false;
  if (st->db != nullptr && st->db_failed) {
    db::close(st->db);
    st->db = nullptr;
  }
  st->db_failed = false;
  if (st->db != nullptr) return;

  // Opened close-on-exec: a mark set after the open would leave a window
  // in which another thread's spawn inherits the descriptor. Once the
  // database has opened, the text file is not tried.
  st->db = db::open(kDatabasePath, st->db_probed);
  st->db_probed = false;
  if (st->db != nullptr) return;
  // Marked close-on-exec by its open.
  st->reader.fp = open_owned_stream(kServicesPath, false, &st->text);
}

// Whether key sorts after the key the walk read last, as the B-tree orders
// keys (unsigned bytes, a prefix first); then it becomes the last one.
bool ascends(lclsv_state *st, const db::dbt &key) {
  const auto *k = static_cast<const unsigned char *>(key.data);
  if (st->have_last_key) {
    const std::size_t held = st->last_key_size < kKeyBufSize ? st->last_key_size : kKeyBufSize;
    const auto *last = reinterpret_cast<const unsigned char *>(st->last_key);
    if (btree::format::compare_keys(k, key.size, last, held) <= 0) return false;
    // Equal over a cut copy: the order cannot be told, and the walk fails.
    if (held < st->last_key_size && key.size >= held && std::memcmp(k, last, held) == 0)
      return false;
  }
  st->have_last_key = true;
  st->last_key_size = key.size;
  if (key.size != 0) std::memcpy(st->last_key, k, key.size < kKeyBufSize ? key.size : kKeyBufSize);
  return true;
}

// The next entry: from the database, each port record in key order (name
// and alias records are read and skipped); else the next usable line.
servent *walk(lclsv_state *st) {
  if (st->db == nullptr) {
    if (st->reader.fp == nullptr) open_source(st);
    if (st->db == nullptr) {
      return st->reader.fp != nullptr ? __vex_lclsv_fnxt(&st->reader) : nullptr;
    }
  }
  db::dbt key{};
  db::dbt value{};
  while (!st->db_failed && checked(st, db::seq(st->db, &key, &value, st->seq_flag)) == 0) {
    st->seq_flag = db::R_NEXT;
    if (!ascends(st, key)) return inconsistent(st);
    if (key.size != 0 && static_cast<const char *>(key.data)[0] == '\0') {
      return answer(st, &key, &value);
    }
  }
  return nullptr;
}

bool has_name(const servent *e, const char *name) {
  if (std::strcmp(e->s_name, name) == 0) return true;
  for (char *const *a = e->s_aliases; *a != nullptr; ++a) {
    if (std::strcmp(*a, name) == 0) return true;
  }
  return false;
}

// A null proto matches any entry; an entry with no protocol matches no other.
bool has_proto(const servent *e, const char *proto) {
  return proto == nullptr || (e->s_proto != nullptr && std::strcmp(e->s_proto, proto) == 0);
}

// An argument read in place that lies in the value bytes of the entry last
// returned from the database: the database may reuse those bytes at its next
// read. Only a value longer than linebuf, which the builder never writes,
// holds such a string.
bool in_returned_value(const lclsv_state *st, const held_string *h) {
  if (h->str == nullptr || h->str == h->copy) return false;
  const auto p = reinterpret_cast<std::uintptr_t>(h->str);
  return p >= reinterpret_cast<std::uintptr_t>(st->value_begin) &&
         p < reinterpret_cast<std::uintptr_t>(st->value_end);
}

void sv_close(sv_accessor *sv) {
  lclsv_state *st = state_of(sv);
  close_sources(st);
  __memput(st, sizeof(lclsv_state));
  __memput(sv, sizeof(sv_accessor));
}

// The close of an accessor in its creator's storage, which stays the
// creator's: nothing of the allocator's is named, so a caller that makes
// only these does not carry the allocator.
void sv_close_in_place(sv_accessor *sv) { close_sources(state_of(sv)); }

// Copies a name lookup's two arguments into the state, then opens the
// source. False, with nothing opened, when one of them cannot be held.
bool hold_name_args(lclsv_state *st, const char *name, const char *second) {
  hold(&st->name_arg, name, st->args);
  // The name's copy: its characters, kLineBufSize - 1 at most, and a zero byte.
  const std::size_t used =
      st->name_arg.str != nullptr ? std::min(st->name_arg.len, kLineBufSize - 1) + 1 : 0;
  hold(&st->proto_arg, second, st->args + used);
  const bool unreadable =
      in_returned_value(st, &st->name_arg) || in_returned_value(st, &st->proto_arg);
  begin_operation(st);
  if (unreadable) return false;
  open_source(st);
  return true;
}

// Whether the last read found the database's descriptor taken over by the
// program and another file at the path: the lookup is made again on it.
bool replaced(const lclsv_state *st) { return st->db_failed && errno == ESTALE; }

// A keyed lookup made once more on the database at the path, when the
// first found its own file gone with its descriptor.
template <typename Find>
servent *retried(lclsv_state *st, Find find) {
  servent *e = find();
  if (e != nullptr || !replaced(st)) return e;
  open_source(st);
  return find();
}

servent *find_name(lclsv_state *st, const char *proto) {
  const held_string &n = st->name_arg;
  const held_string &p = st->proto_arg;

  // The key "name/proto" and its zero byte, if it fits linebuf; a name or
  // protocol read in place never fits.
  const std::size_t key_size = n.len + 1 + p.len + 1;
  if (st->db != nullptr && key_size <= kLineBufSize) {
    char *key = st->reader.linebuf;
    std::memcpy(key, n.str, n.len);
    key[n.len] = '/';
    if (p.str != nullptr) std::memcpy(key + n.len + 1, p.str, p.len);
    key[key_size - 1] = '\0';
    db::dbt k{key, key_size};
    db::dbt v{};
    if (proto != nullptr) {
      if (checked(st, db::get(st->db, &k, &v, 0)) != 0) return nullptr;
    } else {
      // The smallest key at or after "name/": this name's lowest protocol.
      if (seek_from(st, &k, &v) != 0) return nullptr;
      if (k.size < n.len + 1 || std::memcmp(k.data, key, n.len + 1) != 0) return nullptr;
    }
    return answer(st, &k, &v);
  }

  while (servent *e = walk(st)) {
    if (has_name(e, n.str) && has_proto(e, p.str)) return e;
  }
  return nullptr;
}

servent *sv_lookup_name(sv_accessor *sv, const char *name, const char *proto) {
  lclsv_state *st = state_of(sv);
  if (!hold_name_args(st, name, proto)) return nullptr;
  return retried(st, [st, proto] { return find_name(st, proto); });
}

servent *find_port(lclsv_state *st, int port) {
  const held_string &p = st->proto_arg;
  if (st->db != nullptr) {
    char *key = st->reader.linebuf;
    write_port_key_prefix(key, static_cast<std::uint16_t>(port));
    db::dbt k{key, kPortKeyPrefix};
    db::dbt v{};
    if (p.len != 0) {
      // A longer protocol is cut; the key still ends inside linebuf.
      const std::size_t len = p.len < kMaxPortKeyProto ? p.len : kMaxPortKeyProto;
      std::memcpy(key + kPortKeyPrefix, p.copy, len);
      key[kPortKeyPrefix + len] = '\0';
      k.size = kPortKeyPrefix + len + 1;
      if (checked(st, db::get(st->db, &k, &v, 0)) != 0) return nullptr;
    } else {
      // The smallest key at or after the port bytes: this port's lowest protocol.
      if (seek_from(st, &k, &v) != 0) return nullptr;
      if (k.size < kPortKeyPrefix || std::memcmp(k.data, key, kPortKeyPrefix) != 0) return nullptr;
    }
    return answer(st, &k, &v);
  }

  // Without the database an empty protocol is compared like any other.
  while (servent *e = walk(st)) {
    if (e->s_port == port && has_proto(e, p.str)) return e;
  }
  return nullptr;
}

servent *sv_lookup_port(sv_accessor *sv, int port, const char *proto) {
  lclsv_state *st = state_of(sv);
  hold(&st->proto_arg, proto, st->args);
  begin_operation(st);
  open_source(st);
  return retried(st, [st, port] { return find_port(st, port); });
}

servent *sv_next(sv_accessor *sv) {
  lclsv_state *st = state_of(sv);
  begin_operation(st);
  return walk(st);
}

void sv_rewind(sv_accessor *sv) {
  lclsv_state *st = state_of(sv);
  begin_operation(st);
  open_source(st);
}

void sv_release(sv_accessor *sv) {
  lclsv_state *st = state_of(sv);
  forget_value(st);
  close_sources(st);
  st->db_probed = false;  // what a caller found before holds no longer
}

// s_name is linebuf, cut at its first "/"; s_proto follows it, or is null.
void split_name(lclsv_file *sv) {
  servent *e = &sv->entry;
  e->s_name = sv->linebuf;
  char *slash = std::strchr(sv->linebuf, '/');
  if (slash != nullptr) *slash = '\0';
  e->s_proto = slash != nullptr ? slash + 1 : nullptr;
}

// Up to kMaxAliases strings from the size bytes at p, the last of which is
// a zero byte (or size is 0).
void point_aliases(lclsv_file *sv, char *p, std::size_t size) {
  std::size_t count = 0;
  while (size > 0 && count < kMaxAliases) {
    sv->alias_slots[count++] = p;
    const std::size_t n = std::strlen(p) + 1;
    p += n;
    size -= n;
  }
  sv->alias_slots[count] = nullptr;
  sv->entry.s_aliases = sv->alias_slots;
}

int port_of(const char *bytes) {
  std::uint16_t port;
  std::memcpy(&port, bytes, kPortBytes);
  return port;
}

// Value: "name/proto", its zero byte, then the aliases.
servent *decode_port_record(lclsv_file *sv, const db::dbt *key, const db::dbt *value) {
  if (key->size < kPortKeyPrefix || value->size < kPortBytes) return nullptr;
  char *v = static_cast<char *>(value->data);
  // The last value byte ends the first string at the latest.
  const std::size_t first = strnlen(v, value->size - 1) + 1;
  if (first > kLineBufSize) return nullptr;
  // Read before linebuf is written: a port key built by a lookup lies there.
  const int port = port_of(static_cast<const char *>(key->data) + kPortKeyPrefix - kPortBytes);
  v[value->size - 1] = '\0';
  std::memmove(sv->linebuf, v, first);
  split_name(sv);
  sv->entry.s_port = port;
  point_aliases(sv, v + first, value->size - first);
  return &sv->entry;
}

// Key: "name/proto" and its zero byte. Value: the port bytes, then the
// aliases; exactly the port bytes for an entry without aliases, whose last
// byte then is a port byte and stays as it is.
servent *decode_name_record(lclsv_file *sv, const db::dbt *key, const db::dbt *value) {
  if (value->size < kPortBytes) return nullptr;
  char *v = static_cast<char *>(value->data);
  const std::size_t n = key->size < kLineBufSize ? key->size : kLineBufSize;
  // After a lookup by name the key already lies in linebuf.
  std::memmove(sv->linebuf, key->data, n);
  sv->linebuf[n - 1] = '\0';
  split_name(sv);
  sv->entry.s_port = port_of(v);
  if (value->size > kPortBytes) v[value->size - 1] = '\0';
  point_aliases(sv, v + kPortBytes, value->size - kPortBytes);
  return &sv->entry;
}

// The aliases of a record: their offsets from the first alias byte, at most
// kMaxAliases of them, and the bytes they take.
struct alias_run {
  std::size_t at[kMaxAliases];
  std::size_t count;
  std::size_t bytes;
};

// Steps over the strings of the size bytes at p, the last of which is a
// zero byte (or size is 0), as point_aliases does.
void measure_aliases(const char *p, std::size_t size, alias_run *run) {
  run->count = 0;
  run->bytes = 0;
  while (run->bytes < size && run->count < kMaxAliases) {
    run->at[run->count++] = run->bytes;
    run->bytes += std::strlen(p + run->bytes) + 1;
  }
}

// The room for an entry's alias list (aligned for a pointer) and its
// string_bytes in t's buffer: the list, or null with t->erange set.
char **entry_room(sv_target *t, std::size_t aliases, std::size_t string_bytes) {
  constexpr std::size_t kAlign = alignof(char *);
  const std::size_t pad = (kAlign - reinterpret_cast<std::uintptr_t>(t->buffer) % kAlign) % kAlign;
  const std::size_t list_bytes = (aliases + 1) * sizeof(char *);
  if (t->buflen < pad || t->buflen - pad < list_bytes ||
      t->buflen - pad - list_bytes < string_bytes) {
    t->erange = true;
    return nullptr;
  }
  return reinterpret_cast<char **>(t->buffer + pad);
}

// Where the first "/" lies among the n bytes at s, none of them zero and a
// zero byte after them, or n when there is none.
std::size_t slash_in(const char *s, std::size_t n) {
  const char *slash = std::strchr(s, '/');
  return slash != nullptr ? static_cast<std::size_t>(slash - s) : n;
}

// s_name is the string of size bytes at strings (the last made a zero
// byte), cut at slash, the first "/"; s_proto follows it, or is the empty
// string placed at strings + size when slash is size - 1 (there is none).
void split_into(servent *e, char *strings, std::size_t size, std::size_t slash) {
  strings[size - 1] = '\0';
  e->s_name = strings;
  if (slash < size - 1) {
    strings[slash] = '\0';
    e->s_proto = strings + slash + 1;
  } else {
    e->s_proto = strings + size;
    *e->s_proto = '\0';
  }
}

void point_into(servent *e, char **list, char *aliases, const alias_run &run) {
  for (std::size_t i = 0; i < run.count; ++i) list[i] = aliases + run.at[i];
  list[run.count] = nullptr;
  e->s_aliases = list;
}

// Lays "name/proto" (size bytes with its zero byte, at strings) and the
// aliases run measured (at aliases) into t, room left for a zero byte
// after the name when there is no slash, and points t's entry at them and
// at the port in the bytes at port_at; null, with t->erange set, when they
// do not fit. Inlined: it is the tail of every lookup into a caller's
// buffer.
[[gnu::always_inline]] inline servent *lay_into(sv_target *t, const char *strings, std::size_t size,
                                                const char *aliases, const alias_run &run,
                                                const char *port_at) {
  const std::size_t slash = slash_in(strings, size - 1);
  const std::size_t proto_room = slash < size - 1 ? 0 : 1;
  char **list = entry_room(t, run.count, size + proto_room + run.bytes);
  if (list == nullptr) return nullptr;
  char *to_strings = reinterpret_cast<char *>(list + run.count + 1);
  std::memcpy(to_strings, strings, size);
  char *to_aliases = to_strings + size + proto_room;
  std::memcpy(to_aliases, aliases, run.bytes);
  servent *e = t->result;
  split_into(e, to_strings, size, slash);
  point_into(e, list, to_aliases, run);
  e->s_port = port_of(port_at);
  return e;
}

// A port record decoded as decode_port_record decodes it, into t instead
// of sv's entry; null when it is refused, or with t->erange set when it
// does not fit. The value's first string and its aliases lie one after
// the other there as they do in the value.
servent *decode_port_record_into(const db::dbt *key, const db::dbt *value, sv_target *t) {
  if (key->size < kPortKeyPrefix || value->size < kPortBytes) return nullptr;
  char *v = static_cast<char *>(value->data);
  const std::size_t first = strnlen(v, value->size - 1) + 1;
  if (first > kLineBufSize) return nullptr;
  v[value->size - 1] = '\0';
  alias_run run;
  measure_aliases(v + first, value->size - first, &run);
  // The key's port is read last: t's buffer is not linebuf, where it lies.
  return lay_into(t, v, first, v + first, run,
                  static_cast<const char *>(key->data) + kPortKeyPrefix - kPortBytes);
}

// A name or alias record decoded as decode_name_record decodes it, into t
// instead of sv's entry; null when it is refused, or with t->erange set
// when it does not fit.
servent *decode_name_record_into(const db::dbt *key, const db::dbt *value, sv_target *t) {
  if (key->size == 0 || value->size < kPortBytes) return nullptr;
  char *v = static_cast<char *>(value->data);
  if (value->size > kPortBytes) v[value->size - 1] = '\0';
  alias_run run;
  measure_aliases(v + kPortBytes, value->size - kPortBytes, &run);
  // "name/proto" and its zero byte, cut to linebuf's size as the entry's
  // copy is; it is the key of a get, built from two strings, so no byte
  // before its last is zero.
  const std::size_t key_size = key->size < kLineBufSize ? key->size : kLineBufSize;
  const auto *k = static_cast<const char *>(key->data);
  return lay_into(t, k, key_size, v + kPortBytes, run, v);
}

// The record of the run that key[0, prefix) begins, at or after key (size
// bytes, built in linebuf): the smallest such key in byte order.
servent *next_in_run(lclsv_state *st, std::size_t prefix, std::size_t size) {
  char *key = st->reader.linebuf;
  db::dbt k{key, size};
  db::dbt v{};
  if (seek_from(st, &k, &v) != 0) return nullptr;
  if (k.size < prefix || std::memcmp(k.data, key, prefix) != 0) return nullptr;
  return answer(st, &k, &v);
}

// Writes after and two zero bytes at key: the key sorts right behind the
// record of protocol after, before every longer protocol that begins with
// it. Nothing is written for a null after. The key's size, or 0 when it
// would not fit linebuf.
std::size_t after_protocol(char *key, std::size_t at, const held_string &after) {
  if (after.str == nullptr) return at + 1;
  if (after.str != after.copy || at + after.len + 2 > kLineBufSize) return 0;
  std::memcpy(key + at, after.str, after.len);
  key[at + after.len] = '\0';
  return at + after.len + 2;
}

}  // namespace

void sv_keep_across_fork() { db::keep_across_fork(); }

bool sv_reads_database(const sv_accessor *sv) {
  return static_cast<const lclsv_state *>(sv->state)->db != nullptr;
}

bool sv_database_vouches(sv_accessor *sv) {
  db::handle *h = static_cast<const lclsv_state *>(sv->state)->db;
  return h != nullptr && (db::note(h) & kNoteReadAlike) != 0;
}

bool sv_has_source(const sv_accessor *sv) {
  const auto *st = static_cast<const lclsv_state *>(sv->state);
  return st->db != nullptr || st->reader.fp != nullptr;
}

void sv_database_probed(sv_accessor *sv) { state_of(sv)->db_probed = true; }

bool sv_read_failed(const sv_accessor *sv) {
  return static_cast<const lclsv_state *>(sv->state)->db_failed;
}

void sv_fail_read(sv_accessor *sv) { inconsistent(state_of(sv)); }

servent *sv_lookup_name_after(sv_accessor *sv, const char *name, const char *after) {
  lclsv_state *st = state_of(sv);
  if (!hold_name_args(st, name, after)) return nullptr;
  const held_string &n = st->name_arg;
  const held_string &a = st->proto_arg;
  if (st->db == nullptr || n.str != n.copy || n.len + 1 >= kLineBufSize) return nullptr;
  char *key = st->reader.linebuf;
  std::memcpy(key, n.str, n.len);
  key[n.len] = '/';
  key[n.len + 1] = '\0';
  const std::size_t size = after_protocol(key, n.len + 1, a);
  if (size == 0) return nullptr;
  return next_in_run(st, n.len + 1, size);
}

servent *sv_lookup_name_into(sv_accessor *sv, const char *name, const char *proto,
                             sv_target *target) {
  lclsv_state *st = state_of(sv);
  target->erange = false;
  const std::size_t name_len = std::strlen(name);
  const std::size_t proto_len = std::strlen(proto);
  const std::size_t key_size = name_len + 1 + proto_len + 1;
  begin_operation(st);
  open_source(st);
  if (st->db == nullptr || key_size > kLineBufSize) return sv_lookup_name(sv, name, proto);
  char *key = st->reader.linebuf;
  std::memcpy(key, name, name_len);
  key[name_len] = '/';
  std::memcpy(key + name_len + 1, proto, proto_len);
  key[key_size - 1] = '\0';
  db::dbt k{key, key_size};
  db::dbt v{};
  if (checked(st, db::get(st->db, &k, &v, 0)) != 0) return nullptr;
  servent *e = decode_name_record_into(&k, &v, target);
  if (e == nullptr && !target->erange) return inconsistent(st);
  return e;
}

servent *sv_lookup_port_into(sv_accessor *sv, int port, const char *proto, sv_target *target) {
  lclsv_state *st = state_of(sv);
  target->erange = false;
  begin_operation(st);
  open_source(st);
  if (st->db == nullptr) return sv_lookup_port(sv, port, proto);
  char *key = st->reader.linebuf;
  write_port_key_prefix(key, static_cast<std::uint16_t>(port));
  // A longer protocol is cut, as lookup_port cuts it.
  const std::size_t len = strnlen(proto, kMaxPortKeyProto);
  std::memcpy(key + kPortKeyPrefix, proto, len);
  key[kPortKeyPrefix + len] = '\0';
  db::dbt k{key, kPortKeyPrefix + len + 1};
  db::dbt v{};
  if (checked(st, db::get(st->db, &k, &v, 0)) != 0) return nullptr;
  servent *e = decode_port_record_into(&k, &v, target);
  if (e == nullptr && !target->erange) return inconsistent(st);
  return e;
}

servent *sv_lookup_port_after(sv_accessor *sv, int port, const char *after) {
  lclsv_state *st = state_of(sv);
  held_string &a = st->proto_arg;
  hold(&a, after, st->args);
  begin_operation(st);
  open_source(st);
  if (st->db == nullptr) return nullptr;
  char *key = st->reader.linebuf;
  write_port_key_prefix(key, static_cast<std::uint16_t>(port));
  key[kPortKeyPrefix] = '\0';
  std::size_t size = after_protocol(key, kPortKeyPrefix, a);
  if (size == 0) return nullptr;
  // Without a protocol the four port bytes alone are the smallest key.
  if (a.str == nullptr) size = kPortKeyPrefix;
  return next_in_run(st, kPortKeyPrefix, size);
}

servent *sv_decode_record(lclsv_file *sv, const db::dbt *key, const db::dbt *value) {
  if (key->size == 0) return nullptr;
  // A port key begins with a zero byte; a name or alias key never does.
  if (static_cast<const char *>(key->data)[0] == '\0') return decode_port_record(sv, key, value);
  return decode_name_record(sv, key, value);
}

namespace {

sv_accessor *make_accessor(void *object, void *state, void (*close)(sv_accessor *)) {
  auto *st = new (state) lclsv_state;
  std::memset(st, 0, offsetof(lclsv_state, reader));
  st->reader.fp = nullptr;
  st->seq_flag = db::R_FIRST;
  return new (object) sv_accessor{st,        close,      sv_lookup_name, sv_lookup_port, sv_next,
                                  sv_rewind, sv_release, nullptr,        nullptr};
}

}  // namespace

sv_accessor *sv_create_in(sv_storage *storage) {
  return make_accessor(storage->bytes, storage->bytes + kStateOffset, sv_close_in_place);
}

}  // namespace portdex

extern "C" sv_accessor *__vex_lcl_sv(void) {
  using namespace portdex;
  void *object = __memget(sizeof(sv_accessor));
  if (object == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  void *state = __memget(sizeof(lclsv_state));
  if (state == nullptr) {
    __memput(object, sizeof(sv_accessor));
    errno = ENOMEM;
    return nullptr;
  }
  return make_accessor(object, state, sv_close);
}
