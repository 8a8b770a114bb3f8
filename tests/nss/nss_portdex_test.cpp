// The name service switch module: through glibc (getent, and in-process
// with __nss_configure_lookup) and through its own entry points, answering
// from the database, from the services file, or from neither.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netdb.h>
#include <nss.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mount_view.h"
#include "nss_test_support.h"
#include "services/paths.h"
#include "test_support.h"

namespace portdex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

const std::string kChangedFixture = std::string(PORTDEX_FIXTURES) + "/nss-services-changed";

struct entry {
  std::string name;
  int port;  // host byte order
  std::string proto;
  std::vector<std::string> aliases;
  bool operator==(const entry &) const = default;
};

std::ostream &operator<<(std::ostream &os, const entry &e) {
  os << e.name << ' ' << e.port << '/' << e.proto;
  for (const std::string &a : e.aliases) os << ' ' << a;
  return os;
}

entry entry_of(const servent &s) {
  entry e{s.s_name, ntohs(static_cast<std::uint16_t>(s.s_port)), s.s_proto, {}};
  for (char **a = s.s_aliases; *a != nullptr; ++a) e.aliases.emplace_back(*a);
  return e;
}

// nss-services, line by line; also the database walk's order.
const std::vector<entry> kEntries = {
    {"echo", 7, "tcp", {}},
    {"echo", 7, "udp", {}},
    {"ftp", 21, "tcp", {}},
    {"smtp", 25, "tcp", {"mail"}},
    {"domain", 53, "tcp", {}},
    {"domain", 53, "udp", {}},
    {"http", 80, "tcp", {"www", "www-http"}},
    {"kerberos", 88, "tcp", {"kerberos5", "krb5", "kerberos-sec"}},
    {"kerberos", 88, "udp", {"kerberos5", "krb5", "kerberos-sec"}},
};
constexpr int kMissing = -1;

struct lookup_case {
  const char *name;   // null: a lookup by port
  int port;           // host byte order
  const char *proto;  // null: any protocol
  int expect;         // index into kEntries, or kMissing
  bool alias;         // name is one of the expected entry's aliases
};

const lookup_case kLookups[] = {
    {"smtp", 0, "tcp", 3, false},
    {"mail", 0, "tcp", 3, true},
    {"ftp", 0, "tcp", 2, false},
    {"domain", 0, nullptr, 4, false},
    {"kerberos", 0, "udp", 8, false},
    {"krb5", 0, "udp", 8, true},
    {"smtp", 0, "udp", kMissing, false},
    {"nosuch", 0, "tcp", kMissing, false},
    {"nosuch", 0, nullptr, kMissing, false},
    {nullptr, 25, "tcp", 3, false},
    {nullptr, 53, nullptr, 4, false},
    {nullptr, 88, "udp", 8, false},
    {nullptr, 80, "udp", kMissing, false},
    {nullptr, 9, "tcp", kMissing, false},
};

std::string key_of(const lookup_case &c) {
  std::string key = c.name != nullptr ? c.name : std::to_string(c.port);
  if (c.proto != nullptr) key += std::string("/") + c.proto;
  return key;
}

// Every lookup gives files' entry: by an alias too, the official name first
// (though the database's alias record holds none).
testing::AssertionResult answers(const lookup_case &c, const entry *got) {
  if (c.expect == kMissing) {
    if (got == nullptr) return testing::AssertionSuccess();
    return testing::AssertionFailure() << key_of(c) << " gave " << *got;
  }
  const entry &want = kEntries[c.expect];
  if (got == nullptr) return testing::AssertionFailure() << key_of(c) << " found nothing";
  if (*got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << key_of(c) << " gave " << *got << ", not " << want << (c.alias ? " (by an alias)" : "");
}

// --- glibc ------------------------------------------------------------------

// A lookup in a new process, whose module has probed nothing yet: the test
// program run with --lookup (see nss_test_main.cpp), with line as the
// services line of nsswitch.conf; proto null for none.
struct fresh_answer {
  int port;  // 0: nothing found
  std::string proto;
  int addrinfo_port;  // getaddrinfo's, 0 when it failed
};

fresh_answer look_up_fresh(const char *line, const char *name, const char *proto) {
  const run_result r = run({self_path(), "--lookup", line, name, proto != nullptr ? proto : "-"});
  fresh_answer a{-1, "", -1};
  std::istringstream words(r.out);
  if (r.status != 0 || !(words >> a.port >> a.proto >> a.addrinfo_port)) a = {-1, "(failed)", -1};
  return a;
}

std::vector<entry> walk_through_glibc() {
  std::vector<entry> all;
  setservent(0);
  while (servent *s = getservent()) all.push_back(entry_of(*s));
  endservent();
  return all;
}

class getent_runner {
 public:
  getent_runner()
      : usable_(!kSanitized || !sanitizer_runtimes().empty()), env_(getent_environment()) {}
  // A sanitized module needs a sanitizer runtime that getent can preload.
  bool usable() const { return usable_; }

  run_result operator()(std::vector<std::string> keys) const {
    std::vector<std::string> args = {"getent", "-s", "portdex", "services"};
    args.insert(args.end(), keys.begin(), keys.end());
    std::vector<char *> env;
    for (const std::string &e : env_) env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    return run(args, env.data());
  }

 private:
  bool usable_;
  std::vector<std::string> env_;
};

// getent's lines: name, port/protocol, aliases.
std::vector<entry> parse_getent(const std::string &out) {
  std::vector<entry> all;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    entry e;
    std::string port_proto;
    words >> e.name >> port_proto;
    std::size_t slash = port_proto.find('/');
    e.port = std::atoi(port_proto.substr(0, slash).c_str());
    e.proto = slash == std::string::npos ? "" : port_proto.substr(slash + 1);
    for (std::string a; words >> a;) e.aliases.push_back(a);
    all.push_back(e);
  }
  return all;
}

// --- the module's own entry points ----------------------------------------

struct module_api {
  using by_name_fn = nss_status (*)(const char *, const char *, servent *, char *, size_t, int *);
  using by_port_fn = nss_status (*)(int, const char *, servent *, char *, size_t, int *);
  using set_fn = nss_status (*)(int);
  using next_fn = nss_status (*)(servent *, char *, size_t, int *);
  using end_fn = nss_status (*)();
  by_name_fn by_name;
  by_port_fn by_port;
  set_fn set;
  next_fn next;
  end_fn end;
};

// The same object glibc loads through LD_LIBRARY_PATH, so the state is shared.
const module_api &module() {
  static const module_api api = [] {
    void *h = dlopen(kModule, RTLD_NOW);
    auto sym = [h](const char *name) { return h != nullptr ? dlsym(h, name) : nullptr; };
    return module_api{reinterpret_cast<module_api::by_name_fn>(sym("_nss_portdex_getservbyname_r")),
                      reinterpret_cast<module_api::by_port_fn>(sym("_nss_portdex_getservbyport_r")),
                      reinterpret_cast<module_api::set_fn>(sym("_nss_portdex_setservent")),
                      reinterpret_cast<module_api::next_fn>(sym("_nss_portdex_getservent_r")),
                      reinterpret_cast<module_api::end_fn>(sym("_nss_portdex_endservent"))};
  }();
  return api;
}

// A buffer of exactly the size asked for, at an offset from a pointer's
// alignment, so that a write past its end or a misaligned list shows.
class exact_buffer {
 public:
  exact_buffer(std::size_t size, std::size_t offset)
      : storage_(new char[size + offset]), data_(storage_ + offset), size_(size) {}
  ~exact_buffer() { delete[] storage_; }
  exact_buffer(const exact_buffer &) = delete;
  exact_buffer &operator=(const exact_buffer &) = delete;
  char *data() const { return data_; }
  std::size_t size() const { return size_; }
  bool holds(const void *p, std::size_t n) const {
    auto *c = static_cast<const char *>(p);
    return c >= data_ && c + n <= data_ + size_;
  }

