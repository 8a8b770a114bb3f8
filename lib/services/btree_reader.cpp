#include "services/btree_reader.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "services/btree_format.h"
#include "services/btree_reader_internal.h"
#include "services/file_calls.h"
#include "services/once.h"
#include "services/owned_file.h"
#include "services/regular_file.h"

namespace portdex::btree {
namespace {

using namespace format;

// The least a key or value buffer holds, so that short records seldom grow it.
constexpr std::size_t kMinBuffer = 64;

// --- Shared files -----------------------------------------------------------

// The bytes of verified pages a file's cache keeps per process. A lookup
// needs about three pages and the databases of Debian's and nmap's lists
// (4096-byte pages) fit in well under this, so only a far larger tree
// reads pages it cannot keep. With pages of 32 kB and more, it keeps
// kMinKept: a page read again costs its size in reading and checking,
// and a few hundred of them make up the whole of a large services table.
constexpr std::size_t kCacheBudget = std::size_t{4} << 20;
constexpr std::uint32_t kMinKept = 256;
// The part of the budget that holds kept pages' key prefixes (below): a
// services leaf of 4096 bytes holds about a hundred keys, 800 bytes of
// prefixes. A page searched again once it is spent gets none.
constexpr std::size_t kPrefixBudget = kCacheBudget / 8;

// A page in memory lies in a block that begins with what its bounds were
// last checked against and, for a kept page, its keys' prefixes (or
// null), on the line of its header. The cache and the frames hold the
// blocks, so that what they hold is seen to be theirs.
constexpr std::size_t kBoundsTag = 3 * sizeof(const unsigned char *);
constexpr std::size_t kPrefixSlot = 2;

unsigned char *page_in(unsigned char *block) { return block + kBoundsTag; }

// What open reads of the file's first bytes, at once: the metadata page
// with the writer's note and, where it lies among them (the tool writes
// the root at page 1 of 4096-byte pages), the root, which then waits for
// its first use to be checked as every page is.
constexpr std::size_t kOpeningRead = 8192;

struct file {
  file *next;  // in the registry
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  unsigned readers;  // guarded by the registry's lock
  // The descriptor opened on the file, -1 once it was found taken over by
  // the program (then the path is opened again); changed under the
  // registry's lock.
  std::atomic<int> fd;
  const char *path;  // as opened, in the same block
  bool swapped;
  bool checksums;
  std::uint32_t page_size;
  std::uint32_t header;  // where a page's index (or overflow bytes) begins
  std::uint32_t pages;   // the tree may use pages 1 to pages - 1: the metadata's last
  std::uint32_t root;
  std::uint32_t note;  // the writer's note's flags; 0 without a sound one
  byte *early_root;    // the root's block as open read it, until its first load takes it
  // A slot holds null or a page that passed its checks; it never changes
  // again while the file is open. When every page fits the budget the
  // cache is indexed by page number (direct); otherwise it is a table of
  // twice the pages it may keep, probed linearly from a hash of the page
  // number, whose pages carry their own number.
  bool direct;
  std::uint32_t slots;
  std::uint32_t keep;               // pages the table may hold
  std::atomic<std::uint32_t> kept;  // slots taken or promised
  std::atomic<std::size_t> prefix_bytes_left;
  byte **cache;
  std::atomic<std::size_t> reads;
};

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
file *registry = nullptr;

// A child forked while another thread held the registry's lock would
// block at its first open: fork waits for the lock, which is only ever
// held briefly, and both sides let it go. A process of one thread cannot
// fork while it holds the lock: the handlers are registered when the
// process first takes the lock with a second thread, before it takes it.
constinit once_flag fork_handlers_once;

void take_registry() { pthread_mutex_lock(&registry_lock); }
void unlock_registry() { pthread_mutex_unlock(&registry_lock); }
void register_fork_handlers() { pthread_atfork(take_registry, unlock_registry, unlock_registry); }

void lock_registry() {
  run_once_threaded<fork_handlers_once, register_fork_handlers>();
  take_registry();
}

// Every check that finds the file damaged ends here.
[[gnu::cold]] int damaged() {
  errno = EIO;
  return -1;
}

[[gnu::cold]] const byte *damaged_page() {
  damaged();
  return nullptr;
}

std::uint16_t u16(const file &f, const byte *p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return f.swapped ? __builtin_bswap16(v) : v;
}

std::uint32_t u32(const file &f, const byte *p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return f.swapped ? __builtin_bswap32(v) : v;
}

// The stored checksum is zeroed in place to hash the page.
bool checksum_matches(const file &f, byte *p, std::size_t size, std::size_t at) {
  const std::uint32_t stored = u32(f, p + at);
  std::memset(p + at, 0, sizeof stored);
  return page_hash(p, size) == stored;
}

bool read_at(int fd, byte *to, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = file_calls::pread(fd, to + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// --- The cache --------------------------------------------------------------

std::uint32_t first_slot(const file &f, std::uint32_t pgno) {
  return (pgno * 0x9e3779b1u) & (f.slots - 1);
}

byte *slot_block(byte *&slot) {
  return std::atomic_ref<byte *>(slot).load(std::memory_order_acquire);
}

// The kept page pgno, or null. The table always has a free slot, which
// ends the probe.
[[gnu::always_inline]] inline const byte *cached(const file &f, std::uint32_t pgno) {
  if (f.direct) [[likely]] {
    byte *block = slot_block(f.cache[pgno]);
    return block != nullptr ? page_in(block) : nullptr;
  }
  for (std::uint32_t i = first_slot(f, pgno);; i = (i + 1) & (f.slots - 1)) {
    byte *block = slot_block(f.cache[i]);
    if (block == nullptr) return nullptr;
    if (u32(f, page_in(block) + kPagePgno) == pgno) return page_in(block);
  }
}

// Offers p, the block of a checked page pgno, to the cache: p when it is
// kept, the block another thread kept first, or null when the budget is
// spent.
byte *keep_page(file &f, std::uint32_t pgno, byte *p) {
  byte *expected = nullptr;
  if (f.direct) {
    if (std::atomic_ref<byte *>(f.cache[pgno])
            .compare_exchange_strong(expected, p, std::memory_order_acq_rel))
      return p;
    return expected;
  }
  if (f.kept.fetch_add(1, std::memory_order_relaxed) >= f.keep) {
    f.kept.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  for (std::uint32_t i = first_slot(f, pgno);; i = (i + 1) & (f.slots - 1)) {
    expected = nullptr;
    if (std::atomic_ref<byte *>(f.cache[i])
            .compare_exchange_strong(expected, p, std::memory_order_acq_rel))
      return p;
    if (u32(f, page_in(expected) + kPagePgno) == pgno) {
      f.kept.fetch_sub(1, std::memory_order_relaxed);
      return expected;
    }
  }
}

// --- Checks of each kind of page, made once as it enters the cache --------
//
// A cached page has its own number, a good checksum (when the file has
// them), the layout of its kind, one item per index entry and, on a leaf
// or internal page, its keys in strictly ascending order; the reads below
// follow its index and item lengths without checking them again. What
// depends on where a page was reached from (its kind, its level, the
// bounds that the separators above it set, its siblings) is checked where
// the link is followed.

// Index entries fit before the page's end; each item starts past the
// header and the index and, with the fixed part of its kind, ends inside
// the page; no two entries name one item.
std::uint32_t index_end(const file &f, const byte *p) {
  return f.header + u16(f, p + kPageEntries) * static_cast<std::uint32_t>(kIndexEntrySize);
}

std::uint32_t index_entry(const file &f, const byte *p, std::uint32_t i) {
  return u16(f, p + f.header + i * kIndexEntrySize);
}

// The items' offsets seen so far on a page, one bit each, in page_size / 8
// bytes of the caller's. Its callers take them from the stack with alloca:
// as many as the page's size needs (at most kMaxPageSize / 8 bytes), not a
// frame sized for the largest page, whose far end would be a fresh stack
// page (a fault) in a process that never went that deep.
class offsets {
 public:
  offsets(std::uint32_t page_size, void *bits) : bits_(static_cast<std::uint64_t *>(bits)) {
    std::fill_n(bits_, page_size / 64, 0);
  }
  // False when at was seen before.
  bool add(std::uint32_t at) {
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    if ((bits_[at / 64] & bit) != 0) return false;
    bits_[at / 64] |= bit;
    return true;
  }

 private:
  std::uint64_t *bits_;
};

// A leaf is neither its own previous page nor its own next.
bool check_leaf(const file &f, const byte *p) {
  const std::uint32_t entries = u16(f, p + kPageEntries);
  const std::uint32_t end = index_end(f, p);
  if (p[kPageLevel] != kLeafLevel || entries % kPair != 0 || end > f.page_size) return false;
  const std::uint32_t self = u32(f, p + kPagePgno);
  if (u32(f, p + kPagePrev) == self || u32(f, p + kPageNext) == self) return false;
  offsets seen(f.page_size, __builtin_alloca(f.page_size / 8));
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = index_entry(f, p, i);
    if (at < end || at + kKeyDataHeader > f.page_size || !seen.add(at)) return false;
    const byte type = p[at + kItemType] & ~kDeleted;
    if (type == kKeyData) {
      if (at + kKeyDataHeader + u16(f, p + at + kItemLength) > f.page_size) return false;
    } else if (type != kOverflow || at + kOverflowItemSize > f.page_size) {
      return false;
    }
  }
  return true;
}

bool check_internal(const file &f, const byte *p) {
  const std::uint32_t entries = u16(f, p + kPageEntries);
  const std::uint32_t end = index_end(f, p);
  if (p[kPageLevel] <= kLeafLevel || entries == 0 || end > f.page_size) return false;
  offsets seen(f.page_size, __builtin_alloca(f.page_size / 8));
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = index_entry(f, p, i);
    if (at < end || at + kInternalHeader > f.page_size || !seen.add(at)) return false;
    const std::uint32_t length = u16(f, p + at + kItemLength);
    const byte type = p[at + kItemType] & ~kDeleted;
    if ((type != kKeyData && (type != kOverflow || length != kOverflowItemSize)) ||
        at + kInternalHeader + length > f.page_size)
      return false;
  }
  return true;
}

bool check_overflow(const file &f, const byte *p) {
  return f.header + u16(f, p + kPageHighFree) <= f.page_size;
}

// --- Items ------------------------------------------------------------------

// A key or value: its bytes (on a page or in a reader's buffer), or the
// item naming its overflow chain.
struct item {
  const byte *data;
  std::uint32_t size;
  const byte *overflow;
};

[[gnu::always_inline]] inline item leaf_item(const file &f, const byte *p, std::uint32_t i) {
  const byte *at = p + index_entry(f, p, i);
  if ((at[kItemType] & ~kDeleted) == kOverflow) return {nullptr, 0, at};
  return {at + kKeyDataHeader, u16(f, at + kItemLength), nullptr};
}

[[gnu::always_inline]] inline item internal_key(const file &f, const byte *p, std::uint32_t i) {
  const byte *at = p + index_entry(f, p, i);
  if ((at[kItemType] & ~kDeleted) == kOverflow) return {nullptr, 0, at + kInternalHeader};
  return {at + kInternalHeader, u16(f, at + kItemLength), nullptr};
}

bool deleted(const file &f, const byte *leaf, std::uint32_t key_index) {
  return (leaf[index_entry(f, leaf, key_index + 1) + kItemType] & kDeleted) != 0;
}

// --- Key prefixes -----------------------------------------------------------
//
// A kept leaf or internal page whose keys all lie on it carries, for each
// key a search may probe, eight of the key's bytes as a big-endian
// number, zero-padded: its first eight on an internal page, on a leaf the
// eight past the bytes that all its keys begin with. Keys whose prefixes
// differ are ordered as their prefixes (a zero of padding stands where
// the shorter key has ended, below any byte), so a probe is one load and
// one integer compare, and only a key whose prefix equals the one sought
// is compared whole. A leaf has one per pair, an internal page one per
// item (the first, never probed, is 0).
//
// They are made at a kept page's second search, not as it is kept: a
// process that makes one lookup searches each page once, and building
// them costs more than that search saves. The page's slot for them goes
// from kFirstSearch to kSecondSearch to the array, or to null for a page
// that gets none (a key on overflow pages, the budget spent, fewer than
// two keys); a page in a frame has null. The array, once there, never
// changes until the page is freed.

using prefix = std::uint64_t;
constexpr std::size_t kPrefixLength = sizeof(prefix);

prefix key_prefix(const byte *k, std::size_t n) {
  prefix v = 0;
  if (n >= kPrefixLength) {
    std::memcpy(&v, k, kPrefixLength);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | k[i];
  return n == 0 ? 0 : v << (8 * (kPrefixLength - n));
}

// The order of key against it, a key on the page whose prefix equals
// key's: past the prefix when both are that long.
int past_prefix(const byte *key, std::size_t size, const item &it) {
  if (size >= kPrefixLength && it.size >= kPrefixLength)
    return compare_keys(key + kPrefixLength, size - kPrefixLength, it.data + kPrefixLength,
                        it.size - kPrefixLength);
  return compare_keys(key, size, it.data, it.size);
}

void *&prefix_slot(byte *block) { return reinterpret_cast<void **>(block)[kPrefixSlot]; }

std::atomic_ref<void *> prefix_ref(const byte *p) {
  return std::atomic_ref<void *>(prefix_slot(const_cast<byte *>(p - kBoundsTag)));
}

// The slot's marks before a kept page's array is made.
void *const kFirstSearch = reinterpret_cast<void *>(std::uintptr_t{1});
void *const kSecondSearch = reinterpret_cast<void *>(std::uintptr_t{2});

bool is_mark(const void *v) { return reinterpret_cast<std::uintptr_t>(v) - 1 < 2; }

// Whether the slot holds an array of the block's page.
bool holds_array(const void *v) { return v != nullptr && !is_mark(v); }

std::uint32_t prefix_count(const file &f, const byte *p) {
  const std::uint32_t entries = u16(f, p + kPageEntries);
  return p[kPageType] == kLeafPage ? entries / kPair : entries;
}

// The array's first word: on a leaf, the length of the bytes that all its
// keys begin with, past which its prefixes are taken; 0 on an internal
// page. The keys' prefixes follow.
std::size_t prefix_bytes(const file &f, const byte *p) {
  return (prefix_count(f, p) + 1) * sizeof(prefix);
}

void drop_prefixes(file &f, const byte *p, void *pre) {
  std::free(pre);
  f.prefix_bytes_left.fetch_add(prefix_bytes(f, p), std::memory_order_relaxed);
}

// The prefixes of a checked leaf or internal page, charged to the file's
// budget, into *out; null for a page with a key on overflow pages, and
// once the budget is spent. False with errno set (ENOMEM), as for every
// block the reader cannot get.
bool make_prefixes(file &f, const byte *p, prefix **out) {
  *out = nullptr;
  if (p[kPageType] != kLeafPage && p[kPageType] != kInternalPage) return true;
  const bool leaf = p[kPageType] == kLeafPage;
  const std::uint32_t n = prefix_count(f, p);
  if (n < 2) return true;
  auto key_at = [&](std::uint32_t i) {
    return leaf ? leaf_item(f, p, i * kPair) : internal_key(f, p, i);
  };
  for (std::uint32_t i = leaf ? 0 : 1; i < n; ++i)
    if (key_at(i).overflow != nullptr) return true;
  const std::size_t size = prefix_bytes(f, p);
  std::size_t left = f.prefix_bytes_left.load(std::memory_order_relaxed);
  do {
    if (left < size) return true;
  } while (
      !f.prefix_bytes_left.compare_exchange_weak(left, left - size, std::memory_order_relaxed));
  auto *pre = static_cast<prefix *>(std::malloc(size));
  if (pre == nullptr) {
    f.prefix_bytes_left.fetch_add(size, std::memory_order_relaxed);
    errno = ENOMEM;
    return false;
  }
  // Ascending, the keys all begin with what the first and the last share.
  std::uint32_t common = 0;
  if (leaf) {
    const item a = key_at(0);
    const item b = key_at(n - 1);
    while (common < a.size && common < b.size && a.data[common] == b.data[common]) ++common;
  }
  pre[0] = common;
  pre[1] = 0;
  for (std::uint32_t i = leaf ? 0 : 1; i < n; ++i) {
    const item it = key_at(i);
    pre[1 + i] = key_prefix(it.data + common, it.size - common);
  }
  *out = pre;
  return true;
}

// The prefixes for a search of the kept page p whose slot held the mark
// v: none at its first search, made at its second. 0, or -1 with errno
// set (ENOMEM; the next search tries again).
[[gnu::noinline]] int later_prefixes(file &f, const byte *p, void *v, const prefix **out) {
  *out = nullptr;
  if (v == kFirstSearch) {
    prefix_ref(p).compare_exchange_strong(v, kSecondSearch, std::memory_order_relaxed);
    return 0;
  }
  prefix *pre;
  if (!make_prefixes(f, p, &pre)) return -1;
  if (!prefix_ref(p).compare_exchange_strong(v, pre, std::memory_order_acq_rel)) {
    if (pre != nullptr) drop_prefixes(f, p, pre);  // another search made them first
    *out = holds_array(v) ? static_cast<const prefix *>(v) : nullptr;
    return 0;
  }
  *out = pre;
  return 0;
}

// The prefixes of p for a search of it, or null.
[[gnu::always_inline]] inline int prefixes(file &f, const byte *p, const prefix **out) {
  void *v = prefix_ref(p).load(std::memory_order_acquire);
  if (is_mark(v)) [[unlikely]]
    return later_prefixes(f, p, v, out);
  *out = static_cast<const prefix *>(v);
  return 0;
}

// Grows only for a larger record; what it held is not kept.
struct buffer {
  byte *data = nullptr;
  std::size_t capacity = 0;

  bool fit(std::size_t size) {
    if (size <= capacity && data != nullptr) return true;
    const std::size_t want = std::max<std::size_t>(size, kMinBuffer);
    std::free(data);
    data = static_cast<byte *>(std::malloc(want));
    capacity = data != nullptr ? want : 0;
    if (data == nullptr) errno = ENOMEM;
    return data != nullptr;
  }
};

// What a reader reads pages into. A page the cache does not keep stays in
// the frame of the role it was read for until the reader's next page of
// that role; a page being read is always in a frame, so that it stays
// reachable from the reader whatever happens to the thread reading it.
enum role : unsigned {
  even_level,  // the pages of a descent, by the parity of their depth
  odd_level,
  cursor,  // the cursor's leaf; filled only by exchange with a level's frame
  chain,   // overflow pages
  roles
};

enum class cursor_state { unset, on, end, failed };

}  // namespace

struct reader {
  file *f = nullptr;
  // The file's descriptor was proven to be its own during this operation
  // (or by the open, for the first one): see prove.
  bool proven = false;
  bool fresh = false;  // no operation since the open
  cursor_state state = cursor_state::unset;
  int error = 0;               // of a failed cursor
  const byte *leaf = nullptr;  // the cursor's page, in the cache or its frame
  std::uint32_t index = 0;     // of its key on the page
  std::uint32_t steps = 0;     // leaf pages followed since the walk began
  // The separator above the cursor's leaf (its keys lie below it), or none
  // when the leaf is the tree's last.
  bool upper_set = false;
  const byte *upper_key = nullptr;  // on a kept page, or in upper
  std::size_t upper_size = 0;
  buffer upper;
  byte *frames[roles] = {};
  buffer key, value;
  buffer scratch;              // an overflow key compared with another item
  buffer low_copy, high_copy;  // the bounds of a descent through pages not kept
};

namespace {

// Gives each piece of an overflow chain to visit(bytes, size) in order
// until visit returns false. 0, or -1 with errno set. The chain must hold
// exactly the length its item claims, on overflow pages, in no more pages
// than the file has.
template <typename Visit>
int walk_chain(reader &r, const byte *overflow, Visit visit);

// *order receives the order of key against the item: negative, 0, positive.
[[gnu::noinline]] int compare_overflow(reader &r, const byte *key, std::size_t size, const item &it,
                                       int *order) {
  const std::uint32_t total = u32(*r.f, it.overflow + kOverflowLength);
  std::size_t at = 0;
  *order = 0;
  const int ret = walk_chain(r, it.overflow, [&](const byte *piece, std::size_t n) {
    const std::size_t m = std::min(n, size - at);
    *order = compare_keys(key + at, m, piece, m);
    at += m;
    return *order == 0 && m == n;
  });
  if (ret == 0 && *order == 0) *order = size < total ? -1 : size > total ? 1 : 0;
  return ret;
}

// Inline for the keys on the page, which nearly every search compares.
[[gnu::always_inline]] inline int compare(reader &r, const byte *key, std::size_t size,
                                          const item &it, int *order) {
  if (it.overflow != nullptr) [[unlikely]]
    return compare_overflow(r, key, size, it, order);
  *order = compare_keys(key, size, it.data, it.size);
  return 0;
}

// Copies the item's bytes into b; *out is set to them.
int copy_out(reader &r, const item &it, buffer &b, bytes *out) {
  file &f = *r.f;
  std::size_t size = it.size;
  if (it.overflow != nullptr) {
    size = u32(f, it.overflow + kOverflowLength);
    // Larger than all pages could hold: the claim is not believed.
    if (size > static_cast<std::uint64_t>(f.pages) * (f.page_size - f.header)) return damaged();
  }
  if (!b.fit(size)) return -1;
  if (it.overflow == nullptr) {
    std::memcpy(b.data, it.data, size);
  } else {
    std::size_t at = 0;
    if (walk_chain(r, it.overflow, [&](const byte *piece, std::size_t n) {
          std::memcpy(b.data + at, piece, n);
          at += n;
          return true;
        }) != 0)
      return -1;
  }
  *out = {b.data, size};
  return 0;
}

// The order of item a against item b; an overflow a is read out first.
int compare_items(reader &r, const item &a, const item &b, int *order) {
  if (a.overflow == nullptr) [[likely]]
    return compare(r, a.data, a.size, b, order);
  bytes flat;
  if (copy_out(r, a, r.scratch, &flat) != 0) return -1;
  return compare(r, static_cast<const byte *>(flat.data), flat.size, b, order);
}

// Whether the keys from index from on, every step indices apart, ascend
// strictly. 0, 1 when they do not, or -1 with errno set.
template <item (*key_at)(const file &, const byte *, std::uint32_t)>
int unordered(reader &r, const byte *p, std::uint32_t from, std::uint32_t step) {
  const file &f = *r.f;
  const std::uint32_t entries = u16(f, p + kPageEntries);
  if (from >= entries) return 0;
  // Each key read once; two on the page compared in place.
  item before = key_at(f, p, from);
  for (std::uint32_t i = from + step; i < entries; i += step) {
    const item it = key_at(f, p, i);
    int order;
    if (before.overflow == nullptr && it.overflow == nullptr) [[likely]]
      order = compare_keys(before.data, before.size, it.data, it.size);
    else if (compare_items(r, before, it, &order) != 0)
      return -1;
    if (order >= 0) return 1;
    before = it;
  }
  return 0;
}

// Whether a page serves the role it is taken for: a leaf or an internal
// page for a level, an overflow page for a chain. A page's kind chose the
// checks it passed, so a kept page taken for another role is damage just
// as a page read for it would be.
bool serves(const byte *p, role w) {
  if (w == chain) return p[kPageType] == kOverflowPage;
  return p[kPageType] == kLeafPage || p[kPageType] == kInternalPage;
}

// A page read for a level holds a leaf or an internal page with its keys
// in order, one read for a chain an overflow page. 0, 1 when the page is
// damaged, or -1 with errno set.
int check_page(reader &r, byte *p, std::uint32_t pgno, role w) {
  const file &f = *r.f;
  if (u32(f, p + kPagePgno) != pgno) return 1;
  if (f.checksums && !checksum_matches(f, p, f.page_size, kPageChecksum)) return 1;
  if (!serves(p, w)) return 1;
  if (p[kPageType] == kOverflowPage) return check_overflow(f, p) ? 0 : 1;
  // The first key of an internal page stands below every key, whatever it
  // holds, and is not ordered.
  if (p[kPageType] == kLeafPage) return check_leaf(f, p) ? unordered<leaf_item>(r, p, 0, kPair) : 1;
  return check_internal(f, p) ? unordered<internal_key>(r, p, 1, 1) : 1;
}

bool same_file(const file &f, const struct stat &st);

// The file's descriptor, proven to be the one opened on it: an operation
// that reads a page makes one fstat first, since the program ran since the
// last. One that is taken over (it refers to another file, a socket, a
// pipe or nothing) is forgotten, never read or closed, and the path opened
// again; -1 with errno set (ESTALE) when the file there is another.
[[gnu::noinline]] int prove(reader &r) {
  file &f = *r.f;
  int fd = f.fd.load(std::memory_order_acquire);
  if (fd >= 0 && still_owned(fd, {f.dev, f.ino})) {
    r.proven = true;
    return fd;
  }
  lock_registry();
  if (f.fd.load(std::memory_order_relaxed) == fd) f.fd.store(-1, std::memory_order_relaxed);
  int current = f.fd.load(std::memory_order_relaxed);  // another reader's new one, or -1
  unlock_registry();
  if (current < 0) {
    struct stat st;
    const int opened = open_regular(f.path, &st);
    if (opened < 0) return -1;
    if (!same_file(f, st)) {
      file_calls::close(opened);
      errno = ESTALE;
      return -1;
    }
    lock_registry();
    current = f.fd.load(std::memory_order_relaxed);
    if (current < 0) f.fd.store(current = opened, std::memory_order_release);
    unlock_registry();
    if (current != opened) file_calls::close(opened);
  }
  r.proven = true;
  return current;
}

// The page pgno once it has passed its checks, read into the role's frame
// and handed to the cache from there, or null with errno set.
[[gnu::noinline]] const byte *load_page(reader &r, std::uint32_t pgno, role w) {
  file &f = *r.f;
  byte *&frame = r.frames[w];
  byte *early = pgno == f.root ? std::atomic_ref<byte *>(f.early_root).exchange(nullptr) : nullptr;
  if (early != nullptr) {  // read with the metadata: it becomes the frame
    std::free(frame);
    frame = early;
  } else {
    if (frame == nullptr &&
        (frame = static_cast<byte *>(std::malloc(kBoundsTag + f.page_size))) == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    int fd = f.fd.load(std::memory_order_acquire);
    if ((!r.proven || fd < 0) && (fd = prove(r)) < 0) return nullptr;
    if (!read_at(fd, page_in(frame), f.page_size, static_cast<off_t>(pgno) * f.page_size))
      return nullptr;
  }
  byte *p = page_in(frame);
  f.reads.fetch_add(1, std::memory_order_relaxed);
  const int bad = check_page(r, p, pgno, w);
  if (bad != 0) return bad > 0 ? damaged_page() : nullptr;
  std::memset(frame, 0, kBoundsTag);
  prefix_slot(frame) = kFirstSearch;
  byte *kept = keep_page(f, pgno, frame);
  if (kept != frame) prefix_slot(frame) = nullptr;  // a frame's page has none
  if (kept == nullptr) return p;
  if (kept == frame) frame = nullptr;  // the cache's now
  return page_in(kept);
}

// The page pgno for role w: kept, or loaded.
[[gnu::always_inline]] inline const byte *page(reader &r, std::uint32_t pgno, role w) {
  const file &f = *r.f;
  if (pgno == 0 || pgno >= f.pages) return damaged_page();
  if (const byte *p = cached(f, pgno)) [[likely]]
    return serves(p, w) ? p : damaged_page();
  return load_page(r, pgno, w);
}

template <typename Visit>
int walk_chain(reader &r, const byte *overflow, Visit visit) {
  const file &f = *r.f;
  const std::uint32_t total = u32(f, overflow + kOverflowLength);
  std::uint32_t pgno = u32(f, overflow + kOverflowPgno);
  std::uint32_t seen = 0;
  for (std::uint32_t n = 0; n < f.pages; ++n) {
    const byte *p = page(r, pgno, chain);
    if (p == nullptr) return -1;
    const std::uint32_t size = u16(f, p + kPageHighFree);
    if (size > total - seen) return damaged();
    if (!visit(p + f.header, size)) return 0;
    seen += size;
    pgno = u32(f, p + kPageNext);
    if (seen == total) return pgno == 0 ? 0 : damaged();
    if (pgno == 0) return damaged();
  }
  return damaged();
}

// --- Descents ---------------------------------------------------------------

// A bound on the keys below a page: a separator, or none (below or above
// every key).
struct bound {
  bool set;
  // The separator's entry on a kept page, which outlives every descent;
  // null when it was copied out of a frame.
  const byte *page;
  std::uint32_t index;
  item copy;
};

item key_of(const file &f, const bound &b) {
  return b.page != nullptr ? internal_key(f, b.page, b.index) : b.copy;
}

// Where a descent ends: the leaf, with the separators that led to it.
struct landing {
  const byte *leaf;
  bound low, high;
};

// Whether p lies in the frame of role w.
bool in(const reader &r, role w, const byte *p) {
  return r.frames[w] != nullptr && p == page_in(r.frames[w]);
}

bool in_frame(const reader &r, const byte *p) {
  return in(r, even_level, p) || in(r, odd_level, p);
}

// A separator of p as a bound that outlives p's frame: p's own item when
// p is kept, otherwise a copy in b.
[[gnu::noinline]] int copy_bound(reader &r, const item &it, buffer &b, bound *out) {
  bytes flat;
  if (copy_out(r, it, b, &flat) != 0) return -1;
  *out = {true,
          nullptr,
          0,
          {static_cast<const byte *>(flat.data), static_cast<std::uint32_t>(flat.size), nullptr}};
  return 0;
}

[[gnu::always_inline]] inline int take_bound(reader &r, const byte *p, std::uint32_t i, buffer &b,
                                             bound *out) {
  if (in_frame(r, p)) [[unlikely]]
    return copy_bound(r, internal_key(*r.f, p, i), b, out);
  *out = {true, p, i, {}};
  return 0;
}

// After a kept page's bytes, the separators on kept pages that its keys
// were last found within, below and above: the same separator is not
// compared again. Each side is checked apart, so the two need not agree.
std::atomic_ref<const byte *> checked_against(const byte *p, unsigned side) {
  auto *slots = reinterpret_cast<const byte **>(const_cast<byte *>(p - kBoundsTag));
  return std::atomic_ref<const byte *>(slots[side]);
}

// What names a kept separator: where its index entry lies.
const byte *identity(const file &f, const bound &b) {
  return b.page + f.header + b.index * kIndexEntrySize;
}

// Whether b is a kept separator that the kept page child was found within.
bool known(const file &f, const byte *child, bool child_kept, const bound &b, unsigned side) {
  return child_kept && b.page != nullptr &&
         checked_against(child, side).load(std::memory_order_relaxed) == identity(f, b);
}

void remember(const file &f, const byte *child, bool child_kept, const bound &b, unsigned side) {
  if (child_kept && b.page != nullptr)
    checked_against(child, side).store(identity(f, b), std::memory_order_relaxed);
}

// Whether the keys of a child lie within its bounds: since they ascend,
// its first key at or above low and its last below high. 0, 1 when they
// do not, or -1 with errno set.
int outside(reader &r, const byte *child, const landing &at) {
  const file &f = *r.f;
  const bool kept = !in_frame(r, child);
  const bool low = at.low.set && !known(f, child, kept, at.low, 0);
  const bool high = at.high.set && !known(f, child, kept, at.high, 1);
  if (!low && !high) [[likely]]
    return 0;
  const std::uint32_t entries = u16(f, child + kPageEntries);
  const bool leaf = child[kPageType] == kLeafPage;
  const std::uint32_t first = leaf ? 0 : 1;
  const std::uint32_t last = leaf ? entries - kPair : entries - 1;
  if (entries <= first) return 0;  // empty: nothing to place
  auto key_at = [&](std::uint32_t i) {
    return leaf ? leaf_item(f, child, i) : internal_key(f, child, i);
  };
  int order;
  if (low) {
    if (compare_items(r, key_of(f, at.low), key_at(first), &order) != 0) return -1;
    if (order > 0) return 1;
    remember(f, child, kept, at.low, 0);
  }
  if (high) {
    if (compare_items(r, key_of(f, at.high), key_at(last), &order) != 0) return -1;
    if (order <= 0) return 1;
    remember(f, child, kept, at.high, 1);
  }
  return 0;
}

// The leaf at the end of the descent for key. At each step the page is
// internal or a leaf, one level below the last, whose keys lie within the
// separators that lead to it; the leaf has a previous page exactly when a
// separator lies below it, and a next exactly when one lies above.
int descend(reader &r, const byte *key, std::size_t size, landing *out) {
  file &f = *r.f;
  landing &at = *out;
  at.low.set = at.high.set = false;
  const prefix kp = key_prefix(key, size);
  const byte *p = page(r, f.root, even_level);
  for (unsigned depth = 1; p != nullptr && p[kPageType] != kLeafPage; ++depth) {
    // The child of the last key not above key; the first key stands below
    // every key, whatever it holds.
    const std::uint32_t entries = u16(f, p + kPageEntries);
    const prefix *pre;
    if (prefixes(f, p, &pre) != 0) return -1;
    if (pre != nullptr) ++pre;  // an internal page's keys share nothing here
    std::uint32_t lo = 1;
    std::uint32_t hi = entries;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      int order;
      if (pre != nullptr) {
        order = kp < pre[mid]   ? -1
                : kp > pre[mid] ? 1
                                : past_prefix(key, size, internal_key(f, p, mid));
      } else if (compare(r, key, size, internal_key(f, p, mid), &order) != 0) {
        return -1;
      }
      if (order < 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    const std::uint32_t chosen = lo - 1;
    if (chosen > 0 && take_bound(r, p, chosen, r.low_copy, &at.low) != 0) return -1;
    if (chosen + 1 < entries && take_bound(r, p, chosen + 1, r.high_copy, &at.high) != 0) return -1;
    const byte *child = page(r, u32(f, p + index_entry(f, p, chosen) + kInternalPgno),
                             depth % 2 == 0 ? even_level : odd_level);
    if (child == nullptr) return -1;
    if (child[kPageLevel] + 1 != p[kPageLevel]) return damaged();
    if (const int bad = outside(r, child, at); bad != 0) return bad > 0 ? damaged() : -1;
    p = child;
  }
  if (p == nullptr) return -1;
  if ((u32(f, p + kPagePrev) == 0) == at.low.set || (u32(f, p + kPageNext) == 0) == at.high.set)
    return damaged();
  at.leaf = p;
  return 0;
}

// The index of the first key on the leaf not below key; *equal tells
// whether it is key.
int leaf_search(reader &r, const byte *leaf, const byte *key, std::size_t size,
                std::uint32_t *index, bool *equal) {
  const file &f = *r.f;
  std::uint32_t lo = 0;
  std::uint32_t hi = u16(f, leaf + kPageEntries) / kPair;
  bool found = false;
  const prefix *pre;
  if (prefixes(*r.f, leaf, &pre) != 0) return -1;
  if (pre != nullptr) [[likely]] {
    // Against the bytes every key begins with, key lies below them all,
    // above them all, or begins with them too.
    const auto common = static_cast<std::size_t>(pre[0]);
    int side = 0;
    if (common != 0) {
      const std::size_t m = std::min(size, common);
      side = compare_keys(key, m, leaf_item(f, leaf, 0).data, m);
      if (side == 0 && size < common) side = -1;
    }
    if (side < 0) hi = lo;
    if (side > 0) lo = hi;
    const byte *rest = key + (side == 0 ? common : 0);
    const std::size_t rest_size = side == 0 ? size - common : 0;
    const prefix kp = key_prefix(rest, rest_size);
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const prefix at = pre[1 + mid];
      int order = kp < at ? -1 : kp > at ? 1 : 0;
      if (order == 0) {
        const item it = leaf_item(f, leaf, mid * kPair);
        order =
            past_prefix(rest, rest_size,
                        {it.data + common, static_cast<std::uint32_t>(it.size - common), nullptr});
      }
      if (order > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
        found = order == 0;
      }
    }
  }
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    int order;
    if (compare(r, key, size, leaf_item(f, leaf, mid * kPair), &order) != 0) return -1;
    if (order > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      found = order == 0;
    }
  }
  *equal = found;
  *index = lo * kPair;
  return 0;
}

// The first leaf with keys on one side of the landing's leaf, past empty
// ones, must hold them on that side of the separator between: a key sought
// there would lie on it if the separator had moved past its keys. Each
// leaf on the way names the one before it back, and the way never comes
// back to the landing's leaf (with the names checked, that is the only
// ring it can meet). The end of the chain with only empty leaves on the
// way is no contradiction: libdb leaves empty leaves in the chain.
int check_side(reader &r, const landing &at, bool before) {
  const file &f = *r.f;
  const std::size_t toward = before ? kPagePrev : kPageNext;
  const std::size_t back = before ? kPageNext : kPagePrev;
  const std::uint32_t start = u32(f, at.leaf + kPagePgno);
  // The landing's leaf stays where it is: the way goes through the other
  // level's frame.
  const role w = in(r, even_level, at.leaf) ? odd_level : even_level;
  std::uint32_t from = start;
  std::uint32_t pgno = u32(f, at.leaf + toward);
  for (std::uint32_t n = 0; n < f.pages && pgno != start; ++n) {
    const byte *p = page(r, pgno, w);
    if (p == nullptr) return -1;
    if (p[kPageType] != kLeafPage || u32(f, p + back) != from) return damaged();
    const std::uint32_t count = u16(f, p + kPageEntries);
    if (count != 0) {
      int order;
      if (before) {
        if (compare_items(r, key_of(f, at.low), leaf_item(f, p, count - kPair), &order) != 0)
          return -1;
        return order > 0 ? 0 : damaged();
      }
      if (compare_items(r, key_of(f, at.high), leaf_item(f, p, 0), &order) != 0) return -1;
      return order <= 0 ? 0 : damaged();
    }
    from = pgno;
    pgno = u32(f, p + toward);
    if (pgno == 0) return 0;
  }
  return damaged();
}

// A key sought before the first key of a leaf that has a previous page, or
// after its last when it has a next, checks that side; a key sought on an
// empty leaf checks both.
int check_neighbour(reader &r, const landing &at, std::uint32_t index) {
  const std::uint32_t entries = u16(*r.f, at.leaf + kPageEntries);
  if (index == 0 && at.low.set && check_side(r, at, true) != 0) return -1;
  if (index == entries && at.high.set && check_side(r, at, false) != 0) return -1;
  return 0;
}

// --- Walks ------------------------------------------------------------------

int fail(reader *r) {
  r->state = cursor_state::failed;
  r->error = errno;
  return -1;
}

int broken(reader *r) {
  damaged();
  return fail(r);
}

// Makes the landing's leaf the cursor's page: out of a level's frame into
// the cursor's, its upper bound kept.
int hold(reader *r, const landing &at) {
  r->upper_set = at.high.set;
  const item high = at.high.set ? key_of(*r->f, at.high) : item{};
  if (at.high.set && at.high.page != nullptr && high.overflow == nullptr) {
    r->upper_key = high.data;
    r->upper_size = high.size;
  } else if (at.high.set) {
    bytes flat;
    if (copy_out(*r, high, r->upper, &flat) != 0) return fail(r);
    r->upper_key = r->upper.data;
    r->upper_size = flat.size;
  }
  r->leaf = at.leaf;
  for (role w : {even_level, odd_level})
    if (in(*r, w, at.leaf)) std::swap(r->frames[w], r->frames[cursor]);
  return 0;
}

// Moves the cursor to the first live record at or after index on leaf.
// The next leaf is the one a descent for the separator above this one
// reaches, and the chain must name it both ways: so a walk visits the
// tree's leaves in order, each once, up to the last, and every step goes
// to higher keys. 0 on a record, 1 past the last.
int settle(reader *r, const byte *leaf, std::uint32_t index) {
  file &f = *r->f;
  for (;;) {
    const std::uint32_t entries = u16(f, leaf + kPageEntries);
    for (; index < entries; index += kPair) {
      if (deleted(f, leaf, index)) continue;
      r->state = cursor_state::on;
      r->leaf = leaf;
      r->index = index;
      return 0;
    }
    if (!r->upper_set) {  // the last leaf, which has no next
      r->state = cursor_state::end;
      return 1;
    }
    const std::uint32_t pgno = u32(f, leaf + kPagePgno);
    const std::uint32_t next = u32(f, leaf + kPageNext);
    if (++r->steps >= f.pages) return broken(r);
    landing at;
    if (descend(*r, r->upper_key, r->upper_size, &at) != 0) return fail(r);
    const std::uint32_t reached = u32(f, at.leaf + kPagePgno);
    if (reached != next || u32(f, at.leaf + kPagePrev) != pgno) return broken(r);
    if (hold(r, at) != 0) return -1;
    leaf = r->leaf;
    index = 0;
  }
}

// Copies the record under the cursor out.
int record(reader *r, bytes *key, bytes *value) {
  file &f = *r->f;
  if (copy_out(*r, leaf_item(f, r->leaf, r->index), r->key, key) != 0 ||
      copy_out(*r, leaf_item(f, r->leaf, r->index + 1), r->value, value) != 0)
    return fail(r);
  return 0;
}

// A walk from index on the landing's leaf: the cursor's state and the
// record it lands on.
int walk_from(reader *r, std::uint32_t index, bytes *key, bytes *value) {
  const int ret = settle(r, r->leaf, index);
  return ret == 0 ? record(r, key, value) : ret;
}

// --- The registry of open files ---------------------------------------------

bool same_file(const file &f, const struct stat &st) {
  return f.dev == st.st_dev && f.ino == st.st_ino && f.size == st.st_size &&
         f.mtime.tv_sec == st.st_mtim.tv_sec && f.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

[[gnu::cold]] int refused() {
  errno = EINVAL;
  return -1;
}

bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Takes the metadata page's facts, read into block's page (got bytes),
// into f, or -1 with errno set (EINVAL for a file this reader does not
// take). When the root lies among those bytes, block becomes its frame
// (f.early_root) and is set to null.
int read_meta_from(file &f, byte *&block, std::size_t got) {
  byte *meta = page_in(block);
  const bool noted = got >= kMetaSize + kNoteSize;
  if (!read_at(f.fd.load(std::memory_order_relaxed), meta, got, 0)) return -1;
  std::uint32_t magic;
  std::memcpy(&magic, meta + kMetaMagic, sizeof magic);
  if (magic == kBtreeMagic)
    f.swapped = false;
  else if (__builtin_bswap32(magic) == kBtreeMagic)
    f.swapped = true;
  else
    return refused();
  f.page_size = u32(f, meta + kMetaPageSize);
  f.checksums = (meta[kMetaFlags] & kMetaHasChecksums) != 0;
  if (u32(f, meta + kMetaVersion) != kBtreeVersion || meta[kMetaType] != kMetaPage ||
      u32(f, meta + kMetaPgno) != 0 || meta[kMetaEncryption] != 0 ||
      (meta[kMetaFlags] & ~kMetaHasChecksums) != 0 || u32(f, meta + kMetaPartitions) != 0 ||
      (u32(f, meta + kMetaBtreeFlags) & ~kBtreeRecordNumbers) != 0)
    return refused();
  if (!power_of_two(f.page_size) || f.page_size < kMinPageSize || f.page_size > kMaxPageSize ||
      f.size < static_cast<off_t>(f.page_size))
    return refused();
  // Before the checksum check, which zeroes the stored checksum.
  f.note = noted && f.page_size > kMetaSize + kNoteSize &&
                   std::memcmp(meta + kNote, kNoteMagic, sizeof kNoteMagic) == 0 &&
                   u32(f, meta + kNoteCheck) == page_hash(meta, kNoteCheck)
               ? u32(f, meta + kNoteFlags)
               : 0;
  if (f.checksums && !checksum_matches(f, meta, kMetaSize, kMetaChecksum)) return refused();
  f.header = f.checksums ? kChecksummedHeaderSize : kHeaderSize;
  f.root = u32(f, meta + kMetaRoot);
  // The tree uses the pages up to the last one the metadata names, however
  // long the file: one grown sparse holds nothing past it.
  const std::uint32_t last = u32(f, meta + kMetaLastPgno);
  if (last >= f.size / f.page_size || f.root == 0 || f.root > last) return refused();
  f.pages = last + 1;
  const std::size_t root_at = std::size_t{f.root} * f.page_size;
  if (root_at + f.page_size > got) return 0;
  // The block shrinks in place: its tail, already written by the read,
  // goes back to the heap for the next frame.
  std::memmove(meta, meta + root_at, f.page_size);
  void *frame = std::realloc(block, kBoundsTag + f.page_size);
  f.early_root = frame != nullptr ? static_cast<byte *>(frame) : block;
  block = nullptr;
  return 0;
}

// Takes the metadata page's facts into f, or -1 with errno set (EINVAL for
// a file this reader does not take).
int read_meta(file &f) {
  if (f.size < static_cast<off_t>(kMetaSize)) return refused();
  // With the writer's note and the root, in the same read when the file
  // holds them, into a block of the heap that becomes the root's frame:
  // not on the stack, whose pages below a shallow caller's are fresh ones
  // (a fault each), and with no copy of the root.
  const std::size_t got = std::min(static_cast<std::size_t>(f.size), kOpeningRead);
  byte *block = static_cast<byte *>(std::malloc(kBoundsTag + got));
  if (block == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const int status = read_meta_from(f, block, got);
  std::free(block);
  return status;
}

void free_file(file *f) {
  std::free(f->early_root);
  if (f->cache != nullptr)
    for (std::uint32_t i = 0; i < f->slots; ++i) {
      if (f->cache[i] != nullptr && holds_array(prefix_slot(f->cache[i])))
        std::free(prefix_slot(f->cache[i]));
      std::free(f->cache[i]);
    }
  std::free(f->cache);
  const int fd = f->fd.load(std::memory_order_relaxed);
  if (fd >= 0) close_owned(fd, {f->dev, f->ino});
  f->~file();
  std::free(f);
}

// A new shared file for fd, opened at path, or null with errno set; fd is
// closed on failure.
file *make_file(int fd, const struct stat &st, const char *path) {
  const std::size_t path_size = std::strlen(path) + 1;
  void *mem = std::malloc(sizeof(file) + path_size);
  if (mem == nullptr) {
    file_calls::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  file *f = new (mem) file{};
  f->path =
      static_cast<char *>(std::memcpy(static_cast<byte *>(mem) + sizeof(file), path, path_size));
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->size = st.st_size;
  f->mtime = st.st_mtim;
  f->readers = 1;
  f->fd.store(fd, std::memory_order_relaxed);
  if (read_meta(*f) != 0) {
    const int e = errno;
    free_file(f);
    errno = e;
    return nullptr;
  }
  const std::uint32_t keep =
      std::max(static_cast<std::uint32_t>((kCacheBudget - kPrefixBudget) / f->page_size), kMinKept);
  f->prefix_bytes_left.store(kPrefixBudget, std::memory_order_relaxed);
  f->direct = f->pages <= keep;
  if (f->direct) {
    f->slots = f->pages;
  } else {
    f->keep = keep;
    f->slots = std::uint32_t{2} << (31 - __builtin_clz(keep));  // a power of two above keep
  }
  f->cache = static_cast<byte **>(std::calloc(f->slots, sizeof *f->cache));
  if (f->cache == nullptr) {
    free_file(f);
    errno = ENOMEM;
    return nullptr;
  }
  return f;
}

// The registry's file for fd (which it then closes, or takes in place of
// a descriptor found taken over), or a new one. *proven tells whether the
// file's descriptor is fd.
file *share(int fd, const struct stat &st, const char *path, bool *proven) {
  lock_registry();
  file *f = registry;
  while (f != nullptr && !same_file(*f, st)) f = f->next;
  *proven = f == nullptr;
  if (f != nullptr) {
    ++f->readers;
    if (f->fd.load(std::memory_order_relaxed) < 0) {
      f->fd.store(fd, std::memory_order_release);
      *proven = true;
    } else {
      file_calls::close(fd);
    }
  } else if ((f = make_file(fd, st, path)) != nullptr) {
    f->next = registry;
    registry = f;
  }
  unlock_registry();
  return f;
}

void release(file *f) {
  lock_registry();
  const bool last = --f->readers == 0;
  if (last) {
    file **at = &registry;
    while (*at != f) at = &(*at)->next;
    *at = f->next;
  }
  unlock_registry();
  if (last) free_file(f);
}

}  // namespace

void keep_across_fork() { run_once_threaded<fork_handlers_once, register_fork_handlers>(); }

reader *open(const char *path, bool regular_known) {
  // A device at the path is never opened, and a FIFO never blocks the open.
  struct stat st;
  const int fd = open_regular(path, &st, regular_known);
  if (fd < 0) return nullptr;
  // Allocated only once the registry's lock is passed: fork holds that
  // lock, and a block this thread held while it waited would be lost to
  // the child.
  bool proven;
  file *f = share(fd, st, path, &proven);
  if (f == nullptr) return nullptr;
  void *mem = std::malloc(sizeof(reader));
  if (mem == nullptr) {
    release(f);
    errno = ENOMEM;
    return nullptr;
  }
  reader *r = new (mem) reader;
  r->f = f;
  r->proven = proven;
  r->fresh = true;
  return r;
}

void close(reader *r) {
  if (r == nullptr) return;
  release(r->f);
  for (byte *frame : r->frames) std::free(frame);
  for (buffer *b : {&r->key, &r->value, &r->upper, &r->scratch, &r->low_copy, &r->high_copy})
    std::free(b->data);
  r->~reader();
  std::free(r);
}

int fd(const reader *r) { return r->f->fd.load(std::memory_order_acquire); }

namespace {

// Each operation is a call from a program that may have run since the
// last: its first page read proves the descriptor again. The first after
// the open goes on with the open's proof.
void begin_operation(reader *r) {
  if (!r->fresh) r->proven = false;
  r->fresh = false;
}

}  // namespace

std::uint32_t note(const reader *r) { return r->f->note; }

int get(reader *r, const void *key, std::size_t size, bytes *value) {
  begin_operation(r);
  file &f = *r->f;
  const byte *k = static_cast<const byte *>(key);
  landing at;
  if (descend(*r, k, size, &at) != 0) return -1;
  std::uint32_t index;
  bool equal;
  if (leaf_search(*r, at.leaf, k, size, &index, &equal) != 0) return -1;
  if (!equal) return check_neighbour(*r, at, index) != 0 ? -1 : 1;
  if (deleted(f, at.leaf, index)) return 1;
  return copy_out(*r, leaf_item(f, at.leaf, index + 1), r->value, value);
}

namespace {

// A walk from the first record not below key.
int walk_at(reader *r, const byte *key, std::size_t size, bytes *key_out, bytes *value) {
  r->steps = 0;
  landing at;
  if (descend(*r, key, size, &at) != 0 || hold(r, at) != 0) return fail(r);
  std::uint32_t index;
  bool equal;
  if (leaf_search(*r, r->leaf, key, size, &index, &equal) != 0) return fail(r);
  at.leaf = r->leaf;  // the walk's past the last key goes by descent
  if (index == 0 && check_neighbour(*r, at, index) != 0) return fail(r);
  return walk_from(r, index, key_out, value);
}

}  // namespace

int seek(reader *r, const void *key, std::size_t size, bytes *key_out, bytes *value) {
  // No record below key: the leaf's keys lie at or above the separator
  // below it, and each later leaf's above the one before.
  begin_operation(r);
  return walk_at(r, static_cast<const byte *>(key), size, key_out, value);
}

namespace {

int walk_from_first(reader *r, bytes *key, bytes *value) {
  // The empty key is the least of all.
  static constexpr byte kNoKey[1] = {};
  return walk_at(r, kNoKey, 0, key, value);
}

}  // namespace

int first(reader *r, bytes *key, bytes *value) {
  begin_operation(r);
  return walk_from_first(r, key, value);
}

int next(reader *r, bytes *key, bytes *value) {
  begin_operation(r);
  switch (r->state) {
    case cursor_state::unset:
      return walk_from_first(r, key, value);
    case cursor_state::end:
      return 1;
    case cursor_state::failed:
      errno = r->error;
      return -1;
    case cursor_state::on:
      break;
  }
  return walk_from(r, r->index + kPair, key, value);
}

std::size_t pages_read(const reader *r) { return r->f->reads.load(std::memory_order_relaxed); }

}  // namespace portdex::btree
