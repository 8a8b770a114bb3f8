// The NSS module where a program can trip over it: lookups on both sides
// of a fork, a fork while another thread walks a damaged database, a FIFO
// at either path, and a thread with a small stack.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <nss.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nss_test_support.h"
#include "services/paths.h"
#include "test_support.h"

namespace portdex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

// Lookups of the nss-services fixture with their right answers (port in
// host order, 0 for none).
struct lookup_case {
  const char *name;
  const char *proto;
  int port;
};
constexpr lookup_case kLookups[] = {
    {"smtp", "tcp", 25}, {"ftp", "tcp", 21},   {"domain", "udp", 53}, {"kerberos", "udp", 88},
    {"http", "tcp", 80}, {"echo", "udp", 7},   {"smtp", "udp", 0},    {"nosuch", "tcp", 0},
    {"krb5", "tcp", 88}, {"www", nullptr, 80},
};

// The number of wrong answers in rounds over kLookups.
int wrong_answers(int rounds) {
  int wrong = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const lookup_case &c : kLookups) {
      servent s;
      servent *result = nullptr;
      std::array<char, 1024> buf;
      getservbyname_r(c.name, c.proto, &s, buf.data(), buf.size(), &result);
      const int port = result != nullptr ? ntohs(static_cast<std::uint16_t>(s.s_port)) : 0;
      if (port != c.port) ++wrong;
      // By port as well, for the entries that exist.
      if (c.port != 0 && c.proto != nullptr) {
        getservbyport_r(htons(static_cast<std::uint16_t>(c.port)), c.proto, &s, buf.data(),
                        buf.size(), &result);
        if (result == nullptr || std::strcmp(s.s_proto, c.proto) != 0) ++wrong;
      }
    }
  }
  return wrong;
}

// What became of a child running f, given bound to end: its exit status,
// or -1 for a signal, -2 when it had to be killed.
template <typename F>
int in_child(std::chrono::milliseconds bound, F f) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -3;
  if (pid == 0) _exit(f());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class nss_fork : public testing::TestWithParam<source> {
 protected:
  void SetUp() override {
    prepare(GetParam());
    ASSERT_TRUE(use_sources("portdex"));
  }
  void TearDown() override { test::remove_sources(); }
};

INSTANTIATE_TEST_SUITE_P(Sources, nss_fork, testing::Values(source::database, source::text_file),
                         source_name);

// Parent and child look up at the same time after the fork: with the
// services file, an offset shared between them would make lookups miss.
TEST_P(nss_fork, ParentAndChildBothAnswerRight) {
  constexpr int kRounds = 5000;
  ASSERT_EQ(wrong_answers(1), 0);  // the sources are open before the fork
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(std::min(wrong_answers(kRounds), 255));
  const int parent_wrong = wrong_answers(kRounds);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong answers in the child";
  EXPECT_EQ(parent_wrong, 0) << "wrong answers in the parent";
}

// A services file long enough that a walk takes a while, and a database
// built from it with one page copied over another further on; the
// database's bytes before the damage go to *sound when it is given.
void prepare_damaged_database(std::string *sound = nullptr) {
  test::remove_sources();
  const std::string list = std::string(kSysconfDir) + "/long-services";
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "service-" + std::to_string(i) + "\t" + std::to_string(i + 1) + "/tcp alias-" +
            std::to_string(i) + "\n";
  test::write_file(list, text);
  build_database(list);
  fs::remove(list);
  std::string bytes = test::read_file(kDatabasePath);
  if (sound != nullptr) *sound = bytes;
  constexpr std::size_t kPage = 4096;
  ASSERT_GE(bytes.size(), 20 * kPage);
  bytes.replace(15 * kPage, kPage, bytes, 5 * kPage, kPage);
  test::replace_file(kDatabasePath, bytes);
}

