#include "db_writer.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "services/btree_format.h"

namespace portdex::db {

namespace f = btree::format;
using f::byte;

namespace {

// The format's defaults that libdb writes into a new B-tree's metadata.
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint32_t kMinKey = 2;
constexpr std::uint32_t kRePad = ' ';
// Pages go to the file this many at a time when they follow each other.
constexpr std::size_t kWriteBatchPages = 64;
// Record bytes are kept in blocks of this size; a larger record gets one
// block of its own.
constexpr std::size_t kArenaBlock = std::size_t{1} << 20;

// One gathered record: its key's bytes, then its value's, in the arena. A
// value the same as the one put just before (the tool puts each alias
// record with its name record's value) is kept once: the record's key is
// then followed by the address of those bytes, and value_size has kShared.
struct record {
  const byte *bytes;
  std::uint32_t key_size;
  std::uint32_t value_size;
};
constexpr std::uint32_t kShared = 0x80000000u;

std::uint32_t value_size(const record &r) { return r.value_size & ~kShared; }

const byte *value_of(const record &r) {
  const byte *v = r.bytes + r.key_size;
  if (r.value_size & kShared) std::memcpy(&v, r.bytes + r.key_size, sizeof v);
  return v;
}

std::uint64_t hash_bytes(const byte *p, std::size_t n) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = n * kMul;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  if (n != 0) std::memcpy(&w, p, n);  // an empty key's data may be null
  h = (h ^ w) * kMul;
  return h ^ (h >> 32);
}

// n (at most 8) bytes of a key from offset at as a number that orders as
// they do, a shorter key padded with zero bytes (so equal heads still need
// the whole compare).
std::uint64_t key_head(const record &r, std::uint32_t at, std::uint32_t n) {
  std::uint64_t h = 0;
  if (r.key_size > at) std::memcpy(&h, r.bytes + at, std::min(r.key_size - at, n));
  if constexpr (std::endian::native == std::endian::little) h = __builtin_bswap64(h);
  return h;
}

bool key_less(const record &a, const record &b) {
  const int c = std::memcmp(a.bytes, b.bytes, std::min(a.key_size, b.key_size));
  if (c != 0) return c < 0;
  return a.key_size < b.key_size;
}

// Twelve bytes of a key's head in sixteen: names that share a long
// beginning ("service-...") still mostly differ within them.
struct sort_entry {
  std::uint64_t head;
  std::uint32_t more;  // the next four bytes, in the high half
  std::uint32_t index;
};
// Once sorted, each entry's place takes the record it names.
union sort_slot {
  sort_entry entry;
  record rec;
};
static_assert(sizeof(sort_slot) == sizeof(sort_entry), "a record takes its entry's place");
constexpr unsigned kHeadBytes = 12;
// Below this many entries a bucket is sorted by comparison.
constexpr std::size_t kRadixMin = 32;

unsigned head_byte(const sort_slot &s, unsigned d) {
  const sort_entry &e = s.entry;
  return d < 8 ? static_cast<unsigned>(e.head >> (56 - 8 * d)) & 0xff
               : (e.more >> (24 - 8 * (d - 8))) & 0xff;
}

// Orders entries whose heads agree before byte d: in place, by the head's
// bytes one at a time, each bucket then in turn; the comparison sort takes
// the small buckets and those whose twelve bytes are all alike.
template <typename Less>
void radix_sort(sort_slot *a, std::size_t n, unsigned d, const Less &less) {
  std::size_t count[256];
  for (;; ++d) {
    if (n < kRadixMin || d == kHeadBytes) {
      std::sort(a, a + n, less);
      return;
    }
    std::fill(count, count + 256, std::size_t{0});
    for (std::size_t i = 0; i < n; ++i) ++count[head_byte(a[i], d)];
    // All alike at d (the zero bytes that begin the port keys): next byte.
    if (count[head_byte(a[0], d)] != n) break;
  }
  std::size_t next[256];
  std::size_t end[256];
  std::size_t at = 0;
  for (unsigned b = 0; b < 256; ++b) {
    next[b] = at;
    at += count[b];
    end[b] = at;
  }
  // Each entry goes straight to its bucket, the one it displaces onwards.
  for (unsigned b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
      sort_slot e = a[next[b]];
      unsigned c = head_byte(e, d);
      while (c != b) {
        std::swap(e, a[next[c]++]);
        c = head_byte(e, d);
      }
      a[next[b]++] = e;
    }
  }
  std::size_t from = 0;
  for (unsigned b = 0; b < 256; ++b) {
    if (count[b] > 1) radix_sort(a + from, count[b], d + 1, less);
    from += count[b];
  }
}

