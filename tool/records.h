// The records of one service entry in the services database: a name
// record, one alias record per alias and a port record, each stored only
// where its key is new.
#pragma once

#include <netdb.h>

#include <cstddef>

#include "db_writer.h"
#include "services/record_layout.h"

namespace portdex {

struct record_buffers {
  char key[kKeyBufSize];
  char value[kValueBufSize];
};

// Writes the records of e with R_NOOVERWRITE, in the order name, aliases,
// port. A key already present draws a warning; a failed write ends the
// process with status 1. Keys too long for the key buffer are dropped.
void store_entry(db::writer *h, const servent *e, record_buffers *b);

}  // namespace portdex