// fork takes the module's lock; another thread that is inside a walk must
// not keep it waiting, and the child's lookups answer.
TEST(nss_fork_walk, ForkReturnsWhileAnotherThreadWalksADamagedDatabase) {
  prepare_damaged_database();
  ASSERT_TRUE(use_sources("portdex"));
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread walker([&] {
    while (!stop) {
      setservent(0);
      while (getservent() != nullptr) {
      }
      endservent();
      ++walks;
    }
  });
  while (walks == 0) std::this_thread::sleep_for(1ms);
  constexpr int kForks = 50;
  int failed = 0;
  for (int i = 0; i < kForks; ++i) {
    const int status = in_child(10s, [] {
      servent *s = getservbyname("service-7", "tcp");
      return s != nullptr && ntohs(static_cast<std::uint16_t>(s->s_port)) == 8 ? 0 : 1;
    });
    if (status != 0) ++failed;
  }
  stop = true;
  walker.join();
  EXPECT_EQ(failed, 0);
  test::remove_sources();
}

// A child forked while other threads are inside the reader's open or close
// looks up and exits. Lookups that meet the damaged page reopen the
// database at their next lookup, threads that come and go make and close
// contexts, and the database is replaced by a sound one and back, so that
// every context reopens it at the next probe. A child that blocks on a lock
// that fork left held is ended by its alarm.
TEST(nss_fork_churn, ChildForkedWhileOtherThreadsOpenAndCloseLooksUp) {
  // A sanitizer's allocator keeps its own locks across fork: a child of a
  // threaded process can block in malloc, whatever the module does.
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
  std::string sound;
  prepare_damaged_database(&sound);
  // Every other page after the first leaves damaged too: about half the
  // lookups fail, and each failed read reopens the database.
  std::string damaged = test::read_file(kDatabasePath);
  constexpr std::size_t kPage = 4096;
  for (std::size_t at = 3 * kPage; at + kPage <= damaged.size(); at += 2 * kPage)
    damaged.replace(at, kPage, damaged, 2 * kPage, kPage);
  ASSERT_TRUE(use_sources("portdex"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  // Only reentrant calls here: glibc's getservbyname keeps a lock of its own
  // that a child forked while a thread holds it would wait on.
  // Each looks up names all over the file, some of them on the damaged page.
  for (int t = 0; t < 6; ++t) {
    churn.emplace_back([&stop, t] {
      for (int i = t; !stop; i = (i + 97) % 3000) {
        servent s;
        servent *result = nullptr;
        std::array<char, 1024> buf;
        const std::string name = "service-" + std::to_string(i);
        getservbyname_r(name.c_str(), "tcp", &s, buf.data(), buf.size(), &result);
        getservbyport_r(htons(static_cast<std::uint16_t>(i + 1)), "tcp", &s, buf.data(), buf.size(),
                        &result);
      }
    });
  }
  // Threads of one lookup each: more than the module keeps for new threads.
  churn.emplace_back([&stop] {
    while (!stop) {
      std::vector<std::thread> brief;
      for (int i = 0; i < 12; ++i)
        brief.emplace_back([] {
          servent s;
          servent *result = nullptr;
          std::array<char, 1024> buf;
          getservbyname_r("service-2999", "tcp", &s, buf.data(), buf.size(), &result);
        });
      for (std::thread &b : brief) b.join();
    }
  });
  churn.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      test::replace_file(kDatabasePath, i % 2 == 0 ? sound : damaged);
      std::this_thread::sleep_for(500ms);
    }
  });

  // Bounded by count and by time; the children of a batch run at once.
  const int children = fresh_rounds(2000);
  constexpr int kBatch = 20;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int forked = 0;
  int blocked = 0;
  int wrong = 0;
  while (forked < children && std::chrono::steady_clock::now() < deadline) {
    // On the stack: a child leaves nothing of the test's on the heap.
    std::array<pid_t, kBatch> batch;
    std::size_t in_batch = 0;
    for (int i = 0; i < kBatch; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(20);
        // No answer (a damaged page) or the right one.
        servent *s = getservbyname("service-7", "tcp");
        _exit(s == nullptr || ntohs(static_cast<std::uint16_t>(s->s_port)) == 8 ? 0 : 1);
      }
      if (pid > 0) batch[in_batch++] = pid;
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
    }
    for (std::size_t i = 0; i < in_batch; ++i) {
      const pid_t pid = batch[i];
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        ++blocked;
      else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ++wrong;
    }
    forked += static_cast<int>(in_batch);
  }
  stop = true;
  for (std::thread &t : churn) t.join();
  EXPECT_EQ(blocked, 0) << "of " << forked << " children";
  EXPECT_EQ(wrong, 0) << "of " << forked << " children";
  RecordProperty("children", forked);
  test::remove_sources();
}

