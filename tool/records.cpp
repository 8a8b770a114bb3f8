#include "records.h"

#include <arpa/inet.h>
#include <err.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "db_writer.h"
#include "mapped_buffer.h"
#include "services/limits.h"
#include "services/record_layout.h"
#include "short_copy.h"

namespace portdex {
namespace {

using byte = unsigned char;

// Each entry is kept once, however many records it gives: the number of
// its aliases (1 byte), its port bytes, the sizes of its name and port
// records' values (2 bytes each), then its protocol, its name and each
// alias as a length and the bytes. A length below 255 takes one byte, a
// longer one (a field is shorter than a line) 255 and two more. The records
// are built from it when they are ordered and written; a record is known
// by its entry's offset and which of its keys it has: the name, an alias by
// its place, or the port, in the order they are put.
constexpr unsigned kKindBits = 6;
constexpr std::uint64_t kNameKind = 0;
constexpr std::uint64_t kPortKind = (1u << kKindBits) - 1;
static_assert(kMaxAliases < kPortKind, "an alias's kind stays below the port's");
constexpr std::uint64_t kMaxOffset = db::kMaxRef >> kKindBits;
constexpr std::size_t kEntryHeader = 1 + kPortBytes + 2 + 2;
constexpr std::size_t kLongLength = 255;

static_assert(kKeyBufSize <= db::kSourceScratch && kValueBufSize <= db::kSourceScratch);

struct text {
  const byte *p;
  std::size_t n;
};

std::size_t length_bytes(std::size_t n) { return n < kLongLength ? 1 : 3; }

byte *put_text(byte *to, const char *s, std::size_t n) {
  if (n < kLongLength) {
    *to++ = static_cast<byte>(n);
  } else {
    *to++ = kLongLength;
    const auto n16 = static_cast<std::uint16_t>(n);
    std::memcpy(to, &n16, 2);
    to += 2;
  }
  short_copy(to, s, n);
  return to + n;
}

text take_text(const byte **p) {
  std::size_t n = *(*p)++;
  if (n == kLongLength) {
    std::uint16_t n16;
    std::memcpy(&n16, *p, 2);
    *p += 2;
    n = n16;
  }
  const text t{*p, n};
  *p += n;
  return t;
}

std::uint16_t take16(const byte *p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

struct entry_view {
  std::size_t aliases;
  const byte *port;
  std::size_t name_value;
  std::size_t port_value;
  text proto;
  text name;
  const byte *first_alias;

  explicit entry_view(const byte *e)
      : aliases(e[0]),
        port(e + 1),
        name_value(take16(e + 1 + kPortBytes)),
        port_value(take16(e + 3 + kPortBytes)) {
    const byte *p = e + kEntryHeader;
    proto = take_text(&p);
    name = take_text(&p);
    first_alias = p;
  }

  // Alias k, from 1.
  text alias(std::uint64_t k) const {
    const byte *p = first_alias;
    text t{};
    for (std::uint64_t i = 0; i < k; ++i) t = take_text(&p);
    return t;
  }
};

// "%s/%s" of a and b with its zero byte, into out; the size written.
std::size_t join(byte *out, const void *a, std::size_t a_len, const void *b, std::size_t b_len) {
  short_copy(out, a, a_len);
  out[a_len] = '/';
  short_copy(out + a_len + 1, b, b_len);
  out[a_len + 1 + b_len] = '\0';
  return a_len + b_len + 2;
}

// The size of a value that begins with size bytes once each alias is
// appended with its zero byte, skipping one that would carry it past its
// buffer.
template <typename Each>
std::size_t fit_aliases(std::size_t size, std::size_t count, const Each &each) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = each(i, size);
    if (n <= kValueBufSize - size) size += n;
  }
  return size;
}

std::size_t append_aliases(byte *value, std::size_t size, const entry_view &v) {
  const byte *p = v.first_alias;
  return fit_aliases(size, v.aliases, [&](std::size_t, std::size_t at) {
    const text a = take_text(&p);
    if (a.n + 1 <= kValueBufSize - at) {
      short_copy(value + at, a.p, a.n);
      value[at + a.n] = '\0';
    }
    return a.n + 1;
  });
}

std::size_t port_key(byte *key, const entry_view &v) {
  std::memset(key, 0, kPortKeyPrefix - kPortBytes);
  std::memcpy(key + kPortKeyPrefix - kPortBytes, v.port, kPortBytes);
  short_copy(key + kPortKeyPrefix, v.proto.p, v.proto.n);
  key[kPortKeyPrefix + v.proto.n] = '\0';
  return kPortKeyPrefix + v.proto.n + 1;
}

class entry_records final : public db::record_source {
 public:
  mapped_buffer store;

