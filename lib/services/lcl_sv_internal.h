// The services accessor's record decoding, for the tests and fuzz targets.
#pragma once

#include <netdb.h>

#include "portdex/services.h"
#include "services/db.h"

namespace portdex {

// Decodes one database record, key and value as the database returned them,
// into sv's entry: &sv->entry, or null when the record is refused (too short
// for its kind, or a port record whose first string does not fit linebuf).
// The entry's name and protocol are copied into sv->linebuf (key may already
// lie there); its aliases point into value's bytes, whose last byte is
// overwritten with a zero byte when the aliases need it. Nothing is changed
// when the record is refused.
servent *sv_decode_record(lclsv_file *sv, const db::dbt *key, const db::dbt *value);

}  // namespace portdex
