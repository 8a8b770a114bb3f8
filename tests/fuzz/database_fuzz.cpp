// A fuzzed services database: the input is the whole file, put at
// PORTDEX_SYSCONFDIR/services.db and read through the accessor (four
// lookups, then the full walk). Nothing may crash or hang; the walk must
// end; closing the accessor must give every
// block back to the allocator. Seeds are databases that the tool built from
// small lists, with page checksums and without, some rewritten by
// Berkeley DB's own load with 512-byte pages, big-endian, or with overflow
// pages: mutations of a file without checksums reach the page parser.
//
// Like the whole-path target, this one writes the database path: a fuzz
// build has a directory of its own, and two of its processes must not share
// one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "portdex/memcluster.h"
#include "portdex/services.h"
#include "services/paths.h"

namespace {

// A leaf's index entries (2 bytes each) and the headers of its key and
// value items (3 bytes each).
constexpr std::size_t kRecordBytes = 2 * 2 + 2 * 3;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "database: %s\n", what);
    std::abort();
  }
}

void write_database(const std::uint8_t *data, std::size_t size) {
  ::unlink(portdex::kDatabasePath);
  const int fd = ::open(portdex::kDatabasePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "cannot write the database");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    check(n > 0, "cannot write the database");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::mkdir(portdex::kSysconfDir, 0755);
  // Only the database answers: without it the accessor reads no text file.
  ::unlink(portdex::kServicesPath);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  write_database(data, size);
  sv_accessor *sv = __vex_lcl_sv();
  check(sv != nullptr, "no accessor");
  sv->lookup_name(sv, "smtp", "tcp");
  sv->lookup_name(sv, "domain", nullptr);
  sv->lookup_port(sv, htons(25), "tcp");
  sv->lookup_port(sv, htons(53), nullptr);

  // The walk ends: each entry is a record of its own, and every record
  // takes at least kRecordBytes of the file. (Its order is not checked: a
  // file without checksums may hold port keys the builder never writes,
  // whose ports do not follow key order.)
  std::size_t walked = 0;
  sv->rewind(sv);
  while (sv->next(sv) != nullptr) check(++walked <= size / kRecordBytes, "the walk does not end");
  sv->close(sv);
  check(__memactive() == 0, "the accessor left blocks with the allocator");
  return 0;
}