  entry_view entry(std::uint64_t ref) const {
    return entry_view(store.data() + (ref >> kKindBits));
  }

  db::dbt key(std::uint64_t ref, byte *scratch) const override {
    const entry_view v = entry(ref);
    const std::uint64_t kind = ref & kPortKind;
    if (kind == kPortKind) return {scratch, port_key(scratch, v)};
    const text t = kind == kNameKind ? v.name : v.alias(kind);
    return {scratch, join(scratch, t.p, t.n, v.proto.p, v.proto.n)};
  }

  db::dbt value(std::uint64_t ref, byte *scratch) const override {
    const entry_view v = entry(ref);
    if ((ref & kPortKind) == kPortKind) {
      const std::size_t size = join(scratch, v.name.p, v.name.n, v.proto.p, v.proto.n);
      return {scratch, append_aliases(scratch, size, v)};
    }
    std::memcpy(scratch, v.port, kPortBytes);
    return {scratch, append_aliases(scratch, kPortBytes, v)};
  }

  void sizes(std::uint64_t ref, std::size_t *key, std::size_t *value) const override {
    const entry_view v = entry(ref);
    const std::uint64_t kind = ref & kPortKind;
    if (kind == kPortKind) {
      *key = kPortKeyPrefix + v.proto.n + 1;
      *value = v.port_value;
      return;
    }
    *key = (kind == kNameKind ? v.name.n : v.alias(kind).n) + v.proto.n + 2;
    *value = v.name_value;
  }
};

// warnx("will not overwrite %s/%s", what, proto) in the same bytes, written
// at once: a list that repeats its names draws thousands, and formatting
// each through printf cost as much as storing the records.
void warn_not_overwritten(const void *what, std::size_t what_len, const void *proto,
                          std::size_t proto_len) {
  static constexpr char kText[] = ": will not overwrite ";
  static constexpr std::size_t kPrefixMax = 256;
  // The program name and the text, laid out once for every line.
  static char line[kPrefixMax + kKeyBufSize];
  static std::size_t prefix_len = 0;
  if (prefix_len == 0) {
    const char *name = program_invocation_short_name;
    const std::size_t name_len = std::strlen(name);
    if (name_len + sizeof kText - 1 <= kPrefixMax) {
      std::memcpy(line, name, name_len);
      std::memcpy(line + name_len, kText, sizeof kText - 1);
      prefix_len = name_len + sizeof kText - 1;
    }
  }
  const std::size_t n = prefix_len + what_len + 1 + proto_len + 1;
  if (prefix_len == 0 || n > sizeof line) {  // a program name of some hundred bytes
    warnx("will not overwrite %.*s/%.*s", static_cast<int>(what_len),
          static_cast<const char *>(what), static_cast<int>(proto_len),
          static_cast<const char *>(proto));
    return;
  }
  char *p = line + prefix_len;
  short_copy(p, what, what_len);
  p += what_len;
  *p++ = '/';
  short_copy(p, proto, proto_len);
  p += proto_len;
  *p = '\n';
  // One thread writes the stream: its lock is not needed.
  fwrite_unlocked(line, 1, n, stderr);
}

// The port in decimal, as "%d" prints it, ending at end; where it begins.
char *port_digits(std::uint16_t port, char *end) {
  char *p = end;
  for (unsigned n = ntohs(port);; n /= 10) {
    *--p = static_cast<char>('0' + n % 10);
    if (n < 10) break;
  }
  return p;
}

}  // namespace

struct builder {
  entry_records records;
  db::writer *w = nullptr;
  byte key[kKeyBufSize];
};

namespace {

void warn_repeated(void *context, std::uint64_t ref) {
  const entry_view v = static_cast<builder *>(context)->records.entry(ref);
  const std::uint64_t kind = ref & kPortKind;
  if (kind == kPortKind) {
    char number[8];
    char *end = number + sizeof number;
    char *p = port_digits(take16(v.port), end);
    warn_not_overwritten(p, static_cast<std::size_t>(end - p), v.proto.p, v.proto.n);
    return;
  }
  const text t = kind == kNameKind ? v.name : v.alias(kind);
  warn_not_overwritten(t.p, t.n, v.proto.p, v.proto.n);
}

// Adds the record whose key is in b->key; a failure ends the run.
void add_named(builder *b, std::uint64_t ref, std::size_t key_size) {
  const db::dbt k{b->key, key_size};
  if (db::add(b->w, ref, &k) != 0) {
    abandon(b);
    errx(1, "failed to write %s", reinterpret_cast<const char *>(b->key));
  }
}

[[noreturn]] void port_failed(builder *b, std::uint16_t port, const char *proto) {
  abandon(b);
  errx(1, "failed to write %d/%s", ntohs(port), proto);
}

}  // namespace

