// Opening a file that must be a regular one: a FIFO, a device or a
// directory at a services path is refused without blocking and without the
// side effects that opening some devices has.
#pragma once

#include <sys/stat.h>

namespace portdex {

// A read-only, close-on-exec descriptor of the regular file at path, or -1
// with errno set (EINVAL for a file of any other type). Never 0, 1 or 2:
// a program that closed its standard streams and writes to one by mistake
// must not write into the file. The descriptor's fstat goes to *st when st
// is given. regular_known: the caller has just found a regular file at the
// path with a stat of its own, and none is made again; the open does not
// block on a FIFO put there since, and the fstat after it refuses any
// other type.
int open_regular(const char *path, struct stat *st = nullptr, bool regular_known = false);

}  // namespace portdex
