// The services accessor's record decoding, for the tests and fuzz targets,
// and what the NSS module asks of the database beyond the C interface.
#pragma once

#include <netdb.h>

#include <cstddef>

#include "portdex/services.h"
#include "services/db.h"
#include "services/limits.h"
#include "services/record_layout.h"

namespace portdex {

// Room for one accessor and its private state, for a caller that keeps an
// accessor in storage of its own rather than taking it from the allocator
// (a process's first lookup then takes nothing from the heap). At least
// the state's size: its buffers, and a few hundred bytes of fields.
inline constexpr std::size_t kAccessorStorageSize =
    sizeof(sv_accessor) + sizeof(lclsv_file) + 2 * kLineBufSize + kKeyBufSize + 512;
struct sv_storage {
  alignas(std::max_align_t) unsigned char bytes[kAccessorStorageSize];
};

// A new, unopened accessor in *storage, as __vex_lcl_sv makes one. Its
// close closes its sources and gives nothing back: the storage stays the
// caller's, and may hold a new accessor afterwards.
sv_accessor *sv_create_in(sv_storage *storage);

// Where a lookup puts an entry that it finds in the database, laid out as
// glibc's reentrant interface lays one out: the alias pointers first,
// aligned for a pointer, then the name, the protocol and the aliases, each
// with its zero byte.
struct sv_target {
  servent *result;
  char *buffer;
  std::size_t buflen;
  bool erange;  // found, but the entry does not fit buflen
};

// As sv->lookup_name with a protocol, except that an entry read from the
// database is decoded straight into target rather than into the accessor's
// own entry: target->result then, or null with target->erange set when it
// does not fit (buffer's bytes are then unspecified). Null too when nothing
// is found. Without the database, or for a key that does not fit linebuf,
// the result is lookup_name's, the accessor's own entry. name and proto
// must not lie in the accessor's buffers: they are not copied first.
servent *sv_lookup_name_into(sv_accessor *sv, const char *name, const char *proto,
                             sv_target *target);
// The same for sv->lookup_port with a protocol that is not empty.
servent *sv_lookup_port_into(sv_accessor *sv, int port, const char *proto, sv_target *target);

// Decodes one database record, key and value as the database returned them,
// into sv's entry: &sv->entry, or null when the record is refused (too short
// for its kind, or a port record whose first string does not fit linebuf).
// The entry's name and protocol are copied into sv->linebuf (key may already
// lie there); its aliases point into value's bytes, whose last byte is
// overwritten with a zero byte when the aliases need it. Nothing is changed
// when the record is refused.
servent *sv_decode_record(lclsv_file *sv, const db::dbt *key, const db::dbt *value);

// Registers, once per process and not while it has one thread, the fork
// handlers that keep the database usable in a child forked while another
// thread opens or closes it. A
// caller whose own fork handlers take a lock that it holds around an
// accessor's operations calls this before registering them, so that fork
// takes that lock first (handlers registered later run first).
void sv_keep_across_fork();

// Whether the accessor's open source is the database.
bool sv_reads_database(const sv_accessor *sv);

// Whether the accessor's open source is a database whose builder vouched
// that glibc's files source reads its services file alike
// (kNoteReadAlike).
bool sv_database_vouches(sv_accessor *sv);

// Whether the accessor has a source open: the database or the services
// file.
bool sv_has_source(const sv_accessor *sv);

// The caller's stat has just found a regular file at the database's path:
// the accessor's next open of the database makes no stat of its own (the
// open cannot block, and the fstat after it refuses any other type).
void sv_database_probed(sv_accessor *sv);

// Whether the accessor's last operation failed to read the database (a
// damaged page), rather than finding no record. Its next operation opens
// the database again.
bool sv_read_failed(const sv_accessor *sv);

// For a caller that found the records it read inconsistent (a run whose
// protocols do not ascend): the last operation counts as a failed read
// (errno EIO), as if it had met a damaged page.
void sv_fail_read(sv_accessor *sv);

// From the database only: the entry of name (or port) whose protocol comes
// next after the protocol after in byte order, the lowest one when after is
// null; null when there is none, when the accessor reads the services file,
// or when the key would not fit linebuf. Like the lookups, each rewinds the
// accessor, and the entry is valid until its next operation.
servent *sv_lookup_name_after(sv_accessor *sv, const char *name, const char *after);
servent *sv_lookup_port_after(sv_accessor *sv, int port, const char *after);

}  // namespace portdex
