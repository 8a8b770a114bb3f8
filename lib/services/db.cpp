#include "services/db.h"

#include <db.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "services/regular_file.h"

namespace portdex::db {
namespace {

// The handle is the native DB itself; its cursor for seq, made on first
// use, hangs from app_private.
DB *native(handle *h) { return reinterpret_cast<DB *>(h); }
DBC *cursor_of(DB *d) { return static_cast<DBC *>(d->app_private); }

void discard_error(const DB_ENV *, const char *, const char *) {}
void discard_message(const DB_ENV *, const char *) {}

// Native results are 0, a system errno value, or one of the library's
// negative codes; the last have no errno of their own.
int fail(int ret) {
  errno = ret > 0 ? ret : EIO;
  return -1;
}

// A page that fails its checksum leaves the handle's private environment
// "panicked": every later call fails, and a panicked close frees nothing.
// Ignoring the panic for the close alone lets it free everything.
int close_native(DB *d) {
  int ret = 0;
  if (DBC *c = cursor_of(d); c != nullptr) ret = c->close(c);
  d->dbenv->set_flags(d->dbenv, DB_NOPANIC, 1);
  if (int r = d->close(d, 0); ret == 0) ret = r;
  return ret;
}

DB *make_native(std::size_t cache_bytes) {
  DB *d = nullptr;
  int ret = db_create(&d, nullptr, 0);
  if (ret != 0) {
    fail(ret);
    return nullptr;
  }
  d->set_errcall(d, discard_error);
  d->set_msgcall(d, discard_message);
  d->app_private = nullptr;
  if (cache_bytes != 0 &&
      (ret = d->set_cachesize(d, 0, static_cast<u_int32_t>(cache_bytes), 1)) != 0) {
    d->close(d, 0);
    fail(ret);
    return nullptr;
  }
  return d;
}

handle *discard(DB *d, int ret) {
  close_native(d);
  fail(ret);
  return nullptr;
}

// "/proc/self/fd/<fd>": opening it opens the very file that fd holds.
constexpr char kFdDir[] = "/proc/self/fd/";
using fd_path = std::array<char, sizeof kFdDir + 3 * sizeof(int)>;

fd_path path_of_fd(int fd) {
  fd_path p{};
  std::snprintf(p.data(), p.size(), "%s%d", kFdDir, fd);
  return p;
}

bool same_file(int a, int b) {
  struct stat sa;
  struct stat sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

DB *open_native_reader(const char *name, std::size_t cache_bytes) {
  DB *d = make_native(cache_bytes);
  if (d == nullptr) return nullptr;
  // Not mapped: a file truncated in place then gives read errors instead of
  // SIGBUS. (A file with page checksums is never mapped anyway.)
  int ret = d->open(d, nullptr, name, nullptr, DB_BTREE, DB_RDONLY | DB_NOMMAP, 0);
  if (ret != 0) {
    discard(d, ret);
    return nullptr;
  }
  return d;
}

DB *refuse(DB *d) {
  close_native(d);
  errno = EINVAL;
  return nullptr;
}

// The page header as the file holds it: the LSN (8 bytes), the page number
// (4 bytes), ... and the page type in byte 25.
constexpr std::size_t kPageHeaderBytes = 26;
constexpr std::size_t kPageTypeByte = 25;
constexpr std::size_t kLsnAndPgnoBytes = 12;

// The library checks a page against its checksum only when it reads as an
// ordinary page: a page whose LSN and page number are zero and whose type
// is "invalid" passes for a hole in the file, and a page whose type is one
// of the metadata pages' is checked only if its own flags ask for it. A
// damaged page can pass for either, so a file that holds such a page after
// its metadata page is refused; a complete file that the builder wrote
// holds none. (A page beyond the end of the file reads as zeros, which hold
// nothing to follow.)
constexpr std::uint8_t kMetaPageTypes[] = {8, 9, 10, 14};  // hash, B-tree, queue, heap

bool unchecked_page(const std::array<unsigned char, kPageHeaderBytes> &h) {
  const std::uint8_t type = h[kPageTypeByte];
  for (std::uint8_t meta : kMetaPageTypes) {
    if (type == meta) return true;
  }
  if (type != 0) return false;
  for (std::size_t i = 0; i < kLsnAndPgnoBytes; ++i) {
    if (h[i] != 0) return false;
  }
  return true;
}

bool every_page_checksummed(DB *d, int fd) {
  u_int32_t page = 0;
  struct stat st;
  if (d->get_pagesize(d, &page) != 0 || page < kPageHeaderBytes || ::fstat(fd, &st) != 0)
    return false;
  for (off_t at = page; at < st.st_size; at += page) {
    // What the library reads of a page cut short by the end of the file is
    // zero-filled, and so is this header.
    std::array<unsigned char, kPageHeaderBytes> h{};
    if (::pread(fd, h.data(), h.size(), at) < 0 || unchecked_page(h)) return false;
  }
  return true;
}

// The metadata page as the file holds it (native byte order, as the
// builder writes it). The library's open trusts its fields (a page size of
// zero divides by zero) and checks them against a checksum only when the
// file has checksums, so they are checked before it opens the file.
constexpr std::size_t kMetaBytes = 512;
constexpr std::size_t kMagicAt = 12;
constexpr std::size_t kVersionAt = 16;
constexpr std::size_t kPageSizeAt = 20;
constexpr std::size_t kMetaTypeAt = 25;
constexpr std::size_t kMetaFlagsAt = 26;
constexpr std::uint32_t kBtreeMagic = 0x053162;
constexpr std::uint32_t kBtreeVersion = 9;  // the one this library writes
constexpr std::uint8_t kBtreeMetaType = 9;
constexpr std::uint8_t kMetaChecksumFlag = 0x01;
constexpr std::uint32_t kMinPageSize = 512;
constexpr std::uint32_t kMaxPageSize = 65536;

std::uint32_t read32(const unsigned char *p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the metadata page is sound and the file has page checksums.
bool checksummed_meta(int fd) {
  std::array<unsigned char, kMetaBytes> m{};
  struct stat st;
  if (::pread(fd, m.data(), m.size(), 0) != static_cast<ssize_t>(m.size()) || ::fstat(fd, &st) != 0)
    return false;
  const std::uint32_t page = read32(&m[kPageSizeAt]);
  return read32(&m[kMagicAt]) == kBtreeMagic && read32(&m[kVersionAt]) == kBtreeVersion &&
         page >= kMinPageSize && page <= kMaxPageSize && (page & (page - 1)) == 0 &&
         st.st_size >= static_cast<off_t>(page) && m[kMetaTypeAt] == kBtreeMetaType &&
         (m[kMetaFlagsAt] & kMetaChecksumFlag) != 0;
}

// Unmapped, every page read is a pread and a checksum: the cache holds the
// whole file, up to kMaxReaderCache, so that each page is read once. The
// library's own default (kDefaultCache) for files smaller than that. Pages
// are only allocated as they are read.
constexpr std::size_t kDefaultCache = 256 * 1024;
constexpr std::size_t kMaxReaderCache = 8 * 1024 * 1024;

std::size_t reader_cache_bytes(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= static_cast<off_t>(kDefaultCache)) return 0;
  const auto size = static_cast<std::size_t>(st.st_size);
  return size < kMaxReaderCache ? size : kMaxReaderCache;
}

// Opens the regular file whose descriptor checked holds, through that
// descriptor, so that nothing can be swapped in between. Without /proc the
// path itself is opened, and the file the library opened must be the one
// checked; a FIFO swapped in within that window could still block the
// library's open. A file without page checksums (written before the builder
// set them, or by another writer) is refused: nothing checks its pages, and
// the library's verifier leaks memory on some damaged files.
DB *open_checked(const char *path, int checked, std::size_t cache_bytes) {
  if (!checksummed_meta(checked)) {
    errno = EINVAL;
    return nullptr;
  }
  const fd_path by_fd = path_of_fd(checked);
  const char *name = by_fd.data();
  if (::access(name, F_OK) != 0) name = path;
  if (cache_bytes == 0) cache_bytes = reader_cache_bytes(checked);
  DB *d = open_native_reader(name, cache_bytes);
  if (d == nullptr) return nullptr;
  int fd = -1;
  if (name == path && (d->fd(d, &fd) != 0 || !same_file(fd, checked))) return refuse(d);
  u_int32_t db_flags = 0;
  if (d->get_flags(d, &db_flags) != 0 || !(db_flags & DB_CHKSUM)) return refuse(d);
  return every_page_checksummed(d, checked) ? d : refuse(d);
}

// Only a regular file is handed to the library.
handle *open_reader(const char *path, std::size_t cache_bytes) {
  const int checked = open_regular(path);
  if (checked < 0) return nullptr;
  DB *d = open_checked(path, checked, cache_bytes);
  const int saved = errno;
  ::close(checked);
  errno = saved;
  return reinterpret_cast<handle *>(d);
}

int lookup_result(int ret) {
  if (ret == 0) return 0;
  if (ret == DB_NOTFOUND || ret == DB_KEYEMPTY) return 1;
  return fail(ret);
}

DBT native_dbt(const dbt *d) {
  DBT n{};
  n.data = d->data;
  n.size = static_cast<u_int32_t>(d->size);
  return n;
}

void set_dbt(dbt *d, const DBT &n) {
  d->data = n.data;
  d->size = n.size;
}

}  // namespace

handle *open(const char *path) { return open_reader(path, 0); }

int get(handle *h, const dbt *key, dbt *value, unsigned) {
  DB *d = native(h);
  DBT k = native_dbt(key);
  DBT v{};
  int ret = d->get(d, nullptr, &k, &v, 0);
  if (ret == 0) set_dbt(value, v);
  return lookup_result(ret);
}

int seq(handle *h, dbt *key, dbt *value, unsigned flags) {
  DB *d = native(h);
  DBC *c = cursor_of(d);
  if (c == nullptr) {
    int ret = d->cursor(d, nullptr, &c, 0);
    if (ret != 0) return fail(ret);
    d->app_private = c;
  }
  DBT k{};
  DBT v{};
  u_int32_t op = DB_NEXT;
  switch (flags) {
    case R_CURSOR:
      k = native_dbt(key);
      op = DB_SET_RANGE;
      break;
    case R_FIRST:
      op = DB_FIRST;
      break;
    case R_NEXT:
      op = DB_NEXT;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  int ret = c->get(c, &k, &v, op);
  if (ret == 0) {
    set_dbt(key, k);
    set_dbt(value, v);
  }
  return lookup_result(ret);
}

int fd(handle *h) {
  DB *d = native(h);
  int n = -1;
  if (int ret = d->fd(d, &n); ret != 0) return fail(ret);
  return n;
}

int close(handle *h) {
  int ret = close_native(native(h));
  return ret == 0 ? 0 : fail(ret);
}

}  // namespace portdex::db
