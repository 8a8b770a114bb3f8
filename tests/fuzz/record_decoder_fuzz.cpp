// Arbitrary key and value bytes for the record decoder, both kinds of
// record. The key and the value each lie in a heap block of exactly their
// size, so that AddressSanitizer catches any byte read or written past
// them; the decoded entry must point only into the line buffer (name,
// protocol) and the value (aliases), every string terminated there; only
// the value's last byte may change, and a refused record changes nothing.
//
// Input: one byte of mode, two bytes of key size (little-endian, cut to
// what is left), the key, then the value. Mode bit 0 makes the key a port
// key (first byte zero); bit 1 places the key in the line buffer itself, as
// after a keyed read.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "portdex/services.h"
#include "services/db.h"
#include "services/lcl_sv_internal.h"
#include "services/limits.h"

namespace {

using portdex::kLineBufSize;
using portdex::kMaxAliases;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "record decoder: %s\n", what);
    std::abort();
  }
}

bool inside(const char *s, const char *buf, std::size_t size) {
  if (s < buf || s >= buf + size) return false;
  return std::memchr(s, '\0', static_cast<std::size_t>(buf + size - s)) != nullptr;
}

std::uint16_t bytes16(const char *p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  std::size_t key_size = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  const std::uint8_t *key_bytes = data + 3;
  const std::size_t value_size = size - 3 - key_size;
  const bool port_kind = (mode & 1) != 0;
  const bool key_in_linebuf = (mode & 2) != 0 && key_size <= kLineBufSize;

  // Exact-size heap blocks; a zero-size value still gets a block of its own.
  auto sv = std::make_unique<lclsv_file>();
  std::memset(sv.get(), 0x5a, sizeof(lclsv_file));
  sv->fp = nullptr;
  std::unique_ptr<char[]> key_block(new char[std::max<std::size_t>(key_size, 1)]);
  std::unique_ptr<char[]> value_block(new char[std::max<std::size_t>(value_size, 1)]);
  char *key = key_in_linebuf ? sv->linebuf : key_block.get();
  if (key_size != 0) std::memcpy(key, key_bytes, key_size);
  if (port_kind && key_size != 0) key[0] = '\0';
  if (value_size != 0) std::memcpy(value_block.get(), key_bytes + key_size, value_size);
  char *value = value_block.get();

  const std::vector<char> key_before(key, key + key_size);
  const std::vector<char> value_before(value, value + value_size);
  const std::vector<char> linebuf_before(sv->linebuf, sv->linebuf + kLineBufSize);

  portdex::db::dbt k{key, key_size};
  portdex::db::dbt v{value, value_size};
  servent *e = portdex::sv_decode_record(sv.get(), &k, &v);

  check(sv->fp == nullptr, "the record's file pointer was written");
  if (!key_in_linebuf) {
    check(std::equal(key_before.begin(), key_before.end(), key), "the key was written");
  }
  if (e == nullptr) {
    check(std::equal(value_before.begin(), value_before.end(), value),
          "a refused record's value was written");
    check(std::equal(linebuf_before.begin(), linebuf_before.end(), sv->linebuf),
          "a refused record wrote the line buffer");
    return 0;
  }

  check(e == &sv->entry, "the entry is not the record's");
  check(value_size >= 2, "a value shorter than the port bytes was accepted");
  check(std::equal(value_before.begin(), value_before.end() - 1, value),
        "a value byte other than the last was written");
  check(e->s_name == sv->linebuf, "the name does not start the line buffer");
  check(inside(e->s_name, sv->linebuf, kLineBufSize), "name outside the line buffer");
  check(e->s_proto == nullptr || inside(e->s_proto, sv->linebuf, kLineBufSize),
        "protocol outside the line buffer");
  check((e->s_port & ~0xffff) == 0, "bits above the port");
  const bool is_port_record = key_before[0] == '\0';
  check(e->s_port == bytes16(is_port_record ? key_before.data() + 2 : value_before.data()),
        "the port is not the record's port bytes");
  // The name comes from the key of a name record, from the value's first
  // string in a port record; it ends at the first "/" of either.
  const char *source = is_port_record ? value_before.data() : key_before.data();
  check(std::memcmp(e->s_name, source, std::strlen(e->s_name)) == 0,
        "the name is not the record's");
  check(e->s_aliases == sv->alias_slots, "alias list is not the record's");
  std::size_t a = 0;
  while (a <= kMaxAliases && e->s_aliases[a] != nullptr) {
    check(inside(e->s_aliases[a], value, value_size), "alias outside the value");
    ++a;
  }
  check(a <= kMaxAliases, "more than 34 aliases, or no null pointer after them");
  return 0;
}
