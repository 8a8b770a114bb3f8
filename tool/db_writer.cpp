#include "db_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mapped_buffer.h"
#include "services/btree_format.h"
#include "short_copy.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace portdex::db {

namespace f = btree::format;
using f::byte;

namespace {

// The format's defaults that libdb writes into a new B-tree's metadata.
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint32_t kMinKey = 2;
constexpr std::uint32_t kRePad = ' ';
// Pages go to the file this many at a time when they follow each other,
// each write at a multiple of its size (but the first, from page 2): the
// page cache then holds them in folios as large as a write, whose costs
// (allocation, accounting, writeback, and freeing when the file is
// replaced) come once a folio rather than once a page.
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
// The least run of one key that the sort notes for settle: so many keys
// compared again cost more than the note, which takes at most a 128th of
// the slots' memory.
constexpr std::size_t kOneKeyRun = 64;

std::uint64_t ref_of(const slot &s) { return s.tail & kRefMask; }

// The slot of ref whose head is the key's bytes from offset at on.
slot make_slot(const dbt *key, std::uint64_t ref, std::size_t at = 0) {
  const auto *k = static_cast<const byte *>(key->data) + at;
  const std::size_t size = key->size > at ? key->size - at : 0;
  const std::size_t n = std::min<std::size_t>(size, kHeadBytes);
  std::uint64_t h = 0;
  std::uint64_t t = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The head's bytes by loads of fixed sizes that overlap, put together
    // in registers (every key is put once this way, and ordered again by
    // its next bytes where alike): bytes of the key in memory order are a
    // little-endian word's low bytes first.
    const auto load = [](const byte *p, auto word) {
      std::memcpy(&word, p, sizeof word);
      return static_cast<std::uint64_t>(word);
    };
    if (n >= 8) {
      h = load(k, std::uint64_t{});
      if (n > 8) t = load(k + n - 8, std::uint64_t{}) >> (8 * (16 - n));
    } else if (n >= 4) {
      h = load(k, std::uint32_t{}) | load(k + n - 4, std::uint32_t{}) << (8 * (n - 4));
    } else if (n != 0) {
      h = std::uint64_t{k[0]} | std::uint64_t{k[n / 2]} << (8 * (n / 2)) |
          std::uint64_t{k[n - 1]} << (8 * (n - 1));
    }
    h = __builtin_bswap64(h);
    t = __builtin_bswap64(t);
  } else {
    byte b[16] = {};
    std::memcpy(b, k, n);
    std::memcpy(&h, b, 8);
    std::memcpy(&t, b + 8, 8);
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
// each byte would cost more than the slots. It pays a pass for each byte
// left that varies, though: within the first bytes of names, most of the
// eleven still do, while a split by one byte leaves buckets that the next
// few bytes part; so only the last bytes of the head are sorted so.
constexpr std::size_t kLsdMin = 512;
constexpr std::size_t kLsdMax = std::size_t{1} << 14;
constexpr unsigned kLsdFrom = 6;
// The buffer's size (1 MB of slots): a bucket that fits is split by one
// byte through it (see radix_sort), as slots to be ordered by reference
// are (see sort_by_ref).
constexpr std::size_t kBufferMax = std::size_t{1} << 16;
static_assert(kLsdMax <= kBufferMax);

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
    if (n >= kLsdMin && n <= kLsdMax && d >= kLsdFrom) {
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
  // Only the bytes that occur: a bucket of names holds some dozens of them.
  unsigned lo = 0;
  unsigned hi = 255;
  while (count[lo] == 0) ++lo;
  while (count[hi] == 0) --hi;
  std::size_t next[256];
  std::size_t end[256];
  std::size_t at = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    next[b] = at;
    at += count[b];
    end[b] = at;
  }
  if (n <= less.capacity()) {
    // Through the buffer and back: each slot's store waits for no other,
    // where the swaps in place wait for each load before them.
    slot *to = less.buffer();
    for (std::size_t i = 0; i < n; ++i) to[next[head_byte(a[i], d)]++] = a[i];
    std::copy(to, to + n, a);
  } else {
    // Each entry goes straight to its bucket, the one it displaces onwards;
    // the buckets' next lines are fetched ahead, as in wide_sort.
    for (unsigned b = lo; b <= hi; ++b) {
      while (next[b] < end[b]) {
        slot e = a[next[b]];
        unsigned c = head_byte(e, d);
        while (c != b) {
          __builtin_prefetch(a + std::min<std::size_t>(next[c] + kAhead, n - 1), 1);
          std::swap(e, a[next[c]++]);
          c = head_byte(e, d);
        }
        a[next[b]++] = e;
      }
    }
  }
  std::size_t from = 0;
  for (unsigned b = lo; b <= hi; ++b) {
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
  std::unique_ptr<slot[]> sort_buffer;  // see lsd_sort and radix_sort
  std::size_t sort_capacity = 0;        // its slots
  // Runs of kOneKeyRun slots or more that the sort found to be one key put
  // again and again, none to replace, the first put first: where each
  // begins and its length, in order (see settle).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> one_key_runs;
  std::uint64_t last_ref = 0;
  std::size_t kept = 0;
  // Where keys and values of the source are built: two keys compared, a
  // value beside a key.
  byte scratch[3][kSourceScratch];

  // Where pages are made (see claim): batch_pages of them, the first two
  // for pages 0 and 1, then pending pages from first_pending on, one after
  // another; flushed once any were written.
  std::unique_ptr<byte[]> batch;
  std::size_t batch_pages = 0;
  std::size_t pending = 0;
  std::uint32_t first_pending = 2;
  bool flushed = false;
  bool allocate = false;  // see allocate_ahead
  off_t allocated = 0;    // the end of the blocks allocated, or asked for
  off_t allocate_limit = std::numeric_limits<off_t>::max();
  off_t written_back = 0;       // the bytes before it are on their way to the disk
  std::uint32_t next_pgno = 0;  // the next page to be written after the root
  std::uint32_t last_pgno = 0;
  std::uint64_t uid[3] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull};
  bool checksums = true;
  bool wide_hash = false;  // pages hashed with AVX2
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

// Pages are made in place in the write batch. Its first two slots hold the
// metadata page and the root (page 1), made last; the slots after them hold
// the pages from first_pending on, made one after another in the order of
// their numbers, as every page but those two is.
constexpr std::size_t kFixedSlots = 2;
// A batch starts at this many pages (64 KB, heap rather than a mapping of
// its own), enough for a small list's whole file, and grows to the fixed
// slots and kWriteBatchPages.
constexpr std::size_t kFirstBatchPages = 16;

byte *slot_of(const writer *w, std::size_t k) { return w->batch.get() + k * kPageSize; }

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

// A large file's blocks are allocated a stretch at a time ahead of its
// pages, a quarter of the file so far (1 to 16 MB): copied into the page
// cache, a page then needs no reservation of its own, the larger part of
// that copy's cost. The allocation sets the file's size to its end;
// write_out truncates the file to its last page, which frees the rest on
// any file system. Stops at the first refusal.
void allocate_ahead(writer *w, off_t end) {
  if (!w->allocate || end <= w->allocated) return;
  const off_t to =
      std::min(end + std::clamp(end / 4, off_t{1} << 20, off_t{16} << 20), w->allocate_limit);
  if (to <= end) {
    w->allocate = false;
    return;
  }
  // A file system without it, or without the room, leaves the writes to
  // tell; a failed allocation may still have set the size up to its end.
  if (::fallocate(w->fd, 0, w->allocated, to - w->allocated) != 0) w->allocate = false;
  w->allocated = to;
}

// Writes the pages made since the last flush.
bool flush(writer *w) {
  if (w->pending == 0) return true;
  const off_t at = static_cast<off_t>(w->first_pending) * kPageSize;
  allocate_ahead(w, at + static_cast<off_t>(w->pending * kPageSize));
  const bool ok = write_at(w->fd, slot_of(w, kFixedSlots), w->pending * kPageSize, at);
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
  w->first_pending += static_cast<std::uint32_t>(w->pending);
  w->pending = 0;
  w->flushed = true;
  return ok;
}

// Where page pgno is made (the next page after those pending, or one of the
// first two); null with errno set on failure. The page is then made whole,
// sealed, before the next is claimed.
byte *claim(writer *w, std::uint32_t pgno) {
  if (pgno < kFixedSlots) return slot_of(w, pgno);
  constexpr std::size_t kFull = kFixedSlots + kWriteBatchPages;
  if (w->batch_pages < kFull) {
    if (kFixedSlots + w->pending == w->batch_pages) {
      std::unique_ptr<byte[]> larger(new (std::nothrow) byte[kFull * kPageSize]);
      if (larger == nullptr) {
        errno = ENOMEM;
        return nullptr;
      }
      std::memcpy(larger.get(), w->batch.get(), w->batch_pages * kPageSize);
      w->batch = std::move(larger);
      w->batch_pages = kFull;
    }
  } else if (pgno % kWriteBatchPages == 0 && !flush(w)) {
    // pgno is first_pending + pending: the pending pages end at a
    // multiple of a write.
    return nullptr;
  }
  return slot_of(w, kFixedSlots + w->pending++);
}

// Writes what the batch holds, the first two pages last: pages 2 and up
// are all written before the root and the metadata page, so a file cut
// short anywhere before the end reads as no B-tree at all. A file that
// the batch holds whole is written at once.
bool write_out(writer *w) {
  if (!w->flushed) return write_at(w->fd, slot_of(w, 0), (kFixedSlots + w->pending) * kPageSize, 0);
  if (!flush(w) || !write_at(w->fd, slot_of(w, 0), kFixedSlots * kPageSize, 0)) return false;
  const off_t size = static_cast<off_t>(w->first_pending) * kPageSize;
  return w->allocated <= size || ::ftruncate(w->fd, size) == 0;
}

// The header of page pgno, zero but for what is given here.
void start_page(byte *p, std::uint32_t pgno, byte type, unsigned level) {
  std::memset(p, 0, f::kChecksummedHeaderSize);
  // No log: libdb marks such pages with the LSN [0][1].
  put32(p + f::kPageLsn + 4, 1);
  put32(p + f::kPagePgno, pgno);
  p[f::kPageLevel] = static_cast<byte>(level);
  p[f::kPageType] = type;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// page_hash thirty-two bytes a step where the processor has AVX2 (asked
// at run time: the tool runs wherever the package does), as the format's
// SSE2 form takes sixteen: the weights of each byte of a block, laid out
// for the 256-bit unpacks, which work in two 128-bit lanes.
namespace wide_hash {

namespace d = f::hash_detail;

struct weights {
  alignas(32) std::int16_t w[d::kBlock / 32][4][16];
};

constexpr weights make_weights() {
  weights t{};
  for (std::size_t j = 0; j < d::kBlock; ++j) {
    const std::uint32_t w = d::power(d::kBlock - 1 - j);
    const auto lo = static_cast<std::int16_t>(static_cast<std::uint16_t>(w));
    const std::uint32_t rest = w - static_cast<std::uint32_t>(static_cast<std::int32_t>(lo));
    const auto hi = static_cast<std::int16_t>(static_cast<std::uint16_t>(rest >> 16));
    // Byte r of 32 lies in lane r / 16, in the low unpack for the first
    // eight bytes of its lane, the high one for the rest.
    const std::size_t r = j % 32;
    const std::size_t half = (r % 16) / 8;
    const std::size_t e = (r / 16) * 8 + r % 8;
    t.w[j / 32][half][e] = lo;
    t.w[j / 32][2 + half][e] = hi;
  }
  return t;
}

inline constexpr weights kWeights = make_weights();

__attribute__((target("avx2"))) std::uint32_t block(const byte *p) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo = zero;
  __m256i hi = zero;
  for (std::size_t g = 0; g < d::kBlock / 32; ++g) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * g));
    const __m256i a = _mm256_unpacklo_epi8(v, zero);
    const __m256i b = _mm256_unpackhi_epi8(v, zero);
    const auto *w = reinterpret_cast<const __m256i *>(kWeights.w[g]);
    lo = _mm256_add_epi32(lo,
                          _mm256_add_epi32(_mm256_madd_epi16(a, w[0]), _mm256_madd_epi16(b, w[1])));
    hi = _mm256_add_epi32(hi,
                          _mm256_add_epi32(_mm256_madd_epi16(a, w[2]), _mm256_madd_epi16(b, w[3])));
  }
  const __m256i t8 = _mm256_add_epi32(lo, _mm256_slli_epi32(hi, 16));
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(t8), _mm256_extracti128_si256(t8, 1));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(t));
}

