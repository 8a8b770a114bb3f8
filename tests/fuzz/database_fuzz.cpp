// A fuzzed services database: the input is the whole file, put at
// PORTDEX_SYSCONFDIR/services.db and read through the accessor (four
// lookups, then the full walk). Nothing may crash or hang; the walk must
// be in port order; closing the accessor must give every
// block back to the allocator. Seeds are databases that the tool built from
// small lists, with page checksums and without.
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

  // Port keys begin with the port, and the walk's keys ascend. (Distinct
  // keys may still decode to equal entries, so equal entries are allowed.)
  int last_port = -1;
  sv->rewind(sv);
  while (servent *e = sv->next(sv)) {
    const int port = ntohs(static_cast<std::uint16_t>(e->s_port));
    check(port >= last_port, "the walk is not in port order");
    last_port = port;
  }
  sv->close(sv);
  check(__memactive() == 0, "the accessor left blocks with the allocator");
  return 0;
}
