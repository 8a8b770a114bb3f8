// Opening a file that must be a regular one: a FIFO, a device or a
// directory at a services path is refused without blocking and without the
// side effects that opening some devices has.
#pragma once

#include <sys/stat.h>

namespace portdex {

// A read-only, close-on-exec descriptor of the regular file at path, or -1
// with errno set (EINVAL for a file of any other type). The descriptor's
// fstat goes to *st when st is given.
int open_regular(const char *path, struct stat *st = nullptr);

}  // namespace portdex
