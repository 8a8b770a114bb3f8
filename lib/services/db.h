// How the library reads the services database: the read operations, flags
// and results of the Berkeley DB 1.85 interface (default B-tree, byte-wise
// key order). Nothing is ever printed.
#pragma once

#include <cstddef>

namespace portdex::db {

// Flag values of the 1.85 interface.
inline constexpr unsigned R_CURSOR = 1;  // seq: smallest key at or after the given one
inline constexpr unsigned R_FIRST = 3;   // seq
inline constexpr unsigned R_NEXT = 7;    // seq

// A key or value: the bytes returned by get and seq belong to the handle
// and stay valid until its next operation.
struct dbt {
  void *data;
  std::size_t size;
};

struct handle;

// Opens a B-tree file read-only. Null with errno set on failure. A read
// that meets a damaged page fails (-1); the handle may then fail every
// later read, and is best reopened.
// regular_known: the caller's own stat just found a regular file at path
// (see open_regular).
handle *open(const char *path, bool regular_known = false);

// get and seq return 0 on success, 1 when no record answers, and -1 with
// errno set on failure.
int get(handle *h, const dbt *key, dbt *value, unsigned flags);
int seq(handle *h, dbt *key, dbt *value, unsigned flags);

// Registers, once per process and not while it has one thread, the fork
// handlers that keep the handles' shared state usable in a child forked
// while another thread opens or closes one (the handles' lock registers
// them too).
void keep_across_fork();

// The flags of the file's writer's note (btree_format.h); 0 for none.
unsigned note(handle *h);

// The descriptor of the open file, or -1.
int fd(handle *h);

// Closes; the handle is gone whatever the result. 0, or -1 with errno set.
int close(handle *h);

}  // namespace portdex::db
