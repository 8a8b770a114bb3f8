#include "db_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mapped_buffer.h"
#include "services/btree_format.h"
#include "short_copy.h"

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
// Written pages are given to the disk this many bytes at a time.
constexpr std::size_t kWritebackBytes = std::size_t{1} << 20;
// Record bytes are kept in blocks of this size; a larger record gets one
// block of its own.
constexpr std::size_t kArenaBlock = std::size_t{1} << 20;

// One record put by the writer's own put: its key's bytes, then its
// value's, in the arena. A value the same as the one put just before (the
// tests put runs of records with one value) is kept once: the key is then
// followed by the address of those bytes, and value_size has kShared.
struct record {
  const byte *bytes;
  std::uint32_t key_size;
  std::uint32_t value_size;
};
constexpr std::uint32_t kShared = 0x80000000u;
constexpr std::uint32_t kReplaces = 0x40000000u;  // put without R_NOOVERWRITE
constexpr std::uint32_t kMaxValue = kReplaces - 1;

std::uint32_t value_size(const record &r) { return r.value_size & kMaxValue; }

const byte *value_of(const record &r) {
  const byte *v = r.bytes + r.key_size;
  if (r.value_size & kShared) std::memcpy(&v, r.bytes + r.key_size, sizeof v);
  return v;
}

// What the sort moves: eleven bytes of a key's head, a shorter key padded
// with zero bytes (so equal heads still need the whole compare), and the
// record's reference. tail holds key bytes 8 to 10 above the reference.
struct slot {
  std::uint64_t head;
  std::uint64_t tail;
};
constexpr unsigned kRefBits = 40;
constexpr std::uint64_t kRefMask = kMaxRef;
constexpr unsigned kHeadBytes = 11;
// Below this many entries a bucket is sorted by comparison.
constexpr std::size_t kRadixMin = 32;

std::uint64_t ref_of(const slot &s) { return s.tail & kRefMask; }

// The slot of ref whose head is the key's bytes from offset at on.
slot make_slot(const dbt *key, std::uint64_t ref, std::size_t at = 0) {
  const auto *k = static_cast<const byte *>(key->data) + at;
  const std::size_t size = key->size > at ? key->size - at : 0;
  std::uint64_t h = 0;
  std::uint64_t t = 0;
  if (size >= 8)
    std::memcpy(&h, k, 8);
  else if (size != 0)
    std::memcpy(&h, k, size);
  if (size > 8) {
    byte b[8] = {};
    for (std::size_t i = 0; i < std::min<std::size_t>(size - 8, 3); ++i) b[i] = k[8 + i];
    std::memcpy(&t, b, 8);
  }
  if constexpr (std::endian::native == std::endian::little) {
    h = __builtin_bswap64(h);
    t = __builtin_bswap64(t);
  }
  return {h, (t & ~kRefMask) | ref};
}

unsigned head_byte(const slot &s, unsigned d) {
  return d < 8 ? static_cast<unsigned>(s.head >> (56 - 8 * d)) & 0xff
               : static_cast<unsigned>(s.tail >> (56 - 8 * (d - 8))) & 0xff;
}

// A bucket of this many slots or fewer is sorted least significant byte
// first through a buffer (less.buffer()) of as many: the two stay in the
// core's cache, where one pass a byte costs less than the recursion's count
// and swap passes for each byte. Below the lower bound, the 256 counters of
// each byte would cost more than the slots.
constexpr std::size_t kLsdMin = 512;
constexpr std::size_t kLsdMax = std::size_t{1} << 14;

