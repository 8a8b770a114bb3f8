// Copies of the few bytes of a key, a name or a value, inline: a call to
// memcpy costs more than such a copy, and the tool makes millions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace portdex {

// memcpy(to, from, n) for buffers that do not overlap; a size up to 32
// takes two loads and two stores of one width, which may overlap each
// other inside the n bytes.
inline void short_copy(void *to, const void *from, std::size_t n) {
  auto *d = static_cast<unsigned char *>(to);
  const auto *s = static_cast<const unsigned char *>(from);
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    unsigned char head[16];
    unsigned char tail[16];
    std::memcpy(head, s, 16);
    std::memcpy(tail, s + n - 16, 16);
    std::memcpy(d, head, 16);
    std::memcpy(d + n - 16, tail, 16);
  } else if (n >= 8) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    std::memcpy(d, &head, 4);
    std::memcpy(d + n - 4, &tail, 4);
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
