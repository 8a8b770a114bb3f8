// The NSS module where a program can trip over it: lookups on both sides
// of a fork, a fork while another thread walks a damaged database, a FIFO
// at either path, a thread with a small stack, descriptors the program
// takes over from the module, and threads cancelled inside lookups.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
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
#include <random>
#include <string>
#include <thread>
#include <tuple>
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

// The walk's entries as "name port/proto", count of them at most.
std::vector<std::string> walk_entries(std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    const servent *e = getservent();
    if (e == nullptr) break;
    out.push_back(std::string(e->s_name) + " " +
                  std::to_string(ntohs(static_cast<std::uint16_t>(e->s_port))) + "/" + e->s_proto);
  }
  return out;
}

// Entries service-0 to service-(count - 1), ports 1 to count, each with
// one alias: long enough that a walk takes a while.
std::string long_services(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "service-" + std::to_string(i) + "\t" + std::to_string(i + 1) + "/tcp alias-" +
            std::to_string(i) + "\n";
  return text;
}

// An enumeration begun before a fork goes on where it was in both the
// parent and the child, each with lookups between its steps: neither
// process moves the other's place (the services file is longer than a
// stream's buffer), and a lookup does not move its own. With threaded, a
// thread has looked up and gone before (the fork handlers run then).
void walk_on_both_sides(source from, bool threaded) {
  test::remove_sources();
  const std::string list = std::string(kSysconfDir) + "/long-services";
  test::write_file(list, long_services(2000));
  if (from == source::database) build_database(list);
  if (from == source::text_file) install_services_file(list);
  fs::remove(list);
  if (threaded) std::thread([] { wrong_answers(1); }).join();
  setservent(0);
  const std::vector<std::string> all = walk_entries(SIZE_MAX);
  endservent();
  ASSERT_EQ(all.size(), 2000u);
  setservent(0);
  constexpr std::size_t kBefore = 700;
  ASSERT_EQ(walk_entries(kBefore), std::vector<std::string>(all.begin(), all.begin() + kBefore));
  const auto rest_is_right = [&all] {
    std::vector<std::string> rest;
    int wrong = 0;
    for (std::vector<std::string> step; !(step = walk_entries(50)).empty();) {
      rest.insert(rest.end(), step.begin(), step.end());
      servent *s = getservbyname("service-1999", "tcp");
      if (s == nullptr || ntohs(static_cast<std::uint16_t>(s->s_port)) != 2000) ++wrong;
    }
    return wrong == 0 && rest == std::vector<std::string>(all.begin() + kBefore, all.end());
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(rest_is_right() ? 0 : 1);
  const bool parent_right = rest_is_right();
  endservent();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's walk went wrong";
  EXPECT_TRUE(parent_right) << "the parent's walk went wrong";
}

TEST_P(nss_fork, ParentAndChildGoOnWithTheWalk) { walk_on_both_sides(GetParam(), false); }

TEST_P(nss_fork, ParentAndChildGoOnWithTheWalkAfterAThread) {
  walk_on_both_sides(GetParam(), true);
}

// A services file long enough that a walk takes a while, and a database
// built from it with one page copied over another further on; the
// database's bytes before the damage go to *sound when it is given.
void prepare_damaged_database(std::string *sound = nullptr) {
  test::remove_sources();
  const std::string list = std::string(kSysconfDir) + "/long-services";
  test::write_file(list, long_services(3000));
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

// --- descriptors the program takes over -------------------------------------
//
// The module keeps the database open between lookups, on a descriptor the
// program does not know of. The program may put its own object on that
// number (dup2), close every descriptor above 2 and open its own, or close
// it itself; every lookup answers as before, and the program's objects are
// left as they are: never read, written or closed by the module.

enum class takeover { dup2_file, closefrom_then_opens, socket, own_close };
enum class change { nothing, rebuild, edit };

std::string name_of(takeover t) {
  switch (t) {
    case takeover::dup2_file:
      return "Dup2File";
    case takeover::closefrom_then_opens:
      return "CloseFromThenOpens";
    case takeover::socket:
      return "Socket";
    case takeover::own_close:
      return "OwnClose";
  }
  return "?";
}

std::string name_of(change c) {
  return c == change::nothing ? "Nothing" : c == change::rebuild ? "RebuildRunning" : "Edit";
}

// The program's descriptors whose target begins with path: the module's
// descriptors of the file, of an old one too (" (deleted)").
std::vector<int> descriptors_of(const std::string &path) {
  std::vector<int> out;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(path) &&
        (target.size() == path.size() || target.substr(path.size()) == " (deleted)"))
      out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

constexpr char kProgramBytes[] = "the program's own bytes\n";

// An object of the program on a number: a file with its bytes, or one end
// of a connected socket pair.
struct program_object {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int peer = -1;
  off_t offset = 0;
};

void record_identity(program_object *o) {
  struct stat st;
  if (fstat(o->fd, &st) == 0) {
    o->dev = st.st_dev;
    o->ino = st.st_ino;
  }
  o->offset = lseek(o->fd, 0, SEEK_CUR);
}

program_object own_file(const std::string &path) {
  program_object o;
  o.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (o.fd >= 0 && write(o.fd, kProgramBytes, sizeof kProgramBytes - 1) < 0) o.fd = -1;
  if (o.fd >= 0) record_identity(&o);
  return o;
}

program_object own_socket() {
  program_object o;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return o;
  o.fd = ends[0];
  o.peer = ends[1];
  record_identity(&o);
  return o;
}

// Moves o onto fd, as dup2 does.
void move_to(program_object *o, int fd) {
  if (o->fd < 0 || o->fd == fd) return;
  dup2(o->fd, fd);
  close(o->fd);
  o->fd = fd;
}

// Whether o is still on its number as it was: the same object, a file's
// bytes and offset unchanged, a socket that carries what its peer writes
// and nothing else.
bool intact(const program_object &o) {
  struct stat st;
  if (o.fd < 0 || fstat(o.fd, &st) != 0 || st.st_dev != o.dev || st.st_ino != o.ino) return false;
  char buf[64];
  if (S_ISREG(st.st_mode)) {
    const ssize_t n = pread(o.fd, buf, sizeof buf, 0);
    return n == static_cast<ssize_t>(sizeof kProgramBytes - 1) &&
           std::memcmp(buf, kProgramBytes, n) == 0 && lseek(o.fd, 0, SEEK_CUR) == o.offset;
  }
  if (recv(o.peer, buf, sizeof buf, MSG_DONTWAIT) != -1) return false;  // the module wrote
  if (write(o.peer, "ping", 4) != 4) return false;
  return read(o.fd, buf, sizeof buf) == 4 && std::memcmp(buf, "ping", 4) == 0;
}

// Whether a walk lists smtp on 25/tcp, and ends.
bool walk_finds_smtp() {
  bool found = false;
  setservent(0);
  while (servent *e = getservent())
    if (std::strcmp(e->s_name, "smtp") == 0 && std::strcmp(e->s_proto, "tcp") == 0 &&
        ntohs(static_cast<std::uint16_t>(e->s_port)) == 25)
      found = true;
  endservent();
  return found;
}

// The fixture and enough lines after it that lookups read pages the first
// ones did not.
std::string filler_services() {
  std::string text = test::read_file(kFixture);
  for (int i = 0; i < 3000; ++i)
    text += "filler-" + std::to_string(i) + "\t" + std::to_string(20000 + i) + "/tcp\n";
  return text;
}

int wrong_filler_answers() {
  int wrong = 0;
  for (int i = 0; i < 3000; i += 271) {
    servent s;
    servent *result = nullptr;
    std::array<char, 1024> buf;
    const std::string name = "filler-" + std::to_string(i);
    getservbyname_r(name.c_str(), "tcp", &s, buf.data(), buf.size(), &result);
    if (result == nullptr || ntohs(static_cast<std::uint16_t>(s.s_port)) != 20000 + i) ++wrong;
  }
  return wrong;
}

// The takeover, the change, then lookups for longer than the module waits
// between two looks at the files. 0, or the step that went wrong.
int take_over_and_look_up(takeover t, change c) {
  const std::string db = fs::canonical(kDatabasePath).string();
  int fd = -1;
  for (int d : descriptors_of(db)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/self/fd/" + std::to_string(d), ec) == db) fd = d;
  }
  if (fd < 0) return 11;
  const std::string own_path = std::string(kSysconfDir) + "/program-file";
  std::vector<program_object> objects;
  switch (t) {
    case takeover::dup2_file:
      objects.push_back(own_file(own_path));
      move_to(&objects.back(), fd);
      break;
    case takeover::closefrom_then_opens:
      close_range(3, ~0u, 0);
      objects.push_back(own_file(own_path));
      objects.push_back(own_socket());
      break;
    case takeover::socket:
      close(fd);
      objects.push_back(own_socket());
      move_to(&objects.back(), fd);
      break;
    case takeover::own_close:
      close(fd);
      break;
  }
  for (const program_object &o : objects)
    if (o.fd < 0) return 12;
  // Rebuilt by a process of its own, whose descriptors are not this one's:
  // the program's object stays the only thing on the module's old number.
  int running[2] = {-1, -1};
  pid_t rebuilder = -1;
  if (c == change::rebuild) {
    if (pipe(running) != 0) return 13;
    rebuilder = fork();
    if (rebuilder == 0) {
      close(running[1]);
      // Until the test closes its end of the pipe.
      for (pollfd p{running[0], POLLIN, 0}; poll(&p, 1, 0) == 0;) build_database(kServicesPath);
      _exit(0);
    }
    close(running[0]);
    if (rebuilder < 0) return 13;
  }
  if (c == change::edit) install_services_file_text(filler_services());  // the same lines
  int wrong = 0;
  bool walked = true;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    wrong += wrong_answers(1) + wrong_filler_answers();
    walked = walked && walk_finds_smtp();
  }
  if (rebuilder > 0) {
    close(running[1]);
    waitpid(rebuilder, nullptr, 0);
  }
  if (wrong != 0) return 20;
  if (!walked) return 21;
  for (const program_object &o : objects)
    if (!intact(o)) return 22;
  // One descriptor of the database at most, and none of the services file
  // between calls.
  if (descriptors_of(db).size() > 1) return 23;
  if (descriptors_of(fs::canonical(kServicesPath).string()).size() > 0) return 24;
  return 0;
}

class nss_takeover
    : public testing::TestWithParam<std::tuple<takeover, change, bool /* in a forked child */>> {
 protected:
  void SetUp() override {
    test::remove_sources();
    install_services_file_text(filler_services());
    build_database(kServicesPath);  // from the services file: trusted
    ASSERT_TRUE(use_sources("portdex"));
  }
  void TearDown() override { test::remove_sources(); }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, nss_takeover,
    testing::Combine(testing::Values(takeover::dup2_file, takeover::closefrom_then_opens,
                                     takeover::socket, takeover::own_close),
                     testing::Values(change::nothing, change::rebuild, change::edit),
                     testing::Bool()),
    [](const auto &info) {
      return name_of(std::get<0>(info.param)) + name_of(std::get<1>(info.param)) +
             (std::get<2>(info.param) ? "InForkedChild" : "");
    });

// Each case in a child of its own, which may close what it likes; with
// forked, in a child of that child that takes the descriptors over before
// its first lookup.
TEST_P(nss_takeover, LookupsAnswerAndTheProgramsObjectsAreUntouched) {
  // Not a structured binding: clang 14 does not capture one.
  const takeover t = std::get<0>(GetParam());
  const change c = std::get<1>(GetParam());
  const bool forked = std::get<2>(GetParam());
  const int status = in_child(60s, [t, c, forked] {
    if (wrong_answers(1) != 0) return 10;  // the module holds the database open
    if (!forked) return take_over_and_look_up(t, c);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(take_over_and_look_up(t, c));
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return 30;
    return WEXITSTATUS(st);
  });
  EXPECT_EQ(status, 0) << "11: no descriptor of the database, 20: a wrong answer, 21: a walk "
                          "without smtp, 22: the program's object changed, 23, 24: descriptors "
                          "left open, -2: it blocked";
}

// bash's "exec 3<>/dev/tcp/HOST/SERVICE" looks SERVICE up (the module opens
// the database on the lowest free number, 3) and then puts the connection
// on 3. Later lookups by name must leave that connection working. In a
// private network namespace, whose loopback is the test's alone, with
// nsswitch.conf naming the module in a private mount namespace.
TEST(nss_takeover_bash, ADevTcpConnectionOnTheModulesNumberKeepsWorking) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for private network and mount namespaces";
  if (kSanitized) GTEST_SKIP() << "bash is not built with the sanitizer the module needs";
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  // Enough lines that later lookups read leaves the first did not.
  test::remove_sources();
  install_services_file_text(filler_services());
  build_database(kServicesPath);
  const std::string conf = std::string(kSysconfDir) + "/nsswitch.conf";
  test::write_file(conf, "services: portdex\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const int status = in_child(30s, [&] {
    close(out[0]);
    if (unshare(CLONE_NEWNET) != 0) return 77;
    char why[512];
    if (!test::private_mount_namespace(why, sizeof why)) {
      dprintf(out[1], "no mount namespace of its own: %s", why);
      return 78;
    }
    if (mount(conf.c_str(), "/etc/nsswitch.conf", "none", MS_BIND, nullptr) != 0) {
      dprintf(out[1], "cannot bind over /etc/nsswitch.conf: %s", std::strerror(errno));
      return 78;
    }
    // ip link set lo up
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0) return 79;
    lo.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) return 79;
    close(s);
    // An echo server for smtp's port.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(25);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0)
      return 80;
    std::thread echo([listener] {
      const int c = accept(listener, nullptr, nullptr);
      char buf[256];
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;)
        if (write(c, buf, n) != n) break;
      close(c);
    });
    echo.detach();
    // Lookups by name in between, on other leaves, some of them after the
    // module's next look at the files.
    // What bash inherits above 2 is closed first: its first lookup opens
    // the database on 3.
    const char *script =
        "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done\n"
        "exec 3<>/dev/tcp/127.0.0.1/smtp || exit 3\n"
        "for s in filler-1500 filler-2999 filler-7; do\n"
        "  { : <>/dev/tcp/127.0.0.1/$s; } 2>/dev/null\n"
        "done\n"
        "sleep 1.2\n"
        "{ : <>/dev/tcp/127.0.0.1/filler-700; } 2>/dev/null\n"
        "echo hello >&3 || exit 4\n"
        "read -r -t 5 reply <&3 || exit 5\n"
        "echo \"reply:$reply\"\n";
    const run_result r = [&] {
      // run() takes stdout through a pipe of its own.
      return run({"/bin/bash", "-c", script});
    }();
    const std::string said = r.out;
    if (write(out[1], said.data(), said.size()) < 0) return 81;
    return r.status;
  });
  close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(out[0]);
  std::filesystem::remove(conf);
  test::remove_sources();
  if (status == 77) GTEST_SKIP() << "no private network namespace here: " << std::strerror(EPERM);
  EXPECT_EQ(status, 0) << "78: no bind mount, 79: loopback not up, 80: no listener, 3: no "
                          "connection, 4: the write failed, 5: no reply; bash said: "
                       << said;
  EXPECT_EQ(said, "reply:hello\n");
}

