#include "records.h"

#include <arpa/inet.h>
#include <err.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "services/record_layout.h"

namespace portdex {
namespace {

// "%s/%s" of a and b with its zero byte, into out; the size written.
std::size_t join(char *out, const char *a, std::size_t a_len, const char *b, std::size_t b_len) {
  std::memcpy(out, a, a_len);
  out[a_len] = '/';
  std::memcpy(out + a_len + 1, b, b_len + 1);
  return a_len + b_len + 2;
}

// Appends each alias with its zero byte, skipping one that would carry the
// value past its buffer; the new size of the value.
std::size_t append_aliases(char *value, std::size_t size, char *const *aliases) {
  for (char *const *a = aliases; *a != nullptr; ++a) {
    std::size_t n = std::strlen(*a) + 1;
    if (n > kValueBufSize - size) continue;
    std::memcpy(value + size, *a, n);
    size += n;
  }
  return size;
}

// 0 stored, 1 the key was there (the first value stays); failure ends the run.
int put_new(db::writer *h, const char *key, std::size_t key_size, const char *value,
            std::size_t value_size) {
  db::dbt k{const_cast<char *>(key), key_size};
  db::dbt v{const_cast<char *>(value), value_size};
  int ret = db::put(h, &k, &v, db::R_NOOVERWRITE);
  return ret < 0 ? -1 : ret;
}

// warnx("will not overwrite %s%s", what, proto) in the same bytes, written
// at once: a list that repeats its names draws thousands, and formatting
// each through printf cost as much as storing the records.
void warn_not_overwritten(const char *what, std::size_t what_len, const char *proto,
                          std::size_t proto_len) {
  static constexpr char kText[] = ": will not overwrite ";
  const char *name = program_invocation_short_name;
  const std::size_t name_len = std::strlen(name);
  char line[256 + kKeyBufSize];
  const std::size_t n = name_len + sizeof kText - 1 + what_len + proto_len + 1;
  if (n > sizeof line) {  // a program name of some hundred bytes
    warnx("will not overwrite %.*s%.*s", static_cast<int>(what_len), what,
          static_cast<int>(proto_len), proto);
    return;
  }
  char *p = line;
  std::memcpy(p, name, name_len);
  p += name_len;
  std::memcpy(p, kText, sizeof kText - 1);
  p += sizeof kText - 1;
  std::memcpy(p, what, what_len);
  p += what_len;
  std::memcpy(p, proto, proto_len);
  p += proto_len;
  *p = '\n';
  std::fwrite(line, 1, n, stderr);
}

void put_named(db::writer *h, const char *key, std::size_t key_size, const char *value,
               std::size_t value_size) {
  int ret = put_new(h, key, key_size, value, value_size);
  if (ret < 0) {
    db::abandon(h);  // released on every path, the failing one too
    errx(1, "failed to write %s", key);
  }
  // The key is "name/proto" and its zero byte.
  if (ret > 0) warn_not_overwritten(key, key_size - 1, "", 0);
}

}  // namespace

void store_entry(db::writer *h, const servent *e, record_buffers *b) {
  const std::size_t name_len = std::strlen(e->s_name);
  const std::size_t proto_len = std::strlen(e->s_proto);
  if (name_len + 1 + proto_len + 1 > kKeyBufSize) return;

  const std::uint16_t port = static_cast<std::uint16_t>(e->s_port);

  // Name record: the port bytes, then the aliases; shared by the alias records.
  std::size_t key_size = join(b->key, e->s_name, name_len, e->s_proto, proto_len);
  std::memcpy(b->value, &port, kPortBytes);
  const std::size_t value_size = append_aliases(b->value, kPortBytes, e->s_aliases);
  put_named(h, b->key, key_size, b->value, value_size);

  for (char *const *a = e->s_aliases; *a != nullptr; ++a) {
    std::size_t alias_len = std::strlen(*a);
    if (alias_len + 1 + proto_len + 1 > kKeyBufSize) continue;
    key_size = join(b->key, *a, alias_len, e->s_proto, proto_len);
    put_named(h, b->key, key_size, b->value, value_size);
  }

  // Port record; a protocol too long for the key buffer has none.
  if (kPortKeyPrefix + proto_len + 1 > kKeyBufSize) return;
  write_port_key_prefix(b->key, port);
  std::memcpy(b->key + kPortKeyPrefix, e->s_proto, proto_len + 1);
  key_size = kPortKeyPrefix + proto_len + 1;
  std::size_t port_value_size = join(b->value, e->s_name, name_len, e->s_proto, proto_len);
  port_value_size = append_aliases(b->value, port_value_size, e->s_aliases);
  int ret = put_new(h, b->key, key_size, b->value, port_value_size);
  if (ret < 0) {
    db::abandon(h);
    errx(1, "failed to write %d/%s", ntohs(port), e->s_proto);
  }
  if (ret > 0) {
    char number[8];  // "%d/" of the port
    char *end = number + sizeof number;
    char *p = end;
    *--p = '/';
    for (unsigned n = ntohs(port);; n /= 10) {
      *--p = static_cast<char>('0' + n % 10);
      if (n < 10) break;
    }
    warn_not_overwritten(p, static_cast<std::size_t>(end - p), e->s_proto, proto_len);
  }
}

}  // namespace portdex
