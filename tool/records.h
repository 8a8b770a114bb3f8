// The records of the service entries in the services database: for each
// entry a name record, one alias record per alias and a port record, each
// kept only where its key is new.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "services/record_layout.h"

namespace portdex {

// The entries read so far and the database they go to.
struct builder;

// A builder of the database at path; null with errno set.
builder *create_builder(const char *path);
// A builder of the database in fd, an empty file open for writing, which
// stays open when the builder is gone.
builder *create_builder(int fd);

// Takes the records of e, in the order name, aliases, port; each key that
// an earlier record had draws a warning at the close, in this order. A
// failure ends the process with status 1. Keys too long for the key buffer
// are dropped.
void store_entry(builder *b, const servent *e);

// Flags for the note the database carries (see db::set_note).
void set_note(builder *b, std::uint32_t flags);

// Warns of each repeated key, writes and closes the database; the builder
// is gone whatever the result. 0, or -1 with errno set.
int finish(builder *b);

// Does what finish does for a builder of create_builder(fd), but leaves
// the builder, and its memory, for abandon to free: a caller may then free
// it while it waits for the disk. 0, or -1 with errno set.
int write_database(builder *b);

// Closes without writing anything more (after a failure, or after
// write_database); the builder is gone.
void abandon(builder *b);

}  // namespace portdex