__attribute__((target("avx2"))) std::uint32_t page(const byte *p) {
  static_assert(kPageSize % d::kBlock == 0);
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < kPageSize; i += d::kBlock) h = h * d::kBlockPower + block(p + i);
  return h;
}

}  // namespace wide_hash

// Whether the processor has AVX2 and the system saves its registers, from
// cpuid itself: asked only for a file of many pages, where the wide form
// pays for the question (libgcc's answer is set up at every start, and
// faults in its code and data even for a short list).
bool has_avx2() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0)
    return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // the XMM and YMM states
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}

std::uint32_t hash_page(const writer *w, const byte *p) {
  return w->wide_hash ? wide_hash::page(p) : f::page_hash(p, kPageSize);
}
#else
bool has_avx2() { return false; }
std::uint32_t hash_page(const writer *, const byte *p) { return f::page_hash(p, kPageSize); }
#endif

// Checksums the finished page and folds it into the file id.
void seal(writer *w, byte *p) {
  std::uint32_t pgno;
  std::memcpy(&pgno, p + f::kPagePgno, 4);
  const std::uint32_t sum = hash_page(w, p);
  if (w->checksums) put32(p + f::kPageChecksum, sum);
  const std::uint64_t mixed = (std::uint64_t{pgno} << 32 | sum) + 1;
  for (std::uint64_t &u : w->uid) {
    u = (u ^ mixed) * 0xff51afd7ed558ccdull;
    u ^= u >> 33;
  }
  w->last_pgno = std::max(w->last_pgno, pgno);
}

