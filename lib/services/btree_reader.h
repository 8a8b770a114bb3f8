// A read-only reader of Berkeley DB B-tree files (metadata version 9, as
// libdb 5.3 writes them): any page size from 512 to 65536, either byte
// order, with or without page checksums. Every page is untrusted input:
// each is checked before it is used, and so is every relation between
// pages where it is followed (a child's keys within the separators that
// lead to it, a leaf's keys ascending, the leaf chain naming the leaves a
// descent reaches, up to the last), so that a file that fails a check
// gives a read error, never a crash, a loop, a record out of order or a
// message.
//
// The readers of one file in a process share its descriptor and one cache
// of verified pages, so that each page is read and checked once whatever
// the number of readers or threads. The cache holds the pages up to the
// last one the metadata names, and at most 4 MB of them and their keys'
// prefixes (3.5 MB of pages; 256 pages when they are 16 kB or larger);
// past that, pages are read into the reader's own buffers each time. A
// reader serves one thread at a time; readers of the same file may be
// used by different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace portdex::btree {

// A key or value returned by a read: the bytes lie in the reader's own
// buffers, may be written by the caller, and stay valid until the reader's
// next operation.
struct bytes {
  void *data;
  std::size_t size;
};

struct reader;

// Opens the file at path (read-only, close-on-exec, on a descriptor above
// 2, without blocking on a FIFO; only a regular file; regular_known as for
// open_regular). Null with errno set when it cannot be opened, EINVAL for a
// file this reader does not take: another access method or version,
// duplicates, subdatabases, compression, encryption or an unsound metadata
// page.
//
// The descriptor is the reader's own, in a program that may close or reuse
// the number without knowing of it: every operation that reads from the
// file first proves (one fstat) that the descriptor still refers to the
// file opened, and the close proves it too. One found taken over is left
// to the program, never read or closed, and the path is opened again; when
// the file there is another, the read fails with ESTALE. An operation that
// finds every page it needs in the cache makes no system call.
reader *open(const char *path, bool regular_known = false);

// Registers, once per process and not while it has one thread, the fork
// handlers that keep the readers' shared state usable in a child forked
// while another thread opens or closes a reader. Every taking of the
// readers' lock calls it; code whose own fork handlers take a lock that it
// holds around an open calls it before registering them, so that fork
// takes that lock first.
void keep_across_fork();

// Closes the reader; the shared cache goes with the file's last reader.
void close(reader *r);

// The descriptor of the open file.
int fd(const reader *r);

// The flags of the note the writer left beside what libdb reads (see
// btree_format.h), as the file was opened; 0 when it has none.
std::uint32_t note(const reader *r);

// Each read returns 0 with the record in *key and *value, 1 when no record
// answers, and -1 with errno set (EIO for a damaged file) on failure.
// Keys are ordered as Berkeley DB orders them by default: bytes compared as
// unsigned, a key that is a prefix of another first.

// The record whose key is exactly key. Leaves the cursor where it was.
int get(reader *r, const void *key, std::size_t size, bytes *value);

// The first record whose key is equal to or greater than key; the cursor
// is left on it.
int seek(reader *r, const void *key, std::size_t size, bytes *key_out, bytes *value);

// The first record, and the record after the cursor (the first when the
// cursor is not set); the cursor is left on the record returned. After a
// failure or the last record, next keeps returning that result.
int first(reader *r, bytes *key, bytes *value);
int next(reader *r, bytes *key, bytes *value);

}  // namespace portdex::btree
