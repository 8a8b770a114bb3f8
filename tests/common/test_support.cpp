/*
 * Prepares, reads back and rewrites the files that tests run on, and diverts stderr into a
 * temporary file. The record builders nest: a port's two bytes open a name record's value and sit
 * inside a port record's key, while a name key opens a port record's value. Databases go through
 * Berkeley DB without an environment, and a list read from one can be written out again as
 * another.
 */
#include "test_support.h"

#include <db.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "services/paths.h"

namespace portdex::test {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes: a failed write may show only then.
  out.close();
  ASSERT_FALSE(out.fail()) << path;
}

void replace_file(const std::string &path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  write_file(tmp, bytes);
  // The rename swaps the name in one step: whoever opens path gets the old file or the new one,
  // and a reader holding the old one keeps its bytes.
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    ADD_FAILURE() << "rename " << tmp << ": " << std::strerror(errno);
}

void remove_sources() {
  for (const char *path : {kServicesPath, kDatabasePath, kNewDatabasePath}) {
    if (::unlink(path) != 0 && errno != ENOENT)
      ADD_FAILURE() << "unlink " << path << ": " << std::strerror(errno);
  }
}

stderr_capture::stderr_capture() {
  std::fflush(stderr);
  file_ = std::tmpfile();
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file_), STDERR_FILENO);
}

stderr_capture::~stderr_capture() {
  // file_ doubles as the state: text() sets it to null, so descriptor 2 is restored and the file
  // closed just once.
  if (file_ != nullptr) {
    restore();
    std::fclose(file_);
  }
}

void stderr_capture::restore() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string stderr_capture::text() {
  std::string out;
  if (file_ == nullptr) return out;
  restore();
  // Descriptor 2 shared this file's offset, which now stands after the last byte written.
  std::rewind(file_);
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
  std::fclose(file_);
  file_ = nullptr;
  return out;
}

std::string port_bytes(std::uint16_t port) {
  // High byte first on any host: 443 is 0x01bb and gives 01 bb.
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

std::string name_key(std::string_view name, std::string_view proto) {
  std::string k(name);
  k += '/';
  k += proto;
  k += '\0';
  return k;
}

std::string port_key(std::uint16_t port, std::string_view proto) {
  // The leading zero byte tells a port key from a name key. Port 25 with "tcp" gives 00 00 00 19,
  // "tcp" and 00, eight bytes.
  std::string k(2, '\0');
  k += port_bytes(port);
  k += proto;
  k += '\0';
  return k;
}

std::string name_value(std::uint16_t port, const std::vector<std::string> &aliases) {
  std::string v = port_bytes(port);
  for (const std::string &a : aliases) v += a + '\0';
  return v;
}

std::string port_value(std::string_view name, std::string_view proto,
                       const std::vector<std::string> &aliases) {
  std::string v = name_key(name, proto);
  for (const std::string &a : aliases) v += a + '\0';
  return v;
}

record_list database_records(const std::string &path) {
  record_list out;
  DB *d = nullptr;
  if (db_create(&d, nullptr, 0) != 0) return out;
  if (d->open(d, nullptr, path.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) == 0) {
    DBC *c = nullptr;
    if (d->cursor(d, nullptr, &c, 0) == 0) {
      DBT k{};
      DBT v{};
      while (c->get(c, &k, &v, DB_NEXT) == 0) {
        // The library owns the memory behind k and v and may reuse it at the next get, so both are
        // copied here.
        out.emplace_back(std::string(static_cast<char *>(k.data), k.size),
                         std::string(static_cast<char *>(v.data), v.size));
      }
      c->close(c);
    }
  }
  // A handle must be closed even when its open failed.
  d->close(d, 0);
  return out;
}

// The old file goes first, since DB_CREATE would open an existing one and keep its records.
void write_records(const std::string &path, const record_list &records, bool checksums) {
  ::unlink(path.c_str());
  DB *d = nullptr;
  ASSERT_EQ(db_create(&d, nullptr, 0), 0);
  if (checksums) {
    // Checksums can be chosen only before open.
    ASSERT_EQ(d->set_flags(d, DB_CHKSUM), 0);
  }
  ASSERT_EQ(d->open(d, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644), 0);
  for (const auto &[key, value] : records) {
    DBT k{};
    DBT v{};
    k.data = const_cast<char *>(key.data());
    k.size = static_cast<u_int32_t>(key.size());
    v.data = const_cast<char *>(value.data());
    v.size = static_cast<u_int32_t>(value.size());
    // With no flags a repeated key replaces the earlier value.
    ASSERT_EQ(d->put(d, nullptr, &k, &v, 0), 0);
  }
  ASSERT_EQ(d->close(d, 0), 0);
}

bool checksummed_databases() {
  const char *s = std::getenv("PORTDEX_TEST_CHECKSUMS");
  // Unset counts as on; only exactly "0" turns checksums off.
  return s == nullptr || std::strcmp(s, "0") != 0;
}

void match_checksum_setting(const std::string &path) {
  if (checksummed_databases()) return;
  const record_list records = database_records(path);
  // An unreadable database also gives an empty list, so this stops before it is replaced.
  ASSERT_FALSE(records.empty()) << path;
  // Written beside it and moved over it, as the builder replaces it.
  const std::string rewritten = path + ".plain";
  write_records(rewritten, records, false);
  ASSERT_EQ(std::rename(rewritten.c_str(), path.c_str()), 0) << path;
}

}  // namespace portdex::test
