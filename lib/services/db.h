// The one way the system talks to the services database: the operations,
// flags and results of the Berkeley DB 1.85 interface (default B-tree,
// byte-wise key order), over the native API with its diagnostics switched
// off, so that nothing but the system's own messages is ever printed.
#pragma once

#include <cstddef>

namespace portdex::db {

// Flag values of the 1.85 interface.
inline constexpr unsigned R_CURSOR = 1;       // seq: smallest key at or after the given one
inline constexpr unsigned R_FIRST = 3;        // seq
inline constexpr unsigned R_NEXT = 7;         // seq
inline constexpr unsigned R_NOOVERWRITE = 8;  // put

// A key or value: the bytes returned by get and seq belong to the handle
// and stay valid until its next operation.
struct dbt {
  void *data;
  std::size_t size;
};

struct handle;

// Opens or creates a B-tree file. flags are open(2) flags (O_RDONLY,
// O_RDWR, O_CREAT); cache_bytes 0 keeps the library's default cache.
// Null with errno set on failure. A created file carries page checksums. A
// read-only open takes only a regular B-tree file with page checksums
// (EINVAL for any other) and never maps it into memory. A read that meets
// a damaged page fails (-1); the handle may then fail every later read,
// and is best reopened.
handle *open(const char *path, int flags, int mode, std::size_t cache_bytes = 0);

// put, get and seq return 0 on success, 1 when the key exists (put) or no
// record answers (get, seq), and -1 with errno set on failure.
int put(handle *h, const dbt *key, const dbt *value, unsigned flags);
int get(handle *h, const dbt *key, dbt *value, unsigned flags);
int seq(handle *h, dbt *key, dbt *value, unsigned flags);

// The descriptor of the open file, or -1.
int fd(handle *h);

// Flushes and closes; the handle is gone whatever the result. 0, or -1
// with errno set.
int close(handle *h);

}  // namespace portdex::db
