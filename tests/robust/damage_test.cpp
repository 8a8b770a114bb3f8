// Damaged databases: seeded variants of a database (bits flipped, a page of
// noise, a page copied over another, the file cut short, and with every
// page sound and checksummed, a separator raised or lowered or two keys of
// a leaf swapped), each read through
// the accessor and through the NSS module in a child process with a time
// bound. No child may die of a signal, hang, print anything, or walk more
// entries than the database holds port records, or one entry twice. The
// variants are made from a file with page checksums, as the builder writes
// it, and from the same records without them, as older or other writers
// make them: there only the structural checks stand guard.
//
// Also: the live database truncated or rewritten in place under processes
// that hold it open.
//
// PORTDEX_DAMAGE_VARIANTS and PORTDEX_DAMAGE_SEED override the number of
// variants per kind and the seed, for longer runs by hand.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <nss.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "portdex/services.h"
#include "services/btree_format.h"
#include "services/paths.h"
#include "test_support.h"

namespace portdex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned long kDefaultVariants = 100;  // per kind
constexpr unsigned long kDefaultSeed = 20261220;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kEntries = 700;
// Every kLookupStride-th entry is looked up by name and by port.
constexpr std::size_t kLookupStride = 70;
// A child gets this long; a sanitized one reads a damaged file in well
// under a second.
constexpr auto kChildBound = 20s;

unsigned long env_number(const char *name, unsigned long fallback) {
  const char *s = std::getenv(name);
  return s != nullptr && *s != '\0' ? std::strtoul(s, nullptr, 10) : fallback;
}

// --- the module's entry points --------------------------------------------

struct module_api {
  nss_status (*by_name)(const char *, const char *, servent *, char *, size_t, int *);
  nss_status (*by_port)(int, const char *, servent *, char *, size_t, int *);
  nss_status (*set)(int);
  nss_status (*next)(servent *, char *, size_t, int *);
  nss_status (*end)();
};

template <typename F>
void bind(void *h, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlsym(h, name));
  ASSERT_NE(*fn, nullptr) << name;
}

module_api load_module() {
  module_api m{};
  void *h = dlopen(PORTDEX_NSS_MODULE, RTLD_NOW);
  EXPECT_NE(h, nullptr) << dlerror();
  if (h == nullptr) return m;
  bind(h, "_nss_portdex_getservbyname_r", &m.by_name);
  bind(h, "_nss_portdex_getservbyport_r", &m.by_port);
  bind(h, "_nss_portdex_setservent", &m.set);
  bind(h, "_nss_portdex_getservent_r", &m.next);
  bind(h, "_nss_portdex_endservent", &m.end);
  return m;
}

// --- the database and its variants ----------------------------------------

// Names and ports that the lookups ask for: some present, some not.
std::string name_of(std::size_t i) { return "service-" + std::to_string(i); }
int port_of(std::size_t i) { return static_cast<int>(1 + i * 37 % 60000); }

// kEntries entries over tcp and udp, some with aliases, a few with enough
// aliases that their records go to overflow pages.
std::string services_text() {
  std::string text = "# generated\n";
  for (std::size_t i = 0; i < kEntries; ++i) {
    text += name_of(i) + "\t" + std::to_string(port_of(i)) + (i % 3 == 0 ? "/udp" : "/tcp");
    for (std::size_t a = 0; a < i % 4; ++a)
      text += " alias-" + std::to_string(i) + "-" + std::to_string(a);
    if (i % 97 == 0) {
      for (std::size_t a = 0; a < 30; ++a) text += " a-rather-long-alias-" + std::to_string(a);
    }
    text += "\n";
  }
  return text;
}

// The last two leave every page sound, checksums included: only a relation
// between pages, or the order of a leaf's keys, is wrong.
enum class damage { bit_flips, noise_page, copied_page, truncation, moved_separator, swapped_keys };
constexpr damage kDamages[] = {damage::bit_flips,  damage::noise_page,      damage::copied_page,
                               damage::truncation, damage::moved_separator, damage::swapped_keys};

const char *name_of(damage d) {
  switch (d) {
    case damage::bit_flips:
      return "bit flips";
    case damage::noise_page:
      return "a page of noise";
    case damage::copied_page:
      return "a page copied over another";
    case damage::truncation:
      return "truncation";
    case damage::moved_separator:
      return "a separator raised or lowered";
    case damage::swapped_keys:
      return "two keys of a leaf swapped";
  }
  return "?";
}

