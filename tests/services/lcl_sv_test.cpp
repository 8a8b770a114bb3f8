// The services accessor against databases written by the tool, databases
// written record by record, the services file, and no source at all.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../memory/malloc_fault.h"
#include "libdb_writer.h"
#include "memory/limits.h"
#include "portdex/memcluster.h"
#include "portdex/services.h"
#include "services/db.h"
#include "services/lcl_sv_internal.h"
#include "services/limits.h"
#include "services/paths.h"
#include "test_support.h"

namespace portdex {
namespace {

using std::string;
using test::name_key;
using test::port_bytes;
using test::port_key;
using test::read_file;
using test::remove_sources;
using test::replace_file;
using test::stderr_capture;
using test::write_file;

const string kFixture = PORTDEX_FIXTURES "/accessor-services";

// --- Files of PORTDEX_SYSCONFDIR -------------------------------------------

void build_database(const string &services_file) {
  const string cmd = string(PORTDEX_TOOL) + " " + services_file;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  test::match_checksum_setting(kDatabasePath);
}

// --- Records written directly ------------------------------------------------

struct record {
  string key;
  string value;
};

string strings(const std::vector<string> &list) {
  string out;
  for (const string &s : list) out += s + '\0';
  return out;
}

void write_database(const std::vector<record> &records) {
  ::unlink(kDatabasePath);
  test::libdb::writer *h = test::libdb::create(kDatabasePath, 0, test::checksummed_databases());
  ASSERT_NE(h, nullptr);
  for (const record &r : records) {
    db::dbt k{const_cast<char *>(r.key.data()), r.key.size()};
    db::dbt v{const_cast<char *>(r.value.data()), r.value.size()};
    ASSERT_EQ(test::libdb::put(h, &k, &v, 0), 0);
  }
  ASSERT_EQ(test::libdb::close(h), 0);
}

// --- Entries -------------------------------------------------------------------

// A long string as its first characters and its length, so that a failure
// message stays readable.
string shown(const string &s) {
  if (s.size() <= 32) return s;
  return s.substr(0, 8) + "...(" + std::to_string(s.size()) + ")";
}

// "name port/proto alias..." with the port in host order; a null protocol
// shows as (null), an empty alias as "".
string describe(const servent *e) {
  if (e == nullptr) return "null";
  string out = shown(e->s_name) + " " + std::to_string(ntohs(static_cast<uint16_t>(e->s_port))) +
               "/" + (e->s_proto != nullptr ? shown(e->s_proto) : "(null)");
  if ((e->s_port & ~0xffff) != 0) out += " <high port bits>";
  for (char **a = e->s_aliases; *a != nullptr; ++a) {
    out += ' ';
    out += **a ? shown(*a) : "\"\"";
  }
  return out;
}

struct closer {
  void operator()(sv_accessor *sv) const { sv->close(sv); }
};
using accessor = std::unique_ptr<sv_accessor, closer>;

accessor make_accessor() {
  sv_accessor *sv = __vex_lcl_sv();
  EXPECT_NE(sv, nullptr);
  return accessor(sv);
}

string by_name(const accessor &a, const char *name, const char *proto) {
  return describe(a->lookup_name(a.get(), name, proto));
}
string by_port(const accessor &a, unsigned port, const char *proto) {
  return describe(a->lookup_port(a.get(), htons(static_cast<uint16_t>(port)), proto));
}
string next(const accessor &a) { return describe(a->next(a.get())); }

std::vector<string> walk_all(const accessor &a) {
  std::vector<string> out;
  while (servent *e = a->next(a.get())) out.push_back(describe(e));
  return out;
}

// --- Descriptors and stderr ------------------------------------------------------

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

std::set<int> opened_since(const std::set<int> &before) {
  std::set<int> now = open_descriptors();
  for (int fd : before) now.erase(fd);
  return now;
}

// Each test starts and ends with neither source present.
class Accessor : public ::testing::Test {
 protected:
  void SetUp() override { remove_sources(); }
  void TearDown() override { remove_sources(); }
};

// The entries of the fixture in port-then-protocol order, as the database
// walk yields them.
const std::vector<string> kFixtureByPort = {
    "echo 7/tcp",       "echo 7/udp",
    "ssh 22/tcp",       "smtp 25/tcp mail",
    "smtp 25/udp mail", "domain 53/tcp nameserver",
    "domain 53/udp",    "http 80/tcp www www-http",
    "tcponly 98/tcp",   "empty 99/",
};

// The same entries in file order, as the text walk yields them.
const std::vector<string> kFixtureByLine = {
    "smtp 25/tcp mail", "smtp 25/udp mail", "domain 53/udp", "domain 53/tcp nameserver",
    "echo 7/tcp",       "echo 7/udp",       "ssh 22/tcp",    "http 80/tcp www www-http",
    "tcponly 98/tcp",   "empty 99/",
};

struct name_case {
  const char *name;
  const char *proto;
  const char *from_database;
  const char *from_file;
};

// One table for both sources: where they differ, the database answers with
// the alias as the name and the lowest protocol, the file with the official
// name and the first line.
const name_case kNameCases[] = {
    {"smtp", "tcp", "smtp 25/tcp mail", "smtp 25/tcp mail"},
    {"smtp", "udp", "smtp 25/udp mail", "smtp 25/udp mail"},
    {"smtp", nullptr, "smtp 25/tcp mail", "smtp 25/tcp mail"},
    {"domain", nullptr, "domain 53/tcp nameserver", "domain 53/udp"},
    {"mail", "tcp", "mail 25/tcp mail", "smtp 25/tcp mail"},
    {"mail", nullptr, "mail 25/tcp mail", "smtp 25/tcp mail"},
    {"www-http", "tcp", "www-http 80/tcp www www-http", "http 80/tcp www www-http"},
    {"nameserver", "tcp", "nameserver 53/tcp nameserver", "domain 53/tcp nameserver"},
    {"ssh", "tcp", "ssh 22/tcp", "ssh 22/tcp"},  // no aliases: a two-byte value
    {"echo", nullptr, "echo 7/tcp", "echo 7/tcp"},
    {"empty", "", "empty 99/", "empty 99/"},
    {"empty", nullptr, "empty 99/", "empty 99/"},
    {"smtp", "", "null", "null"},
    {"ssh", "udp", "null", "null"},
    {"smt", nullptr, "null", "null"},  // a prefix of a name is no name
    {"smtpx", nullptr, "null", "null"},
    {"SMTP", "tcp", "null", "null"},
    {"", nullptr, "null", "null"},
};

struct port_case {
  unsigned port;
  const char *proto;
  const char *from_database;
  const char *from_file;
};

// The database takes an empty protocol for any; the file matches it only
// with an empty protocol.
const port_case kPortCases[] = {
    {25, "tcp", "smtp 25/tcp mail", "smtp 25/tcp mail"},
    {25, "udp", "smtp 25/udp mail", "smtp 25/udp mail"},
    {25, nullptr, "smtp 25/tcp mail", "smtp 25/tcp mail"},
    {25, "", "smtp 25/tcp mail", "null"},
    {53, nullptr, "domain 53/tcp nameserver", "domain 53/udp"},
    {98, "", "tcponly 98/tcp", "null"},
    {99, "", "empty 99/", "empty 99/"},
    {7, "udp", "echo 7/udp", "echo 7/udp"},
    {25, "sctp", "null", "null"},
    {26, nullptr, "null", "null"},
    {0, nullptr, "null", "null"},
    {65535, nullptr, "null", "null"},
};

// Every case of both tables, in order, against the answers of one source.
void expect_lookups(accessor &a, const char *name_case::*name_answer,
                    const char *port_case::*port_answer) {
  for (const name_case &c : kNameCases) {
    EXPECT_EQ(by_name(a, c.name, c.proto), c.*name_answer)
        << c.name << "/" << (c.proto ? c.proto : "(null)");
  }
  for (const port_case &c : kPortCases) {
    EXPECT_EQ(by_port(a, c.port, c.proto), c.*port_answer)
        << c.port << "/" << (c.proto ? c.proto : "(null)");
  }
}

TEST_F(Accessor, DatabaseLookupsByNameAndByPort) {
  build_database(kFixture);
  accessor a = make_accessor();
  expect_lookups(a, &name_case::from_database, &port_case::from_database);
}

TEST_F(Accessor, FileLookupsRescanFromTheFirstLine) {
  write_file(kServicesPath, read_file(kFixture));
  accessor a = make_accessor();
  // The table goes back and forth through the file: each lookup finds its
  // line wherever the one before stopped.
  expect_lookups(a, &name_case::from_file, &port_case::from_file);
}

TEST_F(Accessor, DatabaseWalkIsInPortOrderOnceThenNullUntilRewind) {
  build_database(kFixture);
  accessor a = make_accessor();
  EXPECT_EQ(walk_all(a), kFixtureByPort);
  EXPECT_EQ(next(a), "null");
  EXPECT_EQ(next(a), "null");
  a->rewind(a.get());
  EXPECT_EQ(walk_all(a), kFixtureByPort);
}

TEST_F(Accessor, FileWalkIsInLineOrderThenNullUntilRewind) {
  write_file(kServicesPath, read_file(kFixture));
  accessor a = make_accessor();
  EXPECT_EQ(walk_all(a), kFixtureByLine);
  EXPECT_EQ(next(a), "null");
  a->rewind(a.get());
  EXPECT_EQ(walk_all(a), kFixtureByLine);
}

TEST_F(Accessor, WalkStartsOverAfterADatabaseLookup) {
  build_database(kFixture);
  accessor a = make_accessor();
  const struct {
    const char *what;
    void (*lookup)(const accessor &);
  } lookups[] = {
      {"get by name", [](const accessor &x) { by_name(x, "smtp", "tcp"); }},
      {"cursor by name", [](const accessor &x) { by_name(x, "http", nullptr); }},
      {"get by port", [](const accessor &x) { by_port(x, 80, "tcp"); }},
      {"cursor by port", [](const accessor &x) { by_port(x, 80, nullptr); }},
      {"not found", [](const accessor &x) { by_name(x, "nosuch", "tcp"); }},
  };
  for (const auto &l : lookups) {
    next(a);
    next(a);
    l.lookup(a);
    EXPECT_EQ(next(a), kFixtureByPort[0]) << l.what;
  }
}

TEST_F(Accessor, FileWalkGoesOnAfterTheLineALookupFound) {
  write_file(kServicesPath, read_file(kFixture));
  accessor a = make_accessor();
  EXPECT_EQ(by_name(a, "echo", "tcp"), "echo 7/tcp");
  EXPECT_EQ(next(a), "echo 7/udp");
  EXPECT_EQ(by_port(a, 53, nullptr), "domain 53/udp");
  EXPECT_EQ(next(a), "domain 53/tcp nameserver");
}

TEST_F(Accessor, ReleaseClosesTheSourceAndTheNextOperationOpensAgain) {
  const std::set<int> before = open_descriptors();
  build_database(kFixture);
  accessor a = make_accessor();
  next(a);
  next(a);
  EXPECT_FALSE(opened_since(before).empty());
  a->release(a.get());
  EXPECT_TRUE(opened_since(before).empty());
  EXPECT_EQ(next(a), kFixtureByPort[0]);

  // Released, it opens whatever is there now: the file, once the database is gone.
  a->release(a.get());
  ::unlink(kDatabasePath);
  write_file(kServicesPath, read_file(kFixture));
  EXPECT_EQ(by_name(a, "mail", "tcp"), "smtp 25/tcp mail");
  a->release(a.get());
  EXPECT_TRUE(opened_since(before).empty());
}

TEST_F(Accessor, AnOpenDatabaseIsKeptWhenItsFileGoes) {
  build_database(kFixture);
  write_file(kServicesPath, read_file(kFixture));
  accessor a = make_accessor();
  EXPECT_EQ(by_name(a, "mail", "tcp"), "mail 25/tcp mail");
  ::unlink(kDatabasePath);
  EXPECT_EQ(by_name(a, "mail", "tcp"), "mail 25/tcp mail");
  a->rewind(a.get());
  EXPECT_EQ(next(a), kFixtureByPort[0]);
}

TEST_F(Accessor, AnOpenFileIsKeptWhenTheDatabaseAppears) {
  write_file(kServicesPath, read_file(kFixture));
  accessor a = make_accessor();
  EXPECT_EQ(by_name(a, "mail", "tcp"), "smtp 25/tcp mail");
  build_database(kFixture);
  EXPECT_EQ(by_name(a, "mail", "tcp"), "smtp 25/tcp mail");
  a->rewind(a.get());
  EXPECT_EQ(next(a), kFixtureByLine[0]);
  a->release(a.get());
  EXPECT_EQ(by_name(a, "mail", "tcp"), "mail 25/tcp mail");
}

// Nothing but a regular file is opened: a FIFO would block the open (and
// every read), a device could have effects of its own.
TEST_F(Accessor, AFifoDeviceOrDirectoryAtEitherPathIsRefusedWithoutBlocking) {
  const struct {
    const char *what;
    void (*make)(const char *path);
  } kinds[] = {
      {"fifo", [](const char *path) { ASSERT_EQ(::mkfifo(path, 0600), 0); }},
      {"device", [](const char *path) { ASSERT_EQ(::symlink("/dev/zero", path), 0); }},
      {"directory", [](const char *path) { ASSERT_EQ(::mkdir(path, 0700), 0); }},
  };
  for (const auto &kind : kinds) {
    for (const char *path : {kServicesPath, kDatabasePath}) {
      SCOPED_TRACE(std::string(kind.what) + " at " + path);
      remove_sources();
      std::filesystem::remove_all(path);
      kind.make(path);
      accessor a = make_accessor();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(by_name(a, "mail", "tcp"), "null");
      EXPECT_EQ(by_port(a, 25, nullptr), "null");
      EXPECT_EQ(next(a), "null");
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      // The other source still answers.
      if (path == kServicesPath) {
        build_database(kFixture);
        EXPECT_EQ(by_name(a, "mail", "tcp"), "mail 25/tcp mail");
      } else {
        write_file(kServicesPath, read_file(kFixture));
        EXPECT_EQ(by_name(a, "mail", "tcp"), "smtp 25/tcp mail");
      }
      std::filesystem::remove_all(path);
    }
  }
}

TEST_F(Accessor, NeitherSourceGivesNullOpensNothingAndEveryOperationTriesAgain) {
  const std::set<int> before = open_descriptors();
  accessor a = make_accessor();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(by_name(a, "smtp", "tcp"), "null");
    EXPECT_EQ(by_name(a, "smtp", nullptr), "null");
    EXPECT_EQ(by_port(a, 25, "tcp"), "null");
    EXPECT_EQ(by_port(a, 25, nullptr), "null");
    EXPECT_EQ(next(a), "null");
    a->rewind(a.get());
    a->release(a.get());
    EXPECT_TRUE(opened_since(before).empty());
  }
  const struct {
    const char *what;
    void (*operation)(const accessor &);
  } operations[] = {
      {"lookup_name", [](const accessor &x) { by_name(x, "echo", "udp"); }},
      {"lookup_port", [](const accessor &x) { by_port(x, 7, "udp"); }},
      {"next", [](const accessor &x) { next(x); }},
      {"rewind", [](const accessor &x) { x->rewind(x.get()); }},
  };
  // Any of them opens a source that has appeared since the last try.
  for (const auto &op : operations) {
    a->release(a.get());
    write_file(kServicesPath, read_file(kFixture));
    op.operation(a);
    EXPECT_FALSE(opened_since(before).empty()) << op.what;
    a->release(a.get());
    remove_sources();
    op.operation(a);
    EXPECT_TRUE(opened_since(before).empty()) << op.what;
  }
}

TEST_F(Accessor, AServicesDbThatIsNoDatabaseFallsBackToTheFileSilently) {
  write_file(kDatabasePath, "this is not a database\n" + string(8192, 'x'));
  write_file(kServicesPath, read_file(kFixture));
  const std::set<int> before = open_descriptors();
  stderr_capture capture;
  {
    accessor a = make_accessor();
    EXPECT_EQ(by_name(a, "mail", "tcp"), "smtp 25/tcp mail");
    EXPECT_EQ(by_port(a, 53, nullptr), "domain 53/udp");
    EXPECT_EQ(next(a), "domain 53/tcp nameserver");
    a->release(a.get());
    ::unlink(kServicesPath);
    EXPECT_EQ(by_name(a, "mail", "tcp"), "null");
    EXPECT_EQ(next(a), "null");
  }
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(opened_since(before).empty());
}

TEST_F(Accessor, SourcesAreMarkedCloseOnExec) {
  const struct {
    const char *what;
    bool database;
  } sources[] = {{"database", true}, {"services file", false}};
  for (const auto &s : sources) {
    remove_sources();
    if (s.database) {
      build_database(kFixture);
    } else {
      write_file(kServicesPath, read_file(kFixture));
    }
    const std::set<int> before = open_descriptors();
    accessor a = make_accessor();
    EXPECT_EQ(by_name(a, "smtp", "tcp"), "smtp 25/tcp mail");
    const std::set<int> opened = opened_since(before);
    EXPECT_FALSE(opened.empty()) << s.what;
    for (int fd : opened) {
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << s.what << " fd " << fd;
    }
  }
}

// A program that closed its standard input (or all three streams) gets no
// source on those numbers: a stray read or write of its own would land in
// the file.
TEST_F(Accessor, SourcesAreNeverOpenedOnTheStandardStreams) {
  for (const bool database : {true, false}) {
    remove_sources();
    if (database)
      build_database(kFixture);
    else
      write_file(kServicesPath, read_file(kFixture));
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    const std::set<int> before = open_descriptors();
    accessor a = make_accessor();
    EXPECT_EQ(by_name(a, "smtp", "tcp"), "smtp 25/tcp mail");
    const std::set<int> opened = opened_since(before);
    ASSERT_EQ(::dup2(saved, 0), 0);
    ::close(saved);
    ASSERT_EQ(opened.size(), 1u) << database;
    EXPECT_GT(*opened.begin(), 2) << database;
    for (int fd : opened) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << database;
  }
}

// --- Descriptors the program takes over -------------------------------------
//
// The program may close the accessor's descriptor or put its own object on
// the number (dup2, or a close and a new open) without knowing of it. The
// accessor answers as before, and leaves the program's object as it is:
// never read, written or closed.

enum class takeover { file, socket, pipe, closed };

const char *name_of(takeover t) {
  switch (t) {
    case takeover::file:
      return "a file";
    case takeover::socket:
      return "a socket";
    case takeover::pipe:
      return "a pipe";
    case takeover::closed:
      return "nothing";
  }
  return "?";
}

constexpr char kProgramBytes[] = "the program's own bytes\n";

// What the program put on a number.
struct program_object {
  int fd = -1;  // -1: it closed the number and left it
  dev_t dev = 0;
  ino_t ino = 0;
  int peer = -1;  // the other end of a socket or pipe
  off_t offset = 0;
};

program_object take_over(int fd, takeover t, const string &file) {
  program_object o;
  int ends[2] = {-1, -1};
  int own = -1;
  switch (t) {
    case takeover::file:
      own = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      EXPECT_EQ(::write(own, kProgramBytes, sizeof kProgramBytes - 1),
                static_cast<ssize_t>(sizeof kProgramBytes - 1));
      break;
    case takeover::socket:
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
      break;
    case takeover::pipe:
      EXPECT_EQ(::pipe(ends), 0);
      break;
    case takeover::closed:
      ::close(fd);
      return o;
  }
  if (own < 0) {
    own = ends[0];
    o.peer = ends[1];
  }
  EXPECT_EQ(::dup2(own, fd), fd);
  ::close(own);
  o.fd = fd;
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  o.dev = st.st_dev;
  o.ino = st.st_ino;
  o.offset = ::lseek(fd, 0, SEEK_CUR);
  return o;
}

// The program's object is on its number as it was: the same object, a
// file's bytes and offset unchanged, nothing read from or written to a
// socket or pipe.
testing::AssertionResult intact(const program_object &o) {
  if (o.fd < 0) return testing::AssertionSuccess();
  struct stat st;
  if (::fstat(o.fd, &st) != 0) return testing::AssertionFailure() << "closed";
  if (st.st_dev != o.dev || st.st_ino != o.ino)
    return testing::AssertionFailure() << "another object on the number";
  char buf[64];
  if (S_ISREG(st.st_mode)) {
    const ssize_t n = ::pread(o.fd, buf, sizeof buf, 0);
    if (n < 0 || string(buf, n) != kProgramBytes)
      return testing::AssertionFailure() << "the file's bytes changed";
    if (::lseek(o.fd, 0, SEEK_CUR) != o.offset)
      return testing::AssertionFailure() << "the file's offset moved";
    return testing::AssertionSuccess();
  }
  // Whatever the peer wrote arrives whole, and nothing came from the accessor.
  if (S_ISSOCK(st.st_mode) && ::recv(o.peer, buf, sizeof buf, MSG_DONTWAIT) != -1)
    return testing::AssertionFailure() << "the accessor wrote to the socket";
  if (::write(o.peer, "ping", 4) != 4) return testing::AssertionFailure() << "peer gone";
  if (::read(o.fd, buf, sizeof buf) != 4 || string(buf, 4) != "ping")
    return testing::AssertionFailure() << "the data was not the peer's";
  return testing::AssertionSuccess();
}

void drop(program_object &o) {
  if (o.fd >= 0) ::close(o.fd);
  if (o.peer >= 0) ::close(o.peer);
  o = {};
}

TEST_F(Accessor, ADescriptorTakenOverIsLeftToTheProgramAndTheSourceOpenedAgain) {
  const string own_file = string(kSysconfDir) + "/program-file";
  for (const bool database : {true, false}) {
    for (const takeover t : {takeover::file, takeover::socket, takeover::pipe, takeover::closed}) {
      // With the same file at the path, or another one put there since.
      for (const bool replaced : {false, true}) {
        SCOPED_TRACE(string(database ? "database" : "services file") + ", " + name_of(t) +
                     (replaced ? ", replaced at the path" : ""));
        remove_sources();
        if (database)
          build_database(kFixture);
        else
          write_file(kServicesPath, read_file(kFixture));
        const std::set<int> before = open_descriptors();
        accessor a = make_accessor();
        ASSERT_EQ(by_name(a, "smtp", "tcp"), "smtp 25/tcp mail");
        const std::set<int> opened = opened_since(before);
        ASSERT_EQ(opened.size(), 1u);
        const int fd = *opened.begin();
        program_object o = take_over(fd, t, own_file);
        if (replaced && database) build_database(kFixture);
        if (replaced && !database) replace_file(kServicesPath, read_file(kFixture));

        EXPECT_EQ(by_name(a, "smtp", "tcp"), "smtp 25/tcp mail");
        EXPECT_EQ(by_port(a, 53, "udp"), "domain 53/udp");
        a->rewind(a.get());
        EXPECT_EQ(walk_all(a), database ? kFixtureByPort : kFixtureByLine);
        EXPECT_TRUE(intact(o));
        a->release(a.get());
        EXPECT_TRUE(intact(o)) << "after release";
        EXPECT_EQ(by_name(a, "mail", "tcp"), database ? "mail 25/tcp mail" : "smtp 25/tcp mail");
        a.reset();
        EXPECT_TRUE(intact(o)) << "after close";
        drop(o);
        EXPECT_TRUE(opened_since(before).empty());
      }
    }
  }
  ::unlink(own_file.c_str());
}

// The same while a walk of the services file is under way: it goes on from
// where it was while the file at the path is the one it read.
TEST_F(Accessor, AFileWalkGoesOnAfterItsDescriptorIsTakenOver) {
  // Longer than a stream's buffer: the walk reads the file again after the
  // takeover.
  string text = read_file(kFixture);
  for (int i = 0; i < 1000; ++i)
    text += "filler-" + std::to_string(i) + "\t" + std::to_string(1000 + i) + "/tcp\n";
  write_file(kServicesPath, text);
  const std::vector<string> whole = walk_all(make_accessor());
  ASSERT_EQ(whole.size(), kFixtureByLine.size() + 1000);
  const string own_file = string(kSysconfDir) + "/program-file";
  const std::set<int> before = open_descriptors();
  accessor a = make_accessor();
  std::vector<string> walked = {next(a), next(a)};
  const std::set<int> opened = opened_since(before);
  ASSERT_EQ(opened.size(), 1u);
  program_object o = take_over(*opened.begin(), takeover::file, own_file);
  for (string e; (e = next(a)) != "null";) walked.push_back(e);
  EXPECT_EQ(walked, whole);
  EXPECT_TRUE(intact(o));
  a.reset();
  EXPECT_TRUE(intact(o));
  drop(o);
  EXPECT_TRUE(opened_since(before).empty());
  ::unlink(own_file.c_str());
}

// A caller passes back the strings of an entry the accessor returned: for
// each entry of a walk, look it up again by its own name, alias and port.
TEST_F(Accessor, LookupsTakeStringsTheAccessorReturned) {
  const struct {
    const char *what;
    bool database;
  } sources[] = {{"database", true}, {"services file", false}};
  for (const auto &s : sources) {
    remove_sources();
    if (s.database) {
      build_database(kFixture);
    } else {
      write_file(kServicesPath, read_file(kFixture));
    }
    const std::vector<string> &order = s.database ? kFixtureByPort : kFixtureByLine;
    accessor a = make_accessor();
    for (std::size_t i = 0; i < order.size(); ++i) {
      SCOPED_TRACE(string(s.what) + ": " + order[i]);
      auto nth = [&] {
        a->rewind(a.get());
        servent *e = nullptr;
        for (std::size_t k = 0; k <= i; ++k) e = a->next(a.get());
        return e;
      };
      servent *e = nth();
      ASSERT_EQ(describe(e), order[i]);
      EXPECT_EQ(describe(a->lookup_name(a.get(), e->s_name, e->s_proto)), order[i]);
      e = nth();
      EXPECT_EQ(describe(a->lookup_port(a.get(), e->s_port, e->s_proto)), order[i]);
      e = nth();
      if (e->s_aliases[0] != nullptr) {
        const string alias = e->s_aliases[0];
        const int port = e->s_port;
        servent *found = a->lookup_name(a.get(), e->s_aliases[0], e->s_proto);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->s_port, port);
        EXPECT_EQ(string(found->s_name),
                  s.database ? alias : string(order[i], 0, order[i].find(' ')));
      }
    }
  }
}

