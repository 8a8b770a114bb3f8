// The facts of the Berkeley DB 5.3 B-tree file format (metadata version 9)
// that the reader and the writer share: offsets, magic numbers, page
// types, item layouts and the page checksum. Nothing here knows the
// services records.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace portdex::btree::format {

using byte = unsigned char;

// The metadata page, page 0. libdb reads and checksums only its first 512
// bytes; every offset here lies inside them.
inline constexpr std::size_t kMetaSize = 512;
inline constexpr std::size_t kMetaLsn = 0;  // 8 bytes
inline constexpr std::size_t kMetaPgno = 8;
inline constexpr std::size_t kMetaMagic = 12;
inline constexpr std::size_t kMetaVersion = 16;
inline constexpr std::size_t kMetaPageSize = 20;
inline constexpr std::size_t kMetaEncryption = 24;
inline constexpr std::size_t kMetaType = 25;
inline constexpr std::size_t kMetaFlags = 26;  // one byte: checksums, partitions
inline constexpr std::size_t kMetaFree = 28;   // first page of the free list
inline constexpr std::size_t kMetaLastPgno = 32;
inline constexpr std::size_t kMetaPartitions = 36;
inline constexpr std::size_t kMetaKeyCount = 40;
inline constexpr std::size_t kMetaRecordCount = 44;
inline constexpr std::size_t kMetaBtreeFlags = 48;
inline constexpr std::size_t kMetaUid = 52;  // 20 bytes: the file id
inline constexpr std::size_t kMetaUidSize = 20;
inline constexpr std::size_t kMetaMinKey = 76;
inline constexpr std::size_t kMetaReLen = 80;
inline constexpr std::size_t kMetaRePad = 84;
inline constexpr std::size_t kMetaRoot = 88;
inline constexpr std::size_t kMetaIv = 476;        // 16 bytes, unused without encryption
inline constexpr std::size_t kMetaChecksum = 492;  // 20 bytes reserved, 4 used

// The writer's note: 16 bytes right after the 512 that libdb reads, in
// the metadata page's unused part, which libdb neither reads, checks nor
// changes (it writes the page back whole). A magic, flags, four zero
// bytes, then page_hash over the page's first 524 bytes, which ties the
// note to the metadata as written: a metadata page that something else
// has rewritten carries no note. Only pages larger than 528 bytes have one.
inline constexpr std::size_t kNote = kMetaSize;
inline constexpr std::size_t kNoteFlags = kNote + 4;
inline constexpr std::size_t kNoteCheck = kNote + 12;
inline constexpr std::size_t kNoteSize = 16;
inline constexpr unsigned char kNoteMagic[4] = {'p', 'd', 'x', 'n'};

inline constexpr std::uint32_t kBtreeMagic = 0x053162;
inline constexpr std::uint32_t kBtreeVersion = 9;
inline constexpr byte kMetaHasChecksums = 0x01;
// Record numbers (DB_RECNUM) only keep counts in internal items, which have
// room for them in every B-tree; the pages' layout is the same.
inline constexpr std::uint32_t kBtreeRecordNumbers = 0x004;

inline constexpr std::uint32_t kMinPageSize = 512;
inline constexpr std::uint32_t kMaxPageSize = 65536;

// Every page's header; with checksums, 6 more bytes hold the checksum at 28.
inline constexpr std::size_t kPageLsn = 0;  // 8 bytes
inline constexpr std::size_t kPagePgno = 8;
inline constexpr std::size_t kPagePrev = 12;
inline constexpr std::size_t kPageNext = 16;
inline constexpr std::size_t kPageEntries = 20;
inline constexpr std::size_t kPageHighFree = 22;  // on an overflow page: its bytes
inline constexpr std::size_t kPageLevel = 24;
inline constexpr std::size_t kPageType = 25;
inline constexpr std::size_t kHeaderSize = 26;
inline constexpr std::size_t kChecksummedHeaderSize = 32;
inline constexpr std::size_t kPageChecksum = 28;
inline constexpr std::size_t kIndexEntrySize = 2;

inline constexpr byte kInternalPage = 3;
inline constexpr byte kLeafPage = 5;
inline constexpr byte kOverflowPage = 7;
inline constexpr byte kMetaPage = 9;
inline constexpr unsigned kLeafLevel = 1;

// Items: a length, then a type whose high bit marks a deleted record.
inline constexpr std::size_t kItemLength = 0;
inline constexpr std::size_t kItemType = 2;
inline constexpr std::size_t kKeyDataHeader = 3;  // then the bytes
inline constexpr std::size_t kOverflowPgno = 4;   // after 2 unused bytes
inline constexpr std::size_t kOverflowLength = 8;
inline constexpr std::size_t kOverflowItemSize = 12;
// An internal item: length, type, 1 unused byte, child page, record count,
// then the key's bytes (or an overflow item's 12 bytes).
inline constexpr std::size_t kInternalPgno = 4;
inline constexpr std::size_t kInternalRecordCount = 8;
inline constexpr std::size_t kInternalHeader = 12;
inline constexpr byte kKeyData = 1;
inline constexpr byte kOverflow = 3;
inline constexpr byte kDeleted = 0x80;

