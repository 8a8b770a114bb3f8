// Sizes of the memory cluster allocator.
#pragma once

#include <cstddef>

namespace portdex {

// Sizes whose rounded value reaches the bound go to malloc.
inline constexpr std::size_t kDefaultMaxSize = 1100;
inline constexpr std::size_t kDefaultChunkSize = 4096;
inline constexpr std::size_t kChunksPerBatch = 64;

// Block sizes are rounded up to a multiple of this unit. Every free block and
// spare chunk holds its link in its first word, so the unit is at least a
// pointer's width and alignment (4 on a 32-bit platform, 8 on this one).
inline constexpr std::size_t kRoundUnit = [] {
  std::size_t unit = 4;
  if (sizeof(void *) > unit) unit = sizeof(void *);
  if (alignof(void *) > unit) unit = alignof(void *);
  return unit;
}();

static_assert((kRoundUnit & (kRoundUnit - 1)) == 0, "the rounding unit is a power of two");
static_assert(kDefaultChunkSize % kRoundUnit == 0);

// A size that is a multiple of the unit is unchanged; any other has its low
// bits cleared and the unit added. Both are this one sum in size_t arithmetic,
// wrapping to 0 alike for the largest sizes.
constexpr std::size_t round_size(std::size_t size) {
  return (size + (kRoundUnit - 1)) & ~(kRoundUnit - 1);
}

static_assert(round_size(1) == kRoundUnit && round_size(kRoundUnit) == kRoundUnit);
static_assert(round_size(kRoundUnit + 1) == 2 * kRoundUnit);
static_assert(round_size(static_cast<std::size_t>(-1)) == 0);

}  // namespace portdex