// --- Databases written record by record ------------------------------------------

TEST_F(Accessor, LookupsReadTheExactKey) {
  // Keys that differ from the lookup's only in the zero byte or one more
  // character: a keyed read finds none of them.
  const std::vector<record> near = {
      {"smtp/tcp", port_bytes(1)},
      {name_key("smtp", "tcpx"), port_bytes(2)},
      {port_key(25, "tcpx"), strings({"near/tcpx"})},
      {port_key(25, "tc"), strings({"near/tc"})},
  };
  write_database(near);
  {
    accessor a = make_accessor();
    EXPECT_EQ(by_name(a, "smtp", "tcp"), "null");
    EXPECT_EQ(by_port(a, 25, "tcp"), "null");
  }
  std::vector<record> exact = near;
  exact.push_back({name_key("smtp", "tcp"), port_bytes(25) + strings({"mail"})});
  exact.push_back({port_key(25, "tcp"), strings({"smtp/tcp", "mail"})});
  write_database(exact);
  accessor a = make_accessor();
  EXPECT_EQ(by_name(a, "smtp", "tcp"), "smtp 25/tcp mail");
  EXPECT_EQ(by_port(a, 25, "tcp"), "smtp 25/tcp mail");
  // Without a protocol, the lowest key of the name or port: here the key
  // without its zero byte, whose last byte the decoding overwrites.
  EXPECT_EQ(by_name(a, "smtp", nullptr), "smtp 1/tc");
  EXPECT_EQ(by_port(a, 25, nullptr), "near 25/tc");
}

