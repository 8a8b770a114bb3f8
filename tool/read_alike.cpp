#include "read_alike.h"

#include <array>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

#ifdef __SSE2__
constexpr bool kWideWalk = true;
// Of the sixteen bytes from p, a bit for each byte of a field (as
// is_field), each blank (as is_blank) or each digit.
unsigned field_bits(const char *p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // Signed: a byte from 0x80 up is below 0x21.
  const __m128i printable =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(' ')), _mm_cmplt_epi8(x, _mm_set1_epi8(0x7f)));
  const __m128i other =
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('#')), _mm_cmpeq_epi8(x, _mm_set1_epi8('/')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(other, printable)));
}
unsigned blank_bits(const char *p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t')))));
}
unsigned digit_bits(const char *p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
      _mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)))));
}
#else
constexpr bool kWideWalk = false;
unsigned field_bits(const char *) { return 0; }
unsigned blank_bits(const char *) { return 0; }
unsigned digit_bits(const char *) { return 0; }
#endif

// Past the bytes from q on whose bits (sixteen at a time) are set; the
// byte that stops it must come before the bytes readable end.
template <unsigned (*kBits)(const char *)>
const char *skip_wide(const char *q) {
  for (;;) {
    const unsigned stop = ~kBits(q) & 0xffffu;
    if (stop != 0) return q + __builtin_ctz(stop);
    q += 16;
  }
}

// Both drop a comment whatever it holds; a zero byte would end the line
// reader's line but perhaps not files'. (feed_alike looks for one in
// every chunk at once, and asks no more.)
template <bool kNulChecked>
bool comment_alike(const char *from, const char *end) {
  return kNulChecked || std::memchr(from, '\0', static_cast<std::size_t>(end - from)) == nullptr;
}

// kEnded: line[size] is the line's newline, which no loop below takes for
// a blank, a field's byte or a digit, so the loops need not look for the
// end as well (the check walks every byte of the file). kWide: and the 16
// bytes from the newline on may be read, so that blanks and fields are
// passed sixteen bytes a step.
template <bool kNulChecked, bool kEnded, bool kWide = false>
bool line_alike(const char *line, std::size_t size) {
  static_assert(kEnded || !kWide);
  if (size > kAlikeLineMax) return false;
  const char *q = line;
  const char *const end = line + size;
  const auto within = [&] { return kEnded || q < end; };
  const auto skip_blanks = [&] {
    if constexpr (kWide)
      q = skip_wide<blank_bits>(q);
    else
      while (within() && is_blank(*q)) ++q;
  };
  const auto field = [&] {
    const char *from = q;
    if constexpr (kWide)
      q = skip_wide<field_bits>(q);
    else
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
  if constexpr (kWide) {
    // Five such digits are at most 65535 where, as text, they come no
    // later than "65535".
    q = skip_wide<digit_bits>(q);
    const std::size_t count = static_cast<std::size_t>(q - digits);
    const auto text5 = [](const char *d) {
      std::uint64_t v = 0;
      for (int i = 0; i < 5; ++i) v = v << 8 | static_cast<unsigned char>(d[i]);
      return v;
    };
    if (count == 0 || count > 5 || (count > 1 && *digits == '0') ||
        (count == 5 && text5(digits) > text5("65535")) || *q != '/')
      return false;
  } else {
    unsigned port = 0;
    while (within() && *q >= '0' && *q <= '9' && q - digits < 6) port = port * 10 + (*q++ - '0');
    const std::size_t count = static_cast<std::size_t>(q - digits);
    if (count == 0 || (count > 1 && *digits == '0') || port > 65535 || q == end || *q != '/')
      return false;
  }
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
      s->alike = kWideWalk && end - nl >= 16 ? line_alike<true, true, kWideWalk>(p, n)
                                             : line_alike<true, true>(p, n);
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
