#include "records.h"

#include <arpa/inet.h>
#include <err.h>
#include <unistd.h>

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

// Each entry is kept once, however many records it gives, laid out so
// that the records most often asked for lie whole in it: the number of its
// aliases (1 byte, kSlowValues set when an alias must be left out of a
// value), the protocol's length (1 byte, or 255 and two more), the sizes of
// its name key and of its name value (2 bytes each), then its name key
// ("name/proto" and its zero byte), the length of each alias (1 byte, 255
// for one that long or longer), its name value (the port bytes, then each
// alias and its zero byte) and, with kSlowValues, the size of its port
// value (2 bytes). A record is known by its entry's offset and which of its
// keys it has: the name, an alias by its place, or the port, in the order
// they are put. The name record's key and the value that the name and
// alias records share are handed out where they lie; the others are built.
constexpr unsigned kKindBits = 6;
constexpr std::uint64_t kNameKind = 0;
constexpr std::uint64_t kPortKind = (1u << kKindBits) - 1;
static_assert(kMaxAliases < kPortKind, "an alias's kind stays below the port's");
constexpr std::uint64_t kMaxOffset = db::kMaxRef >> kKindBits;
constexpr byte kSlowValues = 0x80;
static_assert(kMaxAliases < kSlowValues);
constexpr std::size_t kLongLength = 255;

static_assert(kKeyBufSize <= db::kSourceScratch && kValueBufSize <= db::kSourceScratch);

struct text {
  const byte *p;
  std::size_t n;
};