// A leaf or internal page being filled: items from the end down, their
// index entries from the header up. finish zeroes the gap between them.
struct page_fill {
  byte *bytes;
  std::size_t index;             // where the next index entry goes
  std::size_t high = kPageSize;  // the lowest byte of any item

  page_fill(byte *p, std::size_t overhead) : bytes(p), index(overhead) {}

  // Room for an item of n bytes (aligned), its last four bytes zero (the
  // padding, where there is some).
  byte *add(std::size_t n) {
    high -= n;
    put16(bytes + index, static_cast<std::uint16_t>(high));
    index += f::kIndexEntrySize;
    byte *item = bytes + high;
    put32(item + n - 4, 0);
    return item;
  }
  void finish(std::size_t overhead) {
    std::memset(bytes + index, 0, high - index);
    put16(bytes + f::kPageEntries,
          static_cast<std::uint16_t>((index - overhead) / f::kIndexEntrySize));
    put16(bytes + f::kPageHighFree, static_cast<std::uint16_t>(high));
  }
};

std::size_t overflow_pages(const writer *w, std::size_t n) {
  const std::size_t room = kPageSize - w->overhead;
  return (n + room - 1) / room;
}

// Writes n bytes as an overflow chain from the next page on; its first page.
bool write_overflow(writer *w, const byte *p, std::size_t n, std::uint32_t *first) {
  const std::size_t room = kPageSize - w->overhead;
  const std::size_t count = overflow_pages(w, n);
  *first = w->next_pgno;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t pgno = w->next_pgno++;
    const std::size_t len = std::min(room, n - i * room);
    byte *pg = claim(w, pgno);
    if (pg == nullptr) return false;
    start_page(pg, pgno, f::kOverflowPage, 0);
    put32(pg + f::kPagePrev, i == 0 ? 0 : pgno - 1);
    put32(pg + f::kPageNext, i + 1 == count ? 0 : pgno + 1);
    put16(pg + f::kPageEntries, 1);  // references to the chain
    put16(pg + f::kPageHighFree, static_cast<std::uint16_t>(len));
    std::memcpy(pg + w->overhead, p + i * room, len);
    std::memset(pg + w->overhead + len, 0, room - len);
    seal(w, pg);
  }
  return true;
}