// Orders the records by key. The sort moves small entries whose key heads
// sit beside them, so that most steps read no record bytes; then each
// entry takes the record it names, all the reads independent of each other,
// and the records are copied back in order. Keys are all different, so the
// order is the one any sort by key_less gives.
void sort_records(std::vector<record> *records) {
  std::vector<record> &rs = *records;
  std::vector<sort_slot> order(rs.size());
  for (std::size_t i = 0; i < rs.size(); ++i)
    order[i].entry = {key_head(rs[i], 0, 8),
                      static_cast<std::uint32_t>(key_head(rs[i], 8, 4) >> 32),
                      static_cast<std::uint32_t>(i)};
  const auto less = [&rs](const sort_slot &x, const sort_slot &y) {
    const sort_entry &a = x.entry;
    const sort_entry &b = y.entry;
    if (a.head != b.head) return a.head < b.head;
    if (a.more != b.more) return a.more < b.more;
    return key_less(rs[a.index], rs[b.index]);
  };
  if (!order.empty()) radix_sort(order.data(), order.size(), 0, less);
  for (sort_slot &s : order) s.rec = rs[s.entry.index];
  for (std::size_t i = 0; i < rs.size(); ++i) rs[i] = order[i].rec;
}

void put32(byte *p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put16(byte *p, std::uint16_t v) { std::memcpy(p, &v, 2); }

constexpr std::size_t align(std::size_t n) {
  return (n + f::kItemAlign - 1) & ~(f::kItemAlign - 1);
}

}  // namespace

struct writer {
  int fd = -1;
  std::size_t overhead = 0;   // page header, with the checksum when there is one
  std::size_t ovfl_size = 0;  // larger keys and values go to overflow pages

  std::vector<std::unique_ptr<byte[]>> blocks;
  std::size_t block_used = kArenaBlock;
  std::vector<record> records;
  // The value of the last record stored with one of its own.
  const byte *last_value = nullptr;
  std::size_t last_value_size = 0;
  // Open addressing over records: index + 1, 0 for an empty slot. Each
  // record's key hash (its low half) is kept beside, so that a probe reads
  // record bytes only where the hashes agree and the table grows without
  // reading any.
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> hashes;

  // Pages waiting to be written, from first_pending on, one after another.
  std::unique_ptr<byte[]> batch;
  std::size_t pending = 0;
  std::uint32_t first_pending = 0;
  std::uint32_t next_pgno = 0;  // the next page to be written after the root
  std::uint32_t last_pgno = 0;
  std::uint64_t uid[3] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull};
  bool checksums = true;
  std::uint32_t note = 0;  // flags of the writer's note; none when 0
};

namespace {

// Copies the key and the value, or, with shared, the key and the address of
// the last value; where the copy begins, null when there is no memory.
byte *copy_record(writer *w, const dbt *key, const dbt *value, bool shared) {
  const std::size_t n = key->size + (shared ? sizeof(const byte *) : value->size);
  byte *to;
  if (n > kArenaBlock) {
    w->blocks.emplace_back(new (std::nothrow) byte[n]);
    to = w->blocks.back().get();
    if (to == nullptr) {
      w->blocks.pop_back();
      return nullptr;
    }
    // The block being filled stays the last; with none yet, the next record
    // starts one (block_used is full).
    if (w->blocks.size() > 1) std::swap(w->blocks.back(), w->blocks.end()[-2]);
  } else {
    if (w->blocks.empty() || kArenaBlock - w->block_used < n) {
      w->blocks.emplace_back(new (std::nothrow) byte[kArenaBlock]);
      if (w->blocks.back() == nullptr) {
        w->blocks.pop_back();
        return nullptr;
      }
      w->block_used = 0;
    }
    to = w->blocks.back().get() + w->block_used;
    w->block_used += n;
  }
  if (key->size != 0) std::memcpy(to, key->data, key->size);
  if (shared) {
    std::memcpy(to + key->size, &w->last_value, sizeof w->last_value);
  } else {
    if (value->size != 0) std::memcpy(to + key->size, value->data, value->size);
    w->last_value = to + key->size;
    w->last_value_size = value->size;
  }
  return to;
}

void grow_slots(writer *w) {
  std::vector<std::uint32_t> grown;
  grown.resize(w->slots.empty() ? 1024 : w->slots.size() * 2);
  const std::size_t mask = grown.size() - 1;
  for (std::size_t r = 0; r < w->hashes.size(); ++r) {
    std::size_t i = w->hashes[r] & mask;
    while (grown[i] != 0) i = (i + 1) & mask;
    grown[i] = static_cast<std::uint32_t>(r + 1);
  }
  w->slots.swap(grown);
}

// The page being filled: its bytes, zero where nothing is put.
struct page {
  byte bytes[kPageSize];
  std::size_t entries = 0;
  std::size_t high = kPageSize;  // the lowest byte of any item

