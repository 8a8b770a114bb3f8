// Limits of the local services source, derived from the public record so
// that the header and the code cannot disagree.
#pragma once

#include <cstddef>

#include "portdex/services.h"

namespace portdex {

inline constexpr std::size_t kLineBufSize = sizeof(lclsv_file::linebuf);  // 8193
// fgets reads at most this many bytes, the zero byte included.
inline constexpr int kLineReadSize = 8192;
inline constexpr std::size_t kMaxAliases = sizeof(lclsv_file::alias_slots) / sizeof(char *) - 1;

static_assert(kLineBufSize == 8193 && kMaxAliases == 34);
static_assert(kLineReadSize < static_cast<int>(kLineBufSize));

}  // namespace portdex