TEST_F(Accessor, DecodesRecordsTheToolNeverWrites) {
  std::vector<string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(string("a").append(std::to_string(i)));
  string first34 = "many 1/tcp";
  for (int i = 0; i < 34; ++i) first34 += " a" + std::to_string(i);

  write_database({
      {name_key("a/b", "tcp"), port_bytes(5) + strings({"x"})},
      {name_key("many", "tcp"), port_bytes(1) + strings(forty)},
      {port_key(9, "tcp"), strings({"noslash", "alias"})},
      {name_key("bare", "tcp"), port_bytes(22)},
      {name_key("padded", "tcp"), port_bytes(23) + string(1, '\0')},
      {port_key(2, "tcp"), "ab"},
  });
  accessor a = make_accessor();
  EXPECT_EQ(by_name(a, "a/b", "tcp"), "a 5/b/tcp x");
  EXPECT_EQ(by_name(a, "many", "tcp"), first34);
  EXPECT_EQ(by_port(a, 9, "tcp"), "noslash 9/(null) alias");
  EXPECT_EQ(by_name(a, "bare", "tcp"), "bare 22/tcp");
  // A zero byte behind the port bytes is one empty alias.
  EXPECT_EQ(by_name(a, "padded", "tcp"), "padded 23/tcp \"\"");
  // The shortest port value: its last byte ends its only string.
  EXPECT_EQ(by_port(a, 2, "tcp"), "a 2/(null)");
}