namespace {

template <typename Target>
builder *make_builder(Target target) {
  auto *b = new (std::nothrow) builder;
  if (b == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  b->w = db::create(target, &b->records);
  if (b->w == nullptr) {
    const int saved = errno;
    delete b;
    errno = saved;
    return nullptr;
  }
  return b;
}

}  // namespace

builder *create_builder(const char *path) { return make_builder(path); }
builder *create_builder(int fd) { return make_builder(fd); }

void store_entry(builder *b, const servent *e) {
  const std::size_t name_len = std::strlen(e->s_name);
  const std::size_t proto_len = std::strlen(e->s_proto);
  if (name_len + 1 + proto_len + 1 > kKeyBufSize) return;
  const std::uint16_t port = static_cast<std::uint16_t>(e->s_port);

  std::size_t alias_len[kMaxAliases];
  std::size_t aliases = 0;
  std::size_t size =
      kEntryHeader + length_bytes(proto_len) + proto_len + length_bytes(name_len) + name_len;
  for (char *const *a = e->s_aliases; *a != nullptr; ++a) {
    alias_len[aliases] = std::strlen(*a);
    size += length_bytes(alias_len[aliases]) + alias_len[aliases];
    ++aliases;
  }
  const auto each = [&](std::size_t i, std::size_t) { return alias_len[i] + 1; };
  const std::size_t name_value = fit_aliases(kPortBytes, aliases, each);
  const std::size_t port_value = fit_aliases(name_len + 1 + proto_len + 1, aliases, each);

  // The entry itself.
  const std::size_t offset = b->records.store.size();
  byte *at = offset <= kMaxOffset ? b->records.store.extend(size) : nullptr;
  if (at == nullptr) {
    join(b->key, e->s_name, name_len, e->s_proto, proto_len);
    abandon(b);
    errx(1, "failed to write %s", reinterpret_cast<const char *>(b->key));
  }
  at[0] = static_cast<byte>(aliases);
  std::memcpy(at + 1, &port, kPortBytes);
  const auto values = std::array<std::uint16_t, 2>{static_cast<std::uint16_t>(name_value),
                                                   static_cast<std::uint16_t>(port_value)};
  std::memcpy(at + 1 + kPortBytes, values.data(), 4);
  byte *p = put_text(at + kEntryHeader, e->s_proto, proto_len);
  p = put_text(p, e->s_name, name_len);
  for (std::size_t i = 0; i < aliases; ++i) p = put_text(p, e->s_aliases[i], alias_len[i]);

  // Its records, by reference.
  const std::uint64_t ref = std::uint64_t{offset} << kKindBits;
  add_named(b, ref | kNameKind, join(b->key, e->s_name, name_len, e->s_proto, proto_len));
  for (std::size_t i = 0; i < aliases; ++i) {
    if (alias_len[i] + 1 + proto_len + 1 > kKeyBufSize) continue;
    add_named(b, ref | (i + 1), join(b->key, e->s_aliases[i], alias_len[i], e->s_proto, proto_len));
  }
  // A protocol too long for the key buffer has no port record.
  if (kPortKeyPrefix + proto_len + 1 > kKeyBufSize) return;
  write_port_key_prefix(reinterpret_cast<char *>(b->key), port);
  std::memcpy(b->key + kPortKeyPrefix, e->s_proto, proto_len + 1);
  const db::dbt k{b->key, kPortKeyPrefix + proto_len + 1};
  if (db::add(b->w, ref | kPortKind, &k) != 0) port_failed(b, port, e->s_proto);
}

void set_note(builder *b, std::uint32_t flags) { db::set_note(b->w, flags); }

int finish(builder *b) {
  const int ret = db::close(b->w, warn_repeated, b);
  const int saved = errno;
  delete b;
  errno = saved;
  return ret;
}

void abandon(builder *b) {
  const int saved = errno;
  db::abandon(b->w);
  delete b;
  errno = saved;
}

}  // namespace portdex