  void start(std::uint32_t pgno, byte type, unsigned level) {
    std::memset(bytes, 0, kPageSize);
    entries = 0;
    high = kPageSize;
    // No log: libdb marks such pages with the LSN [0][1].
    put32(bytes + f::kPageLsn + 4, 1);
    put32(bytes + f::kPagePgno, pgno);
    bytes[f::kPageLevel] = static_cast<byte>(level);
    bytes[f::kPageType] = type;
  }
  // Room for an item of n bytes (aligned) with its index entry, given the
  // header of overhead bytes.
  byte *add(std::size_t n, std::size_t overhead) {
    high -= n;
    put16(bytes + overhead + entries * f::kIndexEntrySize, static_cast<std::uint16_t>(high));
    ++entries;
    return bytes + high;
  }
  void finish() {
    put16(bytes + f::kPageEntries, static_cast<std::uint16_t>(entries));
    put16(bytes + f::kPageHighFree, static_cast<std::uint16_t>(high));
  }
};

bool write_at(int fd, const byte *p, std::size_t n, off_t off) {
  while (n > 0) {
    const ssize_t r = ::pwrite(fd, p, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    off += r;
  }
  return true;
}

bool flush(writer *w) {
  if (w->pending == 0) return true;
  const bool ok = write_at(w->fd, w->batch.get(), w->pending * kPageSize,
                           static_cast<off_t>(w->first_pending) * kPageSize);
  w->pending = 0;
  return ok;
}

// Checksums the finished page, folds it into the file id and queues it.
bool emit(writer *w, byte *p, std::size_t checked = kPageSize,
          std::size_t checksum_at = f::kPageChecksum) {
  std::uint32_t pgno;
  std::memcpy(&pgno, p + f::kPagePgno, 4);
  const std::uint32_t sum = f::page_hash(p, checked);
  if (w->checksums) put32(p + checksum_at, sum);
  const std::uint64_t mixed = (std::uint64_t{pgno} << 32 | sum) + 1;
  for (std::uint64_t &u : w->uid) {
    u = (u ^ mixed) * 0xff51afd7ed558ccdull;
    u ^= u >> 33;
  }
  w->last_pgno = std::max(w->last_pgno, pgno);
  if (pgno <= 1) return write_at(w->fd, p, kPageSize, static_cast<off_t>(pgno) * kPageSize);
  if (w->pending != 0 &&
      (w->first_pending + w->pending != pgno || w->pending == kWriteBatchPages) && !flush(w))
    return false;
  if (w->pending == 0) w->first_pending = pgno;
  std::memcpy(w->batch.get() + w->pending * kPageSize, p, kPageSize);
  ++w->pending;
  return true;
}

std::size_t overflow_pages(const writer *w, std::size_t n) {
  const std::size_t room = kPageSize - w->overhead;
  return (n + room - 1) / room;
}

// Writes n bytes as an overflow chain from the next page on; its first page.
bool write_overflow(writer *w, page *pg, const byte *p, std::size_t n, std::uint32_t *first) {
  const std::size_t room = kPageSize - w->overhead;
  const std::size_t count = overflow_pages(w, n);
  *first = w->next_pgno;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t pgno = w->next_pgno++;
    const std::size_t len = std::min(room, n - i * room);
    pg->start(pgno, f::kOverflowPage, 0);
    put32(pg->bytes + f::kPagePrev, i == 0 ? 0 : pgno - 1);
    put32(pg->bytes + f::kPageNext, i + 1 == count ? 0 : pgno + 1);
    put16(pg->bytes + f::kPageEntries, 1);  // references to the chain
    put16(pg->bytes + f::kPageHighFree, static_cast<std::uint16_t>(len));
    std::memcpy(pg->bytes + w->overhead, p + i * room, len);
    if (!emit(w, pg->bytes)) return false;
  }
  return true;
}

void put_overflow_ref(byte *item, std::uint32_t first, std::size_t n) {
  item[f::kItemType] = f::kOverflow;
  put32(item + f::kOverflowPgno, first);
  put32(item + f::kOverflowLength, static_cast<std::uint32_t>(n));
}

// The bytes a key or value takes on a leaf, its index entry included.
std::size_t leaf_item_size(const writer *w, std::size_t n) {
  return f::kIndexEntrySize +
         (n > w->ovfl_size ? f::kOverflowItemSize : align(f::kKeyDataHeader + n));
}

std::size_t internal_item_size(const writer *w, std::size_t n) {
  return f::kIndexEntrySize +
         align(f::kInternalHeader + (n > w->ovfl_size ? f::kOverflowItemSize : n));
}

std::size_t record_overflow_pages(const writer *w, const record &r) {
  std::size_t n = 0;
  if (r.key_size > w->ovfl_size) n += overflow_pages(w, r.key_size);
  if (value_size(r) > w->ovfl_size) n += overflow_pages(w, value_size(r));
  return n;
}

// A key or value on a leaf: on the page, or on an overflow chain written now.
bool put_leaf_item(writer *w, page *leaf, page *scratch, const byte *p, std::size_t n) {
  if (n > w->ovfl_size) {
    std::uint32_t first;
    if (!write_overflow(w, scratch, p, n, &first)) return false;
    put_overflow_ref(leaf->add(f::kOverflowItemSize, w->overhead), first, n);
    return true;
  }
  byte *item = leaf->add(align(f::kKeyDataHeader + n), w->overhead);
  put16(item + f::kItemLength, static_cast<std::uint16_t>(n));
  item[f::kItemType] = f::kKeyData;
  if (n != 0) std::memcpy(item + f::kKeyDataHeader, p, n);
  return true;
}

// A child of an internal page: its page and the least key that leads to
// it (a prefix of its first key, just long enough to pass the key before).
struct child {
  std::uint32_t pgno;
  std::uint32_t key_size;
  const byte *key;
};

child separator(std::uint32_t pgno, const record &before, const record &first) {
  const std::size_t common = std::min(before.key_size, first.key_size);
  std::size_t i = 0;
  while (i < common && before.bytes[i] == first.bytes[i]) ++i;
  return {pgno, static_cast<std::uint32_t>(std::min<std::size_t>(i + 1, first.key_size)),
          first.bytes};
}

bool write_leaves(writer *w, std::vector<child> *children) {
  const std::vector<record> &rs = w->records;
  const std::size_t room = kPageSize - w->overhead;
  // Plan: where each leaf starts, so that every leaf knows its next page.
  std::vector<std::uint32_t> starts;
  std::size_t used = room;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const std::size_t need =
        leaf_item_size(w, rs[i].key_size) + leaf_item_size(w, value_size(rs[i]));
    if (used + need > room) {
      starts.push_back(static_cast<std::uint32_t>(i));
      used = 0;
    }
    used += need;
  }
  if (starts.empty()) starts.push_back(0);  // an empty tree: one empty leaf
  starts.push_back(static_cast<std::uint32_t>(rs.size()));
  const std::size_t leaves = starts.size() - 1;