TEST_F(Accessor, NamesAroundTheSizeOfTheLineBuffer) {
  const string fits(8188, 'f');      // fits/tcp and its zero byte: 8193 bytes
  const string too_long(8189, 'l');  // 8194 bytes
  write_database({
      {name_key(fits, "tcp"), port_bytes(1) + strings({"a"})},
      // Found by a keyed read only, which the lookup must not make.
      {name_key(too_long, "tcp"), port_bytes(2)},
      {port_key(3, "tcp"), strings({"short/tcp", too_long})},
  });
  accessor a = make_accessor();
  EXPECT_EQ(by_name(a, fits.c_str(), "tcp"), shown(fits) + " 1/tcp a");
  // Too long for a key: the walk finds it as an alias.
  EXPECT_EQ(by_name(a, too_long.c_str(), "tcp"), "short 3/tcp " + shown(too_long));
  // Without a protocol the key fits, and the record found by the cursor has
  // a key longer than the line buffer: cut, and still terminated.
  EXPECT_EQ(by_name(a, too_long.c_str(), nullptr), shown(too_long) + " 2/tc");
}

TEST_F(Accessor, AScanMatchesNoProtocolAgainstAnEntryWithNone) {
  const string alias(8192, 'n');  // too long for a key with any protocol
  write_database({
      {port_key(1, "tcp"), strings({"noslash", alias})},
      {port_key(2, "tcp"), strings({"found/tcp", alias})},
  });
  accessor a = make_accessor();
  EXPECT_EQ(by_name(a, alias.c_str(), "tcp"), "found 2/tcp " + shown(alias));
  EXPECT_EQ(by_name(a, alias.c_str(), nullptr), "noslash 1/(null) " + shown(alias));
}

