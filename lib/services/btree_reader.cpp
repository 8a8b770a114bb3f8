#include "services/btree_reader.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "services/btree_format.h"
#include "services/btree_reader_internal.h"
#include "services/regular_file.h"

namespace portdex::btree {
namespace {

using namespace format;

// The least a key or value buffer holds, so that short records seldom grow it.
constexpr std::size_t kMinBuffer = 64;

// --- Shared files -----------------------------------------------------------

struct file {
  file *next;  // in the registry
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  unsigned readers;  // guarded by the registry's lock
  int fd;
  bool swapped;
  bool checksums;
  std::uint32_t page_size;
  std::uint32_t header;  // where a page's index (or overflow bytes) begins
  std::uint32_t pages;   // slots of the cache: the pages fstat saw
  std::uint32_t root;
  // A slot holds null or a page that passed its checks; it never changes
  // again while the file is open.
  byte **cache;
  std::atomic<std::size_t> reads;
};

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
file *registry = nullptr;

// A child forked while another thread held the registry's lock would
// block at its first open: fork waits for the lock, which is only ever
// held briefly, and both sides let it go.
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

void lock_registry() { pthread_mutex_lock(&registry_lock); }
void unlock_registry() { pthread_mutex_unlock(&registry_lock); }
void register_fork_handlers() { pthread_atfork(lock_registry, unlock_registry, unlock_registry); }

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
    const ssize_t n = ::pread(fd, to + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// --- Checks of each kind of page, made once as it enters the cache --------
//
// A cached page has its own number, a good checksum (when the file has
// them) and the layout of its kind, so the reads below follow its index
// and item lengths without checking them again. What depends on where a
// page was reached from (its kind, its level, the links between pages) is
// checked where the link is followed.

// Index entries fit before the page's end; each item starts past the
// header and the index and, with the fixed part of its kind, ends inside
// the page.
std::uint32_t index_end(const file &f, const byte *p) {
  return f.header + u16(f, p + kPageEntries) * static_cast<std::uint32_t>(kIndexEntrySize);
}

std::uint32_t index_entry(const file &f, const byte *p, std::uint32_t i) {
  return u16(f, p + f.header + i * kIndexEntrySize);
}

bool check_leaf(const file &f, const byte *p) {
  const std::uint32_t entries = u16(f, p + kPageEntries);
  const std::uint32_t end = index_end(f, p);
  if (p[kPageLevel] != kLeafLevel || entries % kPair != 0 || end > f.page_size) return false;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = index_entry(f, p, i);
    if (at < end || at + kKeyDataHeader > f.page_size) return false;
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
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = index_entry(f, p, i);
    if (at < end || at + kInternalHeader > f.page_size) return false;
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

bool check_page(const file &f, byte *p, std::uint32_t pgno) {
  if (u32(f, p + kPagePgno) != pgno) return false;
  if (f.checksums && !checksum_matches(f, p, f.page_size, kPageChecksum)) return false;
  switch (p[kPageType]) {
    case kLeafPage:
      return check_leaf(f, p);
    case kInternalPage:
      return check_internal(f, p);
    case kOverflowPage:
      return check_overflow(f, p);
    default:
      return false;
  }
}

// The page pgno once it has passed its checks, or null with errno set.
[[gnu::noinline]] const byte *load_page(file &f, std::uint32_t pgno) {
  byte *p = static_cast<byte *>(std::malloc(f.page_size));
  if (p == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!read_at(f.fd, p, f.page_size, static_cast<off_t>(pgno) * f.page_size)) {
    std::free(p);
    return nullptr;
  }
  f.reads.fetch_add(1, std::memory_order_relaxed);
  if (!check_page(f, p, pgno)) {
    std::free(p);
    return damaged_page();
  }
  byte *expected = nullptr;
  if (!std::atomic_ref<byte *>(f.cache[pgno])
           .compare_exchange_strong(expected, p, std::memory_order_acq_rel)) {
    std::free(p);
    return expected;
  }
  return p;
}

const byte *page(file &f, std::uint32_t pgno) {
  if (pgno == 0 || pgno >= f.pages) return damaged_page();
  if (const byte *p = std::atomic_ref<byte *>(f.cache[pgno]).load(std::memory_order_acquire))
    return p;
  return load_page(f, pgno);
}

// --- Items ------------------------------------------------------------------

// A key or value: its bytes on the page, or the item naming its overflow
// chain.
struct item {
  const byte *data;
  std::uint32_t size;
  const byte *overflow;
};

item leaf_item(const file &f, const byte *p, std::uint32_t i) {
  const byte *at = p + index_entry(f, p, i);
  if ((at[kItemType] & ~kDeleted) == kOverflow) return {nullptr, 0, at};
  return {at + kKeyDataHeader, u16(f, at + kItemLength), nullptr};
}

item internal_key(const file &f, const byte *p, std::uint32_t i) {
  const byte *at = p + index_entry(f, p, i);
  if ((at[kItemType] & ~kDeleted) == kOverflow) return {nullptr, 0, at + kInternalHeader};
  return {at + kInternalHeader, u16(f, at + kItemLength), nullptr};
}

bool deleted(const file &f, const byte *leaf, std::uint32_t key_index) {
  return (leaf[index_entry(f, leaf, key_index + 1) + kItemType] & kDeleted) != 0;
}

// Gives each piece of an overflow chain to visit(bytes, size) in order
// until visit returns false. 0, or -1 with errno set. The chain must hold
// exactly the length its item claims, on overflow pages, in no more pages
// than the file has.
template <typename Visit>
int walk_chain(file &f, const byte *overflow, Visit visit) {
  const std::uint32_t total = u32(f, overflow + kOverflowLength);
  std::uint32_t pgno = u32(f, overflow + kOverflowPgno);
  std::uint32_t seen = 0;
  for (std::uint32_t n = 0; n < f.pages; ++n) {
    const byte *p = page(f, pgno);
    if (p == nullptr) return -1;
    const std::uint32_t size = u16(f, p + kPageHighFree);
    if (p[kPageType] != kOverflowPage || size > total - seen) return damaged();
    if (!visit(p + f.header, size)) return 0;
    seen += size;
    pgno = u32(f, p + kPageNext);
    if (seen == total) return pgno == 0 ? 0 : damaged();
    if (pgno == 0) return damaged();
  }
  return damaged();
}

// Berkeley DB's default order: bytes as unsigned, a prefix first.
// Keys are short and mostly differ early: a loop beats a call to memcmp.
inline int compare_bytes(const byte *a, std::size_t an, const byte *b, std::size_t bn) {
  const std::size_t n = std::min(an, bn);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return an < bn ? -1 : an > bn ? 1 : 0;
}

// *order receives the order of key against the item: negative, 0, positive.
[[gnu::noinline]] int compare_overflow(file &f, const byte *key, std::size_t size, const item &it,
                                       int *order) {
  const std::uint32_t total = u32(f, it.overflow + kOverflowLength);
  std::size_t at = 0;
  *order = 0;
  const int ret = walk_chain(f, it.overflow, [&](const byte *piece, std::size_t n) {
    const std::size_t m = std::min(n, size - at);
    *order = std::memcmp(key + at, piece, m);
    at += m;
    return *order == 0 && m == n;
  });
  if (ret == 0 && *order == 0) *order = size < total ? -1 : size > total ? 1 : 0;
  return ret;
}

// Inline for the keys on the page, which nearly every search compares.
[[gnu::always_inline]] inline int compare(file &f, const byte *key, std::size_t size,
                                          const item &it, int *order) {
  if (it.overflow != nullptr) [[unlikely]]
    return compare_overflow(f, key, size, it, order);
  *order = compare_bytes(key, size, it.data, it.size);
  return 0;
}

// --- Readers ----------------------------------------------------------------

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

enum class cursor_state { unset, on, end, failed };

}  // namespace

struct reader {
  file *f = nullptr;
  cursor_state state = cursor_state::unset;
  int error = 0;               // of a failed cursor
  const byte *leaf = nullptr;  // the cursor's page, in the cache
  std::uint32_t index = 0;     // of its key on the page
  std::uint32_t steps = 0;     // leaf pages followed since the walk began
  buffer key, value;
  buffer bound;  // the last key of the walk's last page with records
  std::size_t bound_size = 0;
  bool bounded = false;
};

namespace {

// Copies the item's bytes into b; *out is set to them.
int copy_out(file &f, const item &it, buffer &b, bytes *out) {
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
    if (walk_chain(f, it.overflow, [&](const byte *piece, std::size_t n) {
          std::memcpy(b.data + at, piece, n);
          at += n;
          return true;
        }) != 0)
      return -1;
  }
  *out = {b.data, size};
  return 0;
}

// The leaf at the end of the descent for key: at each step the page is
// internal or a leaf, one level below the last.
const byte *descend(file &f, const byte *key, std::size_t size) {
  const byte *p = page(f, f.root);
  while (p != nullptr && p[kPageType] != kLeafPage) {
    if (p[kPageType] != kInternalPage) return damaged_page();
    // The child of the last key not above key; the first key stands below
    // every key, whatever it holds.
    std::uint32_t lo = 1;
    std::uint32_t hi = u16(f, p + kPageEntries);
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      int order;
      if (compare(f, key, size, internal_key(f, p, mid), &order) != 0) return nullptr;
      if (order < 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    const byte *child = page(f, u32(f, p + index_entry(f, p, lo - 1) + kInternalPgno));
    if (child == nullptr) return nullptr;
    if (child[kPageLevel] + 1 != p[kPageLevel]) return damaged_page();
    p = child;
  }
  return p;
}

// The index of the first key on the leaf not below key; *equal tells
// whether it is key.
int leaf_search(file &f, const byte *leaf, const byte *key, std::size_t size, std::uint32_t *index,
                bool *equal) {
  std::uint32_t lo = 0;
  std::uint32_t hi = u16(f, leaf + kPageEntries) / kPair;
  *equal = false;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    int order;
    if (compare(f, key, size, leaf_item(f, leaf, mid * kPair), &order) != 0) return -1;
    if (order > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      *equal = order == 0;
    }
  }
  *index = lo * kPair;
  return 0;
}

int fail(reader *r) {
  r->state = cursor_state::failed;
  r->error = errno;
  return -1;
}

int broken(reader *r) {
  damaged();
  return fail(r);
}

// Moves the cursor to the first live record at or after index on leaf,
// following the leaf chain: each next page is a leaf that names the last
// as its previous one, its first key is above the last key of the pages
// before it, and the walk visits fewer pages than the file has. 0 on a
// record, 1 past the last.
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
    const std::uint32_t next = u32(f, leaf + kPageNext);
    if (next == 0) {
      r->state = cursor_state::end;
      return 1;
    }
    if (entries != 0) {
      bytes last;
      if (copy_out(f, leaf_item(f, leaf, entries - kPair), r->bound, &last) != 0) return fail(r);
      r->bound_size = last.size;
      r->bounded = true;
    }
    if (++r->steps >= f.pages) return broken(r);
    const byte *p = page(f, next);
    if (p == nullptr) return fail(r);
    if (p[kPageType] != kLeafPage || u32(f, p + kPagePrev) != u32(f, leaf + kPagePgno))
      return broken(r);
    if (r->bounded && u16(f, p + kPageEntries) != 0) {
      int order;
      if (compare(f, r->bound.data, r->bound_size, leaf_item(f, p, 0), &order) != 0) return fail(r);
      if (order >= 0) return broken(r);
    }
    leaf = p;
    index = 0;
  }
}

// Copies the record under the cursor out.
int record(reader *r, bytes *key, bytes *value) {
  file &f = *r->f;
  if (copy_out(f, leaf_item(f, r->leaf, r->index), r->key, key) != 0 ||
      copy_out(f, leaf_item(f, r->leaf, r->index + 1), r->value, value) != 0)
    return fail(r);
  return 0;
}

// A walk from index on leaf: the cursor's state and the record it lands on.
int walk_from(reader *r, const byte *leaf, std::uint32_t index, bytes *key, bytes *value) {
  const int ret = settle(r, leaf, index);
  return ret == 0 ? record(r, key, value) : ret;
}

void start_walk(reader *r) {
  r->steps = 0;
  r->bounded = false;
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

// Takes the metadata page's facts into f, or -1 with errno set (EINVAL for
// a file this reader does not take).
int read_meta(file &f) {
  if (f.size < static_cast<off_t>(kMetaSize)) return refused();
  byte meta[kMetaSize];
  if (!read_at(f.fd, meta, sizeof meta, 0)) return -1;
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
  if (f.checksums && !checksum_matches(f, meta, sizeof meta, kMetaChecksum)) return refused();
  const off_t pages = f.size / f.page_size;
  f.pages = pages > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pages);
  f.header = f.checksums ? kChecksummedHeaderSize : kHeaderSize;
  f.root = u32(f, meta + kMetaRoot);
  const std::uint32_t last = u32(f, meta + kMetaLastPgno);
  if (last >= f.pages || f.root == 0 || f.root > last) return refused();
  return 0;
}

void free_file(file *f) {
  if (f->cache != nullptr)
    for (std::uint32_t i = 0; i < f->pages; ++i) std::free(f->cache[i]);
  std::free(f->cache);
  ::close(f->fd);
  f->~file();
  std::free(f);
}

// A new shared file for fd, or null with errno set; fd is closed on failure.
file *make_file(int fd, const struct stat &st) {
  void *mem = std::malloc(sizeof(file));
  if (mem == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  file *f = new (mem) file{};
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->size = st.st_size;
  f->mtime = st.st_mtim;
  f->readers = 1;
  f->fd = fd;
  if (read_meta(*f) != 0) {
    const int e = errno;
    free_file(f);
    errno = e;
    return nullptr;
  }
  f->cache = static_cast<byte **>(std::malloc(f->pages * sizeof *f->cache));
  if (f->cache == nullptr) {
    free_file(f);
    errno = ENOMEM;
    return nullptr;
  }
  std::fill_n(f->cache, f->pages, nullptr);
  return f;
}

// The registry's file for fd (which it then closes), or a new one.
file *share(int fd, const struct stat &st) {
  pthread_mutex_lock(&registry_lock);
  file *f = registry;
  while (f != nullptr && !same_file(*f, st)) f = f->next;
  if (f != nullptr) {
    ++f->readers;
    ::close(fd);
  } else if ((f = make_file(fd, st)) != nullptr) {
    f->next = registry;
    registry = f;
  }
  pthread_mutex_unlock(&registry_lock);
  return f;
}

void release(file *f) {
  pthread_mutex_lock(&registry_lock);
  const bool last = --f->readers == 0;
  if (last) {
    file **at = &registry;
    while (*at != f) at = &(*at)->next;
    *at = f->next;
  }
  pthread_mutex_unlock(&registry_lock);
  if (last) free_file(f);
}

}  // namespace

void keep_across_fork() { pthread_once(&fork_handlers_once, register_fork_handlers); }

reader *open(const char *path) {
  keep_across_fork();
  // A device at the path is never opened, and a FIFO never blocks the open.
  struct stat st;
  const int fd = open_regular(path, &st);
  if (fd < 0) return nullptr;
  void *mem = std::malloc(sizeof(reader));
  if (mem == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  file *f = share(fd, st);
  if (f == nullptr) {
    std::free(mem);
    return nullptr;
  }
  reader *r = new (mem) reader;
  r->f = f;
  return r;
}

void close(reader *r) {
  if (r == nullptr) return;
  release(r->f);
  std::free(r->key.data);
  std::free(r->value.data);
  std::free(r->bound.data);
  r->~reader();
  std::free(r);
}

int fd(const reader *r) { return r->f->fd; }

int get(reader *r, const void *key, std::size_t size, bytes *value) {
  file &f = *r->f;
  const byte *k = static_cast<const byte *>(key);
  const byte *leaf = descend(f, k, size);
  if (leaf == nullptr) return -1;
  std::uint32_t index;
  bool equal;
  if (leaf_search(f, leaf, k, size, &index, &equal) != 0) return -1;
  if (!equal || deleted(f, leaf, index)) return 1;
  return copy_out(f, leaf_item(f, leaf, index + 1), r->value, value);
}

int seek(reader *r, const void *key, std::size_t size, bytes *key_out, bytes *value) {
  file &f = *r->f;
  const byte *k = static_cast<const byte *>(key);
  start_walk(r);
  const byte *leaf = descend(f, k, size);
  if (leaf == nullptr) return fail(r);
  std::uint32_t index;
  bool equal;
  if (leaf_search(f, leaf, k, size, &index, &equal) != 0) return fail(r);
  return walk_from(r, leaf, index, key_out, value);
}

int first(reader *r, bytes *key, bytes *value) {
  start_walk(r);
  // The empty key is the least of all.
  static constexpr byte kNoKey[1] = {};
  const byte *leaf = descend(*r->f, kNoKey, 0);
  if (leaf == nullptr) return fail(r);
  return walk_from(r, leaf, 0, key, value);
}

int next(reader *r, bytes *key, bytes *value) {
  switch (r->state) {
    case cursor_state::unset:
      return first(r, key, value);
    case cursor_state::end:
      return 1;
    case cursor_state::failed:
      errno = r->error;
      return -1;
    case cursor_state::on:
      break;
  }
  return walk_from(r, r->leaf, r->index + kPair, key, value);
}

std::size_t pages_read(const reader *r) { return r->f->reads.load(std::memory_order_relaxed); }

}  // namespace portdex::btree