// A leaf holds pairs: the key at an even index, its value after it.
inline constexpr std::uint32_t kPair = 2;

// Items start on this boundary.
inline constexpr std::size_t kItemAlign = 4;

// The order of keys in the tree, Berkeley DB's default: bytes compared as
// unsigned, a key that is a prefix of another first. Negative, 0 or
// positive as a sorts before, with or after b. Keys are short and mostly
// differ early: a loop beats a call to memcmp.
inline int compare_keys(const byte *a, std::size_t an, const byte *b, std::size_t bn) {
  const std::size_t n = an < bn ? an : bn;
  std::size_t i = 0;
  // Eight bytes a step while they agree: neighbours on a page (which its
  // check compares) and the last steps of a search share long prefixes.
  // Read as big-endian words, the first differing byte decides, as it does
  // byte by byte.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return an < bn ? -1 : an > bn ? 1 : 0;
}

namespace hash_detail {

// libdb's hash: h = h * 33 + byte, mod 2^32, over every byte in order. It
// is a polynomial in 33, so a block of bytes can be summed with each byte
// weighted by its power of 33 and folded in with one multiplication by
// 33^block; the weights below let the vector form do those sums.
inline constexpr std::uint32_t kMul = 33;
inline constexpr std::size_t kBlock = 256;

constexpr std::uint32_t power(std::size_t k) {
  std::uint32_t r = 1;
  for (std::size_t i = 0; i < k; ++i) r *= kMul;
  return r;
}

inline constexpr std::uint32_t kBlockPower = power(kBlock);

// For each 16 bytes of a block: the low and the high 16 bits of the
// weights of bytes 0-7 and 8-15, each half signed (a weight w is lo + hi *
// 2^16 mod 2^32 with both in [-2^15, 2^15)), as pmaddwd takes them.
struct weights {
  alignas(16) std::int16_t w[kBlock / 16][4][8];
};

constexpr weights make_weights() {
  weights t{};
  for (std::size_t j = 0; j < kBlock; ++j) {
    const std::uint32_t w = power(kBlock - 1 - j);
    const auto lo = static_cast<std::int16_t>(static_cast<std::uint16_t>(w));
    const std::uint32_t rest = w - static_cast<std::uint32_t>(static_cast<std::int32_t>(lo));
    const auto hi = static_cast<std::int16_t>(static_cast<std::uint16_t>(rest >> 16));
    t.w[j / 16][(j % 16) / 8][j % 8] = lo;
    t.w[j / 16][2 + (j % 16) / 8][j % 8] = hi;
  }
  return t;
}

inline constexpr weights kWeights = make_weights();

// The hash of bytes p[0, n) continued from h, one byte at a time.
inline std::uint32_t bytes(std::uint32_t h, const byte *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = h * kMul + p[i];
  return h;
}

#if defined(__SSE2__)
// The sum of the block's bytes each weighted by its power of 33.
inline std::uint32_t block(const byte *p) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = zero;
  __m128i hi = zero;
  for (std::size_t g = 0; g < kBlock / 16; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g));
    const __m128i a = _mm_unpacklo_epi8(v, zero);
    const __m128i b = _mm_unpackhi_epi8(v, zero);
    const auto *w = reinterpret_cast<const __m128i *>(kWeights.w[g]);
    lo = _mm_add_epi32(lo, _mm_add_epi32(_mm_madd_epi16(a, w[0]), _mm_madd_epi16(b, w[1])));
    hi = _mm_add_epi32(hi, _mm_add_epi32(_mm_madd_epi16(a, w[2]), _mm_madd_epi16(b, w[3])));
  }
  __m128i t = _mm_add_epi32(lo, _mm_slli_epi32(hi, 16));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(t));
}
#else
// Four bytes a step, so that one multiplication, not four, stands between
// each step and the next.
inline std::uint32_t block(const byte *p) {
  constexpr std::uint32_t k1 = kMul, k2 = k1 * kMul, k3 = k2 * kMul, k4 = k3 * kMul;
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < kBlock; i += 4)
    h = h * k4 + (p[i] * k3 + p[i + 1] * k2 + p[i + 2] * k1 + p[i + 3]);
  return h;
}
#endif

}  // namespace hash_detail

// libdb's page checksum when there is no encryption key: a 32-bit hash in
// which each byte is added to 33 times the hash so far. It is taken over
// the bytes with the stored checksum as zero, and stored in the file's byte
// order. Any size, any alignment.
inline std::uint32_t page_hash(const byte *p, std::size_t size) {
  namespace d = hash_detail;
  std::uint32_t h = 0;
  std::size_t i = 0;
  for (; size - i >= d::kBlock; i += d::kBlock) h = h * d::kBlockPower + d::block(p + i);
  return d::bytes(h, p + i, size - i);
}

}  // namespace portdex::btree::format