template <typename Less>
void lsd_sort(slot *a, std::size_t n, unsigned d, std::size_t offset, const Less &less) {
  // Counts of each byte from d on (the bytes before are alike).
  std::uint32_t count[kHeadBytes][256];
  for (unsigned b = d; b < kHeadBytes; ++b) std::fill(count[b], count[b] + 256, 0u);
  const unsigned tail_from = std::max(d, 8u);
  for (std::size_t i = 0; i < n; ++i) {
    const slot &s = a[i];
    for (unsigned b = d; b < 8; ++b) ++count[b][(s.head >> (56 - 8 * b)) & 0xff];
    for (unsigned b = tail_from; b < kHeadBytes; ++b)
      ++count[b][(s.tail >> (56 - 8 * (b - 8))) & 0xff];
  }
  slot *from = a;
  slot *to = less.buffer();
  for (unsigned b = kHeadBytes; b-- > d;) {
    std::uint32_t *c = count[b];
    if (c[head_byte(from[0], b)] == n) continue;  // all alike at b
    std::uint32_t at = 0;
    for (unsigned v = 0; v < 256; ++v) {
      const std::uint32_t k = c[v];
      c[v] = at;
      at += k;
    }
    for (std::size_t i = 0; i < n; ++i) to[c[head_byte(from[i], b)]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy(from, from + n, a);
  // Runs alike in all eleven bytes go on from their keys' next bytes (the
  // buffer is free again for them).
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && a[j].head == a[i].head && (a[j].tail >> kRefBits) == (a[i].tail >> kRefBits))
      ++j;
    if (j - i > 1) less.sort_alike(a + i, j - i, offset + kHeadBytes);
    i = j;
  }
}

template <typename Less>
void radix_sort(slot *a, std::size_t n, unsigned d, std::size_t offset, const Less &less);

// The least bucket that wide_sort splits: its 65,536 counters must cost
// little beside it.
constexpr std::size_t kWideMin = std::size_t{1} << 20;
// How far ahead of a bucket's place its slots are fetched.
constexpr std::size_t kAhead = 16;

// A bucket too large for lsd_sort is split by two bytes at once, d and
// d + 1, in place: each split of a bucket that lies beyond the cache costs
// a pass to count and one to move, and a byte of a name (digits, letters)
// splits it only some dozen ways.
template <typename Less>
void wide_sort(slot *a, std::size_t n, unsigned d, std::size_t offset, const Less &less) {
  constexpr std::size_t kBuckets = std::size_t{1} << 16;
  const auto digit = [d](const slot &s) { return head_byte(s, d) << 8 | head_byte(s, d + 1); };
  std::vector<std::uint32_t> count(kBuckets);
  for (std::size_t i = 0; i < n; ++i) ++count[digit(a[i])];
  if (count[digit(a[0])] != n) {
    std::vector<std::uint32_t> next(kBuckets);
    std::vector<std::uint32_t> end(kBuckets);
    std::uint32_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      next[b] = at;
      at += count[b];
      end[b] = at;
    }
    for (std::size_t b = 0; b < kBuckets; ++b) {
      while (next[b] < end[b]) {
        slot e = a[next[b]];
        unsigned c = digit(e);
        while (c != b) {
          // Each bucket is filled in order, but hundreds at once, more
          // than the hardware follows: its next lines are fetched ahead.
          __builtin_prefetch(a + std::min<std::size_t>(next[c] + kAhead, n - 1), 1);
          std::swap(e, a[next[c]++]);
          c = digit(e);
        }
        a[next[b]++] = e;
      }
    }
  }
  std::size_t from = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    if (count[b] > 1) radix_sort(a + from, count[b], d + 2, offset, less);
    from += count[b];
  }
}

