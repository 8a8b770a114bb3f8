// Copies of the few bytes of a key, a name or a value, inline: a call to
// memcpy costs more than such a copy, and the tool makes millions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace portdex {

// Sixteen bytes as one value, for the widest of the copies below.
struct bytes16 {
  unsigned char b[16];
};

// The first and the last sizeof(Word) bytes of n, sizeof(Word) <= n <=
// 2 * sizeof(Word): two loads and two stores, which overlap inside the n
// bytes when n is below 2 * sizeof(Word).
template <typename Word>
inline void copy_ends(unsigned char *d, const unsigned char *s, std::size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, s, sizeof head);
  std::memcpy(&tail, s + n - sizeof tail, sizeof tail);
  std::memcpy(d, &head, sizeof head);
  std::memcpy(d + n - sizeof tail, &tail, sizeof tail);
}

// memcpy(to, from, n) for buffers that do not overlap; a size up to 32
// takes two loads and two stores of one width.
inline void short_copy(void *to, const void *from, std::size_t n) {
  auto *d = static_cast<unsigned char *>(to);
  const auto *s = static_cast<const unsigned char *>(from);
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    copy_ends<bytes16>(d, s, n);
  } else if (n >= 8) {
    copy_ends<std::uint64_t>(d, s, n);
  } else if (n >= 4) {
    copy_ends<std::uint32_t>(d, s, n);
  } else if (n != 0) {
    const unsigned char first = s[0];
    const unsigned char middle = s[n / 2];
    const unsigned char last = s[n - 1];
    d[0] = first;
    d[n / 2] = middle;
    d[n - 1] = last;
  }
}

}  // namespace portdex
