// The tool's B-tree writer against Berkeley DB itself: the same puts go into
// a file of ours and a file of libdb's, and then every reader there is
// (db5.3_verify, libdb's cursor and gets, db5.3_dump, Perl's DB_File, the
// library's own reader) must find in ours exactly what libdb's holds.

#include "db_writer.h"

#include <db.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libdb_writer.h"
#include "services/btree_format.h"
#include "services/db.h"
#include "test_support.h"

namespace portdex::test {
namespace {

// splitmix64: the same sequence from a seed on every library and host.
class rng {
 public:
  explicit rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(next());
    return s;
  }
  std::string word(std::size_t n) {
    std::string s(n, 'a');
    for (char &c : s) c = static_cast<char>('a' + below(26));
    return s;
  }

 private:
  std::uint64_t s_;
};

struct put_op {
  std::string key;
  std::string value;
  unsigned flags;
};

enum class shape {
  short_keys,       // 1 to 16 bytes of any value, short values
  long_keys,        // up to 3,000 bytes, some sharing long prefixes: overflow keys
  overflow_values,  // values on one to several overflow pages, and just below the bound
  prefix_keys,      // keys and all their prefixes, the empty key too
  tool_records,     // the tool's name, alias and port records, clashes included
  clashing_keys,    // a few keys put again and again, with and without R_NOOVERWRITE
  huge_values,      // values of more than 1 MB among small ones
};

std::vector<put_op> tool_puts(rng &r, std::size_t count) {
  std::vector<put_op> ops;
  const char *protos[] = {"tcp", "udp", "sctp", "ddp"};
  while (ops.size() < count) {
    // Names from a small pool clash; ports clash by protocol.
    const std::string name =
        r.below(8) == 0 ? "svc" + std::to_string(r.below(50)) : r.word(r.between(1, 14));
    const std::string proto = protos[r.below(4)];
    const auto port = static_cast<std::uint16_t>(r.below(65536));
    std::vector<std::string> aliases;
    const std::size_t n = r.below(10) == 0 ? r.between(20, 34) : r.below(4);
    std::size_t room = 1024 - 2;
    for (std::size_t i = 0; i < n; ++i) {
      std::string a = r.word(r.between(1, n > 10 ? 60 : 12));
      if (a.size() + 1 <= room) {
        room -= a.size() + 1;
        aliases.push_back(a);
      }
    }
    ops.push_back({name_key(name, proto), name_value(port, aliases), db::R_NOOVERWRITE});
    for (const std::string &a : aliases)
      ops.push_back({name_key(a, proto), name_value(port, aliases), db::R_NOOVERWRITE});
    ops.push_back({port_key(port, proto), port_value(name, proto, aliases), db::R_NOOVERWRITE});
  }
  ops.resize(count);
  return ops;
}

std::vector<put_op> make_puts(shape s, std::size_t count, std::uint64_t seed) {
  rng r(seed);
  if (s == shape::tool_records) return tool_puts(r, count);
  std::vector<put_op> ops;
  const std::string shared_prefix = r.bytes(1500);
  while (ops.size() < count) {
    switch (s) {
      case shape::short_keys:
        ops.push_back({r.bytes(r.between(1, 16)), r.bytes(r.below(40)), db::R_NOOVERWRITE});
        break;
      case shape::long_keys: {
        std::string k = r.below(3) == 0 ? shared_prefix + r.bytes(r.between(0, 1500))
                                        : r.bytes(r.between(100, 3000));
        ops.push_back({k, r.bytes(r.below(100)), db::R_NOOVERWRITE});
        break;
      }
      case shape::overflow_values: {
        const std::size_t n = r.below(4) == 0 ? r.between(990, 1030) : r.between(900, 9000);
        ops.push_back({r.word(r.between(8, 30)), r.bytes(n), db::R_NOOVERWRITE});
        break;
      }
      case shape::prefix_keys: {
        const std::string k = r.bytes(r.between(0, 24));
        for (std::size_t i = 0; i <= k.size() && ops.size() < count; ++i)
          ops.push_back({k.substr(0, i), r.bytes(r.below(30)), db::R_NOOVERWRITE});
        break;
      }
      case shape::clashing_keys:
        ops.push_back({"k" + std::to_string(r.below(count / 4 + 1)), r.bytes(r.below(1200)),
                       r.below(3) == 0 ? 0u : db::R_NOOVERWRITE});
        break;
      case shape::huge_values:
        ops.push_back(
            {r.word(r.between(1, 20)),
             r.below(2) == 0 ? r.bytes(r.between(1100000, 1500000)) : r.bytes(r.below(50)),
             db::R_NOOVERWRITE});
        break;
      case shape::tool_records:
        break;
    }
  }
  ops.resize(count);
  return ops;
}

// Puts every op with one of the two writers; the result of each put.
template <typename W, typename Create, typename Put, typename Close>
std::vector<int> write_with(const std::string &path, const std::vector<put_op> &ops, Create create,
                            Put put, Close close) {
  ::unlink(path.c_str());
  std::vector<int> results;
  W *w = create(path.c_str());
  if (w == nullptr) {
    ADD_FAILURE() << "create " << path;
    return results;
  }
  results.reserve(ops.size());
  for (const put_op &op : ops) {
    db::dbt k{const_cast<char *>(op.key.data()), op.key.size()};
    db::dbt v{const_cast<char *>(op.value.data()), op.value.size()};
    results.push_back(put(w, &k, &v, op.flags));
  }
  EXPECT_EQ(close(w), 0) << path;
  return results;
}

// Ours tells at the close which puts found their key there: those puts'
// results are 1, in the order the close tells them, which must be theirs.
std::vector<int> write_ours(const std::string &path, const std::vector<put_op> &ops) {
  std::vector<std::uint64_t> repeated;
  std::vector<int> results = write_with<db::writer>(
      path, ops, [](const char *p) { return db::create(p); },
      [](db::writer *w, const db::dbt *k, const db::dbt *v, unsigned flags) {
        return db::put(w, k, v, flags);
      },
      [&repeated](db::writer *w) {
        return db::close(
            w,
            [](void *to, std::uint64_t ref) {
              static_cast<std::vector<std::uint64_t> *>(to)->push_back(ref);
            },
            &repeated);
      });
  EXPECT_TRUE(std::is_sorted(repeated.begin(), repeated.end())) << "reported out of put order";
  for (const std::uint64_t ref : repeated) {
    EXPECT_LT(ref, results.size());
    if (ref < results.size()) results[ref] = 1;
  }
  return results;
}

std::vector<int> write_libdb(const std::string &path, const std::vector<put_op> &ops) {
  return write_with<libdb::writer>(
      path, ops, [](const char *p) { return libdb::create(p, 0, true); }, libdb::put, libdb::close);
}

std::string run(const std::string &command, int *status) {
  std::string out;
  std::FILE *p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// What db5.3_dump prints of the records (its header names the writer's choices).
std::string dumped_records(const std::string &path) {
  int status;
  const std::string out = run(std::string(PORTDEX_DB_DUMP) + " -p '" + path + "'", &status);
  EXPECT_EQ(status, 0) << path;
  const std::size_t end = out.find("HEADER=END\n");
  return end == std::string::npos ? out : out.substr(end);
}

// Every record as Perl's DB_File walks the file: hex key, hex value, a line each.
std::string db_file_records(const std::string &path) {
  int status;
  const std::string out =
      run("perl -MDB_File -MFcntl -e 'tie my %h, q(DB_File), $ARGV[0], O_RDONLY, 0, $DB_BTREE or "
          "die; while (my ($k, $v) = each %h) { print unpack(q(H*), $k), q( ), unpack(q(H*), $v), "
          "qq(\\n) }' '" +
              path + "'",
          &status);
  EXPECT_EQ(status, 0) << path;
  return out;
}

// Every key of records looked up in the file with libdb's get, and a few
// keys that are not there; the values found, a missing key as "-".
std::vector<std::string> libdb_gets(const std::string &path, const record_list &records,
                                    const std::vector<std::string> &absent) {
  std::vector<std::string> out;
  DB *d = nullptr;
  if (db_create(&d, nullptr, 0) != 0) return out;
  if (d->open(d, nullptr, path.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) == 0) {
    auto get = [&](const std::string &key) {
      DBT k{};
      DBT v{};
      k.data = const_cast<char *>(key.data());
      k.size = static_cast<u_int32_t>(key.size());
      const int ret = d->get(d, nullptr, &k, &v, 0);
      out.push_back(ret == 0             ? std::string(static_cast<char *>(v.data), v.size)
                    : ret == DB_NOTFOUND ? "-"
                                         : "error");
    };
    for (const auto &rec : records) get(rec.first);
    for (const std::string &key : absent) get(key);
  }
  d->close(d, 0);
  return out;
}

// The library's own reader: its walk, then each key of records by get.
std::pair<record_list, std::vector<std::string>> our_reads(const std::string &path,
                                                           const record_list &records) {
  std::pair<record_list, std::vector<std::string>> out;
  db::handle *h = db::open(path.c_str());
  if (h == nullptr) {
    ADD_FAILURE() << "our reader cannot open " << path;
    return out;
  }
  db::dbt k{};
  db::dbt v{};
  for (int ret = db::seq(h, &k, &v, db::R_FIRST); ret == 0; ret = db::seq(h, &k, &v, db::R_NEXT))
    out.first.emplace_back(std::string(static_cast<char *>(k.data), k.size),
                           std::string(static_cast<char *>(v.data), v.size));
  for (const auto &rec : records) {
    db::dbt key{const_cast<char *>(rec.first.data()), rec.first.size()};
    out.second.push_back(
        db::get(h, &key, &v, 0) == 0 ? std::string(static_cast<char *>(v.data), v.size) : "-");
  }
  db::close(h);
  return out;
}

off_t file_size(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct record_set {
  const char *name;
  shape s;
  std::size_t count;
  bool by_hand = false;  // only with PORTDEX_WRITER_LARGE=1
};

void PrintTo(const record_set &c, std::ostream *os) { *os << c.name; }

class WriterTest : public ::testing::TestWithParam<record_set> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/portdex-writer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const char *name : {"/ours.db", "/libdb.db", "/again.db"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_P(WriterTest, EveryReaderFindsWhatLibdbsOwnFileHolds) {
  const record_set &c = GetParam();
  if (c.by_hand && std::getenv("PORTDEX_WRITER_LARGE") == nullptr)
    GTEST_SKIP() << "run by hand with PORTDEX_WRITER_LARGE=1";
  const std::vector<put_op> ops = make_puts(c.s, c.count, 20 + c.count);
  const std::string ours = dir_ + "/ours.db";
  const std::string theirs = dir_ + "/libdb.db";
  // The same answer to every put: stored, or kept the first value.
  EXPECT_EQ(write_ours(ours, ops), write_libdb(theirs, ops));

  int status;
  const std::string verified =
      run(std::string(PORTDEX_DB_VERIFY) + " '" + ours + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << verified;

  const record_list expected = database_records(theirs);
  std::map<std::string, std::string> model;
  for (const put_op &op : ops)
    if (!(op.flags & db::R_NOOVERWRITE) || !model.contains(op.key)) model[op.key] = op.value;
  ASSERT_EQ(expected, record_list(model.begin(), model.end())) << "libdb's own file";

  EXPECT_EQ(database_records(ours), expected) << "libdb's cursor walk";
  const std::vector<std::string> absent = {std::string(), std::string(1, '\0'), "\xff\xff\xff",
                                           "k" + std::string(600, 'z')};
  EXPECT_EQ(libdb_gets(ours, expected, absent), libdb_gets(theirs, expected, absent));
  EXPECT_EQ(dumped_records(ours), dumped_records(theirs));
  EXPECT_EQ(db_file_records(ours), db_file_records(theirs));
  const auto [walk, gets] = our_reads(ours, expected);
  EXPECT_EQ(walk, expected) << "our reader's walk";
  std::vector<std::string> values;
  for (const auto &rec : expected) values.push_back(rec.second);
  EXPECT_EQ(gets, values) << "our reader's gets";

  // Packed pages: never larger than libdb's file; the same bytes again.
  EXPECT_LE(file_size(ours), file_size(theirs));
  const std::string again = dir_ + "/again.db";
  write_ours(again, ops);
  EXPECT_EQ(read_file(again), read_file(ours));

  // db5.3_stat -d, given the file to write, puts the counts it finds into
  // the metadata page: they are already there, and the bytes stay.
  const std::string stat = run(std::string(PORTDEX_DB_STAT) + " -d '" + again + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << stat;
  EXPECT_NE(stat.find("\n" + std::to_string(expected.size()) + "\tNumber of unique keys"),
            std::string::npos)
      << stat;
  EXPECT_TRUE(read_file(again) == read_file(ours)) << "db5.3_stat changed the file";
}

INSTANTIATE_TEST_SUITE_P(
    Sets, WriterTest,
    ::testing::Values(record_set{"OneShortKey", shape::short_keys, 1},
                      record_set{"NineToolRecords", shape::tool_records, 9},
                      record_set{"NineOverflowValues", shape::overflow_values, 9},
                      record_set{"HugeValues9", shape::huge_values, 9},
                      record_set{"ShortKeys400", shape::short_keys, 400},
                      record_set{"LongKeys400", shape::long_keys, 400},
                      record_set{"PrefixKeys400", shape::prefix_keys, 400},
                      record_set{"OverflowValues3000", shape::overflow_values, 3000},
                      record_set{"LongKeys3000", shape::long_keys, 3000},
                      record_set{"ClashingKeys3000", shape::clashing_keys, 3000},
                      record_set{"ToolRecords3000", shape::tool_records, 3000},
                      record_set{"PrefixKeys30000", shape::prefix_keys, 30000},
                      record_set{"ToolRecords30000", shape::tool_records, 30000},
                      record_set{"ShortKeys30000", shape::short_keys, 30000},
                      record_set{"ToolRecords1000000", shape::tool_records, 1000000, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The file id is a digest of the contents: one changed value gives another.
TEST(WriterFileId, DiffersWithTheRecords) {
  char dir[] = "/tmp/portdex-writer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string a = std::string(dir) + "/a.db";
  const std::string b = std::string(dir) + "/b.db";
  std::vector<put_op> ops = make_puts(shape::tool_records, 400, 7);
  write_ours(a, ops);
  ops[200].value += 'x';
  write_ours(b, ops);
  const std::string fa = read_file(a);
  const std::string fb = read_file(b);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  ::rmdir(dir);
  constexpr std::size_t kUid = 52;
  constexpr std::size_t kUidSize = 20;
  ASSERT_GT(fa.size(), kUid + kUidSize);
  ASSERT_GT(fb.size(), kUid + kUidSize);
  EXPECT_NE(fa.substr(kUid, kUidSize), fb.substr(kUid, kUidSize));
}

// The writer's note lies where libdb reads nothing: the file with it is the
// file without it but for those 16 bytes, every reader of libdb's finds
// the same in both, and the library's reader gives the note's flags, or
// none when a byte of the note or of the metadata it covers has changed.
TEST(WriterNote, LibdbReadsTheSameWithIt) {
  char dir[] = "/tmp/portdex-writer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string plain = std::string(dir) + "/plain.db";
  const std::string noted = std::string(dir) + "/noted.db";
  const std::vector<put_op> ops = make_puts(shape::tool_records, 3000, 11);
  write_ours(plain, ops);
  write_with<db::writer>(
      noted, ops, [](const char *p) { return db::create(p); },
      [](db::writer *w, const db::dbt *k, const db::dbt *v, unsigned flags) {
        return db::put(w, k, v, flags);
      },
      [](db::writer *w) {
        db::set_note(w, 5);
        return db::close(w);
      });
  const std::string a = read_file(plain);
  const std::string b = read_file(noted);
  constexpr std::size_t kNote = 512;
  constexpr std::size_t kNoteSize = 16;
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(kNote, kNoteSize), std::string(kNoteSize, '\0'));
  EXPECT_NE(b.substr(kNote, kNoteSize), a.substr(kNote, kNoteSize));
  EXPECT_EQ(a.substr(0, kNote), b.substr(0, kNote));
  EXPECT_EQ(a.substr(kNote + kNoteSize), b.substr(kNote + kNoteSize));

  int status;
  const std::string verified =
      run(std::string(PORTDEX_DB_VERIFY) + " '" + noted + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << verified;
  const record_list expected = database_records(plain);
  EXPECT_EQ(database_records(noted), expected);
  EXPECT_EQ(libdb_gets(noted, expected, {"absent"}), libdb_gets(plain, expected, {"absent"}));
  EXPECT_EQ(dumped_records(noted), dumped_records(plain));
  EXPECT_EQ(db_file_records(noted), db_file_records(plain));

  const auto note_of = [](const std::string &path) {
    db::handle *h = db::open(path.c_str());
    if (h == nullptr) return ~0u;
    const unsigned flags = db::note(h);
    db::close(h);
    return flags;
  };
  EXPECT_EQ(note_of(plain), 0u);
  EXPECT_EQ(note_of(noted), 5u);
  // A changed flag, and a changed byte of the metadata (its checksum then
  // no longer matches either: a rewrite would recompute it, the note's
  // check still fails).
  for (std::size_t at : {kNote + 4, std::size_t{40}}) {
    std::string changed = b;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    if (at < kNote) {
      constexpr std::size_t kChecksum = 492;
      std::memset(changed.data() + kChecksum, 0, 4);
      const std::uint32_t sum =
          btree::format::page_hash(reinterpret_cast<const unsigned char *>(changed.data()), kNote);
      std::memcpy(changed.data() + kChecksum, &sum, 4);
    }
    write_file(noted, changed);
    EXPECT_EQ(note_of(noted), 0u) << "byte " << at << " changed";
  }
  ::unlink(plain.c_str());
  ::unlink(noted.c_str());
  ::rmdir(dir);
}

// Records of several leaves under a root, a value on two overflow pages
// and a key on one: the file kept under tests/fixtures, byte for byte.
std::vector<put_op> golden_puts() {
  std::vector<put_op> ops;
  for (int i = 0; i < 300; ++i)
    ops.push_back(
        {"key" + std::to_string(i * 7919 % 1000), "value " + std::to_string(i), db::R_NOOVERWRITE});
  ops.push_back({"long value", std::string(5000, 'v'), db::R_NOOVERWRITE});
  ops.push_back({std::string(1100, 'k'), "long key", db::R_NOOVERWRITE});
  return ops;
}

TEST(WriterGolden, SameRecordsGiveTheKeptFile) {
  if (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the kept file is in little-endian byte order";
  char dir[] = "/tmp/portdex-writer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/golden.db";
  write_ours(path, golden_puts());
  const std::string bytes = read_file(path);
  if (const char *keep = std::getenv("PORTDEX_WRITE_GOLDEN")) write_file(keep, bytes);
  ::unlink(path.c_str());
  ::rmdir(dir);
  EXPECT_TRUE(bytes == read_file(PORTDEX_FIXTURES "/writer-golden.db"))
      << "regenerate with PORTDEX_WRITE_GOLDEN=<path> only for an intended format change";
}

}  // namespace
}  // namespace portdex::test