TEST_F(Accessor, WalkGoesOnAfterTheEntryADatabaseScanFound) {
  const string alias(8189, 'w');
  write_database({
      {port_key(1, "tcp"), strings({"one/tcp"})},
      {port_key(2, "tcp"), strings({"two/tcp", alias})},
      {port_key(3, "tcp"), strings({"three/tcp"})},
      {name_key("one", "tcp"), port_bytes(1)},
  });
  accessor a = make_accessor();
  EXPECT_EQ(next(a), "one 1/tcp");
  EXPECT_EQ(by_name(a, alias.c_str(), "tcp"), "two 2/tcp " + shown(alias));
  EXPECT_EQ(next(a), "three 3/tcp");
  EXPECT_EQ(next(a), "null");
  // A scan that finds nothing leaves the walk at its end.
  EXPECT_EQ(by_name(a, string(8189, 'x').c_str(), "tcp"), "null");
  EXPECT_EQ(next(a), "null");
}

TEST_F(Accessor, ARefusedPortRecordEndsTheWalk) {
  write_database({
      {port_key(1, "tcp"), strings({"one/tcp"})},
      {port_key(2, "tcp"), "x"},
      {port_key(3, "tcp"), strings({"three/tcp"})},
  });
  accessor a = make_accessor();
  EXPECT_EQ(next(a), "one 1/tcp");
  EXPECT_EQ(next(a), "null");
  EXPECT_EQ(by_port(a, 2, "tcp"), "null");
  EXPECT_EQ(by_port(a, 3, "tcp"), "three 3/tcp");
}