  // A leaf follows the overflow pages of its own items; a lone leaf is the root.
  std::vector<std::uint32_t> pgnos(leaves);
  std::uint32_t next = 2;
  for (std::size_t l = 0; l < leaves; ++l) {
    for (std::size_t i = starts[l]; i < starts[l + 1]; ++i)
      next += static_cast<std::uint32_t>(record_overflow_pages(w, rs[i]));
    pgnos[l] = leaves == 1 ? 1 : next++;
  }

  auto pg = std::make_unique<page>();
  auto scratch = std::make_unique<page>();
  w->next_pgno = 2;
  children->reserve(leaves);
  for (std::size_t l = 0; l < leaves; ++l) {
    // Overflow chains first, so that the leaf itself is the next page.
    pg->start(pgnos[l], f::kLeafPage, f::kLeafLevel);
    for (std::size_t i = starts[l]; i < starts[l + 1]; ++i) {
      const record &r = rs[i];
      if (!put_leaf_item(w, pg.get(), scratch.get(), r.bytes, r.key_size) ||
          !put_leaf_item(w, pg.get(), scratch.get(), value_of(r), value_size(r)))
        return false;
    }
    if (leaves != 1) ++w->next_pgno;
    put32(pg->bytes + f::kPagePrev, l == 0 ? 0 : pgnos[l - 1]);
    put32(pg->bytes + f::kPageNext, l + 1 == leaves ? 0 : pgnos[l + 1]);
    pg->finish();
    if (!emit(w, pg->bytes)) return false;
    if (l == 0)
      children->push_back({pgnos[l], 0, nullptr});
    else
      children->push_back(separator(pgnos[l], rs[starts[l] - 1], rs[starts[l]]));
  }
  return true;
}

