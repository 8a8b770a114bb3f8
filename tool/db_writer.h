// Writing the services database: a Berkeley DB 5.3 B-tree file, written by
// the tool itself. Records are gathered in memory as they are put, ordered
// once by key at the close and written bottom-up: packed leaf pages, then
// each internal level, then the metadata page, every page once. The file is
// one that Berkeley DB's own tools and the library's reader read, and the
// same records give the same bytes on every run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/db.h"

namespace portdex::db {

// put: fail with 1 when the key is already stored, keeping its record.
inline constexpr unsigned R_NOOVERWRITE = 8;

struct writer;

// Opens the file at path for a new B-tree, creating it (mode 0644 before
// the umask) when it is absent and emptying it when it is not; nothing is
// written before the close. Its pages carry checksums unless checksums is
// false (for tests of the readers). Null with errno set on failure.
writer *create(const char *path, bool checksums = true);

// 0 stored, 1 when flags hold R_NOOVERWRITE and the key exists (without the
// flag the later value replaces the earlier), -1 with errno set (ENOMEM,
// or EINVAL for an item too large for the format).
int put(writer *w, const dbt *key, const dbt *value, unsigned flags);

// Flags for the note the file carries beside what libdb reads (see
// btree_format.h); 0, the default, writes none and leaves those bytes zero.
void set_note(writer *w, std::uint32_t flags);

// Writes the file and closes it; the writer is gone whatever the result.
// The data is not synced: the caller syncs the file it moves into place.
// 0, or -1 with errno set.
int close(writer *w);

// Closes without writing anything more, after a failure; the writer is gone.
void abandon(writer *w);

}  // namespace portdex::db
