// Arbitrary bytes as a services file, read through the line reader until it
// gives null. Every entry must lie in the record's line buffer, terminated
// there, with at most 34 aliases and a null pointer after them, a port in
// the low 16 bits and a protocol that is never null; and it must equal what
// a plain reference reading of the same bytes gives.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "portdex/services.h"
#include "services/limits.h"

namespace {

using portdex::kLineReadSize;
using portdex::kMaxAliases;

struct entry {
  std::string name, proto;
  int port = 0;
  std::vector<std::string> aliases;
};

bool ends_line(char c) { return c == '\0' || c == '\n' || c == '#'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The fields of one line, or false when the line is skipped. text ends with
// a zero byte, as the line buffer does.
bool reference_parse(const std::string &text, entry *e) {
  const char *s = text.c_str();
  std::size_t i = 0;
  if (s[0] == '#') return false;
  while (!ends_line(s[i]) && !is_blank(s[i])) ++i;
  if (!is_blank(s[i])) return false;
  e->name.assign(s, i);
  while (is_blank(s[i])) ++i;
  if (ends_line(s[i])) return false;
  char *end = nullptr;
  long port = std::strtol(s + i, &end, 10);
  if (end == s + i || (*end != '/' && *end != ',')) return false;
  e->port = static_cast<int>(static_cast<std::uint16_t>(port));
  i = static_cast<std::size_t>(end - s) + 1;
  std::size_t start = i;
  while (!ends_line(s[i]) && !is_blank(s[i])) ++i;
  e->proto.assign(s + start, i - start);
  while (is_blank(s[i])) {
    while (is_blank(s[i])) ++i;
    if (ends_line(s[i])) break;
    start = i;
    while (!ends_line(s[i]) && !is_blank(s[i])) ++i;
    if (e->aliases.size() < kMaxAliases) e->aliases.emplace_back(s + start, i - start);
  }
  return true;
}

// What fgets with kLineReadSize gives, line by line, each cut at its first
// zero byte as the reader sees it.
std::vector<entry> reference_read(std::string_view data) {
  std::vector<entry> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t len = std::min<std::size_t>(data.size() - pos, kLineReadSize - 1);
    std::size_t nl = data.substr(pos, len).find('\n');
    if (nl != std::string_view::npos) len = nl + 1;
    std::string text(data.substr(pos, len));
    text.resize(std::strlen(text.c_str()));
    pos += len;
    entry e;
    if (reference_parse(text, &e)) out.push_back(std::move(e));
  }
  return out;
}

// A string that starts inside buf[0, size) and ends there with a zero byte.
bool inside(const char *s, const char *buf, std::size_t size) {
  if (s < buf || s >= buf + size) return false;
  return std::memchr(s, '\0', static_cast<std::size_t>(buf + size - s)) != nullptr;
}

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "line reader: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer; an empty file is a unit test
  std::vector<char> bytes(data, data + size);
  static lclsv_file sv;
  sv.fp = fmemopen(bytes.data(), bytes.size(), "r");
  if (sv.fp == nullptr) return 0;

  const std::vector<entry> want =
      reference_read(std::string_view(reinterpret_cast<const char *>(data), size));
  std::size_t n = 0;
  // The reader writes at most the bytes that fgets fills.
  const char *buf = sv.linebuf;
  constexpr std::size_t used = kLineReadSize;
  while (servent *e = __vex_lclsv_fnxt(&sv)) {
    check(e == &sv.entry, "the entry is not the record's");
    check(e->s_name == buf, "the name does not start the line buffer");
    check(inside(e->s_name, buf, used), "name outside the line buffer");
    check(e->s_proto != nullptr, "null protocol");
    check(inside(e->s_proto, buf, used), "protocol outside the line buffer");
    check((e->s_port & ~0xffff) == 0, "bits above the port");
    check(e->s_aliases == sv.alias_slots, "alias list is not the record's");
    std::size_t a = 0;
    while (a <= kMaxAliases && e->s_aliases[a] != nullptr) {
      check(inside(e->s_aliases[a], buf, used), "alias outside the line buffer");
      ++a;
    }
    check(a <= kMaxAliases, "more than 34 aliases, or no null pointer after them");

    check(n < want.size(), "more entries than the reference");
    const entry &w = want[n++];
    check(w.name == e->s_name, "name differs from the reference");
    check(w.proto == e->s_proto, "protocol differs from the reference");
    check(w.port == ntohs(static_cast<std::uint16_t>(e->s_port)),
          "port differs from the reference");
    check(w.aliases.size() == a, "alias count differs from the reference");
    for (std::size_t i = 0; i < a; ++i)
      check(w.aliases[i] == e->s_aliases[i], "alias differs from the reference");
  }
  check(n == want.size(), "fewer entries than the reference");
  std::fclose(sv.fp);
  return 0;
}