void put_overflow_ref(byte *item, std::uint32_t first, std::size_t n) {
  std::memset(item, 0, f::kOverflowItemSize);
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

// The records of one leaf, the kept slots from first to end, with their
// key and value sizes and the overflow pages that their items take.
struct leaf_plan {
  // A record takes at least two items of six bytes with their index entries.
  static constexpr std::size_t kMost = kPageSize / (2 * (f::kIndexEntrySize + f::kItemAlign));
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint32_t chain_pages = 0;
  struct sizes_of {
    std::size_t key;
    std::size_t value;
  } sizes[kMost];  // left unset but for the plan's own
};

// Plans the leaf that begins at the kept slot first: records as long as
// they fit, and at least one.
void plan_leaf(const writer *w, std::size_t first, leaf_plan *p) {
  const slot *rs = w->slot_data();
  const std::size_t room = kPageSize - w->overhead;
  p->first = first;
  p->chain_pages = 0;
  std::size_t used = 0;
  std::size_t i = first;
  for (; i < w->kept; ++i) {
    std::size_t key_size;
    std::size_t value_size;
    w->source->sizes(ref_of(rs[i]), &key_size, &value_size);
    const std::size_t need = leaf_item_size(w, key_size) + leaf_item_size(w, value_size);
    if (i != first && used + need > room) break;
    used += need;
    p->sizes[i - first] = {key_size, value_size};
    p->chain_pages += static_cast<std::uint32_t>(item_overflow_pages(w, key_size, value_size));
  }
  p->end = i;
}

// Writes the overflow chains of a leaf's items, key before value, record
// by record, from the next page on.
bool write_chains(writer *w, const leaf_plan &p) {
  const slot *rs = w->slot_data();
  for (std::size_t i = p.first; i < p.end; ++i) {
    const auto [key_size, value_size] = p.sizes[i - p.first];
    const std::uint64_t ref = ref_of(rs[i]);
    std::uint32_t first;
    if (key_size > w->ovfl_size) {
      const dbt k = w->source->key(ref, w->scratch[0]);
      if (!write_overflow(w, static_cast<const byte *>(k.data), k.size, &first)) return false;
    }
    if (value_size > w->ovfl_size) {
      const dbt v = w->source->value(ref, w->scratch[2]);
      if (!write_overflow(w, static_cast<const byte *>(v.data), v.size, &first)) return false;
    }
  }
  return true;
}

// A key or value of n bytes on the leaf: built by the source in its place
// on the page, or a reference to its chain, the next of the leaf's (then
// its bytes, when want_bytes, are built in scratch). Its bytes, or null
// when they were not asked for.
template <bool kKey>
const byte *put_leaf_item(writer *w, page_fill *leaf, std::uint64_t ref, std::size_t n,
                          std::uint32_t *chain, byte *scratch, bool want_bytes) {
  if (n > w->ovfl_size) {
    put_overflow_ref(leaf->add(f::kOverflowItemSize), *chain, n);
    *chain += static_cast<std::uint32_t>(overflow_pages(w, n));
    if (!want_bytes) return nullptr;
    const dbt d = kKey ? w->source->key(ref, scratch) : w->source->value(ref, scratch);
    return static_cast<const byte *>(d.data);
  }
  byte *item = leaf->add(align(f::kKeyDataHeader + n));
  put16(item + f::kItemLength, static_cast<std::uint16_t>(n));
  item[f::kItemType] = f::kKeyData;
  byte *to = item + f::kKeyDataHeader;
  const dbt d = kKey ? w->source->key(ref, to) : w->source->value(ref, to);
  if (d.data != to) short_copy(to, d.data, n);
  return to;
}

bool write_leaves(writer *w, std::vector<child> *children, std::string *separators) {
  const slot *rs = w->slot_data();
  const std::size_t count = w->kept;
  // Each leaf is planned before the one before it is made, which must know
  // its page: a leaf follows the overflow pages of its own items, and a
  // lone leaf is the root. An empty tree is one empty leaf.
  std::unique_ptr<leaf_plan[]> plans(new leaf_plan[2]);
  leaf_plan *plan = &plans[0];
  leaf_plan *next = &plans[1];
  plan_leaf(w, 0, plan);
  const bool lone = plan->end == count;
  w->next_pgno = 2;
  // Each separator's place in *separators, set once they are all there.
  std::vector<std::pair<std::size_t, std::size_t>> placed;
  std::vector<std::uint32_t> pgnos;
  std::string last_key;  // the key before the next leaf
  std::uint32_t prev = 0;
  for (bool first_leaf = true;; first_leaf = false) {
    std::uint32_t chain = w->next_pgno;
    if (plan->chain_pages != 0 && !write_chains(w, *plan)) return false;
    const std::uint32_t pgno = lone ? 1 : w->next_pgno++;
    const bool last = plan->end == count;
    if (!last) plan_leaf(w, plan->end, next);
    byte *p = claim(w, pgno);
    if (p == nullptr) return false;
    start_page(p, pgno, f::kLeafPage, f::kLeafLevel);
    page_fill pg(p, w->overhead);
    for (std::size_t i = plan->first; i < plan->end; ++i) {
      const auto [key_size, value_size] = plan->sizes[i - plan->first];
      const std::uint64_t ref = ref_of(rs[i]);
      const bool edge = i == plan->first || i + 1 == plan->end;
      const byte *key = put_leaf_item<true>(w, &pg, ref, key_size, &chain, w->scratch[0], edge);
      if (i == plan->first && !first_leaf) {
        const std::size_t n = separator_size(last_key, {const_cast<byte *>(key), key_size});
        placed.emplace_back(separators->size(), n);
        separators->append(reinterpret_cast<const char *>(key), n);
      }
      if (i + 1 == plan->end) last_key.assign(reinterpret_cast<const char *>(key), key_size);
      put_leaf_item<false>(w, &pg, ref, value_size, &chain, w->scratch[2], false);
    }
    put32(p + f::kPagePrev, prev);
    put32(p + f::kPageNext, last ? 0 : w->next_pgno + next->chain_pages);
    pg.finish(w->overhead);
    seal(w, p);
    pgnos.push_back(pgno);
    if (first_leaf) placed.emplace_back(0, 0);  // the first leaf has no separator
    if (last) break;
    prev = pgno;
    std::swap(plan, next);
  }
  const auto *base = reinterpret_cast<const byte *>(separators->data());
  children->reserve(pgnos.size());
  for (std::size_t l = 0; l < pgnos.size(); ++l)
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
  std::size_t i = 0;
  std::vector<std::uint32_t> chains;
  while (i < children.size()) {
    // The first key of a page is never compared; libdb leaves the leftmost
    // page's empty, and so does this writer, children[0] having none.
    std::size_t end = i;
    std::size_t used = 0;
    while (end < children.size() && used + internal_item_size(w, children[end].key_size) <= room)
      used += internal_item_size(w, children[end++].key_size);
    chains.assign(end - i, 0);
    for (std::size_t j = i; j < end; ++j) {
      const child &c = children[j];
      if (c.key_size > w->ovfl_size && !write_overflow(w, c.key, c.key_size, &chains[j - i]))
        return false;
    }
    const std::uint32_t pgno = root ? 1 : w->next_pgno++;
    byte *p = claim(w, pgno);
    if (p == nullptr) return false;
    start_page(p, pgno, f::kInternalPage, level);
    page_fill pg(p, w->overhead);
    for (std::size_t j = i; j < end; ++j) {
      const child &c = children[j];
      const bool big = c.key_size > w->ovfl_size;
      const std::size_t body = big ? f::kOverflowItemSize : c.key_size;
      byte *item = pg.add(align(f::kInternalHeader + body));
      put32(item, 0);
      put32(item + f::kInternalRecordCount, 0);
      put16(item + f::kItemLength, static_cast<std::uint16_t>(body));
      item[f::kItemType] = big ? f::kOverflow : f::kKeyData;
      put32(item + f::kInternalPgno, c.pgno);
      if (big)
        put_overflow_ref(item + f::kInternalHeader, chains[j - i], c.key_size);
      else if (c.key_size != 0)
        std::memcpy(item + f::kInternalHeader, c.key, c.key_size);
    }
    pg.finish(w->overhead);
    seal(w, p);
    parents->push_back({pgno, children[i].key_size, children[i].key});
    i = end;
  }
  return true;
}

void write_meta(writer *w) {
  byte *m = slot_of(w, 0);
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
}

// The order of two records by key, then by reference (the order they
// were put in).
struct record_order {
  writer *w;

  slot *buffer() const { return w->sort_buffer.get(); }
  std::size_t capacity() const { return w->sort_capacity; }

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
    bool more = false;    // a key goes on past at
    bool beyond = false;  // and past the heads taken from there
    bool one_size = true;
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t ref = ref_of(a[i]);
      const dbt k = w->source->key(ref, w->scratch[0]);
      if (i == 0) size = k.size;
      one_size = one_size && k.size == size;
      more = more || k.size > at;
      beyond = beyond || k.size > at + kHeadBytes;
      a[i] = make_slot(&k, ref, at);
    }
    bool one_key = true;
    bool replacing = false;
    if (more) {
      // One key many times over moves on by eleven bytes at a time.
      bool alike = true;
      for (std::size_t i = 1; i < n && alike; ++i)
        alike = a[i].head == a[0].head && (a[i].tail >> kRefBits) == (a[0].tail >> kRefBits);
      if (!alike) {
        radix_sort(a, n, 0, at, *this);
        return;
      }
      if (beyond || !one_size) {
        sort_alike(a, n, at + kHeadBytes);
        return;
      }
      // Keys of one size that end within heads alike: one key, n times.
      for (std::size_t i = 0; i < n; ++i) {
        a[i].head = size;
        replacing = replacing || w->source->replaces(ref_of(a[i]));
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t key_size;
        std::size_t value_size;
        const std::uint64_t ref = ref_of(a[i]);
        w->source->sizes(ref, &key_size, &value_size);
        a[i].head = key_size;
        one_key = one_key && a[i].head == a[0].head;
        replacing = replacing || w->source->replaces(ref);
      }
    }
    // One key put again and again, never to replace: the first put keeps
    // it, and the others are dropped (and reported by reference) in any
    // order.
    if (one_key && !replacing) {
      std::size_t first = 0;
      for (std::size_t i = 1; i < n; ++i)
        if (ref_of(a[i]) < ref_of(a[first])) first = i;
      std::swap(a[0], a[first]);
      const auto at_slot = static_cast<std::size_t>(a - w->slot_data());
      if (n >= kOneKeyRun && at_slot + n <= UINT32_MAX) w->one_key_runs.emplace_back(at_slot, n);
      return;
    }
    std::sort(a, a + n, [](const slot &x, const slot &y) {
      return x.head != y.head ? x.head < y.head : ref_of(x) < ref_of(y);
    });
  }
};

