// Whether glibc's files source reads a services file as the line reader
// does, as far as the database's keys go: then a key the database lacks is
// one that files lacks too, and the database may say so (kNoteReadAlike).
//
// A conservative model, not files' parser: a line is taken as read alike
// only in a form whose reading by files was seen, by looking such lines up
// through glibc (2.36), to be the line reader's; anything else (a carriage
// return or other control byte, a byte above 0x7e outside a comment, a
// leading blank, a port in another form than plain decimal from 0 to 65535,
// a "," for the "/", a name touching a "#", no protocol, a "/" in a name,
// protocol or alias, whose key the database cannot tell from another's)
// makes the file not alike. So do the builder's limits: a key over 512 bytes, which it
// leaves out, more than 34 aliases, and a line too long for the line
// buffer, which the reader splits.
#pragma once

#include <cstddef>

#include "services/limits.h"

namespace portdex {

// The longest line, without its newline, that fgets gives whole into the
// line buffer with its newline.
inline constexpr std::size_t kAlikeLineMax = kLineReadSize - 2;

// One line's bytes, without its newline: whether both read it alike, or
// both skip it (empty, blanks only, a comment).
bool line_reads_alike(const char *line, std::size_t size);

// The bytes of a file in order, in chunks of any size; finish_alike after
// the last one.
struct alike_state {
  bool alike = true;
  std::size_t held = 0;          // bytes of a line begun in an earlier chunk
  char line[kAlikeLineMax + 1];  // and a newline after it
};

void feed_alike(alike_state *s, const char *bytes, std::size_t size);
bool finish_alike(alike_state *s);

}  // namespace portdex