// Writes one internal level over children; the pages of the level above.
// A level that fits on one page is the root, page 1.
bool write_level(writer *w, unsigned level, const std::vector<child> &children,
                 std::vector<child> *parents) {
  const std::size_t room = kPageSize - w->overhead;
  std::size_t total = 0;
  for (const child &c : children) total += internal_item_size(w, c.key_size);
  const bool root = total <= room;
  auto pg = std::make_unique<page>();
  auto scratch = std::make_unique<page>();
  std::size_t i = 0;
  while (i < children.size()) {
    // The first key of a page is never compared; libdb leaves the leftmost
    // page's empty, and so does this writer, children[0] having none.
    std::size_t end = i;
    std::size_t used = 0;
    while (end < children.size() && used + internal_item_size(w, children[end].key_size) <= room)
      used += internal_item_size(w, children[end++].key_size);
    std::vector<std::uint32_t> chains(end - i, 0);
    for (std::size_t j = i; j < end; ++j) {
      const child &c = children[j];
      if (c.key_size > w->ovfl_size &&
          !write_overflow(w, scratch.get(), c.key, c.key_size, &chains[j - i]))
        return false;
    }
    const std::uint32_t pgno = root ? 1 : w->next_pgno++;
    pg->start(pgno, f::kInternalPage, level);
    for (std::size_t j = i; j < end; ++j) {
      const child &c = children[j];
      const bool big = c.key_size > w->ovfl_size;
      const std::size_t body = big ? f::kOverflowItemSize : c.key_size;
      byte *item = pg->add(align(f::kInternalHeader + body), w->overhead);
      put16(item + f::kItemLength, static_cast<std::uint16_t>(body));
      item[f::kItemType] = big ? f::kOverflow : f::kKeyData;
      put32(item + f::kInternalPgno, c.pgno);
      if (big)
        put_overflow_ref(item + f::kInternalHeader, chains[j - i], c.key_size);
      else if (c.key_size != 0)
        std::memcpy(item + f::kInternalHeader, c.key, c.key_size);
    }
    pg->finish();
    if (!emit(w, pg->bytes)) return false;
    parents->push_back({pgno, children[i].key_size, children[i].key});
    i = end;
  }
  return true;
}

bool write_meta(writer *w) {
  auto pg = std::make_unique<page>();
  byte *m = pg->bytes;
  std::memset(m, 0, kPageSize);
  put32(m + f::kMetaLsn + 4, 1);
  put32(m + f::kMetaMagic, f::kBtreeMagic);
  put32(m + f::kMetaVersion, f::kBtreeVersion);
  put32(m + f::kMetaPageSize, kPageSize);
  m[f::kMetaType] = f::kMetaPage;
  m[f::kMetaFlags] = w->checksums ? f::kMetaHasChecksums : 0;
  put32(m + f::kMetaLastPgno, w->last_pgno);
  // The file id: a digest of every page, so of the records, and no time.
  byte uid[3 * 8];
  std::memcpy(uid, w->uid, sizeof uid);
  std::memcpy(m + f::kMetaUid, uid, f::kMetaUidSize);
  put32(m + f::kMetaMinKey, kMinKey);
  put32(m + f::kMetaRePad, kRePad);
  put32(m + f::kMetaRoot, 1);
  const std::uint32_t sum = f::page_hash(m, f::kMetaSize);
  if (w->checksums) put32(m + f::kMetaChecksum, sum);
  // After the checksum, which the note's check covers with the rest.
  if (w->note != 0) {
    std::memcpy(m + f::kNote, f::kNoteMagic, sizeof f::kNoteMagic);
    put32(m + f::kNoteFlags, w->note);
    put32(m + f::kNoteCheck, f::page_hash(m, f::kNoteCheck));
  }
  return write_at(w->fd, m, kPageSize, 0);
}

