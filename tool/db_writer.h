// Writing the services database: a Berkeley DB 5.3 B-tree file, written by
// the tool itself. Each record is known by a reference and the first bytes
// of its key as it is put; all are ordered once by key at the close, where
// repeated keys come together, and written bottom-up: packed leaf pages,
// then each internal level, then the metadata page, every page once. The
// file is one that Berkeley DB's own tools and the library's reader read,
// and the same records give the same bytes on every run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/db.h"

namespace portdex::db {

// put: keep the key's first record; a later one is dropped and reported
// at the close.
inline constexpr unsigned R_NOOVERWRITE = 8;

// The room a source may use for one key or one value it builds.
inline constexpr std::size_t kSourceScratch = 1024;

// Records that the writer does not hold: it asks for each key and value by
// the record's reference when it orders and writes them.
class record_source {
 public:
  // The key or value of ref, built in scratch or lying elsewhere; valid
  // until the next call with the same scratch. scratch holds kSourceScratch
  // bytes, or, where the writer has the item built in its place on a page,
  // just the size that sizes gives: a source writes no byte past the size
  // it returns, which is that one.
  virtual dbt key(std::uint64_t ref, unsigned char *scratch) const = 0;
  virtual dbt value(std::uint64_t ref, unsigned char *scratch) const = 0;
  // Their sizes alone.
  virtual void sizes(std::uint64_t ref, std::size_t *key, std::size_t *value) const = 0;
  // Whether ref replaces the records of its key put before it (a put
  // without R_NOOVERWRITE); else it is dropped when one came first.
  virtual bool replaces(std::uint64_t) const { return false; }

 protected:
  ~record_source() = default;
};

// The largest reference a writer takes.
inline constexpr std::uint64_t kMaxRef = (std::uint64_t{1} << 40) - 1;

struct writer;

// Opens the file at path for a new B-tree, creating it (mode 0644 before
// the umask) when it is absent and emptying it when it is not; nothing is
// written before the close. Its pages carry checksums unless checksums is
// false (for tests of the readers). With a source, records are added by
// reference; without, put copies them. Null with errno set on failure.
writer *create(const char *path, bool checksums = true);
writer *create(const char *path, const record_source *source, bool checksums = true);
// The same on fd, an empty file open for writing that the caller keeps:
// the close leaves it open, for the caller to sync.
writer *create(int fd, const record_source *source, bool checksums = true);

// A record of the writer's own, referred to by the number of puts before
// it. Without R_NOOVERWRITE the value replaces any earlier one of the key.
// 0, or -1 with errno set (ENOMEM, or EINVAL for an item too large).
int put(writer *w, const dbt *key, const dbt *value, unsigned flags);

// Flags for the note the file carries beside what libdb reads (see
// btree_format.h); 0, the default, writes none and leaves those bytes zero.
void set_note(writer *w, std::uint32_t flags);

// A record of the source: ref (at most kMaxRef, each larger than the one
// added before) and its key's bytes. 0, or -1 with errno set (ENOMEM).
int add(writer *w, std::uint64_t ref, const dbt *key);

// Called at the close, in the order they were put, with each record that a
// record of the same key put before it keeps out of the file.
using repeat_fn = void (*)(void *context, std::uint64_t ref);

// Orders the records, reports the repeated ones, writes the file and closes
// it; the writer is gone whatever the result. The data is not synced: the
// caller syncs the file it moves into place. 0, or -1 with errno set.
int close(writer *w, repeat_fn repeated = nullptr, void *context = nullptr);

// Does what close does but leaves the writer, and its memory, for abandon
// to free: a caller may then free it while it waits for the disk. For a
// writer on the caller's descriptor (abandon reports no failure of the
// close of one the writer opened). 0, or -1 with errno set.
int write(writer *w, repeat_fn repeated = nullptr, void *context = nullptr);

// Closes without writing anything more, after a failure; the writer is gone.
void abandon(writer *w);

}  // namespace portdex::db
