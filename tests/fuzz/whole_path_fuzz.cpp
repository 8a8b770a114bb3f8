// A fuzzed services file compiled by the builder's own record writing into
// the services database, then read back through the accessor: every entry
// must be found again by name, by each alias and by port wherever that key
// was stored first (the first entry to yield a key keeps it), with the
// port, protocol and alias list that its record holds; the walk must yield
// one entry per port record, in port order; and closing the accessor must
// give every block back to the allocator.
//
// The accessor reads PORTDEX_SYSCONFDIR/services.db, so this target writes
// it there: a fuzz build has a directory of its own (best on tmpfs), and
// two of its processes must not share one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "portdex/memcluster.h"
#include "portdex/services.h"
#include "records.h"
#include "services/paths.h"

namespace {

using portdex::kKeyBufSize;
using portdex::kValueBufSize;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "whole path: %s\n", what);
    std::abort();
  }
}

// What one record should decode to.
struct expected {
  std::string name, proto;  // the record's "name/proto", split at its first "/"
  std::vector<std::string> aliases;
};

struct model_entry {
  std::string name, proto;
  int port = 0;  // as s_port holds it
  std::vector<std::string> aliases;
  std::vector<std::string> first_names;  // the names (official or alias) whose key it stored first
  bool first_port = false;               // it stored the port key first
};

// The aliases that fit a value of kValueBufSize after used bytes, in order,
// skipping each that would not fit.
std::vector<std::string> fitting(const std::vector<std::string> &aliases, std::size_t used) {
  std::vector<std::string> out;
  for (const std::string &a : aliases) {
    if (a.size() + 1 > kValueBufSize - used) continue;
    used += a.size() + 1;
    out.push_back(a);
  }
  return out;
}

expected split(const std::string &joined, std::vector<std::string> aliases) {
  expected x;
  std::size_t slash = joined.find('/');
  x.name = joined.substr(0, slash);
  x.proto = joined.substr(slash + 1);
  x.aliases = std::move(aliases);
  return x;
}

void check_entry(const servent *e, const expected &x, int port, const char *how) {
  if (e == nullptr) {
    std::fprintf(stderr, "whole path: lookup %s found nothing\n", how);
    std::abort();
  }
  check(x.name == e->s_name, "wrong name");
  check(e->s_proto != nullptr && x.proto == e->s_proto, "wrong protocol");
  check(e->s_port == port, "wrong port");
  std::size_t n = 0;
  for (; e->s_aliases[n] != nullptr; ++n) {
    check(n < x.aliases.size() && x.aliases[n] == e->s_aliases[n], "wrong alias");
  }
  check(n == x.aliases.size(), "wrong number of aliases");
}

// Reads every entry with the line reader and stores it with the builder's
// store_entry; records in the model which keys each entry stored first.
std::vector<model_entry> build(const std::uint8_t *data, std::size_t size) {
  std::vector<model_entry> model;
  ::unlink(portdex::kDatabasePath);
  portdex::builder *h = portdex::create_builder(portdex::kDatabasePath);
  check(h != nullptr, "cannot create the database");

  std::vector<char> bytes(data, data + size);
  static lclsv_file sv;
  sv.fp = size != 0 ? fmemopen(bytes.data(), bytes.size(), "r") : nullptr;
  // Duplicate keys draw warnings; they are expected here.
  static std::FILE *quiet = std::fopen("/dev/null", "w");
  std::FILE *saved = stderr;
  std::set<std::string> keys;
  while (sv.fp != nullptr) {
    servent *e = __vex_lclsv_fnxt(&sv);
    if (e == nullptr) break;
    model_entry m;
    m.name = e->s_name;
    m.proto = e->s_proto;
    m.port = e->s_port;
    for (char **a = e->s_aliases; *a != nullptr; ++a) m.aliases.emplace_back(*a);

    portdex::store_entry(h, e);

    if (m.name.size() + 1 + m.proto.size() + 1 > kKeyBufSize) continue;
    if (keys.insert(m.name + "/" + m.proto).second) m.first_names.push_back(m.name);
    for (const std::string &a : m.aliases) {
      if (a.size() + 1 + m.proto.size() + 1 > kKeyBufSize) continue;
      if (keys.insert(a + "/" + m.proto).second) m.first_names.push_back(a);
    }
    if (4 + m.proto.size() + 1 <= kKeyBufSize) {
      const auto port = static_cast<std::uint16_t>(m.port);
      std::string port_key(2, '\0');
      port_key.append(reinterpret_cast<const char *>(&port), 2);
      port_key += m.proto;
      m.first_port = keys.insert(port_key).second;
    }
    model.push_back(std::move(m));
  }
  if (sv.fp != nullptr) std::fclose(sv.fp);
  stderr = quiet;
  const int closed = portdex::finish(h);
  stderr = saved;
  check(closed == 0, "cannot close the database");
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::mkdir(portdex::kSysconfDir, 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::vector<model_entry> model = build(data, size);

  sv_accessor *sv = __vex_lcl_sv();
  check(sv != nullptr, "no accessor");
  std::size_t port_records = 0;
  for (const model_entry &m : model) {
    const std::vector<std::string> name_aliases = fitting(m.aliases, 2);
    for (const std::string &n : m.first_names) {
      check_entry(sv->lookup_name(sv, n.c_str(), m.proto.c_str()),
                  split(n + "/" + m.proto, name_aliases), m.port, "by name");
    }
    if (m.first_port) {
      ++port_records;
      const std::string joined = m.name + "/" + m.proto;
      check_entry(sv->lookup_port(sv, m.port, m.proto.c_str()),
                  split(joined, fitting(m.aliases, joined.size() + 1)), m.port, "by port");
    }
  }

  // The walk: one entry per port record, by port number.
  sv->rewind(sv);
  std::size_t walked = 0;
  int last_port = -1;
  while (servent *e = sv->next(sv)) {
    const int port = ntohs(static_cast<std::uint16_t>(e->s_port));
    check(port >= last_port, "the walk is not in port order");
    last_port = port;
    ++walked;
  }
  check(walked == port_records, "the walk does not yield one entry per port record");
  sv->close(sv);
  check(__memactive() == 0, "the accessor left blocks with the allocator");
  return 0;
}