// An empty key sorts before every other and has no first byte: the walk
// skips it as it skips name records.
TEST_F(Accessor, TheWalkSkipsAnEmptyKey) {
  write_database({
      {"", "x"},
      {port_key(1, "tcp"), strings({"one/tcp"})},
      {port_key(2, "udp"), strings({"two/udp"})},
  });
  accessor a = make_accessor();
  EXPECT_EQ(walk_all(a), (std::vector<string>{"one 1/tcp", "two 2/udp"}));
}

// A long alias of a database entry, passed back to a lookup that scans:
// the walk's reads reuse the bytes it lies in.
TEST_F(Accessor, ALongAliasPassedBackToAScan) {
  const string fits(8189, 'a');    // copied whole before the scan
  const string longer(9000, 'b');  // longer than any string of linebuf
  write_database({
      {port_key(1, "tcp"), strings({"one/tcp", fits})},
      {port_key(2, "tcp"), strings({"two/tcp", longer})},
  });
  accessor a = make_accessor();
  servent *e = a->next(a.get());
  ASSERT_EQ(describe(e), "one 1/tcp " + shown(fits));
  EXPECT_EQ(describe(a->lookup_name(a.get(), e->s_aliases[0], "tcp")), "one 1/tcp " + shown(fits));

  e = a->next(a.get());
  ASSERT_EQ(describe(e), "two 2/tcp " + shown(longer));
  // Too long to copy, and it would be overwritten while it is compared:
  // refused. The same name from the caller's own memory is found.
  EXPECT_EQ(describe(a->lookup_name(a.get(), e->s_aliases[0], "tcp")), "null");
  EXPECT_EQ(by_name(a, longer.c_str(), "tcp"), "two 2/tcp " + shown(longer));
}

// The module's walk over the protocols of one name or port: each protocol
// once, in byte order, a protocol that another one begins included, and
// nothing of the next name or port.
TEST_F(Accessor, LookupsAfterAProtocolStepThroughTheProtocolsOfOneKey) {
  write_file(kServicesPath,
             "foo 5/tcp\nfoo 6/tcpx\nfoo 7/udp\nfooa 9/tcp\n"
             "bar 5/tcp6\nbar 5/ddp\n");
  build_database(kServicesPath);
  accessor a = make_accessor();
  auto name_after = [&a](const char *after) {
    return describe(sv_lookup_name_after(a.get(), "foo", after));
  };
  auto port_after = [&a](const char *after) {
    return describe(sv_lookup_port_after(a.get(), htons(5), after));
  };
  EXPECT_EQ(name_after(nullptr), "foo 5/tcp");
  EXPECT_EQ(name_after("tcp"), "foo 6/tcpx");
  EXPECT_EQ(name_after("tcpx"), "foo 7/udp");
  EXPECT_EQ(name_after("udp"), "null");
  EXPECT_EQ(name_after("aaa"), "foo 5/tcp");
  EXPECT_EQ(port_after(nullptr), "bar 5/ddp");
  EXPECT_EQ(port_after("ddp"), "foo 5/tcp");
  EXPECT_EQ(port_after("tcp"), "bar 5/tcp6");
  EXPECT_EQ(port_after("tcp6"), "null");
  EXPECT_TRUE(sv_reads_database(a.get()));

  // The C lookups are as before, and the walk starts over after these too.
  EXPECT_EQ(by_name(a, "foo", nullptr), "foo 5/tcp");
  EXPECT_EQ(next(a), "bar 5/ddp");

  // From the services file there is no such step.
  ::unlink(kDatabasePath);
  a->release(a.get());
  EXPECT_EQ(name_after(nullptr), "null");
  EXPECT_EQ(port_after(nullptr), "null");
  EXPECT_FALSE(sv_reads_database(a.get()));
}

// A record on a page that fails its checks is a failed read, which the
// module tells from a missing record; the next lookup reads again.
TEST_F(Accessor, AFailedReadIsToldFromAMissingRecord) {
  string text = "smtp 25/tcp mail\n";
  for (int i = 0; i < 400; ++i)
    text += "filler-" + std::to_string(i) + " " + std::to_string(1000 + i) + "/tcp\n";
  write_file(kServicesPath, text);
  build_database(kServicesPath);
  ::unlink(kServicesPath);
  // The length of smtp/tcp's port record value (which no other record
  // holds) reaches past its page, which fails its checks.
  string db = read_file(kDatabasePath);
  const std::size_t at = db.find(string("smtp/tcp\0mail\0", 14));
  ASSERT_NE(at, string::npos);
  ASSERT_GE(at, 3u);
  db[at - 3] = db[at - 2] = '\xff';
  write_file(kDatabasePath, db);

  accessor a = make_accessor();
  EXPECT_EQ(by_name(a, "nosuch", "tcp"), "null");
  EXPECT_FALSE(sv_read_failed(a.get()));
  EXPECT_EQ(by_port(a, 25, "tcp"), "null");
  EXPECT_TRUE(sv_read_failed(a.get()));
  EXPECT_EQ(by_name(a, "filler-399", "tcp"), "filler-399 1399/tcp");
  EXPECT_FALSE(sv_read_failed(a.get()));
}

// --- sv_decode_record on its own --------------------------------------------------

// One record decoded into a record of its own; the entry's aliases point
// into value.
struct decoding {
  string key;
  string value;
  lclsv_file sv;
  servent *entry;

  bool linebuf_untouched() const {
    for (char c : sv.linebuf) {
      if (c != '#') return false;
    }
    return true;
  }
};

std::unique_ptr<decoding> decode(const string &key, const string &value) {
  auto d = std::make_unique<decoding>();
  d->key = key;
  d->value = value;
  std::memset(d->sv.linebuf, '#', sizeof d->sv.linebuf);
  db::dbt k{d->key.data(), d->key.size()};
  db::dbt v{d->value.data(), d->value.size()};
  d->entry = sv_decode_record(&d->sv, &k, &v);
  return d;
}

