/*
 * Adapts the B-tree reader to the 1.85-style calls: each function passes its handle to the reader
 * as the same pointer, and a record found comes back as pointers into the reader's buffers, not
 * copies.
 */
#include "services/db.h"

#include <cerrno>

#include "services/btree_reader.h"

namespace portdex::db {
namespace {

// No handle object exists: open casts a reader to this type, so only its result may be cast back.
btree::reader *reader_of(handle *h) { return reinterpret_cast<btree::reader *>(h); }

void set_dbt(dbt *d, const btree::bytes &b) {
  d->data = b.data;
  d->size = b.size;
}

}  // namespace

handle *open(const char *path, bool regular_known) {
  return reinterpret_cast<handle *>(btree::open(path, regular_known));
}

int get(handle *h, const dbt *key, dbt *value, unsigned) {
  btree::bytes v{};
  const int ret = btree::get(reader_of(h), key->data, key->size, &v);
  if (ret == 0) set_dbt(value, v);
  return ret;
}

int seq(handle *h, dbt *key, dbt *value, unsigned flags) {
  // Results land in locals first, so a return of 1 or -1 leaves the caller's key and value
  // unchanged.
  btree::bytes k{};
  btree::bytes v{};
  int ret;
  switch (flags) {
    case R_CURSOR:
      ret = btree::seek(reader_of(h), key->data, key->size, &k, &v);
      break;
    case R_FIRST:
      ret = btree::first(reader_of(h), &k, &v);
      break;
    case R_NEXT:
      ret = btree::next(reader_of(h), &k, &v);
      break;
    // Refused before the reader is called, so its cursor stays put.
    default:
      errno = EINVAL;
      return -1;
  }
  if (ret == 0) {
    set_dbt(key, k);
    set_dbt(value, v);
  }
  return ret;
}

void keep_across_fork() { btree::keep_across_fork(); }

int fd(handle *h) { return btree::fd(reader_of(h)); }

unsigned note(handle *h) { return btree::note(reader_of(h)); }

int close(handle *h) {
  btree::close(reader_of(h));
  return 0;
}

}  // namespace portdex::db