 private:
  char *storage_;
  char *data_;
  std::size_t size_;
};

// Every string and pointer of s lies inside buf, the pointers aligned.
testing::AssertionResult inside(const servent &s, const exact_buffer &buf) {
  if (reinterpret_cast<std::uintptr_t>(s.s_aliases) % alignof(char *) != 0)
    return testing::AssertionFailure() << "alias list misaligned";
  std::size_t n = 0;
  while (s.s_aliases[n] != nullptr) ++n;
  bool ok = buf.holds(s.s_aliases, (n + 1) * sizeof(char *)) &&
            buf.holds(s.s_name, std::strlen(s.s_name) + 1) &&
            buf.holds(s.s_proto, std::strlen(s.s_proto) + 1);
  for (std::size_t i = 0; i < n; ++i)
    ok = ok && buf.holds(s.s_aliases[i], strlen(s.s_aliases[i]) + 1);
  if (ok) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "entry not inside the caller's buffer";
}

// --- tests ------------------------------------------------------------------

class nss_source : public testing::TestWithParam<source> {
 protected:
  void SetUp() override {
    prepare(GetParam());
    ASSERT_TRUE(use_sources("portdex"));
  }
};

INSTANTIATE_TEST_SUITE_P(Sources, nss_source, testing::Values(source::database, source::text_file),
                         source_name);

TEST_P(nss_source, GetentAnswersEachLookup) {
  getent_runner getent;
  if (!getent.usable()) GTEST_SKIP() << "no shared sanitizer runtime to preload into getent";
  for (const lookup_case &c : kLookups) {
    run_result r = getent({key_of(c)});
    std::vector<entry> got = parse_getent(r.out);
    EXPECT_EQ(r.status, c.expect == kMissing ? 2 : 0) << key_of(c);
    EXPECT_LE(got.size(), 1u) << key_of(c);
    EXPECT_TRUE(answers(c, got.empty() ? nullptr : &got[0]));
  }
}

