// Writing the services database: a B-tree file through Berkeley DB's native
// API, with its diagnostics switched off, so that nothing but the tool's own
// messages is ever printed. The file stays one that Berkeley DB's own tools
// read; the readers of the library read it with a reader of their own.
#pragma once

#include <cstddef>

#include "services/db.h"

namespace portdex::db {

// put: fail with 1 when the key is already stored, keeping its record.
inline constexpr unsigned R_NOOVERWRITE = 8;

struct writer;

// Creates a B-tree in the file at path, which is absent or empty; an empty
// file is written in place, so a caller that has created it with the mode
// it wants makes the only create. A new file carries page checksums unless
// checksums is false (for tests of the readers). cache_bytes 0 keeps the
// library's default cache. Null with errno set on failure.
writer *create(const char *path, std::size_t cache_bytes = 0, bool checksums = true);

// 0 stored, 1 when flags hold R_NOOVERWRITE and the key exists, -1 with
// errno set on failure.
int put(writer *w, const dbt *key, const dbt *value, unsigned flags);

// Flushes and closes; the writer is gone whatever the result. 0, or -1
// with errno set.
int close(writer *w);

}  // namespace portdex::db
