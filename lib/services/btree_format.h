// The facts of the Berkeley DB 5.3 B-tree file format (metadata version 9)
// that the reader and the writer share: offsets, magic numbers, page
// types, item layouts and the page checksum. Nothing here knows the
// services records.
#pragma once

#include <cstddef>
#include <cstdint>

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
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return an < bn ? -1 : an > bn ? 1 : 0;
}

// libdb's page checksum when there is no encryption key: a 32-bit hash in
// which each byte is added to 33 times the hash so far. It is taken over
// the bytes with the stored checksum as zero, and stored in the file's byte
// order. size is a multiple of 4.
inline std::uint32_t page_hash(const byte *p, std::size_t size) {
  // Four bytes a step, so that one multiplication, not four, stands
  // between each step and the next.
  constexpr std::uint32_t k1 = 33, k2 = k1 * 33, k3 = k2 * 33, k4 = k3 * 33;
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < size; i += 4)
    h = h * k4 + (p[i] * k3 + p[i + 1] * k2 + p[i + 2] * k1 + p[i + 3]);
  return h;
}

}  // namespace portdex::btree::format
