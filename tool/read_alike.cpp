#include "read_alike.h"

#include <array>
#include <cstring>

#include "services/record_layout.h"

namespace portdex {
namespace {

// A byte of a name, protocol or alias to both: printable ASCII but the
// comment sign, and but "/", which both read as a byte of the field but
// which would make the database's key "a/b/tcp" that of name a and
// protocol b/tcp too. Looked up in a table: a list of 27,000 lines is
// walked byte by byte.
constexpr unsigned char kField = 1;
constexpr unsigned char kBlank = 2;

constexpr auto kClasses = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '!'; c < 0x7f; ++c) t[c] = c == '#' || c == '/' ? 0 : kField;
  t[' '] = t['\t'] = kBlank;
  return t;
}();

bool is_blank(char c) { return kClasses[static_cast<unsigned char>(c)] == kBlank; }
bool is_field(char c) { return kClasses[static_cast<unsigned char>(c)] == kField; }

// Both drop a comment whatever it holds; a zero byte would end the line
// reader's line but perhaps not files'. (feed_alike looks for one in
// every chunk at once, and asks no more.)
template <bool kNulChecked>
bool comment_alike(const char *from, const char *end) {
  return kNulChecked || std::memchr(from, '\0', static_cast<std::size_t>(end - from)) == nullptr;
}

// kEnded: line[size] is the line's newline, which no loop below takes for
// a blank, a field's byte or a digit, so the loops need not look for the
// end as well (the check walks every byte of the file).
template <bool kNulChecked, bool kEnded>
bool line_alike(const char *line, std::size_t size) {
  if (size > kAlikeLineMax) return false;
  const char *q = line;
  const char *const end = line + size;
  const auto within = [&] { return kEnded || q < end; };
  const auto skip_blanks = [&] {
    while (within() && is_blank(*q)) ++q;
  };
  const auto field = [&] {
    const char *from = q;
    while (within() && is_field(*q)) ++q;
    return static_cast<std::size_t>(q - from);
  };
  // Skipped by both: empty, blanks only, a comment after blanks.
  skip_blanks();
  if (q == end) return true;
  if (*q == '#') return comment_alike<kNulChecked>(q, end);
  if (q != line) return false;  // a leading blank: files skips it, the reader reads an empty name

  const std::size_t name = field();
  if (name == 0 || q == end || !is_blank(*q)) return false;
  skip_blanks();
  // Plain decimal: no sign, no leading zero, at most 65535.
  const char *digits = q;
  unsigned port = 0;
  while (within() && *q >= '0' && *q <= '9' && q - digits < 6) port = port * 10 + (*q++ - '0');
  const std::size_t count = static_cast<std::size_t>(q - digits);
  if (count == 0 || (count > 1 && *digits == '0') || port > 65535 || q == end || *q != '/')
    return false;
  ++q;
  const std::size_t proto = field();
  if (proto == 0 || name + 1 + proto + 1 > kKeyBufSize || kPortKeyPrefix + proto + 1 > kKeyBufSize)
    return false;
  for (std::size_t aliases = 0;;) {
    // After a field: the end, a comment, or blanks.
    if (q == end) return true;
    if (*q == '#') return comment_alike<kNulChecked>(q, end);
    if (!is_blank(*q)) return false;
    skip_blanks();
    if (q == end) return true;
    if (*q == '#') return comment_alike<kNulChecked>(q, end);
    const std::size_t alias = field();
    if (alias == 0 || ++aliases > kMaxAliases || alias + 1 + proto + 1 > kKeyBufSize) return false;
  }
}

}  // namespace

bool line_reads_alike(const char *line, std::size_t size) {
  return line_alike<false, false>(line, size);
}

void feed_alike(alike_state *s, const char *bytes, std::size_t size) {
  const char *p = bytes;
  const char *const end = bytes + size;
  if (s->alike && std::memchr(bytes, '\0', size) != nullptr) s->alike = false;
  while (s->alike && p < end) {
    const char *nl =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const std::size_t n = static_cast<std::size_t>((nl != nullptr ? nl : end) - p);
    if (s->held == 0 && nl != nullptr) {
      s->alike = line_alike<true, true>(p, n);
    } else if (n > kAlikeLineMax - s->held) {
      s->alike = false;  // too long whatever follows
    } else {
      std::memcpy(s->line + s->held, p, n);
      s->held += n;
      if (nl != nullptr) {
        s->line[s->held] = '\n';
        s->alike = line_alike<true, true>(s->line, s->held);
        s->held = 0;
      }
    }
    if (nl == nullptr) return;
    p = nl + 1;
  }
}

bool finish_alike(alike_state *s) {
  // The last line, without a newline, is read like any other by both.
  if (s->alike && s->held != 0) s->alike = line_reads_alike(s->line, s->held);
  s->held = 0;
  return s->alike;
}

}  // namespace portdex