// --- cancellation -----------------------------------------------------------
//
// A thread cancelled at a random moment of a walk (getservent, under glibc's
// enumeration lock) or of a keyed lookup stops outside the module: every
// later walk and lookup of the process answers, and nothing is left held.

void *look_up_and_walk(void *) {
  for (int i = 0;; ++i) {
    setservent(0);
    while (getservent() != nullptr) {
    }
    endservent();
    servent s;
    servent *result = nullptr;
    std::array<char, 1024> buf;
    getservbyname_r(i % 2 == 0 ? "smtp" : "www", nullptr, &s, buf.data(), buf.size(), &result);
    getservbyport_r(htons(53), "udp", &s, buf.data(), buf.size(), &result);
    pthread_testcancel();
  }
  return nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

std::size_t open_descriptor_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

class nss_cancel : public testing::TestWithParam<source> {
 protected:
  void SetUp() override {
    prepare(GetParam());
    ASSERT_TRUE(use_sources("portdex"));
  }
  void TearDown() override { test::remove_sources(); }
};

INSTANTIATE_TEST_SUITE_P(Sources, nss_cancel, testing::Values(source::database, source::text_file),
                         source_name);

TEST_P(nss_cancel, ACancelledThreadLeavesEveryLaterLookupAndWalkAnswering) {
  // AddressSanitizer's stack bookkeeping does not follow the unwinding of
  // a cancelled thread: it reports the exiting thread's own stack.
  if (kAddressSanitized) GTEST_SKIP() << "AddressSanitizer does not follow a cancelled thread";
  const int rounds = fresh_rounds(300);
  const int status = in_child(30s, [rounds] {
    // Everything the module keeps is made before the count.
    if (wrong_answers(1) != 0 || !walk_finds_smtp()) return 10;
    const std::size_t descriptors = open_descriptor_count();
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    std::size_t heap_early = 0;
    for (int i = 0; i < rounds; ++i) {
      pthread_t t;
      if (pthread_create(&t, nullptr, look_up_and_walk, nullptr) != 0) return 11;
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
      pthread_cancel(t);
      void *how = nullptr;
      pthread_join(t, &how);
      if (how != PTHREAD_CANCELED) return 12;
      if (i == rounds / 4) heap_early = mallinfo2().uordblks;
    }
    if (wrong_answers(1) != 0) return 20;
    if (!walk_finds_smtp()) return 21;
    if (open_descriptor_count() != descriptors) return 22;
    // Contexts of cancelled threads go back for new ones: the heap grows no
    // further after the first rounds.
    if (mallinfo2().uordblks > heap_early + 256 * 1024) return 23;
    return 0;
  });
  EXPECT_EQ(status, 0) << "-2: a later call blocked, 20: a wrong answer, 21: a walk without "
                          "smtp, 22: a descriptor leaked, 23: memory leaked";
}

}  // namespace
}  // namespace portdex
