#include "libdb_writer.h"

#include <db.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace portdex::test::libdb {
namespace {

DB *native(writer *w) { return reinterpret_cast<DB *>(w); }

void discard_error(const DB_ENV *, const char *, const char *) {}
void discard_message(const DB_ENV *, const char *) {}

// Native results are 0, a system errno value, or one of the library's
// negative codes; the last have no errno of their own.
int fail(int ret) {
  errno = ret > 0 ? ret : EIO;
  return -1;
}

writer *discard(DB *d, int ret) {
  d->close(d, 0);
  fail(ret);
  return nullptr;
}

}  // namespace

writer *create(const char *path, std::size_t cache_bytes, bool checksums) {
  // Without an environment this Berkeley DB creates a missing file through
  // a temporary "__db.<name>" beside it; a create that fails part way (a
  // full disk) leaves that behind, and every later create then fails with
  // EEXIST after a long wait. An existing empty file it writes in place.
  if (::access(path, F_OK) != 0) {
    const int made = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (made < 0) return nullptr;
    ::close(made);
  }
  DB *d = nullptr;
  int ret = db_create(&d, nullptr, 0);
  if (ret != 0) {
    fail(ret);
    return nullptr;
  }
  d->set_errcall(d, discard_error);
  d->set_msgcall(d, discard_message);
  if (cache_bytes != 0 &&
      (ret = d->set_cachesize(d, 0, static_cast<u_int32_t>(cache_bytes), 1)) != 0)
    return discard(d, ret);
  // Page checksums are kept in the file: a reader that meets a damaged page
  // refuses it instead of following it.
  if (checksums && (ret = d->set_flags(d, DB_CHKSUM)) != 0) return discard(d, ret);
  if ((ret = d->open(d, nullptr, path, nullptr, DB_BTREE, DB_CREATE, 0644)) != 0)
    return discard(d, ret);
  return reinterpret_cast<writer *>(d);
}

int put(writer *w, const dbt *key, const dbt *value, unsigned flags) {
  DB *d = native(w);
  DBT k{};
  k.data = key->data;
  k.size = static_cast<u_int32_t>(key->size);
  DBT v{};
  v.data = value->data;
  v.size = static_cast<u_int32_t>(value->size);
  const int ret = d->put(d, nullptr, &k, &v, (flags & R_NOOVERWRITE) ? DB_NOOVERWRITE : 0);
  if (ret == 0) return 0;
  if (ret == DB_KEYEXIST) return 1;
  return fail(ret);
}

int close(writer *w) {
  DB *d = native(w);
  const int ret = d->close(d, 0);
  return ret == 0 ? 0 : fail(ret);
}

}  // namespace portdex::test::libdb
