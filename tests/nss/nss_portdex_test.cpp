// The name service switch module: through glibc (getent, and in-process
// with __nss_configure_lookup) and through its own entry points, answering
// from the database, from the services file, or from neither.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <nss.h>
#include <spawn.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/paths.h"
#include "test_support.h"

extern char **environ;

namespace portdex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kModule[] = PORTDEX_NSS_MODULE;
const std::string kFixture = std::string(PORTDEX_FIXTURES) + "/nss-services";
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

// An alias lookup may name the entry by the alias (the database keeps no
// official name in an alias record) or by its official name (the text file).
testing::AssertionResult answers(const lookup_case &c, const entry *got) {
  if (c.expect == kMissing) {
    if (got == nullptr) return testing::AssertionSuccess();
    return testing::AssertionFailure() << key_of(c) << " gave " << *got;
  }
  const entry &want = kEntries[c.expect];
  if (got == nullptr) return testing::AssertionFailure() << key_of(c) << " found nothing";
  if (!c.alias) {
    if (*got == want) return testing::AssertionSuccess();
    return testing::AssertionFailure() << key_of(c) << " gave " << *got << ", not " << want;
  }
  const bool named = got->name == c.name || std::ranges::count(got->aliases, c.name) > 0;
  if (named && got->port == want.port && got->proto == want.proto)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << key_of(c) << " gave " << *got;
}

// --- the sources in PORTDEX_SYSCONFDIR ------------------------------------

struct run_result {
  int status;  // exit status, or -1 when the program did not exit
  std::string out;
};

run_result run(const std::vector<std::string> &args, char **env = environ) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  run_result r{-1, ""};
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  close(out[0]);
  int status;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  return r;
}

void build_database(const std::string &services) {
  ASSERT_EQ(run({PORTDEX_TOOL, services}).status, 0) << "building from " << services;
}

// Put services in place as an editor does: a new file renamed over the path.
void install_services_file(const std::string &services) {
  const std::string tmp = std::string(kServicesPath) + ".tmp";
  fs::copy_file(services, tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, kServicesPath);
}

enum class source { database, text_file, neither };

void prepare(source s) {
  test::remove_sources();
  if (s == source::database) build_database(kFixture);
  if (s == source::text_file) install_services_file(kFixture);
}

const char *name_of(source s) {
  return s == source::database ? "Database" : s == source::text_file ? "TextFile" : "Neither";
}

void PrintTo(source s, std::ostream *os) { *os << name_of(s); }

std::string source_name(const testing::TestParamInfo<source> &info) { return name_of(info.param); }

// --- glibc ------------------------------------------------------------------

bool use_sources(const char *config) { return __nss_configure_lookup("services", config) == 0; }

std::vector<entry> walk_through_glibc() {
  std::vector<entry> all;
  setservent(0);
  while (servent *s = getservent()) all.push_back(entry_of(*s));
  endservent();
  return all;
}

// getent is not built with the sanitizers that the module may be built
// with: their runtimes, as this process maps them, are preloaded into it.
std::string sanitizer_runtimes() {
  std::vector<std::string> mapped;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (std::size_t slash = line.find('/'); slash != std::string::npos)
      mapped.push_back(line.substr(slash));
  // The ASan runtime must come first.
  std::string preload;
  for (const char *rt : {"libasan.so", "libubsan.so", "libtsan.so"}) {
    auto it = std::ranges::find_if(mapped, [rt](const std::string &p) {
      return fs::path(p).filename().string().starts_with(rt);
    });
    if (it != mapped.end()) preload += (preload.empty() ? "" : ":") + *it;
  }
  return preload;
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
    false;
#endif

class getent_runner {
 public:
  getent_runner() {
    std::string preload = sanitizer_runtimes();
    usable_ = !kSanitized || !preload.empty();
    // Leaks of getent itself are not the module's.
    std::string asan_options = "ASAN_OPTIONS=detect_leaks=0";
    for (char **e = environ; *e != nullptr; ++e) {
      std::string_view var(*e);
      if (var.starts_with("ASAN_OPTIONS="))
        asan_options = std::string(var) + ":detect_leaks=0";
      else if (!var.starts_with("LD_PRELOAD="))
        env_.emplace_back(var);
    }
    env_.push_back(asan_options);
    if (!preload.empty()) env_.push_back("LD_PRELOAD=" + preload);
  }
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

TEST_P(nss_source, EightThreadsLookUpAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  auto lookups = [&wrong] {
    for (int round = 0; round < kRounds; ++round) {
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
    }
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
  EXPECT_EQ(api.by_name("nosuch", "tcp", &s, buf.data(), buf.size(), &err), NSS_STATUS_NOTFOUND);
  EXPECT_EQ(api.by_port(htons(9), nullptr, &s, buf.data(), buf.size(), &err), NSS_STATUS_NOTFOUND);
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
  // missing from it, and the lookup stops there.
  install_services_file(kFixture);
  const module_api &api = module();
  ASSERT_NE(api.by_name, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    servent s;
    std::array<char, 1024> buf;
    int err = 0;
    if (api.by_name("smtp", "tcp", &s, buf.data(), buf.size(), &err) == NSS_STATUS_SUCCESS) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the services file was not noticed";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(getservbyname(kOnlyInFiles, "tcp"), nullptr);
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
     [] { build_database(kChangedFixture); }, 2525},
    {"DatabaseRemoved",
     [] {
       install_services_file(kFixture);
       build_database(kChangedFixture);
     },
     2525, [] { fs::remove(kDatabasePath); }, 25},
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

}  // namespace
}  // namespace portdex

// The database handle that the module keeps open until the process ends
// holds its buffers in Berkeley DB regions, which refer to them by offset,
// not by pointer, so LeakSanitizer takes them for leaks. Only Berkeley DB's
// own allocations (through __os_malloc) are exempt here; the lookup
// library's tests check that a closed handle leaves nothing behind.
extern "C" const char *__lsan_default_suppressions() { return "leak:__os_malloc\n"; }

// glibc finds the module through LD_LIBRARY_PATH, which the dynamic loader
// reads once at start: run again with the module's directory on it.
int main(int argc, char **argv) {
  const std::string dir = std::filesystem::path(portdex::kModule).parent_path();
  const char *path = std::getenv("LD_LIBRARY_PATH");
  const std::string current = path != nullptr ? path : "";
  if (current != dir && !current.starts_with(dir + ":")) {
    const std::string wanted = current.empty() ? dir : dir + ":" + current;
    setenv("LD_LIBRARY_PATH", wanted.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
