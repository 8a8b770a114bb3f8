// The services file line reader: the one parser of the services format.
// A line is cut apart in one pass, in place: each field ends where its
// delimiter is overwritten with a zero byte.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "portdex/services.h"
#include "services/limits.h"

namespace portdex {
namespace {

// A field runs to the end of the text read, a newline, a blank or "#".
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr bool ends_line(char c) { return c == '\0' || c == '\n' || c == '#'; }
constexpr bool is_delimiter(char c) { return ends_line(c) || is_blank(c); }

char *field_end(char *p) {
  while (!is_delimiter(*p)) ++p;
  return p;
}

char *skip_blanks(char *p) {
  while (is_blank(*p)) ++p;
  return p;
}

// Takes apart the line in sv->linebuf; null when the line is not usable.
servent *parse_line(lclsv_file *sv) {
  char *p = sv->linebuf;
  if (*p == '#') return nullptr;

  char *name = p;
  p = field_end(p);
  if (!is_blank(*p)) return nullptr;
  *p = '\0';
  p = skip_blanks(p + 1);
  if (ends_line(*p)) return nullptr;

  char *end = nullptr;
  long port = std::strtol(p, &end, 10);
  if (end == p || (*end != '/' && *end != ',')) return nullptr;

  servent *e = &sv->entry;
  e->s_name = name;
  // Kept modulo 65536, in network byte order, the bits above zero.
  e->s_port = htons(static_cast<std::uint16_t>(port));
  e->s_proto = end + 1;
  e->s_aliases = sv->alias_slots;

  std::size_t aliases = 0;
  p = field_end(end + 1);
  while (is_blank(*p)) {
    *p = '\0';
    p = skip_blanks(p + 1);
    if (ends_line(*p)) break;
    if (aliases < kMaxAliases) sv->alias_slots[aliases++] = p;
    p = field_end(p);
  }
  *p = '\0';
  sv->alias_slots[aliases] = nullptr;
  return e;
}

}  // namespace
}  // namespace portdex

extern "C" servent *__vex_lclsv_fnxt(lclsv_file *sv) {
  using namespace portdex;
  while (std::fgets(sv->linebuf, kLineReadSize, sv->fp) != nullptr) {
    if (servent *e = parse_line(sv)) return e;
  }
  return nullptr;
}