// The database's pages as the tool writes them: in this machine's byte
// order, page checksums when the metadata says so.
struct pages_of {
  std::string &bytes;
  std::size_t header() const { return checksums() ? 32 : 26; }
  bool checksums() const { return (bytes[26] & 1) != 0; }
  unsigned char *at(std::size_t pgno, std::size_t off) {
    return reinterpret_cast<unsigned char *>(bytes.data()) + pgno * kPage + off;
  }
  std::uint16_t u16(std::size_t pgno, std::size_t off) {
    std::uint16_t v;
    std::memcpy(&v, at(pgno, off), sizeof v);
    return v;
  }
  void set16(std::size_t pgno, std::size_t off, std::uint16_t v) {
    std::memcpy(at(pgno, off), &v, sizeof v);
  }
  std::uint16_t entry(std::size_t pgno, std::size_t i) { return u16(pgno, header() + 2 * i); }
  // A random page of the type (3 internal, 5 leaf) with more than min
  // entries; 0 when there is none.
  std::size_t pick(unsigned char type, std::size_t min, std::mt19937 &rng) {
    std::vector<std::size_t> found;
    for (std::size_t p = 1; p < bytes.size() / kPage; ++p)
      if (*at(p, 25) == type && u16(p, 20) > min) found.push_back(p);
    return found.empty() ? 0 : found[rng() % found.size()];
  }
  void stamp(std::size_t pgno) {
    if (!checksums()) return;
    std::memset(at(pgno, 28), 0, 4);
    const std::uint32_t sum = btree::format::page_hash(at(pgno, 0), kPage);
    std::memcpy(at(pgno, 28), &sum, sizeof sum);
  }
};

std::string damaged(std::string bytes, damage kind, std::mt19937 &rng) {
  auto below = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::size_t pages = bytes.size() / kPage;
  switch (kind) {
    case damage::bit_flips:
      for (std::size_t n = 1 + below(8); n > 0; --n)
        bytes[below(bytes.size())] ^= static_cast<char>(1 << below(8));
      break;
    case damage::noise_page: {
      const std::size_t p = below(pages);
      for (std::size_t i = 0; i < kPage; ++i) bytes[p * kPage + i] = static_cast<char>(rng());
      break;
    }
    case damage::copied_page: {
      const std::size_t from = below(pages);
      const std::size_t to = below(pages);
      bytes.replace(to * kPage, kPage, bytes, from * kPage, kPage);
      break;
    }
    case damage::truncation:
      bytes.resize(below(bytes.size()));
      break;
    case damage::moved_separator: {
      pages_of file{bytes};
      const std::size_t p = file.pick(3, 1, rng);
      if (p == 0) break;
      const std::uint16_t item = file.entry(p, 1 + below(file.u16(p, 20) - 1u));
      const std::uint16_t length = file.u16(p, item);
      if (length == 0 || (*file.at(p, item + 2) & 0x7f) != 1) break;
      *file.at(p, item + 12 + below(length)) += below(2) != 0 ? 1 : -1;
      file.stamp(p);
      break;
    }
    case damage::swapped_keys: {
      pages_of file{bytes};
      const std::size_t p = file.pick(5, 4, rng);
      if (p == 0) break;
      const std::size_t pair = below(file.u16(p, 20) / 2u - 1u);
      for (std::size_t i : {2 * pair, 2 * pair + 1}) {
        const std::uint16_t a = file.entry(p, i);
        file.set16(p, file.header() + 2 * i, file.entry(p, i + 2));
        file.set16(p, file.header() + 2 * (i + 2), a);
      }
      file.stamp(p);
      break;
    }
  }
  return bytes;
}

// Puts bytes at the database path as the tool does: a new file renamed over it.
void install_database(const std::string &bytes) { test::replace_file(kDatabasePath, bytes); }

// --- what a child checks ----------------------------------------------------

enum child_status : int {
  kFine = 0,
  kAccessorWalkTooLong = 10,
  kAccessorWalkRepeats = 11,
  kModuleWalkTooLong = 12,
  kModuleWalkRepeats = 13,
  kNoAccessor = 14,
};

// An entry's identity in the walk: its port key.
using walk_key = std::pair<int, std::string>;

int accessor_reads(std::size_t port_records) {
  sv_accessor *sv = __vex_lcl_sv();
  if (sv == nullptr) return kNoAccessor;
  for (std::size_t i = 0; i < kEntries; i += kLookupStride) {
    sv->lookup_name(sv, name_of(i).c_str(), "tcp");
    sv->lookup_name(sv, name_of(i).c_str(), nullptr);
    sv->lookup_port(sv, htons(static_cast<std::uint16_t>(port_of(i))), "udp");
    sv->lookup_port(sv, htons(static_cast<std::uint16_t>(port_of(i))), nullptr);
  }
  std::set<walk_key> seen;
  sv->rewind(sv);
  std::size_t walked = 0;
  while (servent *e = sv->next(sv)) {
    if (++walked > port_records) return kAccessorWalkTooLong;
    if (!seen.emplace(e->s_port, e->s_proto != nullptr ? e->s_proto : "").second)
      return kAccessorWalkRepeats;
  }
  sv->close(sv);
  return kFine;
}

