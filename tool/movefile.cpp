/*
 * Gives std::rename a C-linkage entry point.
 */
#include "movefile.h"

#include <cstdio>

// Across file systems it fails with errno EXDEV.
extern "C" int tarn_movefile(const char *from, const char *to) { return std::rename(from, to); }