// Orders slots whose heads (the key's bytes from offset on) agree before
// byte d: in place, by the head's bytes one at a time, each bucket then in
// turn; lsd_sort takes the buckets that fit in cache, the comparison sort
// the small ones, and less.sort_alike those whose eleven bytes are all alike.
template <typename Less>
void radix_sort(slot *a, std::size_t n, unsigned d, std::size_t offset, const Less &less) {
  std::size_t count[256];
  for (;; ++d) {
    if (d == kHeadBytes) {
      less.sort_alike(a, n, offset + kHeadBytes);
      return;
    }
    if (n < kRadixMin) {
      std::sort(a, a + n, less);
      return;
    }
    if (n >= kLsdMin && n <= kLsdMax) {
      lsd_sort(a, n, d, offset, less);
      return;
    }
    if (n >= kWideMin && n <= UINT32_MAX && d + 1 < kHeadBytes) {
      wide_sort(a, n, d, offset, less);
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
      slot e = a[next[b]];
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
    if (count[b] > 1) radix_sort(a + from, count[b], d + 1, offset, less);
    from += count[b];
  }
}

void put32(byte *p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put16(byte *p, std::uint16_t v) { std::memcpy(p, &v, 2); }

constexpr std::size_t align(std::size_t n) {
  return (n + f::kItemAlign - 1) & ~(f::kItemAlign - 1);
}

// The records of a writer's own puts, as a source.
class own_records final : public record_source {
 public:
  std::vector<std::unique_ptr<byte[]>> blocks;
  std::size_t block_used = kArenaBlock;
  std::vector<record> records;
  // The value of the last record stored with one of its own.
  const byte *last_value = nullptr;
  std::size_t last_value_size = 0;

  dbt key(std::uint64_t ref, byte *) const override {
    const record &r = records[ref];
    return {const_cast<byte *>(r.bytes), r.key_size};
  }
  dbt value(std::uint64_t ref, byte *) const override {
    const record &r = records[ref];
    return {const_cast<byte *>(value_of(r)), db::value_size(r)};
  }
  void sizes(std::uint64_t ref, std::size_t *k, std::size_t *v) const override {
    *k = records[ref].key_size;
    *v = db::value_size(records[ref]);
  }
  bool replaces(std::uint64_t ref) const override {
    return (records[ref].value_size & kReplaces) != 0;
  }
};

}  // namespace

struct writer {
  int fd = -1;
  bool owns_fd = true;        // else the caller's, left open
  std::size_t overhead = 0;   // page header, with the checksum when there is one
  std::size_t ovfl_size = 0;  // larger keys and values go to overflow pages

  own_records own;
  const record_source *source = nullptr;
  // A slot for each record added, then, once settled, for each one kept.
  mapped_buffer slots;
  std::unique_ptr<slot[]> sort_buffer;  // see lsd_sort
  std::uint64_t last_ref = 0;
  std::size_t kept = 0;
  // Where keys and values of the source are built: two keys compared, a
  // value beside a key.
  byte scratch[3][kSourceScratch];

  // Pages waiting to be written, from first_pending on, one after another.
  std::unique_ptr<byte[]> batch;
  std::size_t pending = 0;
  std::uint32_t first_pending = 0;
  off_t written_back = 0;       // the bytes before it are on their way to the disk
  std::uint32_t next_pgno = 0;  // the next page to be written after the root
  std::uint32_t last_pgno = 0;
  std::uint64_t uid[3] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull};
  bool checksums = true;
  std::uint32_t note = 0;  // flags of the writer's note; none when 0

  slot *slot_data() const { return reinterpret_cast<slot *>(slots.data()); }
  std::size_t slot_count() const { return slots.size() / sizeof(slot); }
};

