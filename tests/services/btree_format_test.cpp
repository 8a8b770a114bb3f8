// The page checksum against its definition, one byte at a time: on random
// pages of every page size libdb allows, at every alignment, on sizes that
// end inside a block, and on pages of all-high bytes, where the vector
// form's signed products are largest.

#include "services/btree_format.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace portdex::btree::format {
namespace {

std::uint32_t by_definition(const byte *p, std::size_t size) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < size; ++i) h = h * 33 + p[i];
  return h;
}

TEST(PageHash, EqualsTheDefinition) {
  std::mt19937 random(26);
  std::vector<byte> buffer(kMaxPageSize + 64);
  std::vector<std::size_t> sizes;
  for (std::uint32_t s = kMinPageSize; s <= kMaxPageSize; s *= 2) sizes.push_back(s);
  for (std::size_t s = 0; s <= 2 * 256 + 16; s += 4) sizes.push_back(s);
  sizes.push_back(kNoteCheck);
  for (const int fill : {-1, 0, 0xff}) {
    for (byte &b : buffer) b = static_cast<byte>(fill < 0 ? random() : static_cast<unsigned>(fill));
    for (const std::size_t size : sizes) {
      for (std::size_t offset = 0; offset < 17; ++offset) {
        const byte *p = buffer.data() + offset;
        ASSERT_EQ(page_hash(p, size), by_definition(p, size))
            << "size " << size << ", offset " << offset << ", fill " << fill;
      }
    }
  }
}

}  // namespace
}  // namespace portdex::btree::format