TEST_P(nss_source, GetentListsEveryEntry) {
  getent_runner getent;
  if (!getent.usable()) GTEST_SKIP() << "no shared sanitizer runtime to preload into getent";
  run_result r = getent({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(parse_getent(r.out), kEntries);
}

TEST_P(nss_source, GetservbynameAndGetservbyport) {
  for (const lookup_case &c : kLookups) {
    servent *s = c.name != nullptr
                     ? getservbyname(c.name, c.proto)
                     : getservbyport(htons(static_cast<std::uint16_t>(c.port)), c.proto);
    entry got = s != nullptr ? entry_of(*s) : entry{};
    EXPECT_TRUE(answers(c, s != nullptr ? &got : nullptr));
  }
}

TEST_P(nss_source, TooSmallBufferGivesErangeThenLargerOneSucceeds) {
  servent s;
  servent *result = &s;
  std::array<char, 16> small;
  EXPECT_EQ(getservbyname_r("kerberos", "udp", &s, small.data(), small.size(), &result), ERANGE);
  EXPECT_EQ(result, nullptr);
  std::array<char, 1024> large;
  ASSERT_EQ(getservbyname_r("kerberos", "udp", &s, large.data(), large.size(), &result), 0);
  ASSERT_EQ(result, &s);
  EXPECT_EQ(entry_of(s), kEntries[8]);
  EXPECT_EQ(getservbyport_r(htons(88), "udp", &s, small.data(), small.size(), &result), ERANGE);
}

TEST_P(nss_source, EntryFillsExactlyTheBufferItNeeds) {
  const module_api &api = module();
  ASSERT_NE(api.by_name, nullptr);
  for (std::size_t offset = 0; offset < alignof(char *); ++offset) {
    std::size_t fits = 0;
    for (std::size_t size = 0; size <= 256 && fits == 0; ++size) {
      exact_buffer buf(size, offset);
      servent s;
      int err = 0;
      nss_status st = api.by_name("kerberos", "tcp", &s, buf.data(), buf.size(), &err);
      if (st == NSS_STATUS_SUCCESS) {
        fits = size;
        EXPECT_TRUE(inside(s, buf));
        EXPECT_EQ(entry_of(s), kEntries[7]);
      } else {
        EXPECT_EQ(st, NSS_STATUS_TRYAGAIN) << "size " << size;
        EXPECT_EQ(err, ERANGE) << "size " << size;
      }
    }
    EXPECT_NE(fits, 0u) << "offset " << offset;
  }
}

TEST_P(nss_source, GetserventWalksEveryEntryOnce) {
  EXPECT_EQ(walk_through_glibc(), kEntries);
  // Lookups in the middle of a walk neither restart nor end it.
  std::vector<entry> all;
  setservent(0);
  while (servent *s = getservent()) {
    all.push_back(entry_of(*s));
    EXPECT_NE(getservbyname("smtp", "tcp"), nullptr);
    EXPECT_NE(getservbyport(htons(53), nullptr), nullptr);
    if (all.size() > kEntries.size()) break;
  }
  endservent();
  EXPECT_EQ(all, kEntries);
}

TEST_P(nss_source, WalkKeepsTheEntryThatDidNotFit) {
  // Through glibc: each entry is tried in a buffer too small, then again in
  // one large enough; none may be lost in between.
  std::vector<entry> all;
  setservent(0);
  for (;;) {
    servent s;
    servent *result = nullptr;
    std::array<char, 24> small;
    std::array<char, 1024> large;
    int rc = getservent_r(&s, small.data(), small.size(), &result);
    if (rc == ERANGE) rc = getservent_r(&s, large.data(), large.size(), &result);
    if (rc != 0 || result == nullptr) break;
    all.push_back(entry_of(s));
  }
  endservent();
  EXPECT_EQ(all, kEntries);
}

// Every case of kLookups once, through glibc's reentrant calls: how many
// answers were not files' answer.
int wrong_answers() {
  int wrong = 0;
  for (const lookup_case &c : kLookups) {
    servent s;
    servent *result = nullptr;
    std::array<char, 1024> buf;
    if (c.name != nullptr)
      getservbyname_r(c.name, c.proto, &s, buf.data(), buf.size(), &result);
    else
      getservbyport_r(htons(static_cast<std::uint16_t>(c.port)), c.proto, &s, buf.data(),
                      buf.size(), &result);
    entry got = result != nullptr ? entry_of(s) : entry{};
    if (!answers(c, result != nullptr ? &got : nullptr)) ++wrong;
  }
  return wrong;
}

TEST_P(nss_source, EightThreadsLookUpAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  auto lookups = [&wrong] {
    for (int round = 0; round < kRounds; ++round) wrong += wrong_answers();
  };
  // One thread walks while the others look up: the walk shares the lock
  // and the allocator with them.
  auto walks = [&wrong] {
    for (int round = 0; round < kRounds / 10; ++round)
      if (walk_through_glibc() != kEntries) ++wrong;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads - 1; ++i) threads.emplace_back(lookups);
  threads.emplace_back(walks);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Each thread keeps a context until it exits; more threads come and go
// than contexts are kept for new ones, so contexts are both handed on and
// closed.
TEST_P(nss_source, ThreadsComeAndGo) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 16;
  std::atomic<int> wrong{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&wrong] { wrong += wrong_answers(); });
    for (std::thread &t : threads) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// Statuses of the module itself, and what glibc makes of them.
TEST(nss_status_codes, NeitherFileIsUnavailable) {
  prepare(source::neither);
  const module_api &api = module();
  ASSERT_NE(api.by_name, nullptr);
  servent s;
  std::array<char, 1024> buf;
  int err = 0;
  EXPECT_EQ(api.by_name("smtp", "tcp", &s, buf.data(), buf.size(), &err), NSS_STATUS_UNAVAIL);
  EXPECT_EQ(api.by_port(htons(25), "tcp", &s, buf.data(), buf.size(), &err), NSS_STATUS_UNAVAIL);
  EXPECT_EQ(api.set(0), NSS_STATUS_UNAVAIL);
  EXPECT_EQ(api.next(&s, buf.data(), buf.size(), &err), NSS_STATUS_UNAVAIL);
  EXPECT_EQ(api.end(), NSS_STATUS_SUCCESS);

  ASSERT_TRUE(use_sources("portdex"));
  EXPECT_EQ(getservbyname("smtp", "tcp"), nullptr);
  EXPECT_TRUE(walk_through_glibc().empty());
  getent_runner getent;
  if (getent.usable()) {
    run_result r = getent({"smtp/tcp"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

TEST(nss_status_codes, MissingEntryIsNotFound) {
  prepare(source::database);
  const module_api &api = module();
  ASSERT_NE(api.by_name, nullptr);
  servent s;
  std::array<char, 1024> buf;
  int err = 0;
  // Every kind of read that finds nothing, on a database that reads well.
  for (const char *proto : {"tcp", "udp", static_cast<const char *>(nullptr)}) {
    const std::string p = proto != nullptr ? proto : "(any)";
    EXPECT_EQ(api.by_name("nosuch", proto, &s, buf.data(), buf.size(), &err), NSS_STATUS_NOTFOUND)
        << p;
    EXPECT_EQ(api.by_port(htons(9), proto, &s, buf.data(), buf.size(), &err), NSS_STATUS_NOTFOUND)
        << p;
  }
  EXPECT_EQ(api.by_name("mail", "udp", &s, buf.data(), buf.size(), &err), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(api.set(0), NSS_STATUS_SUCCESS);
  for (std::size_t i = 0; i < kEntries.size(); ++i)
    ASSERT_EQ(api.next(&s, buf.data(), buf.size(), &err), NSS_STATUS_SUCCESS);
  EXPECT_EQ(api.next(&s, buf.data(), buf.size(), &err), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(api.end(), NSS_STATUS_SUCCESS);
}

// glibc goes on to the next source after UNAVAIL, and stops after NOTFOUND
// when told to. The files source reads the machine's own services file.
TEST(nss_status_codes, GlibcFallsThroughOnlyWhenUnavailable) {
  constexpr char kOnlyInFiles[] = "telnet";
  ASSERT_TRUE(use_sources("files"));
  if (getservbyname(kOnlyInFiles, "tcp") == nullptr)
    GTEST_SKIP() << "this machine's services file has no " << kOnlyInFiles;

  prepare(source::neither);
  ASSERT_TRUE(use_sources("portdex [NOTFOUND=return] files"));
  EXPECT_NE(getservbyname(kOnlyInFiles, "tcp"), nullptr);

  // A services file appears (noticed within about a second); the entry is
  // missing from it, which files may read otherwise: glibc asks files.
  install_services_file(kFixture);
  const module_api &api = module();
  ASSERT_NE(api.by_name, nullptr);
  const auto status_of = [&](const char *name) {
    servent s;
    std::array<char, 1024> buf;
    int err = 0;
    return api.by_name(name, "tcp", &s, buf.data(), buf.size(), &err);
  };
  const auto await_status = [&](const char *name, nss_status want) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (status_of(name) != want) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  ASSERT_TRUE(await_status("smtp", NSS_STATUS_SUCCESS)) << "the services file was not noticed";
  EXPECT_EQ(status_of(kOnlyInFiles), NSS_STATUS_UNAVAIL);
  EXPECT_NE(getservbyname(kOnlyInFiles, "tcp"), nullptr);

  // Its database vouches that files reads it alike: the lookup stops there.
  build_database(kServicesPath);
  ASSERT_TRUE(await_status(kOnlyInFiles, NSS_STATUS_NOTFOUND)) << "the database was not noticed";
  EXPECT_EQ(getservbyname(kOnlyInFiles, "tcp"), nullptr);
}

// A database of many pages, every page after the root damaged, its
// modification time kept: it opens, and the read of any lookup fails.
void build_damaged_database(const std::string &services) {
  std::string text = test::read_file(services);
  for (int i = 0; i < 3000; ++i)
    text += "filler-" + std::to_string(i) + "\t" + std::to_string(10000 + i) + "/tcp\n";
  const std::string list = std::string(kSysconfDir) + "/long-services";
  test::write_file(list, text);
  build_database(list);
  fs::remove(list);
  struct stat st;
  ASSERT_EQ(stat(kDatabasePath, &st), 0);
  std::string bytes = test::read_file(kDatabasePath);
  std::uint32_t page = 0;
  ASSERT_GT(bytes.size(), 24u);
  std::memcpy(&page, bytes.data() + 20, sizeof page);  // the metadata page's page size
  ASSERT_GE(bytes.size(), 8 * std::size_t{page});
  for (std::size_t at = 2 * std::size_t{page}; at + page <= bytes.size(); at += page)
    bytes[at + page / 2] = static_cast<char>(bytes[at + page / 2] ^ 0x5a);
  fs::permissions(kDatabasePath, fs::perms::owner_write, fs::perm_options::add);
  test::write_file(kDatabasePath, bytes);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, kDatabasePath, times, 0), 0);
}

// What the package's line makes of each state of the sources: glibc asks
// files, which reads the machine's own services file (telnet on 23, smtp
// on 25), for every lookup while the module can read nothing, and for the
// keys the module lacks unless its database vouches that files reads its
// services file alike. The module's own file, nss-services-changed, has
// smtp on 2525 and no telnet.
struct unavailable_case {
  const char *name;
  void (*prepare)();
  bool unavailable;    // files answers smtp too
  bool miss_to_files;  // files answers telnet
};

// nss-services-changed with a line that files reads otherwise.
void build_unvouched_database() {
  std::string text = test::read_file(kChangedFixture) + "crlf\t47110/tcp\r\n";
  const std::string list = std::string(kSysconfDir) + "/crlf-services";
  test::write_file(list, text);
  build_database(list);
  fs::remove(list);
}

const unavailable_case kUnavailableCases[] = {
    {"NeitherFile", [] {}, true, true},
    {"RefusedDatabaseAlone", [] { test::write_file(kDatabasePath, std::string(8192, 'x')); }, true,
     true},
    {"DamagedDatabaseAlone", [] { build_damaged_database(kChangedFixture); }, true, true},
    {"VouchedDatabaseAlone", [] { build_database(kChangedFixture); }, false, false},
    {"UnvouchedDatabaseAlone", build_unvouched_database, false, true},
    {"ServicesFileAlone", [] { install_services_file(kChangedFixture); }, false, true},
    {"RefusedDatabaseBesideServicesFile",
     [] {
       install_services_file(kChangedFixture);
       test::write_file(kDatabasePath, std::string(8192, 'x'));
     },
     false, true},
    {"DamagedDatabaseBesideServicesFile",
     [] {
       install_services_file(kChangedFixture);
       build_damaged_database(kServicesPath);
     },
     false, true},
    {"VouchedDatabaseBesideItsServicesFile",
     [] {
       install_services_file(kChangedFixture);
       build_database(kServicesPath);
     },
     false, false},
    {"StaleVouchedDatabase",
     [] {
       build_database(kChangedFixture);
       install_services_file(kChangedFixture);
     },
     false, true},
};

void PrintTo(const unavailable_case &c, std::ostream *os) { *os << c.name; }

class nss_unavailable : public testing::TestWithParam<unavailable_case> {};

INSTANTIATE_TEST_SUITE_P(Sources, nss_unavailable, testing::ValuesIn(kUnavailableCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(nss_unavailable, FilesAnswersWhatTheModuleCannotVouchFor) {
  constexpr char kLine[] = "portdex [NOTFOUND=return] files";
  const fresh_answer files_telnet = look_up_fresh("files", "telnet", "tcp");
  const fresh_answer files_smtp = look_up_fresh("files", "smtp", "tcp");
  if (files_telnet.port != 23 || files_smtp.port != 25)
    GTEST_SKIP() << "this machine's services file has no telnet on 23 or smtp on 25";
  test::remove_sources();
  GetParam().prepare();
  const bool unavailable = GetParam().unavailable;
  const bool to_files = GetParam().miss_to_files;
  const fresh_answer telnet = look_up_fresh(kLine, "telnet", "tcp");
  EXPECT_EQ(telnet.port, to_files ? 23 : 0);
  EXPECT_EQ(telnet.addrinfo_port, to_files ? 23 : 0);
  const fresh_answer smtp = look_up_fresh(kLine, "smtp", "tcp");
  EXPECT_EQ(smtp.port, unavailable ? 25 : 2525);
  EXPECT_EQ(smtp.addrinfo_port, unavailable ? 25 : 2525);
  test::remove_sources();
}

TEST(nss_module, ExportsExactlyTheFiveServicesFunctions) {
  std::string cmd = std::string("nm -D --defined-only ") + kModule;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream words(line);
    std::string addr, type, name;
    words >> addr >> type >> name;
    names.insert(name.empty() ? type : name);
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, (std::set<std::string>{"_nss_portdex_endservent", "_nss_portdex_getservbyname_r",
                                          "_nss_portdex_getservbyport_r",
                                          "_nss_portdex_getservent_r", "_nss_portdex_setservent"}));
}

// A running process sees a database or services file replaced under it.
struct replacement_case {
  const char *name;
  void (*before)();
  int port_before;  // of smtp/tcp; 0: no source at all
  void (*after)();
  int port_after;
};

const replacement_case kReplacements[] = {
    {"DatabaseRebuilt", [] { build_database(kFixture); }, 25,
     [] { build_database(kChangedFixture); }, 2525},
    {"DatabaseBuiltBesideServicesFile", [] { install_services_file(kFixture); }, 25,
     [] {
       install_services_file(kChangedFixture);
       build_database(kServicesPath);
     },
     2525},
    {"DatabaseRemoved",
     [] {
       install_services_file(kChangedFixture);
       build_database(kServicesPath);
     },
     2525,
     [] {
       fs::remove(kDatabasePath);
       install_services_file(kFixture);
     },
     25},
    {"ServicesFileAppears", [] {}, 0, [] { install_services_file(kChangedFixture); }, 2525},
    {"ServicesFileReplaced", [] { install_services_file(kFixture); }, 25,
     [] { install_services_file(kChangedFixture); }, 2525},
};

void PrintTo(const replacement_case &c, std::ostream *os) { *os << c.name; }

int smtp_port() {
  servent *s = getservbyname("smtp", "tcp");
  return s != nullptr ? ntohs(static_cast<std::uint16_t>(s->s_port)) : 0;
}

// Without endservent: the next setservent must still notice a new source.
int walked_smtp_port() {
  int port = 0;
  setservent(0);
  while (servent *s = getservent())
    if (std::strcmp(s->s_name, "smtp") == 0) port = ntohs(static_cast<std::uint16_t>(s->s_port));
  return port;
}

class nss_replacement : public testing::TestWithParam<replacement_case> {};

INSTANTIATE_TEST_SUITE_P(Cases, nss_replacement, testing::ValuesIn(kReplacements),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(nss_replacement, SeenWithinAboutASecond) {
  const replacement_case &c = GetParam();
  test::remove_sources();
  c.before();
  ASSERT_TRUE(use_sources("portdex"));
  ASSERT_EQ(smtp_port(), c.port_before);
  ASSERT_EQ(walked_smtp_port(), c.port_before);

  c.after();
  const auto start = std::chrono::steady_clock::now();
  // The check runs at most once a second; 3 s leaves room for a loaded machine.
  while (smtp_port() != c.port_after && std::chrono::steady_clock::now() - start < 3s)
    std::this_thread::sleep_for(10ms);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(smtp_port(), c.port_after) << "after " << waited.count() << " ms";

  // A walk started afterwards reads the new source too.
  EXPECT_EQ(walked_smtp_port(), c.port_after);
}

// One thread notices the change for all: every thread looking up sees the
// rebuilt database within about a second, whichever of them stats the files.
TEST(nss_replacement_threads, EveryThreadSeesTheRebuiltDatabase) {
  test::remove_sources();
  build_database(kFixture);
  ASSERT_TRUE(use_sources("portdex"));
  ASSERT_EQ(smtp_port(), 25);
  constexpr int kThreads = 8;
  std::atomic<int> started{0};
  std::atomic<int> saw_new{0};
  // Counted from the end of the rebuild, which is slow under valgrind.
  using clock = std::chrono::steady_clock;
  std::atomic<clock::rep> deadline{clock::time_point::max().time_since_epoch().count()};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      ++started;
      while (clock::now().time_since_epoch().count() < deadline.load()) {
        servent s;
        servent *result = nullptr;
        std::array<char, 1024> buf;
        getservbyname_r("smtp", "tcp", &s, buf.data(), buf.size(), &result);
        if (result != nullptr && ntohs(static_cast<std::uint16_t>(s.s_port)) == 2525) {
          ++saw_new;
          return;
        }
      }
    });
  while (started < kThreads) std::this_thread::sleep_for(1ms);
  build_database(kChangedFixture);
  deadline = (clock::now() + 5s).time_since_epoch().count();
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(saw_new.load(), kThreads);
}

// --- a database older than the services file --------------------------------

constexpr char kBuiltServices[] =
    "gopher\t70/tcp\n"
    "smtp\t25/tcp\t\tmail\n"
    "oldsvc\t9999/tcp\n";
// A port changed, an entry added, one removed. The database walks by port
// (smtp first), the services file in line order (gopher first).
constexpr char kEditedServices[] =
    "gopher\t7070/tcp\n"
    "smtp\t25/tcp\t\tmail\n"
    "newsvc\t8888/tcp\n";

const std::vector<entry> kBuiltWalk = {
    {"smtp", 25, "tcp", {"mail"}}, {"gopher", 70, "tcp", {}}, {"oldsvc", 9999, "tcp", {}}};
const std::vector<entry> kEditedFileWalk = {
    {"gopher", 7070, "tcp", {}}, {"smtp", 25, "tcp", {"mail"}}, {"newsvc", 8888, "tcp", {}}};
const std::vector<entry> kRebuiltWalk = {
    {"smtp", 25, "tcp", {"mail"}}, {"gopher", 7070, "tcp", {}}, {"newsvc", 8888, "tcp", {}}};

struct stale_lookup {
  const char *name;  // null: by port
  int port;
  const char *proto;
  int built;   // port (or for a port lookup 1) before the edit, 0 when missing
  int edited;  // the same after it
};

const stale_lookup kStaleLookups[] = {
    {"gopher", 0, "tcp", 70, 7070}, {"gopher", 0, nullptr, 70, 7070},
    {"newsvc", 0, "tcp", 0, 8888},  {"oldsvc", 0, nullptr, 9999, 0},
    {"mail", 0, "tcp", 25, 25},     {nullptr, 70, "tcp", 1, 0},
    {nullptr, 7070, nullptr, 0, 1}, {nullptr, 9999, "tcp", 1, 0},
};

// The lookups that give the edited file's answers (edited) or the built
// one's; the keys that do not, in words.
std::string stale_mismatches(bool edited) {
  std::string wrong;
  for (const stale_lookup &l : kStaleLookups) {
    servent *s = l.name != nullptr
                     ? getservbyname(l.name, l.proto)
                     : getservbyport(htons(static_cast<std::uint16_t>(l.port)), l.proto);
    const int want = edited ? l.edited : l.built;
    const int got = s == nullptr        ? 0
                    : l.name == nullptr ? 1
                                        : ntohs(static_cast<std::uint16_t>(s->s_port));
    if (got != want)
      wrong += std::string(l.name != nullptr ? l.name : std::to_string(l.port)) + " ";
  }
  return wrong;
}

// Polls until the lookups give the expected answers; what still differs.
std::string await(bool edited) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::string wrong;
  while (!(wrong = stale_mismatches(edited)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return wrong;
}

// Polls until getservent walks the expected entries; the last walk.
std::vector<entry> await_walk(const std::vector<entry> &expected) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::vector<entry> got;
  while ((got = walk_through_glibc()) != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return got;
}

struct edit_case {
  const char *name;
  void (*edit)(const std::string &text);
};

const edit_case kEdits[] = {
    {"EditedInPlace", [](const std::string &text) { test::write_file(kServicesPath, text); }},
    {"ReplacedByRename", install_services_file_text},
};

void PrintTo(const edit_case &c, std::ostream *os) { *os << c.name; }

class nss_stale : public testing::TestWithParam<edit_case> {};

INSTANTIATE_TEST_SUITE_P(Edits, nss_stale, testing::ValuesIn(kEdits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(nss_stale, EditedServicesFileAnsweredUntilRebuilt) {
  test::remove_sources();
  install_services_file_text(kBuiltServices);
  build_database(kServicesPath);
  ASSERT_TRUE(use_sources("portdex"));
  // Within about a second, when an earlier test of this process has left
  // the module on other files.
  ASSERT_EQ(await_walk(kBuiltWalk), kBuiltWalk);
  ASSERT_EQ(stale_mismatches(false), "");

  // Right after the build: the tool has waited for the clock to pass the
  // file's ctime, so the edit gives it another one.
  GetParam().edit(kEditedServices);
  EXPECT_EQ(await(true), "") << "still answered from the database";
  EXPECT_EQ(walk_through_glibc(), kEditedFileWalk);
  getent_runner getent;
  if (getent.usable()) {
    EXPECT_EQ(parse_getent(getent({"gopher/tcp"}).out),
              (std::vector<entry>{{"gopher", 7070, "tcp", {}}}));
    EXPECT_EQ(parse_getent(getent({}).out), kEditedFileWalk) << "a new process";
  }

  build_database(kServicesPath);
  EXPECT_EQ(await(true), "");
  EXPECT_EQ(await_walk(kRebuiltWalk), kRebuiltWalk) << "the rebuilt database is not used";
  if (getent.usable()) {
    EXPECT_EQ(parse_getent(getent({}).out), kRebuiltWalk) << "a new process";
  }
}

// While the database is stale every lookup reads the services file: a
// forked child's lookups must not move the parent's place in it.
TEST(nss_stale_fork, ParentAndChildScanAtOnce) {
  test::remove_sources();
  install_services_file_text(kBuiltServices);
  build_database(kServicesPath);
  install_services_file_text(kEditedServices);
  ASSERT_TRUE(use_sources("portdex"));
  ASSERT_EQ(await(true), "");
  constexpr int kRounds = 300;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) wrong += !stale_mismatches(true).empty();
  if (pid == 0) _exit(wrong == 0 ? 0 : 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child got wrong answers";
  EXPECT_EQ(wrong, 0) << "the parent got wrong answers";
}

// --- a services file the process may not read ------------------------------

// The port that a new process running as nobody finds for name/proto with
// the services line "portdex" (0: nothing), or why none could run.
struct nobody_answer {
  int port = -1;
  bool ran = false;  // false: no lookup could run as nobody, for why
  std::string why;
};

nobody_answer look_up_as_nobody(const char *name, const char *proto) {
  const std::string module_dir = fs::path(kModule).parent_path();
  const char *const needed[] = {kSysconfDir, self_path(), module_dir.c_str()};
  const char *const argv[] = {self_path(), "--lookup", "portdex", name, proto, nullptr};
  int out[2];
  if (pipe(out) != 0) return {-1, true, "pipe failed"};
  const pid_t pid = fork();
  if (pid < 0) return {-1, true, "fork failed"};
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // The build tree may lie in a directory closed to nobody (under /root).
    char why[2 * PATH_MAX + 160];
    if (!reachable_for_others(needed, std::size(needed), why, sizeof why)) {
      std::printf("%s\n", why);
      std::fflush(stdout);
      _exit(77);
    }
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      std::printf("cannot become nobody: %s\n", std::strerror(errno));
      std::fflush(stdout);
      _exit(77);
    }
    execv(argv[0], const_cast<char *const *>(argv));
    std::printf("exec %s: %s\n", argv[0], std::strerror(errno));
    std::fflush(stdout);
    _exit(77);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, true, "the child failed"};
  if (WEXITSTATUS(status) == 77) return {-1, false, text};
  nobody_answer a{-1, true, ""};
  if (WEXITSTATUS(status) != 0 || std::sscanf(text.c_str(), "%d", &a.port) != 1)
    a.why = "the lookup failed: " + text;
  return a;
}

// A process that may not read the services file cannot tell whether the
// database is current: the database answers it, stale or not, rather than
// nothing (files could not read the file either). Whoever may read the
// file is answered from it.
TEST(nss_stale_unreadable, DatabaseAnswersAProcessTheServicesFileIsClosedTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to look up as another user";
  test::remove_sources();
  install_services_file_text(kBuiltServices);
  build_database(kServicesPath);
  install_services_file_text(kEditedServices);
  ASSERT_EQ(chmod(kServicesPath, 0600), 0);
  EXPECT_EQ(look_up_fresh("portdex", "oldsvc", "tcp").port, 0) << "root, from the edited file";
  EXPECT_EQ(look_up_fresh("portdex", "newsvc", "tcp").port, 8888) << "root, from the edited file";
  const nobody_answer old_entry = look_up_as_nobody("oldsvc", "tcp");
  if (!old_entry.ran) GTEST_SKIP() << "cannot look up as nobody: " << old_entry.why;
  EXPECT_EQ(old_entry.port, 9999) << "nobody, from the stale database " << old_entry.why;
  EXPECT_EQ(look_up_as_nobody("newsvc", "tcp").port, 0) << "nobody, from the stale database";
  EXPECT_EQ(look_up_as_nobody("gopher", "tcp").port, 70) << "nobody, from the stale database";
  test::remove_sources();
}

// --- the file the database was built from ----------------------------------
//
// Each round is a new process, whose module probes both files at its
// first lookup, right after the change.

// Both protocols of "tell" have one port: the database answers a lookup
// without a protocol with tcp, a scan of the file with its first line,
// sctp. That tells the sources apart.
constexpr char kTellServices[] =
    "tell\t4242/sctp\n"
    "tell\t4242/tcp\n";

bool answered_from_database() { return look_up_fresh("portdex", "tell", nullptr).proto == "tcp"; }

void append_line(const char *path, const char *line) {
  std::ofstream out(path, std::ios::app);
  out << line;
}

// The services file as a backup holds it: the same bytes, an older time.
void restore_with_cp_a() {
  const std::string backup = std::string(kSysconfDir) + "/services.backup";
  test::write_file(backup, kTellServices);
  const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, backup.c_str(), old_times, 0), 0);
  ASSERT_EQ(run({"cp", "-a", backup, kServicesPath}).status, 0);
  fs::remove(backup);
}

struct built_from_case {
  const char *name;
  void (*build)();
  void (*after)();  // right after the build, without a pause
  bool from_database;
  int rounds;
};

void build_from_services_file() { build_database(kServicesPath); }

const built_from_case kBuiltFrom[] = {
    {"UnchangedFile", build_from_services_file, [] {}, true, 200},
    {"AppendedRightAfter", build_from_services_file,
     [] { append_line(kServicesPath, "late\t4343/tcp\n"); }, false, 200},
    {"RestoredWithOlderTime", build_from_services_file, restore_with_cp_a, false, 5},
    {"ModificationTimeSetBack", build_from_services_file,
     [] {
       const timespec old_times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
       ASSERT_EQ(utimensat(AT_FDCWD, kServicesPath, old_times, 0), 0);
     },
     false, 5},
    // The same bytes, but not the file at the path; written a clock tick
    // later, as two files written in one tick may share a ctime.
    {"BuiltFromAnotherFile",
     [] {
       std::this_thread::sleep_for(20ms);
       const std::string other = std::string(kSysconfDir) + "/other-services";
       test::write_file(other, kTellServices);
       build_database(other);
       fs::remove(other);
     },
     [] {}, false, 5},
};

void PrintTo(const built_from_case &c, std::ostream *os) { *os << c.name; }

class nss_built_from : public testing::TestWithParam<built_from_case> {};

INSTANTIATE_TEST_SUITE_P(Cases, nss_built_from, testing::ValuesIn(kBuiltFrom),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(nss_built_from, TrustedOnlyWhileTheServicesFileIsTheOneRead) {
  const built_from_case &c = GetParam();
  int from_database = 0;
  const int rounds = fresh_rounds(c.rounds);
  for (int round = 0; round < rounds; ++round) {
    test::remove_sources();
    install_services_file_text(kTellServices);
    c.build();
    c.after();
    from_database += answered_from_database();
  }
  EXPECT_EQ(from_database, c.from_database ? rounds : 0) << "rounds answered from the database";
}

// --- the same answers as glibc's files source -------------------------------
//
// glibc's files source reads /etc/services: a child in a private mount
// namespace sees the test's services file there, and compares files'
// answers with the module's for every name, alias and port of a real list,
// with each of the list's protocols and with none. Needs root.

constexpr char kFilesPath[] = "/etc/services";
constexpr char kNmapServices[] = "/usr/share/nmap/nmap-services";

using answer = std::optional<entry>;

std::string text_of(const answer &a) {
  if (!a) return "nothing";
  std::ostringstream os;
  os << *a;
  return os.str();
}

struct query {
  std::string name;  // empty: a lookup by port
  int port;          // host byte order
  std::string proto;
  bool any_proto;  // proto is not given
  std::string key() const {
    std::string k = name.empty() ? std::to_string(port) : name;
    return any_proto ? k : k + "/" + proto;
  }
};

answer ask(const query &q, const char *proto) {
  servent s;
  servent *result = nullptr;
  std::array<char, 4096> buf;
  const int rc = !q.name.empty()
                     ? getservbyname_r(q.name.c_str(), proto, &s, buf.data(), buf.size(), &result)
                     : getservbyport_r(htons(static_cast<std::uint16_t>(q.port)), proto, &s,
                                       buf.data(), buf.size(), &result);
  // A failure is not "nothing found": it shows as a difference of its own.
  if (rc != 0) return entry{std::string("(error: ") + std::strerror(rc) + ")", 0, "", {}};
  if (result == nullptr) return std::nullopt;
  return entry_of(s);
}

answer ask(const query &q) { return ask(q, q.any_proto ? nullptr : q.proto.c_str()); }

// Every name, alias and port of a services file, with each of its protocols
// and with none.
std::vector<query> queries_of(const std::string &services) {
  std::set<std::string> names;
  std::set<int> ports;
  std::set<std::string> protos;
  std::istringstream lines(services);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string name, port_proto;
    if (!(words >> name >> port_proto)) continue;
    const std::size_t slash = port_proto.find('/');
    if (slash == std::string::npos) continue;
    names.insert(name);
    for (std::string a; words >> a;) names.insert(a);
    ports.insert(std::atoi(port_proto.c_str()));
    protos.insert(port_proto.substr(slash + 1));
  }
  std::vector<query> all;
  for (const std::string &n : names) {
    all.push_back({n, 0, "", true});
    for (const std::string &p : protos) all.push_back({n, 0, p, false});
  }
  for (int port : ports) {
    all.push_back({"", port, "", true});
    for (const std::string &p : protos) all.push_back({"", port, p, false});
  }
  // Under valgrind, where files' scans are slow, tests/valgrind.sh asks for
  // every Nth lookup only.
  const char *every = std::getenv("PORTDEX_PARITY_EVERY");
  const std::size_t n = every != nullptr ? std::max(1, std::atoi(every)) : 1;
  std::vector<query> kept;
  for (std::size_t i = 0; i < all.size(); i += n) kept.push_back(all[i]);
  return kept;
}

// What the child finds: differences, and lookups without a protocol that
// the module answers with files' entry but for the protocol, with files'
// own answer for the module's protocol.
struct parity_report {
  std::size_t lookups = 0;
  std::vector<std::string> differences;
  std::vector<std::string> other_protocol;
};

// Runs in the child, the services file over /etc/services.
parity_report compare_with_files(const std::vector<query> &queries) {
  parity_report r;
  std::vector<answer> files(queries.size());
  std::vector<answer> module(queries.size());
  if (!use_sources("files")) return {0, {"cannot select files"}, {}};
  // files scans the whole file for each lookup: spread over a few threads.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < queries.size(); i += threads) files[i] = ask(queries[i]);
    });
  for (std::thread &t : pool) t.join();
  if (!use_sources("portdex")) return {0, {"cannot select portdex"}, {}};
  for (std::size_t i = 0; i < queries.size(); ++i) module[i] = ask(queries[i]);

  std::vector<std::size_t> recheck;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const query &q = queries[i];
    const answer &f = files[i];
    const answer &m = module[i];
    ++r.lookups;
    const std::string line = q.key() + ": files " + text_of(f) + ", portdex " + text_of(m);
    if (!q.any_proto || !f || !m || f->proto == m->proto) {
      if (f != m) r.differences.push_back(line);
    } else if (entry{f->name, f->port, m->proto, f->aliases} != *m) {
      r.differences.push_back(line);
    } else {
      recheck.push_back(i);
    }
  }
  // Another protocol: the module's answer must be files' for that protocol.
  if (!use_sources("files")) return {0, {"cannot select files"}, {}};
  for (std::size_t i : recheck) {
    const query &q = queries[i];
    const answer f = ask(q, module[i]->proto.c_str());
    const std::string line = q.key() + ": files " + text_of(files[i]) + ", portdex " +
                             text_of(module[i]) + ", files for " + module[i]->proto + " " +
                             text_of(f);
    (f == module[i] ? r.other_protocol : r.differences).push_back(line);
  }
  return r;
}

// Forks a child that sees services over /etc/services and compares there.
testing::AssertionResult run_parity(const std::string &services, parity_report *out) {
  install_services_file_text(services);
  build_database(kServicesPath);
  const std::vector<query> queries = queries_of(services);
  int fds[2];
  if (pipe(fds) != 0) return testing::AssertionFailure() << "pipe";
  const pid_t pid = fork();
  if (pid < 0) return testing::AssertionFailure() << "fork";
  if (pid == 0) {
    close(fds[0]);
    FILE *to_parent = fdopen(fds[1], "w");
    char why[512];
    // "none" rather than null keeps memcheck quiet: the kernel ignores the
    // type of a bind mount.
    if (!private_mount_namespace(why, sizeof why)) {
      std::fprintf(to_parent, "E no mount namespace of its own: %s\n", why);
      std::fflush(to_parent);
      _exit(1);
    }
    if (mount(kServicesPath, kFilesPath, "none", MS_BIND, nullptr) != 0) {
      std::fprintf(to_parent, "E cannot bind the services file over %s: %s\n", kFilesPath,
                   std::strerror(errno));
      std::fflush(to_parent);
      _exit(1);
    }
    const parity_report r = compare_with_files(queries);
    std::fprintf(to_parent, "N %zu\n", r.lookups);
    for (const std::string &d : r.differences) std::fprintf(to_parent, "D %s\n", d.c_str());
    for (const std::string &p : r.other_protocol) std::fprintf(to_parent, "P %s\n", p.c_str());
    std::fflush(to_parent);
    _exit(0);
  }
  close(fds[1]);
  FILE *from_child = fdopen(fds[0], "r");
  char line[16384];
  std::string errors;
  while (std::fgets(line, sizeof line, from_child) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.starts_with("N ")) out->lookups = std::stoul(l.substr(2));
    if (l.starts_with("D ")) out->differences.push_back(l.substr(2));
    if (l.starts_with("P ")) out->other_protocol.push_back(l.substr(2));
    if (l.starts_with("E ")) errors += "; " + l.substr(2);
  }
  std::fclose(from_child);
  int status;
  if (waitpid(pid, &status, 0) != pid) return testing::AssertionFailure() << "waitpid";
  if (WIFSIGNALED(status))
    return testing::AssertionFailure()
           << "the comparing child was killed by signal " << WTERMSIG(status) << errors;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return testing::AssertionFailure()
           << "the comparing child exited with status " << WEXITSTATUS(status) << errors;
  return testing::AssertionSuccess();
}

// nmap's "name port/proto frequency # comment", as services lines.
std::string nmap_as_services() {
  std::ifstream in(kNmapServices);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, port_proto;
    if (words >> name >> port_proto) out += name + "\t" + port_proto + "\n";
  }
  return out;
}

