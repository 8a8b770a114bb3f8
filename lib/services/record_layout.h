// The byte layout of the services database's records, shared by the
// builder that writes them and the accessor that reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace portdex {

// The builder's key and value buffers: no record it writes is larger.
inline constexpr std::size_t kKeyBufSize = 512;
inline constexpr std::size_t kValueBufSize = 1024;

// The two port bytes, network order, as the low 16 bits of s_port hold them.
inline constexpr std::size_t kPortBytes = 2;
// A port key: two zero bytes, the port bytes, then the protocol and its
// zero byte. Its first four bytes read big-endian are the port, so port
// records sort by port and before every name record.
inline constexpr std::size_t kPortKeyPrefix = 4;

// The flag of the database's note (btree_format.h) by which the builder
// vouches for the services file it read: every line reads the same to
// glibc's files source as to the line reader, or is skipped by both, and
// every key of every entry is stored. A key the database lacks is then
// one that files lacks too.
inline constexpr std::uint32_t kNoteReadAlike = 1;

// Writes the four bytes that begin the port key of port (as s_port holds it).
inline void write_port_key_prefix(char *key, std::uint16_t port) {
  std::memset(key, 0, kPortKeyPrefix - kPortBytes);
  std::memcpy(key + kPortKeyPrefix - kPortBytes, &port, kPortBytes);
}

}  // namespace portdex
