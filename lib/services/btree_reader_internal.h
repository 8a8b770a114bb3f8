// What the tests ask of the B-tree reader beyond its interface: how many
// pages the shared cache of a reader's file has read from the file, which
// shows whether two readers share one cache.
#pragma once

#include <cstddef>

#include "services/btree_reader.h"

namespace portdex::btree {

std::size_t pages_read(const reader *r);

}  // namespace portdex::btree