int module_reads(const module_api &m, std::size_t port_records) {
  servent s;
  char buf[4096];
  int err;
  for (std::size_t i = 0; i < kEntries; i += kLookupStride) {
    m.by_name(name_of(i).c_str(), "tcp", &s, buf, sizeof buf, &err);
    m.by_name(name_of(i).c_str(), nullptr, &s, buf, sizeof buf, &err);
    m.by_port(htons(static_cast<std::uint16_t>(port_of(i))), "udp", &s, buf, sizeof buf, &err);
    m.by_port(htons(static_cast<std::uint16_t>(port_of(i))), nullptr, &s, buf, sizeof buf, &err);
  }
  std::set<walk_key> seen;
  m.set(0);
  std::size_t walked = 0;
  while (m.next(&s, buf, sizeof buf, &err) == NSS_STATUS_SUCCESS) {
    if (++walked > port_records) return kModuleWalkTooLong;
    if (!seen.emplace(s.s_port, s.s_proto).second) return kModuleWalkRepeats;
  }
  m.end();
  return kFine;
}

struct outcome {
  std::string what;  // "fine", "signal N", "hang", "status N", "printed"
  bool fine() const { return what == "fine"; }
};

// Runs f in a child whose output goes to a file; what became of it.
template <typename F>
outcome in_child(F f) {
  std::FILE *out = std::tmpfile();
  if (out == nullptr) return {"no tmpfile"};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return {"fork failed"};
  if (pid == 0) {
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(out), STDERR_FILENO);
    _exit(f());
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  outcome o{"fine"};
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    o.what = "hang";
  } else if (WIFSIGNALED(status)) {
    o.what = "signal " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != kFine) {
    o.what = "status " + std::to_string(WEXITSTATUS(status));
  } else if (std::fseek(out, 0, SEEK_END) == 0 && std::ftell(out) != 0) {
    o.what = "printed";
  }
  std::fclose(out);
  return o;
}

// Whether the damaged files start from one with page checksums.
enum class format { checksums, plain };

void PrintTo(format f, std::ostream *os) {
  *os << (f == format::checksums ? "with page checksums" : "without page checksums");
}

std::string format_name(const ::testing::TestParamInfo<format> &info) {
  return info.param == format::checksums ? "WithChecksums" : "WithoutChecksums";
}

class Damage : public ::testing::TestWithParam<format> {
 protected:
  void SetUp() override {
    test::remove_sources();
    const std::string list = std::string(kSysconfDir) + "/damage-services";
    test::write_file(list, services_text());
    const std::string cmd = std::string(PORTDEX_TOOL) + " " + list + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::remove(list);
    checksummed_ = test::read_file(kDatabasePath);
    const auto records = test::database_records(kDatabasePath);
    for (const auto &r : records) port_records_ += !r.first.empty() && r.first[0] == '\0';
    ASSERT_GT(port_records_, kEntries / 2);
    const std::string legacy_path = std::string(kSysconfDir) + "/legacy.db";
    test::write_records(legacy_path, records, false);
    legacy_ = test::read_file(legacy_path);
    fs::remove(legacy_path);
    ASSERT_GE(checksummed_.size(), 8 * kPage);
    ASSERT_GE(legacy_.size(), 8 * kPage);
  }
  void TearDown() override { test::remove_sources(); }

  const std::string &sound() const {
    return GetParam() == format::checksums ? checksummed_ : legacy_;
  }

  std::string checksummed_;
  std::string legacy_;
  std::size_t port_records_ = 0;
};

TEST_P(Damage, EveryVariantEndsWithoutASignalAHangOrALongWalk) {
  const unsigned long variants = env_number("PORTDEX_DAMAGE_VARIANTS", kDefaultVariants);
  std::mt19937 rng(
      static_cast<std::mt19937::result_type>(env_number("PORTDEX_DAMAGE_SEED", kDefaultSeed)));
  const module_api m = load_module();
  ASSERT_NE(m.by_name, nullptr);
  const std::size_t records = port_records_;
  std::map<std::string, unsigned long> bad;
  unsigned long runs = 0;
  for (damage kind : kDamages) {
    for (unsigned long i = 0; i < variants; ++i) {
      install_database(damaged(sound(), kind, rng));
      const outcome o = in_child([&] {
        const int a = accessor_reads(records);
        return a != kFine ? a : module_reads(m, records);
      });
      ++runs;
      if (!o.fine()) ++bad[std::string(name_of(kind)) + ": " + o.what];
    }
  }
  for (const auto &[what, n] : bad) ADD_FAILURE() << n << " variants (" << what << ")";
  EXPECT_EQ(runs, std::size(kDamages) * variants);
}