namespace {

// Copies the key and the value, or, with shared, the key and the address of
// the last value; where the copy begins, null when there is no memory.
byte *copy_record(own_records *w, const dbt *key, const dbt *value, bool shared) {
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

int add_slot(writer *w, std::uint64_t ref, const dbt *key) {
  byte *at = w->slots.extend(sizeof(slot));
  if (at == nullptr) return -1;
  const slot s = make_slot(key, ref);
  std::memcpy(at, &s, sizeof s);
  w->last_ref = ref;
  return 0;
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
  const off_t at = static_cast<off_t>(w->first_pending) * kPageSize;
  const bool ok = write_at(w->fd, w->batch.get(), w->pending * kPageSize, at);
#ifdef SYNC_FILE_RANGE_WRITE
  const off_t end = at + static_cast<off_t>(w->pending * kPageSize);
  // The pages go to the disk while the next are made, rather than all at
  // the caller's fsync, which still waits for them (and reports a failure:
  // this start of their writeback reports nothing).
  if (ok && end - w->written_back >= static_cast<off_t>(kWritebackBytes)) {
    ::sync_file_range(w->fd, w->written_back, end - w->written_back, SYNC_FILE_RANGE_WRITE);
    w->written_back = end;
  }
#endif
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

std::size_t item_overflow_pages(const writer *w, std::size_t key, std::size_t value) {
  std::size_t n = 0;
  if (key > w->ovfl_size) n += overflow_pages(w, key);
  if (value > w->ovfl_size) n += overflow_pages(w, value);
  return n;
}

// A key or value on a leaf: on the page, or on an overflow chain written now.
bool put_leaf_item(writer *w, page *leaf, page *scratch, const dbt &d) {
  const auto *p = static_cast<const byte *>(d.data);
  const std::size_t n = d.size;
  if (n > w->ovfl_size) {
    std::uint32_t first;
    if (!write_overflow(w, scratch, p, n, &first)) return false;
    put_overflow_ref(leaf->add(f::kOverflowItemSize, w->overhead), first, n);
    return true;
  }
  byte *item = leaf->add(align(f::kKeyDataHeader + n), w->overhead);
  put16(item + f::kItemLength, static_cast<std::uint16_t>(n));
  item[f::kItemType] = f::kKeyData;
  short_copy(item + f::kKeyDataHeader, p, n);
  return true;
}

// A child of an internal page: its page and the least key that leads to
// it (a prefix of its first key, just long enough to pass the key before).
struct child {
  std::uint32_t pgno;
  std::uint32_t key_size;
  const byte *key;
};

// The length of that prefix of first after before.
std::size_t separator_size(const std::string &before, const dbt &first) {
  const auto *k = static_cast<const byte *>(first.data);
  const std::size_t common = std::min(before.size(), first.size);
  std::size_t i = 0;
  while (i < common && static_cast<byte>(before[i]) == k[i]) ++i;
  return std::min<std::size_t>(i + 1, first.size);
}

bool write_leaves(writer *w, std::vector<child> *children, std::string *separators) {
  const slot *rs = w->slot_data();
  const std::size_t count = w->kept;
  const record_source &src = *w->source;
  const std::size_t room = kPageSize - w->overhead;
  // Plan: where each leaf starts, so that every leaf knows its next page,
  // and the overflow pages before it.
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> chains;
  std::size_t used = room;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t key_size;
    std::size_t value_size;
    src.sizes(ref_of(rs[i]), &key_size, &value_size);
    const std::size_t need = leaf_item_size(w, key_size) + leaf_item_size(w, value_size);
    if (used + need > room) {
      starts.push_back(static_cast<std::uint32_t>(i));
      chains.push_back(0);
      used = 0;
    }
    used += need;
    chains.back() += static_cast<std::uint32_t>(item_overflow_pages(w, key_size, value_size));
  }
  if (starts.empty()) {  // an empty tree: one empty leaf
    starts.push_back(0);
    chains.push_back(0);
  }
  starts.push_back(static_cast<std::uint32_t>(count));
  const std::size_t leaves = starts.size() - 1;

  // A leaf follows the overflow pages of its own items; a lone leaf is the root.
  std::vector<std::uint32_t> pgnos(leaves);
  std::uint32_t next = 2;
  for (std::size_t l = 0; l < leaves; ++l) {
    next += chains[l];
    pgnos[l] = leaves == 1 ? 1 : next++;
  }

  auto pg = std::make_unique<page>();
  auto scratch = std::make_unique<page>();
  w->next_pgno = 2;
  // Each separator's place in *separators, set once they are all there.
  std::vector<std::pair<std::size_t, std::size_t>> placed;
  placed.reserve(leaves);
  std::string last_key;       // the key before the next leaf
  placed.emplace_back(0, 0);  // the first leaf has no separator
  for (std::size_t l = 0; l < leaves; ++l) {
    // Overflow chains first, so that the leaf itself is the next page.
    pg->start(pgnos[l], f::kLeafPage, f::kLeafLevel);
    for (std::size_t i = starts[l]; i < starts[l + 1]; ++i) {
      const std::uint64_t ref = ref_of(rs[i]);
      const dbt key = src.key(ref, w->scratch[0]);
      const dbt value = src.value(ref, w->scratch[2]);
      if (i == starts[l] && l != 0) {
        const std::size_t n = separator_size(last_key, key);
        placed.emplace_back(separators->size(), n);
        separators->append(static_cast<const char *>(key.data), n);
      }
      if (i + 1 == starts[l + 1]) last_key.assign(static_cast<const char *>(key.data), key.size);
      if (!put_leaf_item(w, pg.get(), scratch.get(), key) ||
          !put_leaf_item(w, pg.get(), scratch.get(), value))
        return false;
    }
    if (leaves != 1) ++w->next_pgno;
    put32(pg->bytes + f::kPagePrev, l == 0 ? 0 : pgnos[l - 1]);
    put32(pg->bytes + f::kPageNext, l + 1 == leaves ? 0 : pgnos[l + 1]);
    pg->finish();
    if (!emit(w, pg->bytes)) return false;
  }
  const auto *base = reinterpret_cast<const byte *>(separators->data());
  children->reserve(leaves);
  for (std::size_t l = 0; l < leaves; ++l)
    children->push_back({pgnos[l], static_cast<std::uint32_t>(placed[l].second),
                         l == 0 ? nullptr : base + placed[l].first});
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
  // The counts that libdb's stat finds and writes back (keys, then data
  // items, one each here): a stat that opens the file for writing then
  // writes the page as it was.
  put32(m + f::kMetaKeyCount, static_cast<std::uint32_t>(w->kept));
  put32(m + f::kMetaRecordCount, static_cast<std::uint32_t>(w->kept));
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

// The order of two records by key, then by reference (the order they
// were put in).
struct record_order {
  writer *w;

  slot *buffer() const { return w->sort_buffer.get(); }

  int keys(const slot &x, const slot &y) const {
    if (x.head != y.head) return x.head < y.head ? -1 : 1;
    if ((x.tail >> kRefBits) != (y.tail >> kRefBits))
      return (x.tail >> kRefBits) < (y.tail >> kRefBits) ? -1 : 1;
    const dbt a = w->source->key(ref_of(x), w->scratch[0]);
    const dbt b = w->source->key(ref_of(y), w->scratch[1]);
    return f::compare_keys(static_cast<const byte *>(a.data), a.size,
                           static_cast<const byte *>(b.data), b.size);
  }
  bool operator()(const slot &x, const slot &y) const {
    const int c = keys(x, y);
    return c != 0 ? c < 0 : ref_of(x) < ref_of(y);
  }
  // Slots whose keys agree up to at: their heads are taken again from
  // there on (each key built once, not at each compare, nor again where
  // settle compares neighbours), and sorted on. A list that repeats a name
  // puts one key many times; once no key goes on, those left alike are
  // ordered by size (a prefix, padded, first), then by reference. Equal
  // keys get equal slots but for the reference, whatever their run.
  void sort_alike(slot *a, std::size_t n, std::size_t at) const {
    bool more = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t ref = ref_of(a[i]);
      const dbt k = w->source->key(ref, w->scratch[0]);
      more = more || k.size > at;
      a[i] = make_slot(&k, ref, at);
    }
    if (more) {
      // One key many times over moves on by eleven bytes at a time.
      bool alike = true;
      for (std::size_t i = 1; i < n && alike; ++i)
        alike = a[i].head == a[0].head && (a[i].tail >> kRefBits) == (a[0].tail >> kRefBits);
      if (alike)
        sort_alike(a, n, at + kHeadBytes);
      else
        radix_sort(a, n, 0, at, *this);
      return;
    }
    bool one_key = true;
    bool replacing = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t key_size;
      std::size_t value_size;
      const std::uint64_t ref = ref_of(a[i]);
      w->source->sizes(ref, &key_size, &value_size);
      a[i].head = key_size;
      one_key = one_key && a[i].head == a[0].head;
      replacing = replacing || w->source->replaces(ref);
    }
    // One key put again and again, never to replace: the first put keeps
    // it, and the others are dropped (and reported by reference) in any
    // order.
    if (one_key && !replacing) {
      std::size_t first = 0;
      for (std::size_t i = 1; i < n; ++i)
        if (ref_of(a[i]) < ref_of(a[first])) first = i;
      std::swap(a[0], a[first]);
      return;
    }
    std::sort(a, a + n, [](const slot &x, const slot &y) {
      return x.head != y.head ? x.head < y.head : ref_of(x) < ref_of(y);
    });
  }
};

// Orders slots by reference (each is another): through the buffer of
// kLsdMax slots a byte a pass, as lsd_sort does, when they fit in it.
void sort_by_ref(slot *a, std::size_t n, slot *buffer) {
  constexpr unsigned kRefBytes = kRefBits / 8;
  if (n > kLsdMax) {
    std::sort(a, a + n, [](const slot &x, const slot &y) { return ref_of(x) < ref_of(y); });
    return;
  }
  std::uint32_t count[kRefBytes][256] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned b = 0; b < kRefBytes; ++b) ++count[b][(a[i].tail >> (8 * b)) & 0xff];
  slot *from = a;
  slot *to = buffer;
  for (unsigned b = 0; b < kRefBytes && n != 0; ++b) {
    std::uint32_t *c = count[b];
    if (c[(from[0].tail >> (8 * b)) & 0xff] == n) continue;
    std::uint32_t at = 0;
    for (unsigned v = 0; v < 256; ++v) {
      const std::uint32_t k = c[v];
      c[v] = at;
      at += k;
    }
    for (std::size_t i = 0; i < n; ++i) to[c[(from[i].tail >> (8 * b)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy(from, from + n, a);
}

// What settle leaves in a slot's head once its run is done.
enum : std::uint64_t { kKept, kRepeated, kReplaced };

// Of each run of records with one key, keeps the one the puts leave: the
// last that replaces, else the first. The kept ones move to the front, in
// order; the others follow, in no order, marked as repeated (not put,
// reported) or replaced.
void settle(writer *w) {
  slot *s = w->slot_data();
  const std::size_t n = w->slot_count();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t keep = i;
    std::size_t j = i + 1;
    // The run's first key, built once for all the slots alike with it.
    dbt first{};
    bool built = false;
    for (; j < n; ++j) {
      if (s[j].head != s[i].head || (s[j].tail >> kRefBits) != (s[i].tail >> kRefBits)) break;
      if (!built) {
        first = w->source->key(ref_of(s[i]), w->scratch[0]);
        built = true;
      }
      const dbt k = w->source->key(ref_of(s[j]), w->scratch[1]);
      if (f::compare_keys(static_cast<const byte *>(first.data), first.size,
                          static_cast<const byte *>(k.data), k.size) != 0)
        break;
      if (w->source->replaces(ref_of(s[j]))) keep = j;
    }
    // The first of a run went in whatever its flags; a later one that
    // would not replace found its key there.
    for (std::size_t m = i; m < j; ++m)
      s[m].head = m == keep                                     ? kKept
                  : m == i || w->source->replaces(ref_of(s[m])) ? kReplaced
                                                                : kRepeated;
    // Everything before kept is kept, and everything from kept on up to the
    // run was not: the swap moves one of those out of the way.
    std::swap(s[kept++], s[keep]);
    i = j;
  }
  w->kept = kept;
}

bool write_file(writer *w, repeat_fn report, void *context) {
  slot *s = w->slot_data();
  w->sort_buffer.reset(new slot[std::min(w->slot_count(), kLsdMax)]);
  if (w->slot_count() != 0) radix_sort(s, w->slot_count(), 0, 0, record_order{w});
  settle(w);
  // Reported in the order of the puts, as each put would have found them.
  slot *const dropped = s + w->kept;
  slot *const end = s + w->slot_count();
  sort_by_ref(dropped, static_cast<std::size_t>(end - dropped), w->sort_buffer.get());
  if (report != nullptr)
    for (const slot *d = dropped; d != end; ++d)
      if (d->head == kRepeated) report(context, ref_of(*d));

  w->batch.reset(new (std::nothrow) byte[kWriteBatchPages * kPageSize]);
  if (w->batch == nullptr) {
    errno = ENOMEM;
    return false;
  }
  std::vector<child> level;
  std::string separators;
  if (!write_leaves(w, &level, &separators)) return false;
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

writer *create(int fd, const record_source *source, bool checksums) {
  auto *w = new (std::nothrow) writer;
  if (w == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  w->fd = fd;
  w->owns_fd = false;
  w->source = source != nullptr ? source : &w->own;
  w->checksums = checksums;
  w->overhead = checksums ? f::kChecksummedHeaderSize : f::kHeaderSize;
  // libdb's bound, paranoid about alignment: a pair of items takes at most
  // a quarter of a page with room for the minimum of keys per page.
  w->ovfl_size = (kPageSize - w->overhead) / (kMinKey * f::kPair) -
                 (align(f::kKeyDataHeader) + f::kIndexEntrySize + align(1));
  return w;
}

writer *create(const char *path, const record_source *source, bool checksums) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  writer *w = create(fd, source, checksums);
  if (w == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  w->owns_fd = true;
  return w;
}

writer *create(const char *path, bool checksums) { return create(path, nullptr, checksums); }

namespace {

int put_record(writer *w, const dbt *key, const dbt *value, unsigned flags) {
  own_records &own = w->own;
  if (key->size > UINT32_MAX || value->size > kMaxValue || own.records.size() > kMaxRef) {
    errno = EINVAL;
    return -1;
  }
  const bool shared = value->size > sizeof(const byte *) && value->size == own.last_value_size &&
                      std::memcmp(value->data, own.last_value, value->size) == 0;
  // Room first, so that a failure leaves the records and the slots alike.
  if (own.records.size() == own.records.capacity())
    own.records.reserve(own.records.size() * 2 + 16);
  const byte *bytes = copy_record(&own, key, value, shared);
  if (bytes == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const std::uint64_t ref = own.records.size();
  if (add_slot(w, ref, key) != 0) return -1;
  own.records.push_back({bytes, static_cast<std::uint32_t>(key->size),
                         static_cast<std::uint32_t>(value->size) | (shared ? kShared : 0) |
                             ((flags & R_NOOVERWRITE) ? 0 : kReplaces)});
  return 0;
}

}  // namespace

int put(writer *w, const dbt *key, const dbt *value, unsigned flags) {
  // The records grow through the standard containers.
  try {
    return put_record(w, key, value, flags);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

void set_note(writer *w, std::uint32_t flags) { w->note = flags; }

int add(writer *w, std::uint64_t ref, const dbt *key) {
  if (ref > kMaxRef || (w->slot_count() != 0 && ref <= w->last_ref)) {
    errno = EINVAL;
    return -1;
  }
  return add_slot(w, ref, key);
}

int close(writer *w, repeat_fn repeated, void *context) {
  bool ok;
  try {
    ok = write_file(w, repeated, context);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    ok = false;
  }
  int saved = errno;
  if (w->owns_fd && ::close(w->fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  delete w;
  errno = saved;
  return ok ? 0 : -1;
}

void abandon(writer *w) {
  const int saved = errno;
  if (w->owns_fd) ::close(w->fd);
  delete w;
  errno = saved;
}

}  // namespace portdex::db