struct parity_case {
  const char *name;
  const char *path;  // the list as installed
  std::string (*services)();
};

const parity_case kParityLists[] = {
    {"DebianStockList", kFilesPath, [] { return test::read_file(kFilesPath); }},
    {"NmapList", kNmapServices, nmap_as_services},
};

void PrintTo(const parity_case &c, std::ostream *os) { *os << c.name; }

class nss_parity : public testing::TestWithParam<parity_case> {};

INSTANTIATE_TEST_SUITE_P(Lists, nss_parity, testing::ValuesIn(kParityLists),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(nss_parity, SameAnswersAsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a private mount namespace";
  const parity_case &c = GetParam();
  ASSERT_TRUE(fs::exists(c.path)) << c.path << " is missing (packages netbase, nmap-common)";
  test::remove_sources();
  parity_report r;
  ASSERT_TRUE(run_parity(c.services(), &r));
  EXPECT_GT(r.lookups, 0u);
  EXPECT_TRUE(r.differences.empty()) << r.differences.size() << " of " << r.lookups
                                     << " lookups differ, the first: " << r.differences.front();
  for (const std::string &d : r.differences) ADD_FAILURE() << d;
  std::printf("%zu lookups; %zu without a protocol answered with another protocol than files':\n",
              r.lookups, r.other_protocol.size());
  for (const std::string &p : r.other_protocol) std::printf("  %s\n", p.c_str());
}

// --- lookups without a protocol ----------------------------------------------

// Polls until every lookup of cases gives its wanted answer (want picks it
// from a case); the keys of those that still do not.
template <typename Case, typename Want>
std::string await_answers(const std::vector<Case> &cases, Want want) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    std::string wrong;
    for (const Case &c : cases)
      if (ask(c.q) != want(c)) wrong += c.q.key() + " gave " + text_of(ask(c.q)) + "; ";
    if (wrong.empty() || std::chrono::steady_clock::now() >= deadline) return wrong;
    std::this_thread::sleep_for(10ms);
  }
}