std::uint16_t take16(const byte *p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void put16(byte *p, std::size_t v) {
  const auto v16 = static_cast<std::uint16_t>(v);
  std::memcpy(p, &v16, 2);
}

struct entry_view {
  std::size_t aliases;
  bool slow;
  std::size_t proto_len;
  text name_key;  // with its zero byte
  const byte *lengths;
  text name_value;

  explicit entry_view(const byte *e)
      : aliases(e[0] & ~kSlowValues), slow((e[0] & kSlowValues) != 0) {
    const byte *p = e + 2;
    proto_len = e[1];
    if (proto_len == kLongLength) {
      proto_len = take16(p);
      p += 2;
    }
    name_key.n = take16(p);
    name_value.n = take16(p + 2);
    name_key.p = p + 4;
    lengths = name_key.p + name_key.n;
    name_value.p = lengths + aliases;
  }

  const byte *port() const { return name_value.p; }
  text proto() const { return {name_key.p + name_key.n - 1 - proto_len, proto_len}; }
  text name() const { return {name_key.p, name_key.n - proto_len - 2}; }
  const byte *first_alias() const { return name_value.p + kPortBytes; }
  const byte *end() const { return name_value.p + name_value.n; }
  std::size_t port_value_size() const {
    return slow ? take16(end()) : name_key.n + name_value.n - kPortBytes;
  }

  // Alias k, from 1, without its zero byte.
  text alias(std::uint64_t k) const {
    const byte *p = first_alias();
    for (std::uint64_t i = 1; i < k; ++i) p += length(i, p) + 1;
    return {p, length(k, p)};
  }
  // The length of alias k, which begins at p.
  std::size_t length(std::uint64_t k, const byte *p) const {
    const std::size_t n = lengths[k - 1];
    return n != kLongLength ? n : std::strlen(reinterpret_cast<const char *>(p));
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

// The aliases of v that fit, each with its zero byte, after the size bytes
// that begin value.
std::size_t append_aliases(byte *value, std::size_t size, const entry_view &v) {
  const byte *p = v.first_alias();
  return fit_aliases(size, v.aliases, [&](std::size_t i, std::size_t at) {
    const std::size_t n = v.length(i + 1, p) + 1;
    if (n <= kValueBufSize - at) short_copy(value + at, p, n);
    p += n;
    return n;
  });
}

// The size of v's name value when some alias may be left out of it.
std::size_t name_value_size(const entry_view &v) {
  const byte *p = v.first_alias();
  return fit_aliases(kPortBytes, v.aliases, [&](std::size_t i, std::size_t) {
    const std::size_t n = v.length(i + 1, p) + 1;
    p += n;
    return n;
  });
}

std::size_t port_key(byte *key, const entry_view &v) {
  const text proto = v.proto();
  std::memset(key, 0, kPortKeyPrefix - kPortBytes);
  std::memcpy(key + kPortKeyPrefix - kPortBytes, v.port(), kPortBytes);
  short_copy(key + kPortKeyPrefix, proto.p, proto.n + 1);
  return kPortKeyPrefix + proto.n + 1;
}

// The name key of the entry at e: its size is the first of the two sizes.
const byte *entry_sizes(const byte *e) { return e + (e[1] != kLongLength ? 2 : 4); }

class entry_records final : public db::record_source {
 public:
  mapped_buffer store;

  entry_view entry(std::uint64_t ref) const {
    return entry_view(store.data() + (ref >> kKindBits));
  }

  // The name record's key and the name value, the most asked for, are
  // found from the sizes alone; the rest from the whole entry.
  db::dbt key(std::uint64_t ref, byte *scratch) const override {
    if ((ref & kPortKind) == kNameKind) {
      const byte *p = entry_sizes(store.data() + (ref >> kKindBits));
      return {const_cast<byte *>(p + 4), take16(p)};
    }
    return built_key(ref, scratch);
  }

  db::dbt value(std::uint64_t ref, byte *scratch) const override {
    const byte *e = store.data() + (ref >> kKindBits);
    if ((e[0] & kSlowValues) != 0) return built_value(ref, scratch);
    const byte *p = entry_sizes(e);
    const std::size_t key_size = take16(p);
    const std::size_t name_value = take16(p + 2);
    const byte *value = p + 4 + key_size + e[0];
    if ((ref & kPortKind) != kPortKind) return {const_cast<byte *>(value), name_value};
    // The name key, then the aliases of the name value.
    short_copy(scratch, p + 4, key_size);
    short_copy(scratch + key_size, value + kPortBytes, name_value - kPortBytes);
    return {scratch, key_size + name_value - kPortBytes};
  }

  void sizes(std::uint64_t ref, std::size_t *key, std::size_t *value) const override {
    const byte *e = store.data() + (ref >> kKindBits);
    if ((e[0] & kSlowValues) == 0 && e[1] != kLongLength) {
      const std::size_t key_size = take16(e + 2);
      const std::size_t name_value = take16(e + 4);
      const std::uint64_t kind = ref & kPortKind;
      if (kind == kNameKind) {
        *key = key_size;
        *value = name_value;
        return;
      }
      if (kind == kPortKind) {
        *key = kPortKeyPrefix + e[1] + 1;
        *value = key_size + name_value - kPortBytes;
        return;
      }
      const std::size_t alias = e[6 + key_size + kind - 1];
      if (alias != kLongLength) {
        *key = alias + e[1] + 2;
        *value = name_value;
        return;
      }
    }
    other_sizes(ref, key, value);
  }

 private:
  [[gnu::noinline]] db::dbt built_key(std::uint64_t ref, byte *scratch) const {
    const entry_view v = entry(ref);
    const std::uint64_t kind = ref & kPortKind;
    if (kind == kPortKind) return {scratch, port_key(scratch, v)};
    const text a = v.alias(kind);
    const text proto = v.proto();
    return {scratch, join(scratch, a.p, a.n, proto.p, proto.n)};
  }

  [[gnu::noinline]] db::dbt built_value(std::uint64_t ref, byte *scratch) const {
    const entry_view v = entry(ref);
    if ((ref & kPortKind) != kPortKind) {
      std::memcpy(scratch, v.port(), kPortBytes);
      return {scratch, append_aliases(scratch, kPortBytes, v)};
    }
    short_copy(scratch, v.name_key.p, v.name_key.n);
    if (v.slow) return {scratch, append_aliases(scratch, v.name_key.n, v)};
    const std::size_t aliases = v.name_value.n - kPortBytes;
    short_copy(scratch + v.name_key.n, v.first_alias(), aliases);
    return {scratch, v.name_key.n + aliases};
  }

  [[gnu::noinline]] void other_sizes(std::uint64_t ref, std::size_t *key,
                                     std::size_t *value) const {
    const entry_view v = entry(ref);
    const std::uint64_t kind = ref & kPortKind;
    if (kind == kPortKind) {
      *key = kPortKeyPrefix + v.proto_len + 1;
      *value = v.port_value_size();
      return;
    }
    *key = kind == kNameKind ? v.name_key.n : v.alias(kind).n + v.proto_len + 2;
    *value = v.slow ? name_value_size(v) : v.name_value.n;
  }
};

// The lines of warn_not_overwritten not yet given to the stream.
struct warning_lines {
  static constexpr std::size_t kPrefixMax = 256;
  char prefix[kPrefixMax];  // the program name and the text, once for every line
  std::size_t prefix_len = 0;
  bool prefix_made = false;
  std::size_t used = 0;
  char text[std::size_t{1} << 16];

  void flush() {
    // Straight to the stream's descriptor once what the stream holds is
    // out: through the stream, each block would be copied into its buffer
    // first.
    std::fflush(stderr);
    const int fd = fileno(stderr);
    for (const char *p = text; p != text + used;) {
      const ssize_t n = ::write(fd, p, static_cast<std::size_t>(text + used - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // as the stream would, the warnings are let go
      p += n;
    }
    used = 0;
  }
};
warning_lines warnings;

// warnx("will not overwrite %s/%s", what, proto) in the same bytes, written
// in blocks (see warning_lines): a list that repeats its names draws
// thousands, and formatting each through printf cost as much as storing
// the records.
void warn_not_overwritten(const void *what, std::size_t what_len, const void *proto,
                          std::size_t proto_len) {
  static constexpr char kText[] = ": will not overwrite ";
  warning_lines &w = warnings;
  if (!w.prefix_made) {
    w.prefix_made = true;
    const char *name = program_invocation_short_name;
    const std::size_t name_len = std::strlen(name);
    if (name_len + sizeof kText - 1 <= sizeof w.prefix) {
      std::memcpy(w.prefix, name, name_len);
      std::memcpy(w.prefix + name_len, kText, sizeof kText - 1);
      w.prefix_len = name_len + sizeof kText - 1;
    }
  }
  const std::size_t n = w.prefix_len + what_len + 1 + proto_len + 1;
  if (w.prefix_len == 0) {  // a program name of some hundred bytes
    warnx("will not overwrite %.*s/%.*s", static_cast<int>(what_len),
          static_cast<const char *>(what), static_cast<int>(proto_len),
          static_cast<const char *>(proto));
    return;
  }
  if (n > sizeof w.text - w.used) w.flush();
  char *p = w.text + w.used;
  short_copy(p, w.prefix, w.prefix_len);
  p += w.prefix_len;
  short_copy(p, what, what_len);
  p += what_len;
  *p++ = '/';
  short_copy(p, proto, proto_len);
  p += proto_len;
  *p = '\n';
  w.used += n;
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
  const text proto = v.proto();
  if (kind == kPortKind) {
    char number[8];
    char *end = number + sizeof number;
    char *p = port_digits(take16(v.port()), end);
    warn_not_overwritten(p, static_cast<std::size_t>(end - p), proto.p, proto.n);
    return;
  }
  const text t = kind == kNameKind ? v.name() : v.alias(kind);
  warn_not_overwritten(t.p, t.n, proto.p, proto.n);
}

// Adds the record of key, with its zero byte; a failure ends the run.
void add_named(builder *b, std::uint64_t ref, const byte *key, std::size_t key_size) {
  const db::dbt k{const_cast<byte *>(key), key_size};
  if (db::add(b->w, ref, &k) != 0) {
    // The message outlives the entries.
    char text[kKeyBufSize];
    std::memcpy(text, key, key_size);
    abandon(b);
    errx(1, "failed to write %s", text);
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
  const std::size_t key_size = name_len + 1 + proto_len + 1;
  if (key_size > kKeyBufSize) return;
  const std::uint16_t port = static_cast<std::uint16_t>(e->s_port);

  std::size_t alias_len[kMaxAliases];
  std::size_t aliases = 0;
  std::size_t block = 0;  // the aliases with their zero bytes
  for (char *const *a = e->s_aliases; *a != nullptr; ++a) {
    alias_len[aliases] = std::strlen(*a);
    block += alias_len[aliases++] + 1;
  }
  // Every alias fits in both values when it fits in the port's, the longer.
  const bool slow = key_size + block > kValueBufSize;
  const std::size_t header = 6 + (proto_len < kLongLength ? 0 : 2);
  const std::size_t size = header + key_size + aliases + kPortBytes + block + (slow ? 2 : 0);

  // The entry itself.
  const std::size_t offset = b->records.store.size();
  byte *at = offset <= kMaxOffset ? b->records.store.extend(size) : nullptr;
  if (at == nullptr) {
    join(b->key, e->s_name, name_len, e->s_proto, proto_len);
    abandon(b);
    errx(1, "failed to write %s", reinterpret_cast<const char *>(b->key));
  }
  at[0] = static_cast<byte>(aliases | (slow ? kSlowValues : 0));
  byte *p = at + 1;
  if (proto_len < kLongLength) {
    *p++ = static_cast<byte>(proto_len);
  } else {
    *p++ = kLongLength;
    put16(p, proto_len);
    p += 2;
  }
  put16(p, key_size);
  put16(p + 2, kPortBytes + block);
  byte *const key = p + 4;
  join(key, e->s_name, name_len, e->s_proto, proto_len);
  p = key + key_size;
  for (std::size_t i = 0; i < aliases; ++i)
    *p++ = static_cast<byte>(alias_len[i] < kLongLength ? alias_len[i] : kLongLength);
  std::memcpy(p, &port, kPortBytes);
  p += kPortBytes;
  byte *const first_alias = p;
  for (std::size_t i = 0; i < aliases; ++i) {
    short_copy(p, e->s_aliases[i], alias_len[i] + 1);
    p += alias_len[i] + 1;
  }
  if (slow) {
    const auto each = [&](std::size_t i, std::size_t) { return alias_len[i] + 1; };
    put16(p, fit_aliases(key_size, aliases, each));
  }

  // Its records, by reference.
  const std::uint64_t ref = std::uint64_t{offset} << kKindBits;
  add_named(b, ref | kNameKind, key, key_size);
  p = first_alias;
  for (std::size_t i = 0; i < aliases; ++i) {
    const std::size_t n = alias_len[i] + 1 + proto_len + 1;
    if (n <= kKeyBufSize)
      add_named(b, ref | (i + 1), b->key, join(b->key, p, alias_len[i], e->s_proto, proto_len));
    p += alias_len[i] + 1;
  }
  // A protocol too long for the key buffer has no port record.
  if (kPortKeyPrefix + proto_len + 1 > kKeyBufSize) return;
  write_port_key_prefix(reinterpret_cast<char *>(b->key), port);
  short_copy(b->key + kPortKeyPrefix, e->s_proto, proto_len + 1);
  const db::dbt k{b->key, kPortKeyPrefix + proto_len + 1};
  if (db::add(b->w, ref | kPortKind, &k) != 0) port_failed(b, port, e->s_proto);
}

void set_note(builder *b, std::uint32_t flags) { db::set_note(b->w, flags); }

int finish(builder *b) {
  const int ret = db::close(b->w, warn_repeated, b);
  const int saved = errno;
  warnings.flush();
  delete b;
  errno = saved;
  return ret;
}

int write_database(builder *b) {
  const int ret = db::write(b->w, warn_repeated, b);
  const int saved = errno;
  warnings.flush();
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
