// Descriptors the library opens and holds between calls, in a program that
// does not know of them: the program may close the number, or put its own
// file, socket or pipe there (dup2, closefrom and a new open), without a
// word. So each descriptor keeps the identity of what it opened beside it,
// and is proven to refer to it still before a read that follows a return
// to the program, and before its close. One that no longer does is
// forgotten: never read, written or closed again.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace portdex {

// What an owned descriptor was opened on.
struct file_identity {
  dev_t dev;
  ino_t ino;
};

inline file_identity identity_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

// Whether fd still refers to the file opened as id (a regular file with the
// same device and inode); *st receives its status when it does and st is
// given. One fstat.
bool still_owned(int fd, const file_identity &id, struct stat *st = nullptr);

// Closes fd when it is still the descriptor opened as id (the file, and the
// open file's own status and descriptor flags, as open_regular sets them);
// otherwise leaves it to the program.
void close_owned(int fd, const file_identity &id);

// A read-only stream of the regular file at path (opened as open_regular
// opens it, regular_known as there) whose reads and close go through the
// proof above; null with errno set. Its reads keep their own offset
// (pread): a child of fork that shares the descriptor shares no offset.
// fseek to an offset from the start or the current place works; fclose
// closes the descriptor only when it is still the stream's. A descriptor
// found taken over is forgotten and the path opened again: the stream goes
// on while the file there is the one it read, and starts on the new file
// when it reads from the start; otherwise its read fails (ESTALE).
struct owned_stream;
FILE *open_owned_stream(const char *path, bool regular_known, owned_stream **out);

// The stream's next read proves its descriptor again: called when the
// program may have run since its last read.
void reprove(owned_stream *s);

}  // namespace portdex