// Names and ports on two protocols whose lines differ in more than the
// protocol, udp's line first, and one pair that differs only in it.
constexpr char kTwoProtocols[] =
    "kerberos-master\t751/udp\tkerberos_master\n"
    "kerberos-master\t751/tcp\n"
    "beta\t600/udp\tshared\n"
    "alpha\t600/tcp\tshared\n"
    "gamma\t700/udp\tg1 g2\n"
    "gamma\t700/tcp\tg2 g1\n"
    "delta\t800/udp\td1\n"
    "delta\t800/tcp\td1\n";

struct no_proto_case {
  query q;
  answer want;
};

const entry kMasterUdp{"kerberos-master", 751, "udp", {"kerberos_master"}};
const entry kBetaUdp{"beta", 600, "udp", {"shared"}};
const entry kGammaUdp{"gamma", 700, "udp", {"g1", "g2"}};
// The same but for the protocol: the preferred one answers.
const entry kDeltaTcp{"delta", 800, "tcp", {"d1"}};

const std::vector<no_proto_case> kNoProtoCases = {
    {{"kerberos-master", 0, "", true}, kMasterUdp},  // aliases differ
    {{"", 751, "", true}, kMasterUdp},
    {{"kerberos_master", 0, "", true}, kMasterUdp},
    {{"shared", 0, "", true}, kBetaUdp},  // an alias of two official names
    {{"", 600, "", true}, kBetaUdp},
    {{"gamma", 0, "", true}, kGammaUdp},  // the same aliases in another order
    {{"", 700, "", true}, kGammaUdp},
    {{"delta", 0, "", true}, kDeltaTcp},
    {{"d1", 0, "", true}, kDeltaTcp},
    {{"", 800, "", true}, kDeltaTcp},
};