// Orders slots by reference (each is another): through the buffer of
// capacity slots a byte a pass, as lsd_sort does, when they fit in it.
void sort_by_ref(slot *a, std::size_t n, slot *buffer, std::size_t capacity) {
  constexpr unsigned kRefBytes = kRefBits / 8;
  if (n > capacity) {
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

// What settle leaves in a slot's head once its run is done (a kept slot's
// head is kKept or its key's bytes).
enum : std::uint64_t { kKept, kRepeated, kReplaced };

// Of each run of records with one key, keeps the one the puts leave: the
// last that replaces, else the first. The kept ones move to the front, in
// order; the others follow, in no order, marked as repeated (not put,
// reported) or replaced.
void settle(writer *w) {
  slot *s = w->slot_data();
  const std::size_t n = w->slot_count();
  const auto &runs = w->one_key_runs;
  std::size_t known = 0;  // the next of the runs that the sort noted
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t keep = i;
    std::size_t j = i + 1;
    if (known != runs.size() && runs[known].first == i) {
      // One key, its first put first and none to replace: the others
      // found it there.
      j = i + runs[known++].second;
      s[i].head = kKept;
      for (std::size_t m = i + 1; m < j; ++m) s[m].head = kRepeated;
    } else {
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
      // would not replace found its key there. A key put once is left as
      // it is (no one reads a kept slot's head), so that a list without
      // repeats is only read here, not written back.
      if (j - i > 1)
        for (std::size_t m = i; m < j; ++m)
          s[m].head = m == keep                                     ? kKept
                      : m == i || w->source->replaces(ref_of(s[m])) ? kReplaced
                                                                    : kRepeated;
    }
    // Everything before kept is kept, and everything from kept on up to the
    // run was not: the swap moves one of those out of the way.
    if (keep != kept) std::swap(s[kept], s[keep]);
    ++kept;
    i = j;
  }
  w->kept = kept;
}

bool write_file(writer *w, repeat_fn report, void *context) {
  slot *s = w->slot_data();
  w->sort_capacity = std::min(w->slot_count(), kBufferMax);
  w->sort_buffer.reset(new slot[w->sort_capacity]);
  if (w->slot_count() != 0) radix_sort(s, w->slot_count(), 0, 0, record_order{w});
  settle(w);
  // Reported in the order of the puts, as each put would have found them.
  slot *const dropped = s + w->kept;
  slot *const end = s + w->slot_count();
  sort_by_ref(dropped, static_cast<std::size_t>(end - dropped), w->sort_buffer.get(),
              w->sort_capacity);
  if (report != nullptr)
    for (const slot *d = dropped; d != end; ++d)
      if (d->head == kRepeated) report(context, ref_of(*d));

  w->batch.reset(new (std::nothrow) byte[kFirstBatchPages * kPageSize]);
  if (w->batch == nullptr) {
    errno = ENOMEM;
    return false;
  }
  w->batch_pages = kFirstBatchPages;
  // Some hundred pages and up.
  w->wide_hash = w->kept >= 4096 && has_avx2();
  // Some 2 MB and up: for a smaller file the allocation's fixed costs, and
  // the fsync's wait for its blocks to be marked written, are more than it
  // saves.
  if (w->kept >= 65536) {
    // Never past the file size limit, which a file that fits it must not
    // meet (with SIGXFSZ) for want of blocks it does not keep.
    rlimit limit;
    w->allocate = ::getrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (w->allocate && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(w->allocate_limit))
      w->allocate_limit = static_cast<off_t>(limit.rlim_cur);
  }
  std::vector<child> level;
  std::string separators;
  if (!write_leaves(w, &level, &separators)) return false;
  for (unsigned height = f::kLeafLevel + 1; level.size() > 1; ++height) {
    std::vector<child> above;
    if (!write_level(w, height, level, &above)) return false;
    level.swap(above);
  }
  write_meta(w);
  return write_out(w);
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

int write(writer *w, repeat_fn repeated, void *context) {
  try {
    return write_file(w, repeated, context) ? 0 : -1;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

int close(writer *w, repeat_fn repeated, void *context) {
  bool ok = write(w, repeated, context) == 0;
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
