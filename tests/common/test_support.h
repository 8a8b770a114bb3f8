// What several test files share: whole files read and written, what a
// piece of code writes to stderr, the sources in PORTDEX_SYSCONFDIR, and
// the bytes of the records the builder stores.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portdex::test {

// A file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
// Replaces a file's bytes; a test assertion fails when that does not work.
void write_file(const std::string &path, std::string_view text);
// Puts bytes at path as the tool and an editor do: a new file beside it,
// renamed over it.
void replace_file(const std::string &path, std::string_view bytes);

// Removes the services file and both databases from PORTDEX_SYSCONFDIR.
void remove_sources();

// Everything written to descriptor 2 from construction until text().
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;
  // Gives descriptor 2 back and returns what it received.
  std::string text();

 private:
  void restore();
  int saved_;
  FILE *file_;
};

// What f writes to descriptor 2.
template <typename F>
std::string capture_stderr(F &&f) {
  stderr_capture capture;
  f();
  return capture.text();
}

// Record bytes: the port in network order; "name/proto" and its zero byte;
// two zero bytes, the port, proto and its zero byte; the values of a name
// and of a port record.
std::string port_bytes(std::uint16_t port);
std::string name_key(std::string_view name, std::string_view proto);
std::string port_key(std::uint16_t port, std::string_view proto);
std::string name_value(std::uint16_t port, const std::vector<std::string> &aliases);
std::string port_value(std::string_view name, std::string_view proto,
                       const std::vector<std::string> &aliases);

// The records of a B-tree file in key order, read with Berkeley DB itself;
// empty when it does not open.
using record_list = std::vector<std::pair<std::string, std::string>>;
record_list database_records(const std::string &path);
// Writes the records into a new B-tree file at path with Berkeley DB, with
// or without page checksums; a test assertion fails when that does not work.
void write_records(const std::string &path, const record_list &records, bool checksums);

// False when PORTDEX_TEST_CHECKSUMS=0: the tests of this process then read
// databases without page checksums, as older or other writers make them.
bool checksummed_databases();
// Rewrites the database at path without page checksums when the tests run
// on such databases; the records stay the same.
void match_checksum_setting(const std::string &path);

}  // namespace portdex::test
