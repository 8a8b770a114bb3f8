// Berkeley DB itself writing a B-tree file, behind the interface of the
// tool's writer: the oracle that the tool's files are compared with, and
// the writer of libdb's own files for the readers' tests. Its diagnostics
// are switched off.
#pragma once

#include <cstddef>

#include "services/db.h"

namespace portdex::test::libdb {

using db::dbt;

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

}  // namespace portdex::test::libdb