TEST(nss_without_protocol, FilesEntryUnlessLinesDifferOnlyInTheProtocol) {
  test::remove_sources();
  install_services_file_text(kTwoProtocols);
  build_database(kServicesPath);
  ASSERT_TRUE(use_sources("portdex"));
  EXPECT_EQ(await_answers(kNoProtoCases, [](const no_proto_case &c) { return c.want; }), "");
}

// --- a record that cannot be read --------------------------------------------
//
// A damaged page fails its checksum: the records on it cannot be read. An
// answer that needs one of them is files' answer from a scan of the
// services file, or, without one, the module is unavailable; never the
// entry that the records which can be read would make.

// smtp, whose alias leads to its port record, and enough lines that the
// port records (whose keys begin with a zero byte, before every name) and
// the name records lie on different pages.
std::string damaged_page_services() {
  std::string text = "smtp\t25/tcp\t\tmail\n";
  for (int i = 0; i < 400; ++i)
    text += "filler-" + std::to_string(i) + "\t" + std::to_string(1000 + i) + "/tcp\n";
  return text;
}

constexpr std::size_t kPage = 4096;

// Damages the page of smtp/tcp's port record (whose value no other record
// repeats), which holds neither the alias record of mail nor the records of
// filler-399: the value's length reaches past the page, which fails its
// checks, and its checksum if it has one.
void damage_smtp_port_record() {
  using namespace std::string_view_literals;
  std::string db = test::read_file(kDatabasePath);
  constexpr std::string_view kValue = "smtp/tcp\0mail\0"sv;
  const std::size_t at = db.find(kValue);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(db.find(kValue, at + 1), std::string::npos);
  const std::string_view page = std::string_view(db).substr(at / kPage * kPage, kPage);
  ASSERT_EQ(page.find("mail/tcp\0"sv), std::string::npos);
  ASSERT_EQ(page.find("filler-399/tcp\0"sv), std::string::npos);
  // The item's length, before its type byte.
  ASSERT_GE(at, 3u);
  db[at - 3] = db[at - 2] = '\xff';
  test::replace_file(kDatabasePath, db);
}