TEST(DecodeRecord, RefusesRecordsTooShortForTheirKindAndChangesNothing) {
  const struct {
    const char *what;
    string key;
    string value;
  } cases[] = {
      {"empty key", "", port_bytes(1) + strings({"x"})},
      {"port key of 3 bytes", string(3, '\0'), strings({"a/tcp"})},
      {"port key of 1 byte", string(1, '\0'), strings({"a/tcp"})},
      {"empty port value", port_key(1, "tcp"), ""},
      {"port value of 1 byte", port_key(1, "tcp"), string(1, '\0')},
      {"empty name value", name_key("a", "tcp"), ""},
      {"name value of 1 byte", name_key("a", "tcp"), "\x01"},
      // The first string with its zero byte is one byte too long for linebuf.
      {"port value too long for linebuf", port_key(1, "tcp"), string(8193, 'x') + '\0' + "y"},
  };
  for (const auto &c : cases) {
    auto d = decode(c.key, c.value);
    EXPECT_EQ(d->entry, nullptr) << c.what;
    EXPECT_EQ(d->value, c.value) << c.what;
    EXPECT_TRUE(d->linebuf_untouched()) << c.what;
  }
}

TEST(DecodeRecord, AcceptsTheLongestFirstStringAndKeepsATwoByteValue) {
  auto d = decode(port_key(1, "tcp"), string(8192, 'x') + '\0');
  EXPECT_EQ(describe(d->entry), shown(string(8192, 'x')) + " 1/(null)");

  // Network order 0x1916: a zero written over the last byte would make it 0x1900.
  const string two = port_bytes(0x1916);
  d = decode(name_key("ssh", "tcp"), two);
  EXPECT_EQ(describe(d->entry), "ssh 6422/tcp");
  EXPECT_EQ(d->value, two);

  // Without its zero byte the last alias is cut by one character.
  d = decode(name_key("smtp", "tcp"), port_bytes(25) + "mail");
  EXPECT_EQ(describe(d->entry), "smtp 25/tcp mai");
}

TEST(DecodeRecord, AKeyAlreadyInTheLineBufferIsTaken) {
  static lclsv_file sv;
  const string key = name_key("smtp", "tcp");
  std::memcpy(sv.linebuf, key.data(), key.size());
  string value = port_bytes(25) + strings({"mail"});
  db::dbt k{sv.linebuf, key.size()};
  db::dbt v{value.data(), value.size()};
  EXPECT_EQ(describe(sv_decode_record(&sv, &k, &v)), "smtp 25/tcp mail");

  // A port key in linebuf: the port is read before linebuf is written.
  const string pkey = port_key(7, "udp");
  std::memcpy(sv.linebuf, pkey.data(), pkey.size());
  value = strings({"echo/udp"});
  k = {sv.linebuf, pkey.size()};
  v = {value.data(), value.size()};
  EXPECT_EQ(describe(sv_decode_record(&sv, &k, &v)), "echo 7/udp");
}

// --- Memory ----------------------------------------------------------------------

// Blocks of this size held now, from the allocator's report.
long held_blocks(std::size_t size) {
  char *text = nullptr;
  std::size_t len = 0;
  FILE *out = ::open_memstream(&text, &len);
  __memstats(out);
  std::fclose(out);
  long held = -1;
  for (char *line = std::strtok(text, "\n"); line != nullptr; line = std::strtok(nullptr, "\n")) {
    unsigned long s, gets, rem;
    if (std::sscanf(line + 2, "%lu: %lu gets, %lu rem", &s, &gets, &rem) == 3 && s == size) {
      held = static_cast<long>(rem);
    }
  }
  std::free(text);
  return held;
}

TEST(AccessorMemory, CreationFailsWithEnomemWhenTheObjectCannotBeTaken) {
  // Only a fresh allocator has to malloc for the object: its first get
  // sets it up.
  portdex_test::fail_malloc_call(1);
  errno = 0;
  const int ret = __meminit(0, 0);
  portdex_test::fail_malloc_call(0);
  if (ret != -1 || errno != ENOMEM) GTEST_SKIP() << "the allocator is in use in this process";

  portdex_test::fail_malloc_call(1);
  errno = 0;
  EXPECT_EQ(__vex_lcl_sv(), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  portdex_test::fail_malloc_call(0);
  EXPECT_EQ(__memactive(), 0);
}

TEST(AccessorMemory, CreationFailsWithEnomemWhenTheStateCannotBeTakenAndGivesTheObjectBack) {
  // Afterwards the object's size has a free block, so the next creation
  // mallocs only for the state, which is too large for the lists.
  sv_accessor *warm = __vex_lcl_sv();
  ASSERT_NE(warm, nullptr);
  warm->close(warm);
  ASSERT_EQ(held_blocks(sizeof(sv_accessor)), 0);

  portdex_test::fail_malloc_call(1);
  errno = 0;
  EXPECT_EQ(__vex_lcl_sv(), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  portdex_test::fail_malloc_call(0);
  EXPECT_EQ(held_blocks(sizeof(sv_accessor)), 0);

  sv_accessor *again = __vex_lcl_sv();
  ASSERT_NE(again, nullptr);
  again->close(again);
}

TEST(AccessorMemory, SlotsAreInPlaceAndCloseGivesBothBlocksBack) {
  remove_sources();
  build_database(kFixture);
  // A large get whose malloc failed stays counted for the process's life
  // (as the ENOMEM case above leaves it), so the two blocks are counted by
  // size, and __memactive is asked only of a quiet allocator.
  const bool quiet = __memactive() == 0;
  const long objects = std::max(held_blocks(sizeof(sv_accessor)), 0L);
  const long large = std::max(held_blocks(portdex::kDefaultMaxSize), 0L);
  sv_accessor *sv = __vex_lcl_sv();
  ASSERT_NE(sv, nullptr);
  EXPECT_NE(sv->state, nullptr);
  EXPECT_EQ(sv->spare1, nullptr);
  EXPECT_EQ(sv->spare2, nullptr);
  EXPECT_EQ(__memactive(), 1);
  EXPECT_EQ(held_blocks(sizeof(sv_accessor)), objects + 1);
  EXPECT_EQ(held_blocks(portdex::kDefaultMaxSize), large + 1);
  // Opening the database takes its cache and the reader's buffers; after
  // that nothing is allocated per lookup.
  unsigned long calls = 0;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) calls = portdex_test::malloc_calls();
    EXPECT_EQ(describe(sv->lookup_name(sv, "smtp", "tcp")), "smtp 25/tcp mail");
    EXPECT_EQ(describe(sv->lookup_port(sv, htons(53), nullptr)), "domain 53/tcp nameserver");
    EXPECT_NE(sv->next(sv), nullptr);
  }
  EXPECT_EQ(portdex_test::malloc_calls(), calls);
  sv->close(sv);
  EXPECT_EQ(held_blocks(sizeof(sv_accessor)), objects);
  EXPECT_EQ(held_blocks(portdex::kDefaultMaxSize), large);
  if (quiet) {
    EXPECT_EQ(__memactive(), 0);
  }
  remove_sources();
}

