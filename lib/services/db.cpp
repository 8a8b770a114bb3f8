#include "services/db.h"

#include <db.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

handle *open(const char *path, int flags, int mode, std::size_t cache_bytes) {
  // Without an environment this Berkeley DB creates a file through a
  // temporary "__db.<name>" beside it; a create that fails part way (a full
  // disk) leaves that behind, and every later create then fails with
  // EEXIST after a long wait. An existing empty file it creates in place.
  if (flags & O_CREAT) {
    int created = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (created < 0) return nullptr;
    ::close(created);
  }
  DB *d = nullptr;
  int ret = db_create(&d, nullptr, 0);
  if (ret != 0) {
    fail(ret);
    return nullptr;
  }
  d->set_errcall(d, discard_error);
  d->set_msgcall(d, discard_message);
  d->app_private = nullptr;
  if (cache_bytes != 0 && (ret = d->set_cachesize(d, 0, static_cast<u_int32_t>(cache_bytes), 1)) != 0) {
    d->close(d, 0);
    fail(ret);
    return nullptr;
  }
  u_int32_t open_flags = 0;
  if ((flags & O_ACCMODE) == O_RDONLY) open_flags |= DB_RDONLY;
  if (flags & O_CREAT) open_flags |= DB_CREATE;
  if (flags & O_TRUNC) open_flags |= DB_TRUNCATE;
  ret = d->open(d, nullptr, path, nullptr, DB_BTREE, open_flags, mode);
  if (ret != 0) {
    d->close(d, 0);
    fail(ret);
    return nullptr;
  }
  return reinterpret_cast<handle *>(d);
}

int put(handle *h, const dbt *key, const dbt *value, unsigned flags) {
  DB *d = native(h);
  DBT k = native_dbt(key);
  DBT v = native_dbt(value);
  int ret = d->put(d, nullptr, &k, &v, (flags & R_NOOVERWRITE) ? DB_NOOVERWRITE : 0);
  if (ret == 0) return 0;
  if (ret == DB_KEYEXIST) return 1;
  return fail(ret);
}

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
  DB *d = native(h);
  int ret = 0;
  if (DBC *c = cursor_of(d); c != nullptr) ret = c->close(c);
  if (int r = d->close(d, 0); ret == 0) ret = r;
  return ret == 0 ? 0 : fail(ret);
}

}  // namespace portdex::db