struct unreadable_case {
  query q;
  answer with_file;  // files' answer
  bool readable;     // answered by the database without the damaged record
};

const entry kSmtp{"smtp", 25, "tcp", {"mail"}};
const entry kFiller{"filler-399", 1399, "tcp", {}};

const std::vector<unreadable_case> kUnreadableCases = {
    {{"mail", 0, "tcp", false}, kSmtp, false},        {{"mail", 0, "", true}, kSmtp, false},
    {{"", 25, "tcp", false}, kSmtp, false},           {{"", 25, "", true}, kSmtp, false},
    {{"filler-399", 0, "tcp", false}, kFiller, true}, {{"filler-399", 0, "", true}, kFiller, true},
};

TEST(nss_unreadable_record, AnswerNeedingItIsFilesOrNothing) {
  test::remove_sources();
  install_services_file_text(damaged_page_services());
  build_database(kServicesPath);
  damage_smtp_port_record();
  ASSERT_TRUE(use_sources("portdex"));
  EXPECT_EQ(await_answers(kUnreadableCases, [](const unreadable_case &c) { return c.with_file; }),
            "")
      << "with the services file";

  // Without it the module is unavailable for them, so that a next source
  // on the services line answers: glibc then gives the module's ENOENT.
  std::filesystem::remove(kServicesPath);
  const answer unavailable =
      entry{std::string("(error: ") + std::strerror(ENOENT) + ")", 0, "", {}};
  EXPECT_EQ(await_answers(
                kUnreadableCases,
                [&](const unreadable_case &c) { return c.readable ? c.with_file : unavailable; }),
            "")
      << "without the services file";
}