bool write_file(writer *w) {
  // The table has done its work: its memory goes before the pages are built.
  std::vector<std::uint32_t>().swap(w->slots);
  std::vector<std::uint32_t>().swap(w->hashes);
#ifdef __GLIBC__
  // Blocks of the hashes may sit amid the heap, where a free keeps them
  // resident; the sort's entries about to be allocated would then add to
  // them at the peak instead of taking their place.
  malloc_trim(0);
#endif
  sort_records(&w->records);
  w->batch.reset(new (std::nothrow) byte[kWriteBatchPages * kPageSize]);
  if (w->batch == nullptr) {
    errno = ENOMEM;
    return false;
  }
  std::vector<child> level;
  if (!write_leaves(w, &level)) return false;
  for (unsigned height = f::kLeafLevel + 1; level.size() > 1; ++height) {
    std::vector<child> above;
    if (!write_level(w, height, level, &above)) return false;
    level.swap(above);
  }
  if (!flush(w)) return false;
  // Pages 2 and up are all written before the root and the metadata page,
  // so a file cut short anywhere before the end reads as no B-tree at all.
  return write_meta(w);
}

}  // namespace

writer *create(const char *path, bool checksums) {
  auto *w = new (std::nothrow) writer;
  if (w == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  w->checksums = checksums;
  w->overhead = checksums ? f::kChecksummedHeaderSize : f::kHeaderSize;
  // libdb's bound, paranoid about alignment: a pair of items takes at most
  // a quarter of a page with room for the minimum of keys per page.
  w->ovfl_size = (kPageSize - w->overhead) / (kMinKey * f::kPair) -
                 (align(f::kKeyDataHeader) + f::kIndexEntrySize + align(1));
  w->fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w->fd < 0) {
    const int saved = errno;
    delete w;
    errno = saved;
    return nullptr;
  }
  return w;
}

namespace {

record stored(writer *w, const dbt *key, const dbt *value) {
  const bool shared = value->size > sizeof(const byte *) && value->size == w->last_value_size &&
                      std::memcmp(value->data, w->last_value, value->size) == 0;
  const byte *bytes = copy_record(w, key, value, shared);
  return {bytes, static_cast<std::uint32_t>(key->size),
          static_cast<std::uint32_t>(value->size) | (shared ? kShared : 0)};
}

int put_record(writer *w, const dbt *key, const dbt *value, unsigned flags) {
  if (key->size > UINT32_MAX || value->size >= kShared || w->records.size() >= UINT32_MAX - 1) {
    errno = EINVAL;
    return -1;
  }
  if (w->records.size() * 2 >= w->slots.size()) grow_slots(w);
  const byte *k = static_cast<const byte *>(key->data);
  const auto h = static_cast<std::uint32_t>(hash_bytes(k, key->size));
  const std::size_t mask = w->slots.size() - 1;
  std::size_t i = h & mask;
  for (; w->slots[i] != 0; i = (i + 1) & mask) {
    const std::uint32_t at = w->slots[i] - 1;
    if (w->hashes[at] != h) continue;
    record &r = w->records[at];
    if (r.key_size != key->size || (key->size != 0 && std::memcmp(r.bytes, k, key->size) != 0))
      continue;
    if (flags & R_NOOVERWRITE) return 1;
    const record replaced = stored(w, key, value);
    if (replaced.bytes == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    r = replaced;
    return 0;
  }
  // Room first, so that a failure leaves the index and the hashes alike.
  if (w->records.size() == w->records.capacity()) w->records.reserve(w->records.size() * 2 + 16);
  if (w->hashes.size() == w->hashes.capacity()) w->hashes.reserve(w->hashes.size() * 2 + 16);
  const record added = stored(w, key, value);
  if (added.bytes == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  w->records.push_back(added);
  w->hashes.push_back(h);
  w->slots[i] = static_cast<std::uint32_t>(w->records.size());
  return 0;
}

}  // namespace

int put(writer *w, const dbt *key, const dbt *value, unsigned flags) {
  // The index and the table grow through the standard containers.
  try {
    return put_record(w, key, value, flags);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

void set_note(writer *w, std::uint32_t flags) { w->note = flags; }

int close(writer *w) {
  bool ok;
  try {
    ok = write_file(w);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    ok = false;
  }
  int saved = errno;
  if (::close(w->fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  delete w;
  errno = saved;
  return ok ? 0 : -1;
}

void abandon(writer *w) {
  const int saved = errno;
  ::close(w->fd);
  delete w;
  errno = saved;
}

}  // namespace portdex::db