// --- a run of records that does not ascend --------------------------------

// The udp record of port 25 whose value names another protocol: the
// module's step through the port's protocols (each from the one before)
// would meet the same protocol again, or a lower one, and never end.
struct run_case {
  const char *name;
  const char *udp_value_proto;
};
constexpr run_case kRunCases[] = {{"Repeats", "tcp"}, {"Descends", "abc"}};

void PrintTo(const run_case &c, std::ostream *os) { *os << c.name; }

class nss_inconsistent_run : public testing::TestWithParam<run_case> {};

INSTANTIATE_TEST_SUITE_P(Cases, nss_inconsistent_run, testing::ValuesIn(kRunCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The lookup of port 25 without a protocol, in a child whose module starts
// fresh: 25 for smtp/tcp, 0 for nothing, 100 + the status otherwise.
int port_25_in_child() {
  return in_child(5s, [] {
    void *h = dlopen(kModule, RTLD_NOW);
    if (h == nullptr) return 10;
    auto by_port =
        reinterpret_cast<nss_status (*)(int, const char *, servent *, char *, size_t, int *)>(
            dlsym(h, "_nss_portdex_getservbyport_r"));
    if (by_port == nullptr) return 11;
    servent s;
    std::array<char, 1024> buf;
    int err = 0;
    const nss_status got = by_port(htons(25), nullptr, &s, buf.data(), buf.size(), &err);
    if (got == NSS_STATUS_UNAVAIL) return 0;
    if (got == NSS_STATUS_SUCCESS && std::strcmp(s.s_name, "smtp") == 0 &&
        std::strcmp(s.s_proto, "tcp") == 0 && ntohs(static_cast<std::uint16_t>(s.s_port)) == 25)
      return 25;
    return 100 + got;
  });
}

TEST_P(nss_inconsistent_run, LookupWithoutProtocolEndsWithFilesAnswerOrNone) {
  test::remove_sources();
  install_services_file_text("smtp\t25/tcp\tmail\n");
  const std::vector<std::string> mail = {"mail"};
  test::write_records(
      kDatabasePath,
      {{test::name_key("smtp", "tcp"), test::name_value(25, mail)},
       {test::port_key(25, "tcp"), test::port_value("smtp", "tcp", mail)},
       {test::port_key(25, "udp"), test::port_value("smtp", GetParam().udp_value_proto, mail)}},
      test::checksummed_databases());
  // Built from the services file as it is: the database is trusted.
  struct stat text;
  ASSERT_EQ(stat(kServicesPath, &text), 0);
  const timespec times[2] = {text.st_ctim, text.st_ctim};
  ASSERT_EQ(utimensat(AT_FDCWD, kDatabasePath, times, 0), 0);
  EXPECT_EQ(port_25_in_child(), 25) << "-2: the lookup did not end";
  fs::remove(kServicesPath);
  EXPECT_EQ(port_25_in_child(), 0) << "-2: the lookup did not end";
  test::remove_sources();
}

// Nothing but a regular file is opened: a lookup with a FIFO at either path
// ends at once, as if that file were not there.
TEST(nss_fifo, ALookupWithAFifoAtEitherPathReturnsWithinASecond) {
  for (const char *path : {kDatabasePath, kServicesPath}) {
    SCOPED_TRACE(path);
    test::remove_sources();
    ASSERT_EQ(mkfifo(path, 0600), 0);
    const int status = in_child(1000ms, [] {
      void *h = dlopen(kModule, RTLD_NOW);
      if (h == nullptr) return 10;
      auto by_name =
          reinterpret_cast<nss_status (*)(const char *, const char *, servent *, char *, size_t,
                                          int *)>(dlsym(h, "_nss_portdex_getservbyname_r"));
      auto set = reinterpret_cast<nss_status (*)(int)>(dlsym(h, "_nss_portdex_setservent"));
      if (by_name == nullptr || set == nullptr) return 11;
      servent s;
      std::array<char, 1024> buf;
      int err = 0;
      const nss_status got = by_name("smtp", "tcp", &s, buf.data(), buf.size(), &err);
      if (got != NSS_STATUS_NOTFOUND && got != NSS_STATUS_UNAVAIL) return 12;
      const nss_status walk = set(0);
      return walk == NSS_STATUS_UNAVAIL || walk == NSS_STATUS_SUCCESS ? 0 : 13;
    });
    EXPECT_EQ(status, 0) << "-2: the lookup blocked";
    fs::remove(path);
  }
}

// --- stack ----------------------------------------------------------------

constexpr std::size_t kSmallStack = 24 * 1024;
constexpr std::size_t kMargin = 4 * 1024;

struct stack_probe {
  const char *sources;
  const char *name;
  const char *proto;
  bool found;
};

void *probe_lookup(void *arg) {
  auto *p = static_cast<stack_probe *>(arg);
  servent s;
  servent *result = nullptr;
  std::array<char, 1024> buf;
  getservbyname_r(p->name, p->proto, &s, buf.data(), buf.size(), &result);
  p->found = result != nullptr;
  return nullptr;
}

// Whether a lookup through sources succeeds, in a fresh child (whose
// sources the module reopens), on a thread with a stack of size bytes.
bool succeeds_on_stack(const char *sources, std::size_t size) {
  return in_child(10s, [sources, size] {
           if (__nss_configure_lookup("services", sources) != 0) return 1;
           stack_probe p{sources, "smtp", "tcp", false};
           pthread_attr_t attr;
           pthread_attr_init(&attr);
           if (pthread_attr_setstacksize(&attr, size) != 0) return 2;
           pthread_t t;
           if (pthread_create(&t, &attr, probe_lookup, &p) != 0) return 3;
           pthread_join(t, nullptr);
           return p.found ? 0 : 4;
         }) == 0;
}

// The smallest stack, in steps of 1 KB from the smallest a thread may have,
// on which a lookup through sources succeeds; 0 if none up to limit.
std::size_t least_stack(const char *sources, std::size_t limit) {
  for (std::size_t size = PTHREAD_STACK_MIN; size <= limit; size += 1024) {
    if (succeeds_on_stack(sources, size)) return size;
  }
  return 0;
}

class nss_stack : public testing::TestWithParam<source> {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "sanitizers need stack of their own";
    prepare(GetParam());
    // Loaded and initialised before the children fork.
    ASSERT_TRUE(use_sources("portdex"));
    ASSERT_NE(getservbyname("smtp", "tcp"), nullptr);
  }
  void TearDown() override { test::remove_sources(); }
};

INSTANTIATE_TEST_SUITE_P(Sources, nss_stack, testing::Values(source::database, source::text_file),
                         source_name);

TEST_P(nss_stack, ALookupSucceedsOnASmallThreadStack) {
  EXPECT_TRUE(succeeds_on_stack("portdex", kSmallStack));
  // glibc's files source, on the host's own services file, for comparison.
  const std::size_t files = least_stack("files", 64 * 1024);
  if (files == 0) GTEST_SKIP() << "the files source finds no smtp/tcp here";
  EXPECT_TRUE(succeeds_on_stack("portdex", files + kMargin))
      << "the files source needs " << files << " bytes";
  RecordProperty("files_stack_bytes", static_cast<int>(files));
  RecordProperty("portdex_stack_bytes", static_cast<int>(least_stack("portdex", files + kMargin)));
}

}  // namespace
}  // namespace portdex