// --- an enumeration over a damaged leaf ----------------------------------
//
// A walk that meets a damaged page lists every entry once, or fails: the
// services file completes it with the lines above the last port key the
// database gave; without the file it ends unavailable, with EIO.

// Lines in an order other than the database's, each a port key of its own.
std::vector<entry> damaged_walk_entries() {
  std::vector<entry> all;
  for (int i = 0; i < 300; ++i) {
    const int n = i * 7 % 300;
    const std::vector<std::string> aliases = {"al-" + std::to_string(n)};
    all.push_back({"svc-" + std::to_string(n), 2000 + n, "tcp", aliases});
    if (n % 3 == 0) all.push_back({"svc-" + std::to_string(n), 2000 + n, "udp", aliases});
  }
  return all;
}

std::string text_of(const std::vector<entry> &entries) {
  std::string text;
  for (const entry &e : entries)
    text += e.name + "\t" + std::to_string(e.port) + "/" + e.proto + "\t" + e.aliases[0] + "\n";
  return text;
}

// Damages the leaf of svc-150's port record, among the port records'
// pages, keeping the database's modification time: it stays trusted.
void damage_port_leaf() {
  using namespace std::string_view_literals;
  struct stat st;
  ASSERT_EQ(stat(kDatabasePath, &st), 0);
  std::string db = test::read_file(kDatabasePath);
  constexpr std::string_view kValue = "svc-150/tcp\0al-150\0"sv;
  const std::size_t at = db.find(kValue);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(db.find(kValue, at + 1), std::string::npos);
  ASSERT_GE(at, 3u);
  db[at - 3] = db[at - 2] = '\xff';
  test::replace_file(kDatabasePath, db);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, kDatabasePath, times, 0), 0);
}

bool key_below(const entry &a, const entry &b) {
  return a.port != b.port ? a.port < b.port : a.proto < b.proto;
}

// The walk of the module alone, started over: its entries and the status
// and error that ended it, then the status and error of one more step.
struct module_walk {
  std::vector<entry> entries;
  nss_status end = NSS_STATUS_SUCCESS;
  int end_error = 0;
  nss_status after = NSS_STATUS_SUCCESS;
  int after_error = 0;
};

module_walk walk_module() {
  const module_api &api = module();
  module_walk w;
  api.set(0);
  servent s;
  std::array<char, 4096> buf;
  for (std::size_t i = 0; i < 10000; ++i) {
    w.end = api.next(&s, buf.data(), buf.size(), &w.end_error);
    if (w.end != NSS_STATUS_SUCCESS) break;
    w.entries.push_back(entry_of(s));
  }
  w.after = api.next(&s, buf.data(), buf.size(), &w.after_error);
  api.end();
  return w;
}

TEST(nss_damaged_walk, ListsEveryEntryOnceOrFails) {
  const std::vector<entry> lines = damaged_walk_entries();
  test::remove_sources();
  install_services_file_text(text_of(lines));
  build_database(kServicesPath);
  damage_port_leaf();
  ASSERT_TRUE(use_sources("portdex"));
  const module_api &api = module();
  ASSERT_NE(api.next, nullptr);

  // With the services file: every line once, the database's part in key
  // order up to the damaged page, then the lines above its last entry in
  // file order.
  const std::vector<entry> got = walk_through_glibc();
  std::vector<entry> sorted_lines = lines;
  std::sort(sorted_lines.begin(), sorted_lines.end(), key_below);
  auto completed = [&](std::size_t from_database) {
    std::vector<entry> want(sorted_lines.begin(),
                            sorted_lines.begin() + static_cast<std::ptrdiff_t>(from_database));
    const entry last = want.back();
    for (const entry &e : lines)
      if (key_below(last, e)) want.push_back(e);
    return want;
  };
  std::vector<entry> sorted_got = got;
  std::sort(sorted_got.begin(), sorted_got.end(), key_below);
  EXPECT_EQ(sorted_got, sorted_lines) << "not every line once";
  const module_walk with_file = walk_module();
  EXPECT_EQ(with_file.entries, got);
  EXPECT_EQ(with_file.end, NSS_STATUS_NOTFOUND);

  // Without it: the database's part, then unavailable, with EIO, at every
  // step until the walk starts over. The module sees the file gone within
  // about a second.
  std::filesystem::remove(kServicesPath);
  module_walk without;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while ((without = walk_module()).end != NSS_STATUS_UNAVAIL &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(without.end, NSS_STATUS_UNAVAIL);
  EXPECT_EQ(without.end_error, EIO);
  EXPECT_EQ(without.after, NSS_STATUS_UNAVAIL);
  EXPECT_EQ(without.after_error, EIO);
  // The part the database gave, which the walk with the file completed.
  const std::size_t from_database = without.entries.size();
  ASSERT_GT(from_database, 0u);
  ASSERT_LT(from_database, lines.size()) << "the walk met no damaged page";
  EXPECT_EQ(without.entries,
            std::vector<entry>(sorted_lines.begin(),
                               sorted_lines.begin() + static_cast<std::ptrdiff_t>(from_database)));
  EXPECT_EQ(got, completed(from_database));
  // Through glibc the same entries, and no normal end.
  setservent(0);
  std::vector<entry> through_glibc;
  servent s;
  servent *result = nullptr;
  std::array<char, 4096> buf;
  while (getservent_r(&s, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
         through_glibc.size() < 10000)
    through_glibc.push_back(entry_of(s));
  endservent();
  EXPECT_EQ(through_glibc, without.entries);
  EXPECT_EQ(errno, EIO);
  test::remove_sources();
}

}  // namespace
}  // namespace portdex