// A database without page checksums (written before the builder set them,
// or by another writer) answers as one with them does.
TEST_P(Damage, TheSoundFileAnswersWithoutTheServicesFile) {
  install_database(sound());
  sv_accessor *sv = __vex_lcl_sv();
  ASSERT_NE(sv, nullptr);
  servent *e = sv->lookup_name(sv, name_of(1).c_str(), "tcp");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->s_name, name_of(1).c_str());
  std::size_t walked = 0;
  sv->rewind(sv);
  while (sv->next(sv) != nullptr) ++walked;
  EXPECT_EQ(walked, port_records_);
  sv->close(sv);
}

// Processes that hold the live database open while it is cut short or
// rewritten in place (not replaced): their lookups and walks give errors or
// "not found", never a signal; the module answers from a database that the
// tool then puts in place.
TEST_P(Damage, TruncatedOrRewrittenInPlaceGivesNoSignal) {
  const module_api m = load_module();
  ASSERT_NE(m.by_name, nullptr);
  const std::size_t records = port_records_;
  const struct {
    const char *what;
    void (*change)(const std::string &bytes);
  } changes[] = {
      {"truncated to nothing",
       [](const std::string &) { ASSERT_EQ(::truncate(kDatabasePath, 0), 0); }},
      {"truncated to a page",
       [](const std::string &) { ASSERT_EQ(::truncate(kDatabasePath, kPage), 0); }},
      {"truncated mid-page",
       [](const std::string &b) {
         ASSERT_EQ(::truncate(kDatabasePath, static_cast<off_t>(b.size() / 2 + 100)), 0);
       }},
      {"rewritten shorter",
       [](const std::string &b) {
         int fd = ::open(kDatabasePath, O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, b.data() + kPage, 3 * kPage), static_cast<ssize_t>(3 * kPage));
         ::close(fd);
       }},
  };
  for (const auto &c : changes) {
    SCOPED_TRACE(c.what);
    install_database(sound());
    ASSERT_EQ(::chmod(kDatabasePath, 0644), 0);
    const std::string bytes = sound();
    const outcome o = in_child([&] {
      sv_accessor *sv = __vex_lcl_sv();
      if (sv == nullptr) return static_cast<int>(kNoAccessor);
      servent s;
      char buf[4096];
      int err;
      // Both have the file open and some of its pages read.
      if (sv->lookup_name(sv, name_of(1).c_str(), "tcp") == nullptr) return 20;
      if (m.by_name(name_of(1).c_str(), "tcp", &s, buf, sizeof buf, &err) != NSS_STATUS_SUCCESS)
        return 21;
      c.change(bytes);
      if (::testing::Test::HasFatalFailure()) return 22;
      std::size_t walked = 0;
      sv->rewind(sv);
      while (sv->next(sv) != nullptr) {
        if (++walked > records) return static_cast<int>(kAccessorWalkTooLong);
      }
      for (std::size_t i = 0; i < kEntries; i += 7) {
        sv->lookup_name(sv, name_of(i).c_str(), "tcp");
        sv->lookup_port(sv, htons(static_cast<std::uint16_t>(port_of(i))), nullptr);
        m.by_name(name_of(i).c_str(), nullptr, &s, buf, sizeof buf, &err);
        m.by_port(htons(static_cast<std::uint16_t>(port_of(i))), "udp", &s, buf, sizeof buf, &err);
      }
      sv->close(sv);
      if (const int w = module_reads(m, records); w != kFine) return w;
      // The tool's rename puts a sound database in place: the module's next
      // check (at most a second later) answers from it.
      install_database(sound());
      std::this_thread::sleep_for(1100ms);
      if (m.by_name(name_of(1).c_str(), "tcp", &s, buf, sizeof buf, &err) != NSS_STATUS_SUCCESS)
        return 23;
      return static_cast<int>(kFine);
    });
    EXPECT_TRUE(o.fine()) << o.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Damage, ::testing::Values(format::checksums, format::plain),
                         format_name);

}  // namespace
}  // namespace portdex