TEST(AccessorMemory, OneInStorageOfTheCallersTakesNothingFromTheAllocatorAndClosesItsSources) {
  remove_sources();
  build_database(kFixture);
  const std::set<int> before = open_descriptors();
  const int active = __memactive();
  auto storage = std::make_unique<sv_storage>();
  for (int round = 0; round < 2; ++round) {
    // The storage holds a new accessor once the last one is closed.
    sv_accessor *sv = sv_create_in(storage.get());
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(static_cast<void *>(sv), static_cast<void *>(storage->bytes));
    EXPECT_EQ(sv->spare1, nullptr);
    EXPECT_EQ(sv->spare2, nullptr);
    EXPECT_EQ(describe(sv->lookup_name(sv, "smtp", "tcp")), "smtp 25/tcp mail");
    EXPECT_EQ(describe(sv->lookup_port(sv, htons(53), nullptr)), "domain 53/tcp nameserver");
    EXPECT_EQ(describe(sv->next(sv)), kFixtureByPort[0]);
    EXPECT_FALSE(opened_since(before).empty());
    sv->close(sv);
    EXPECT_TRUE(opened_since(before).empty());
    EXPECT_EQ(__memactive(), active);
  }
  // Without the database, from the services file.
  remove_sources();
  write_file(kServicesPath, read_file(kFixture));
  sv_accessor *sv = sv_create_in(storage.get());
  EXPECT_EQ(describe(sv->lookup_name(sv, "mail", "tcp")), "smtp 25/tcp mail");
  sv->close(sv);
  EXPECT_TRUE(opened_since(before).empty());
  remove_sources();
}

// --- Lookups decoded straight into a caller's buffer ---------------------------

// Whether every string of e, and its alias list, lies in [buf, buf + size).
bool inside(const servent &e, const char *buf, std::size_t size) {
  const auto in = [&](const char *s) {
    return s >= buf && s < buf + size && std::memchr(s, '\0', buf + size - s) != nullptr;
  };
  const auto *list = reinterpret_cast<const char *>(e.s_aliases);
  if (!in(e.s_name) || !in(e.s_proto) || list < buf || list >= buf + size) return false;
  if (reinterpret_cast<std::uintptr_t>(list) % alignof(char *) != 0) return false;
  std::size_t n = 0;
  while (e.s_aliases[n] != nullptr) ++n;
  if (list + (n + 1) * sizeof(char *) > buf + size) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!in(e.s_aliases[i])) return false;
  return true;
}

TEST(AccessorInto, GivesTheLookupsEntryInTheCallersBufferOrErangeWhenItDoesNotFit) {
  remove_sources();
  std::vector<string> many;
  for (int i = 0; i < 40; ++i) many.push_back("a" + std::to_string(i));
  write_database({
      {name_key("smtp", "tcp"), port_bytes(25) + strings({"mail", "post"})},
      {name_key("bare", "tcp"), port_bytes(9)},  // no aliases: the two port bytes
      {name_key("crowd", "tcp"), port_bytes(10) + strings(many)},
      {name_key("a/b", "tcp"), port_bytes(11) + strings({"x"})},
      {name_key("short", "tcp"), port_bytes(14).substr(0, 1)},  // refused
      {port_key(25, "tcp"), strings({"smtp/tcp", "mail", "post"})},
      {port_key(12, "udp"), strings({"noslash"})},
      {port_key(10, "tcp"), strings({"crowd/tcp"}) + strings(many)},
  });
  struct lookup {
    const char *name;  // by name, or by port when null
    unsigned port;
    const char *proto;
  };
  const lookup cases[] = {{"smtp", 0, "tcp"},   {"bare", 0, "tcp"},   {"crowd", 0, "tcp"},
                          {"a/b", 0, "tcp"},    {"absent", 0, "tcp"}, {"short", 0, "tcp"},
                          {nullptr, 25, "tcp"}, {nullptr, 12, "udp"}, {nullptr, 10, "tcp"},
                          {nullptr, 13, "tcp"}};
  accessor a = make_accessor();
  for (const lookup &c : cases) {
    const string what = c.name != nullptr ? c.name : std::to_string(c.port);
    string want = c.name != nullptr ? by_name(a, c.name, c.proto) : by_port(a, c.port, c.proto);
    // The caller's layout gives a null protocol as the empty string.
    if (const std::size_t at = want.find("/(null)"); at != string::npos) want.erase(at + 1, 6);
    const bool failed = sv_read_failed(a.get());
    for (std::size_t offset = 0; offset < alignof(char *); ++offset) {
      std::size_t fits = 0;
      for (std::size_t size = 0; size <= 1024 && fits == 0; ++size) {
        std::vector<char> storage(offset + size + 1);
        char *buf = storage.data() + offset;
        servent result{};
        sv_target t{&result, buf, size, false};
        servent *e =
            c.name != nullptr
                ? sv_lookup_name_into(a.get(), c.name, c.proto, &t)
                : sv_lookup_port_into(a.get(), htons(static_cast<uint16_t>(c.port)), c.proto, &t);
        if (want == "null") {
          EXPECT_EQ(e, nullptr) << what;
          EXPECT_FALSE(t.erange) << what;
          EXPECT_EQ(sv_read_failed(a.get()), failed) << what;
          fits = 1;
        } else if (e != nullptr) {
          fits = size;
          EXPECT_EQ(e, &result) << what;
          EXPECT_EQ(describe(e), want) << what;
          EXPECT_TRUE(inside(result, buf, size)) << what << " in " << size;
        } else {
          EXPECT_TRUE(t.erange) << what << " in " << size;
        }
      }
      EXPECT_NE(fits, 0u) << what << " at offset " << offset;
    }
  }
  remove_sources();
}

TEST(AccessorInto, WithoutTheDatabaseGivesTheAccessorsOwnEntry) {
  remove_sources();
  write_file(kServicesPath, read_file(kFixture));
  accessor a = make_accessor();
  servent result{};
  char buf[256];
  sv_target t{&result, buf, sizeof buf, false};
  servent *e = sv_lookup_name_into(a.get(), "mail", "tcp", &t);
  EXPECT_NE(e, &result);
  EXPECT_EQ(describe(e), "smtp 25/tcp mail");
  e = sv_lookup_port_into(a.get(), htons(53), "udp", &t);
  EXPECT_NE(e, &result);
  EXPECT_EQ(describe(e), "domain 53/udp");
  EXPECT_FALSE(t.erange);
  remove_sources();
}

}  // namespace
}  // namespace portdex
