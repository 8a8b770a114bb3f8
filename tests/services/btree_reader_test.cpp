// The B-tree reader against libdb itself on files libdb wrote (every page
// size, byte order and checksum setting), on damaged copies of such files,
// from several threads, and in the sharing of one cache by the readers of a
// file.

#include "services/btree_reader.h"

#include <db.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../memory/malloc_fault.h"
#include "services/btree_format.h"
#include "services/btree_reader_internal.h"
#include "test_support.h"

namespace portdex::btree {
namespace {

using std::string;
using records = std::map<string, string>;

// --- Files ------------------------------------------------------------------

class temp_dir {
 public:
  temp_dir() {
    const char *base = std::getenv("TMPDIR");
    path_ = string(base != nullptr && *base != '\0' ? base : "/tmp") + "/btree_reader.XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~temp_dir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  string file(const string &name) const { return path_ + "/" + name; }

 private:
  string path_;
};

struct layout {
  std::uint32_t page_size;
  int lorder;  // 1234 or 4321
  bool checksums;
  std::uint32_t flags = 0;  // more DB->set_flags flags
};

// "Page512BigEndianChecksums": the case as ctest lists it.
string layout_name(const layout &l) {
  return "Page" + std::to_string(l.page_size) + (l.lorder == 1234 ? "LittleEndian" : "BigEndian") +
         (l.checksums ? "Checksums" : "Plain");
}

void PrintTo(const layout &l, std::ostream *os) {
  *os << l.page_size << "-byte pages, " << (l.lorder == 1234 ? "little" : "big") << "-endian, "
      << (l.checksums ? "page checksums" : "no checksums");
}

std::string layout_param_name(const testing::TestParamInfo<layout> &info) {
  return layout_name(info.param);
}

// Writes the records with libdb's own API.
void write_db(const string &path, const records &recs, const layout &l) {
  ::unlink(path.c_str());
  DB *db = nullptr;
  ASSERT_EQ(db_create(&db, nullptr, 0), 0);
  ASSERT_EQ(db->set_pagesize(db, l.page_size), 0);
  ASSERT_EQ(db->set_lorder(db, l.lorder), 0);
  if (l.checksums) {
    ASSERT_EQ(db->set_flags(db, DB_CHKSUM), 0);
  }
  if (l.flags != 0) {
    ASSERT_EQ(db->set_flags(db, l.flags), 0);
  }
  ASSERT_EQ(db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644), 0);
  for (const auto &[k, v] : recs) {
    DBT key{};
    DBT value{};
    key.data = const_cast<char *>(k.data());
    key.size = static_cast<u_int32_t>(k.size());
    value.data = const_cast<char *>(v.data());
    value.size = static_cast<u_int32_t>(v.size());
    ASSERT_EQ(db->put(db, nullptr, &key, &value, 0), 0);
  }
  ASSERT_EQ(db->close(db, 0), 0);
}

string as_string(const bytes &b) { return string(static_cast<const char *>(b.data), b.size); }

// --- Record sets ----------------------------------------------------------------

// count records of mixed shapes from seed: short keys of any bytes, keys
// that are prefixes of others, keys and values long enough for overflow
// pages at every page size, and the tool's own name and port records.
records make_records(std::uint32_t seed, std::size_t count) {
  std::mt19937 rng(seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto text = [&](std::size_t n) {
    string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
  };
  static const char *const protos[] = {"tcp", "udp", "sctp", "ddp"};
  records out;
  while (out.size() < count) {
    const std::size_t shape = below(100);
    const string proto = protos[below(4)];
    const auto port = static_cast<std::uint16_t>(below(65536));
    const string name = "svc" + std::to_string(below(count * 4 + 1));
    std::vector<string> aliases;
    for (std::size_t i = below(4); i > 0; --i) aliases.push_back("alias" + std::to_string(i));
    if (shape < 35) {
      out[test::name_key(name, proto)] = test::name_value(port, aliases);
    } else if (shape < 70) {
      out[test::port_key(port, proto)] = test::port_value(name, proto, aliases);
    } else if (shape < 85) {
      out[text(1 + below(12))] = text(below(40));
    } else if (shape < 97 && !out.empty()) {
      // A prefix of a key already there, or one that extends it.
      auto it = out.begin();
      std::advance(it, below(std::min<std::size_t>(out.size(), 64)));
      const string &k = it->first;
      out[below(2) ? k.substr(0, below(k.size() + 1)) : k + text(1 + below(3))] = text(below(8));
    } else if (shape < 99) {
      out[text(8)] = text(1000 + below(40000));  // an overflow value
    } else {
      out[text(600 + below(20000))] = text(below(3000));  // an overflow key
    }
  }
  return out;
}

std::uint32_t env_number(const char *name, std::uint32_t fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0))
                                    : fallback;
}

// --- The reference: a libdb cursor on the same file ----------------------------

class reference {
 public:
  explicit reference(const string &path) {
    if (db_create(&db_, nullptr, 0) != 0 ||
        db_->open(db_, nullptr, path.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) != 0 ||
        db_->cursor(db_, nullptr, &c_, 0) != 0)
      ok_ = false;
  }
  ~reference() {
    if (c_ != nullptr) c_->close(c_);
    if (db_ != nullptr) db_->close(db_, 0);
  }
  bool ok() const { return ok_; }

  // 0 with the record, or 1 when libdb has none.
  int get(const string &key, string *value) {
    DBT k = dbt(key);
    DBT v{};
    const int ret = db_->get(db_, nullptr, &k, &v, 0);
    if (ret == 0) *value = string(static_cast<char *>(v.data), v.size);
    return ret == 0 ? 0 : ret == DB_NOTFOUND ? 1 : -1;
  }
  int cursor(u_int32_t op, const string &key, string *key_out, string *value) {
    DBT k = dbt(key);
    DBT v{};
    const int ret = c_->get(c_, &k, &v, op);
    if (ret == 0) {
      *key_out = string(static_cast<char *>(k.data), k.size);
      *value = string(static_cast<char *>(v.data), v.size);
    }
    return ret == 0 ? 0 : ret == DB_NOTFOUND ? 1 : -1;
  }

 private:
  static DBT dbt(const string &s) {
    DBT d{};
    d.data = const_cast<char *>(s.data());
    d.size = static_cast<u_int32_t>(s.size());
    return d;
  }
  DB *db_ = nullptr;
  DBC *c_ = nullptr;
  bool ok_ = true;
};

// Every key's get, seeks at, between, before and after the keys and at
// their prefixes, and the whole walk: the reader answers as libdb does.
void expect_same_answers(const string &path, const records &recs) {
  reference ref(path);
  ASSERT_TRUE(ref.ok());
  reader *r = open(path.c_str());
  ASSERT_NE(r, nullptr) << std::strerror(errno);
  for (const auto &[k, v] : recs) {
    bytes value{};
    ASSERT_EQ(get(r, k.data(), k.size(), &value), 0);
    ASSERT_EQ(as_string(value), v);
    string want;
    ASSERT_EQ(ref.get(k, &want), 0);
    ASSERT_EQ(want, v);
  }
  std::vector<string> probes = {"", string(1, '\0'), string(300, '\xff')};
  for (const auto &entry : recs) {
    const string &k = entry.first;
    probes.push_back(k);
    probes.push_back(k + '\0');
    if (!k.empty()) {
      probes.push_back(k.substr(0, k.size() - 1));
      probes.push_back(k.substr(0, k.size() / 2));
      string up = k;
      up.back() = static_cast<char>(static_cast<unsigned char>(up.back()) + 1);
      probes.push_back(up);
    }
  }
  for (const string &p : probes) {
    string want_key, want_value;
    const int want = ref.cursor(DB_SET_RANGE, p, &want_key, &want_value);
    bytes key{}, value{};
    ASSERT_EQ(seek(r, p.data(), p.size(), &key, &value), want);
    if (want == 0) {
      ASSERT_EQ(as_string(key), want_key);
      ASSERT_EQ(as_string(value), want_value);
    }
    if (recs.count(p) == 0) {
      bytes none{};
      ASSERT_EQ(get(r, p.data(), p.size(), &none), 1);
    }
  }
  std::size_t n = 0;
  for (u_int32_t op = DB_FIRST;; op = DB_NEXT, ++n) {
    string want_key, want_value;
    const int want = ref.cursor(op, "", &want_key, &want_value);
    bytes key{}, value{};
    ASSERT_EQ(op == DB_FIRST ? first(r, &key, &value) : next(r, &key, &value), want);
    if (want != 0) break;
    ASSERT_EQ(as_string(key), want_key);
    ASSERT_EQ(as_string(value), want_value);
  }
  EXPECT_EQ(n, recs.size());
  bytes key{}, value{};
  EXPECT_EQ(next(r, &key, &value), 1);  // and stays at the end
  close(r);
}

// --- Differential: every layout libdb writes ----------------------------------------

class BtreeDifferential : public testing::TestWithParam<layout> {};

TEST_P(BtreeDifferential, AnswersAsLibdbDoes) {
  temp_dir dir;
  const string path = dir.file("db");
  struct set {
    std::uint32_t seed;
    std::uint32_t count;
  };
  std::vector<set> sets = {{1, 1}, {2, 9}, {3, 400}, {4, 3000}, {5, 30000}};
  if (std::getenv("PORTDEX_READER_SEED") != nullptr || std::getenv("PORTDEX_READER_COUNT"))
    sets = {{env_number("PORTDEX_READER_SEED", 1), env_number("PORTDEX_READER_COUNT", 1000)}};
  for (const set &s : sets) {
    SCOPED_TRACE("seed " + std::to_string(s.seed) + ", " + std::to_string(s.count) + " records");
    const records recs = make_records(s.seed, s.count);
    ASSERT_NO_FATAL_FAILURE(write_db(path, recs, GetParam()));
    ASSERT_NO_FATAL_FAILURE(expect_same_answers(path, recs));
  }
}

// Every page size's extremes and default, both byte orders, with and
// without checksums.
std::vector<layout> every_layout() {
  std::vector<layout> all;
  for (std::uint32_t page_size : {512u, 4096u, 65536u})
    for (int lorder : {1234, 4321})
      for (bool checksums : {false, true}) all.push_back({page_size, lorder, checksums});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Layouts, BtreeDifferential, testing::ValuesIn(every_layout()),
                         layout_param_name);

TEST(BtreeLayouts, EmptyFileAndRecordNumbers) {
  temp_dir dir;
  const string path = dir.file("db");
  ASSERT_NO_FATAL_FAILURE(write_db(path, {}, {4096, 1234, true}));
  ASSERT_NO_FATAL_FAILURE(expect_same_answers(path, {}));
  // Record numbers keep counts in internal items; the layout is the same.
  const records recs = make_records(7, 2000);
  ASSERT_NO_FATAL_FAILURE(write_db(path, recs, {512, 4321, false, DB_RECNUM}));
  ASSERT_NO_FATAL_FAILURE(expect_same_answers(path, recs));
}

// Deletes runs of records long enough to empty whole leaves, puts some of
// them back with other values, then deletes most of the rest, each phase
// in an open of its own: libdb leaves pages on its free list, internal
// pages with one entry and, with reverse splits off, empty leaves in the
// chain. The records left, as libdb holds them.
records write_with_deletes(const string &path, const records &recs, const layout &l) {
  records live;
  write_db(path, recs, l);
  if (testing::Test::HasFatalFailure()) return live;
  auto phase = [&](const std::function<void(DB *)> &edit) {
    DB *db = nullptr;
    EXPECT_EQ(db_create(&db, nullptr, 0), 0);
    if (l.flags != 0) {
      EXPECT_EQ(db->set_flags(db, l.flags), 0);
    }
    EXPECT_EQ(db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, 0, 0), 0);
    edit(db);
    EXPECT_EQ(db->close(db, 0), 0);
  };
  auto dbt = [](const string &s) {
    DBT d{};
    d.data = const_cast<char *>(s.data());
    d.size = static_cast<u_int32_t>(s.size());
    return d;
  };
  const std::vector<std::pair<string, string>> list(recs.begin(), recs.end());
  live = recs;
  phase([&](DB *db) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if ((i / 40) % 3 == 0) continue;
      DBT k = dbt(list[i].first);
      EXPECT_EQ(db->del(db, nullptr, &k, 0), 0);
      live.erase(list[i].first);
    }
  });
  phase([&](DB *db) {
    for (std::size_t i = 0; i < list.size(); i += 7) {
      if (live.count(list[i].first) != 0) continue;
      const string v = "again " + std::to_string(i);
      DBT k = dbt(list[i].first);
      DBT d = dbt(v);
      EXPECT_EQ(db->put(db, nullptr, &k, &d, 0), 0);
      live[list[i].first] = v;
    }
  });
  phase([&](DB *db) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i % 50 == 0 || live.count(list[i].first) == 0) continue;
      DBT k = dbt(list[i].first);
      EXPECT_EQ(db->del(db, nullptr, &k, 0), 0);
      live.erase(list[i].first);
    }
  });
  return live;
}

TEST(BtreeLayouts, DeletesRePutsAndFreePages) {
  temp_dir dir;
  const string path = dir.file("db");
  const records recs = make_records(51, 6000);
  for (const layout &l :
       {layout{512, 1234, true}, layout{512, 4321, false}, layout{4096, 1234, false},
        layout{512, 1234, true, DB_REVSPLITOFF}, layout{4096, 4321, true, DB_REVSPLITOFF}}) {
    SCOPED_TRACE(layout_name(l) + (l.flags != 0 ? " without reverse splits" : ""));
    const records live = write_with_deletes(path, recs, l);
    ASSERT_FALSE(testing::Test::HasFailure());
    ASSERT_NO_FATAL_FAILURE(expect_same_answers(path, live));
  }
}

// --- Damage -------------------------------------------------------------------------

// A libdb file's bytes, to be patched in the file's byte order.
struct image {
  string bytes;
  bool swapped;
  std::uint32_t page_size;
  bool checksums;

  unsigned char *at(std::uint32_t pgno, std::size_t off) {
    return reinterpret_cast<unsigned char *>(bytes.data()) + pgno * page_size + off;
  }
  std::uint32_t pages() const { return static_cast<std::uint32_t>(bytes.size() / page_size); }
  std::uint32_t get32(std::uint32_t pgno, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, at(pgno, off), 4);
    return swapped ? __builtin_bswap32(v) : v;
  }
  std::uint16_t get16(std::uint32_t pgno, std::size_t off) {
    std::uint16_t v;
    std::memcpy(&v, at(pgno, off), 2);
    return swapped ? __builtin_bswap16(v) : v;
  }
  void set32(std::uint32_t pgno, std::size_t off, std::uint32_t v) {
    if (swapped) v = __builtin_bswap32(v);
    std::memcpy(at(pgno, off), &v, 4);
  }
  void set16(std::uint32_t pgno, std::size_t off, std::uint16_t v) {
    if (swapped) v = __builtin_bswap16(v);
    std::memcpy(at(pgno, off), &v, 2);
  }
  std::uint8_t type(std::uint32_t pgno) { return *at(pgno, 25); }
  std::uint8_t level(std::uint32_t pgno) { return *at(pgno, 24); }
  std::size_t header() const { return checksums ? 32 : 26; }
  std::uint16_t index(std::uint32_t pgno, std::uint32_t i) { return get16(pgno, header() + 2 * i); }
  // The first page of a type (3 internal, 5 leaf, 7 overflow) after from.
  std::uint32_t find(std::uint8_t t, std::uint32_t from = 0) {
    for (std::uint32_t p = from + 1; p < pages(); ++p)
      if (type(p) == t) return p;
    return 0;
  }
  std::uint32_t first_leaf() {
    for (std::uint32_t p = 1; p < pages(); ++p)
      if (type(p) == 5 && get32(p, 12) == 0) return p;
    return 0;
  }
  std::uint32_t last_leaf() {
    for (std::uint32_t p = 1; p < pages(); ++p)
      if (type(p) == 5 && get32(p, 16) == 0) return p;
    return 0;
  }
  std::uint32_t root() { return get32(0, 88); }
  std::uint32_t leaves() {
    std::uint32_t n = 0;
    for (std::uint32_t p = first_leaf(); p != 0 && n < pages(); p = get32(p, 16)) ++n;
    return n;
  }
  // The leaf n steps along the chain from the first.
  std::uint32_t leaf_at(std::uint32_t n) {
    std::uint32_t p = first_leaf();
    while (n-- > 0 && p != 0) p = get32(p, 16);
    return p;
  }
  // An internal page of the level that is not the root.
  std::uint32_t internal_below_root(std::uint8_t lvl) {
    for (std::uint32_t p = find(3); p != 0; p = find(3, p))
      if (p != root() && level(p) == lvl) return p;
    return 0;
  }
  // Swaps the index entries i and j of a page.
  void swap_entries(std::uint32_t pgno, std::uint32_t i, std::uint32_t j) {
    const std::uint16_t a = index(pgno, i);
    set16(pgno, header() + 2 * i, index(pgno, j));
    set16(pgno, header() + 2 * j, a);
  }
  // Adds delta to the last byte of the key of internal item i (a key on
  // the page); false when it has none.
  bool nudge_separator(std::uint32_t pgno, std::uint32_t i, int delta) {
    const std::uint16_t off = index(pgno, i);
    const std::uint16_t len = get16(pgno, off);
    if ((*at(pgno, off + 2) & 0x7f) != 1 || len == 0) return false;
    *at(pgno, off + 12 + len - 1) =
        static_cast<unsigned char>(*at(pgno, off + 12 + len - 1) + delta);
    return true;
  }
  // The internal page and item that name child as theirs, or {0, 0}.
  std::pair<std::uint32_t, std::uint32_t> parent_item(std::uint32_t child) {
    for (std::uint32_t p = find(3); p != 0; p = find(3, p))
      for (std::uint32_t i = 0; i < get16(p, 20); ++i)
        if (get32(p, index(p, i) + 4) == child) return {p, i};
    return {0, 0};
  }
  // Empties the leaves and links them prev to next, in a ring.
  void empty_ring(const std::vector<std::uint32_t> &leaves) {
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      set16(leaves[i], 20, 0);
      set32(leaves[i], 16, leaves[(i + 1) % leaves.size()]);
      set32(leaves[(i + 1) % leaves.size()], 12, leaves[i]);
    }
  }
  // The leaf item (key or value) of overflow type, as (page, offset).
  std::pair<std::uint32_t, std::size_t> overflow_item() {
    for (std::uint32_t p = 1; p < pages(); ++p)
      if (type(p) == 5)
        for (std::uint32_t i = 0; i < get16(p, 20); ++i)
          if ((*at(p, index(p, i) + 2) & 0x7f) == 3) return {p, index(p, i)};
    return {0, 0};
  }
  // Rewrites each checksum after a patch, as libdb would have.
  void stamp() {
    if (!checksums) return;
    for (std::uint32_t p = 0; p < pages(); ++p) {
      const std::size_t at_sum = p == 0 ? 492 : 28;
      const std::size_t size = p == 0 ? 512 : page_size;
      if (p != 0 && type(p) == 0) continue;
      std::memset(at(p, at_sum), 0, 4);
      std::uint32_t h = 0;
      for (std::size_t i = 0; i < size; ++i) h = h * 33 + *at(p, i);
      set32(p, at_sum, h);
    }
  }
};

image load_image(const string &path) {
  image im{test::read_file(path), false, 0, false};
  std::uint32_t magic;
  std::memcpy(&magic, im.bytes.data() + 12, 4);
  im.swapped = magic != 0x053162;
  im.page_size = im.get32(0, 20);
  im.checksums = (im.bytes[26] & 1) != 0;
  return im;
}

TEST(BtreeLayouts, OverflowKeysInInternalPages) {
  temp_dir dir;
  const string path = dir.file("db");
  // Long keys that differ only past their first overflow page.
  std::mt19937 rng(21);
  records recs;
  while (recs.size() < 400) {
    string key(600, 'p');
    for (std::size_t n = 1 + rng() % 300; n > 0; --n) key += static_cast<char>(rng());
    recs[key] = std::to_string(recs.size());
  }
  for (const layout &l : {layout{512, 1234, true}, layout{512, 4321, false}}) {
    ASSERT_NO_FATAL_FAILURE(write_db(path, recs, l));
    image im = load_image(path);
    bool internal_overflow = false;
    for (std::uint32_t p = im.find(3); p != 0; p = im.find(3, p))
      for (std::uint32_t i = 0; i < im.get16(p, 20); ++i)
        internal_overflow |= (*im.at(p, im.index(p, i) + 2) & 0x7f) == 3;
    ASSERT_TRUE(internal_overflow);
    ASSERT_NO_FATAL_FAILURE(expect_same_answers(path, recs));
  }
}

TEST(BtreeLayouts, RecordsMarkedDeletedArePassedOver) {
  temp_dir dir;
  const string path = dir.file("db");
  records recs = make_records(41, 1500);
  for (const layout &l : {layout{512, 1234, true}, layout{4096, 4321, false}}) {
    ASSERT_NO_FATAL_FAILURE(write_db(path, recs, l));
    // libdb marks a value deleted while a cursor still stands on it: the
    // first, a middle and the last record of every other leaf.
    image im = load_image(path);
    records live = recs;
    std::vector<string> gone;
    int n = 0;
    for (std::uint32_t p = im.find(5); p != 0; p = im.find(5, p)) {
      const std::uint32_t pairs = im.get16(p, 20) / 2;
      if (n++ % 2 != 0 || pairs == 0) continue;
      for (std::uint32_t i : {0u, pairs / 2, pairs - 1}) {
        const std::uint16_t key_at = im.index(p, 2 * i);
        if ((*im.at(p, key_at + 2) & 0x7f) != 1) continue;  // not an overflow key
        string key(reinterpret_cast<const char *>(im.at(p, key_at + 3)), im.get16(p, key_at));
        if (live.erase(key) == 0) continue;
        *im.at(p, im.index(p, 2 * i + 1) + 2) |= 0x80;
        gone.push_back(key);
      }
    }
    im.stamp();
    test::write_file(path, im.bytes);
    ASSERT_FALSE(gone.empty());
    ASSERT_NO_FATAL_FAILURE(expect_same_answers(path, live));
    reference ref(path);
    reader *r = open(path.c_str());
    ASSERT_NE(r, nullptr);
    for (const string &k : gone) {
      string ignored;
      bytes v{};
      EXPECT_EQ(ref.get(k, &ignored), 1);
      EXPECT_EQ(get(r, k.data(), k.size(), &v), 1);
    }
    close(r);
  }
}

// Small records in a tree of three levels on 512-byte pages, values and a
// key on overflow pages.
records damage_records() {
  records out;
  for (int i = 0; i < 600; ++i)
    out["key" + std::to_string(100000 + i)] = "value" + std::to_string(i);
  out["key100300x"] = string(3000, 'v');
  out["key100400" + string(700, 'k')] = "after a long key";
  return out;
}

// Reads everything: the whole walk, every key's get and seek. True when
// some read failed with EIO, none failed otherwise, and no get of a key
// the file holds gave no record or another value: damage is never taken
// for an absence.
testing::AssertionResult every_read_or_eio(const string &path, const records &recs) {
  reader *r = open(path.c_str());
  if (r == nullptr) return testing::AssertionFailure() << "open: " << std::strerror(errno);
  int eio = 0;
  int other = 0;
  auto tally = [&](int ret) {
    if (ret == -1) ++(errno == EIO ? eio : other);
  };
  bytes k{}, v{};
  int ret = first(r, &k, &v);
  for (std::size_t n = 0; ret == 0 && n <= recs.size(); ++n) ret = next(r, &k, &v);
  const bool endless = ret == 0;  // more records than the file holds
  tally(ret);
  int stuck = 0;  // a failed walk stays failed
  for (int n = 0; ret == -1 && n < 3; ++n) stuck += next(r, &k, &v) != -1 || errno != EIO;
  int below = 0;  // a seek never lands below its key
  int missed = 0;
  for (const auto &entry : recs) {
    const int got = get(r, entry.first.data(), entry.first.size(), &v);
    tally(got);
    missed += got == 1 || (got == 0 && as_string(v) != entry.second);
    const int at = seek(r, entry.first.data(), entry.first.size(), &k, &v);
    tally(at);
    below += at == 0 && as_string(k).compare(entry.first) < 0 &&
             std::memcmp(k.data, entry.first.data(), std::min(k.size, entry.first.size())) <= 0;
  }
  close(r);
  if (eio == 0 || other != 0 || endless || stuck != 0 || below != 0 || missed != 0)
    return testing::AssertionFailure()
           << eio << " EIO failures, " << other << " others" << (endless ? ", an endless walk" : "")
           << ", " << stuck << " reads after a failed walk that did not fail, " << below
           << " seeks below their key, " << missed << " keys missed or misread";
  return testing::AssertionSuccess();
}

struct damage {
  const char *what;
  std::function<bool(image &)> patch;  // false when the file has nothing to patch
  bool at_open;                        // refused at open with EINVAL
  bool restamp = true;                 // checksums rewritten after the patch
};

const damage kDamage[] = {
    {"leaf with another page's number",  // the last, which no next page names
     [](image &im) {
       const std::uint32_t last = im.last_leaf();
       return im.set32(last, 8, last + 1), true;
     },
     false},
    {"root that is an overflow page",
     [](image &im) { return *im.at(im.get32(0, 88), 25) = 7, true; }, false},
    {"internal item naming an overflow page",
     [](image &im) {
       const std::uint32_t p = im.find(3);
       im.set32(p, im.index(p, 0) + 4, im.find(7));
       return true;
     },
     false},
    {"child pointer beyond the file",
     [](image &im) {
       const std::uint32_t p = im.find(3);
       im.set32(p, im.index(p, 0) + 4, im.pages() + 5);
       return true;
     },
     false},
    {"leaf chain from an empty leaf into an internal page that names it",
     [](image &im) {
       const std::uint32_t leaf = im.first_leaf();
       const std::uint32_t internal = im.find(3);
       im.set16(leaf, 20, 0);
       im.set32(leaf, 16, internal);
       im.set32(internal, 12, leaf);
       return true;
     },
     false},
    {"root one level too high", [](image &im) { return ++*im.at(im.get32(0, 88), 24), true; },
     false},
    {"leaf not at level one", [](image &im) { return *im.at(im.find(5), 24) = 2, true; }, false},
    {"root leaf not at level one",
     [](image &im) {
       im.set32(0, 88, im.find(5));
       *im.at(im.find(5), 24) = 2;
       return true;
     },
     false},
    {"index entry past the page",
     [](image &im) { return im.set16(im.find(5), im.header(), 0xfff0), true; }, false},
    {"index entry inside the header",  // where a level of 1 reads as a key's type
     [](image &im) { return im.set16(im.find(5), im.header(), 22), true; }, false},
    {"index past the page's end", [](image &im) { return im.set16(im.find(5), 20, 0x7ffe), true; },
     false},
    {"item longer than the page",
     [](image &im) {
       const std::uint32_t p = im.find(5);
       im.set16(p, im.index(p, 1), 0xff00);
       return true;
     },
     false},
    {"internal item longer than the page",
     [](image &im) {
       const std::uint32_t p = im.find(3);
       im.set16(p, im.index(p, 1), 0xff00);
       return true;
     },
     false},
    {"overflow chain into the last leaf",  // whose length and end would pass
     [](image &im) {
       const auto [p, off] = im.overflow_item();
       const std::uint32_t last = im.last_leaf();
       im.set32(p, off + 4, last);
       im.set32(p, off + 8, im.get16(last, 22));
       return p != 0;
     },
     false},
    {"overflow chain shorter than its item",
     [](image &im) {
       const auto [p, off] = im.overflow_item();
       return p != 0 && (im.set32(p, off + 8, im.get32(p, off + 8) + 1), true);
     },
     false},
    {"overflow item ending inside a page of its chain",
     [](image &im) {
       const auto [p, off] = im.overflow_item();
       return p != 0 && (im.set32(p, off + 8, im.get32(p, off + 8) - 1), true);
     },
     false},
    {"overflow chain with a page more than its item",
     [](image &im) {
       const auto [p, off] = im.overflow_item();
       std::uint32_t last = im.get32(p, off + 4);
       while (im.get32(last, 16) != 0) last = im.get32(last, 16);
       im.set32(p, off + 8, im.get32(p, off + 8) - im.get16(last, 22));
       return p != 0;
     },
     false},
    {"overflow item claiming more than the file holds",
     [](image &im) {
       const auto [p, off] = im.overflow_item();
       return p != 0 && (im.set32(p, off + 8, 0xfffffff0), true);
     },
     false},
    {"overflow chain that ends early",
     [](image &im) {
       const auto [p, off] = im.overflow_item();
       return p != 0 && (im.set32(im.get32(p, off + 4), 16, 0), true);
     },
     false},
    {"overflow chain that loops",
     [](image &im) {
       const auto [p, off] = im.overflow_item();
       if (p == 0) return false;
       const std::uint32_t head = im.get32(p, off + 4);
       im.set32(im.get32(head, 16), 16, head);
       im.set32(p, off + 8, 2 * im.get32(p, off + 8));
       return true;
     },
     false},
    {"leaf chain back to the first leaf",
     [](image &im) {
       const std::uint32_t first = im.first_leaf();
       const std::uint32_t last = im.last_leaf();
       im.set32(last, 16, first);
       im.set32(first, 12, last);
       return first != last;
     },
     false},
    {"leaf chain whose keys go down",
     [](image &im) {
       const std::uint32_t first = im.first_leaf();
       const std::uint32_t second = im.get32(first, 16);
       const std::uint32_t third = im.get32(second, 16);
       im.set32(second, 16, first);  // then third's keys are never reached
       im.set32(first, 12, second);
       return third != 0;
     },
     false},
    {"leaf chain that skips a leaf",  // keys still ascend
     [](image &im) {
       const std::uint32_t first = im.first_leaf();
       const std::uint32_t third = im.get32(im.get32(first, 16), 16);
       im.set32(first, 16, third);
       return third != 0;
     },
     false},
    {"two empty leaves that name each other",
     [](image &im) {
       const std::uint32_t first = im.first_leaf();
       const std::uint32_t second = im.get32(first, 16);
       im.set16(first, 20, 0);
       im.set16(second, 20, 0);
       im.set32(second, 16, first);
       im.set32(first, 12, second);
       return second != 0;
     },
     false},
    {"leaf that is its own next",
     [](image &im) { return im.set32(im.find(5), 16, im.find(5)), true; }, false},
    {"separator raised above the first key of its child",
     [](image &im) { return im.nudge_separator(im.root(), 1, 1); }, false},
    {"separator lowered to the last key of the child before it",
     [](image &im) {
       const std::uint32_t p = im.internal_below_root(2);
       return p != 0 && im.get16(p, 20) > 1 && im.nudge_separator(p, 1, -1);
     },
     false},
    {"separators of an internal page out of order",
     [](image &im) {
       return im.get16(im.root(), 20) > 2 && (im.swap_entries(im.root(), 1, 2), true);
     },
     false},
    {"keys of a leaf swapped",
     [](image &im) {
       const std::uint32_t p = im.leaf_at(1);
       im.swap_entries(p, 0, 2);
       im.swap_entries(p, 1, 3);
       return im.get16(p, 20) >= 4;
     },
     false},
    {"two index entries on one key",
     [](image &im) {
       const std::uint32_t p = im.leaf_at(2);
       return im.get16(p, 20) >= 4 && (im.set16(p, im.header() + 2 * 2, im.index(p, 0)), true);
     },
     false},
    {"two index entries on one value",  // the key order holds
     [](image &im) {
       const std::uint32_t p = im.leaf_at(2);
       return im.get16(p, 20) >= 4 && (im.set16(p, im.header() + 2 * 3, im.index(p, 1)), true);
     },
     false},
    {"two index entries on one internal item",
     [](image &im) {
       const std::uint32_t p = im.root();
       return im.set16(p, im.header() + 2, im.index(p, 0)), true;
     },
     false},
    {"empty leaf that is its own next",
     [](image &im) {
       const std::uint32_t p = im.leaf_at(3);
       im.set16(p, 20, 0);
       im.set32(p, 16, p);
       return true;
     },
     false},
    {"empty leaves chained to each other, the walk's way",
     [](image &im) {
       const std::uint32_t a = im.leaf_at(3);
       const std::uint32_t b = im.get32(a, 16);
       im.set16(a, 20, 0);
       im.set16(b, 20, 0);
       im.set32(b, 16, a);
       return true;
     },
     false},
    {"empty leaf that is its own previous",
     [](image &im) {
       const std::uint32_t p = im.leaf_at(3);
       im.set16(p, 20, 0);
       im.set32(p, 12, p);
       return true;
     },
     false},
    {"empty leaf whose previous is the leaf its upper separator leads to",
     [](image &im) {
       const std::uint32_t a = im.leaf_at(3);
       const std::uint32_t b = im.get32(a, 16);
       im.empty_ring({a, b});  // b, then a, by its links
       return true;
     },
     false},
    {"three empty leaves in a ring",  // each names its neighbours back
     [](image &im) {
       const std::uint32_t a = im.leaf_at(3);
       const std::uint32_t b = im.get32(a, 16);
       im.empty_ring({a, b, im.get32(b, 16)});
       return true;
     },
     false},
    {"overflow page kept from its chain, then named by an internal item as a leaf",
     [](image &im) {
       // The walk reads the overflow item out before it steps to the next
       // leaf, which the internal item now says is the chain's first page,
       // one level below its own as a leaf would be.
       const auto [p, off] = im.overflow_item();
       if (p == 0) return false;
       const std::uint32_t chain = im.get32(p, off + 4);
       const auto [parent, i] = im.parent_item(im.get32(p, 16));
       if (parent == 0) return false;
       im.set32(parent, im.index(parent, i) + 4, chain);
       *im.at(chain, 24) = static_cast<std::uint8_t>(im.level(parent) - 1);
       return true;
     },
     false},
    {"leaf chain cut short",
     [](image &im) { return im.set32(im.leaf_at(im.leaves() / 2), 16, 0), true; }, false},
    {"leaf chain cut short, the next leaf's link gone too",
     [](image &im) {
       const std::uint32_t p = im.leaf_at(im.leaves() / 2);
       im.set32(im.get32(p, 16), 12, 0);
       im.set32(p, 16, 0);
       return true;
     },
     false},
    {"leaf chain that skips a leaf, both ways",
     [](image &im) {
       const std::uint32_t a = im.leaf_at(4);
       const std::uint32_t c = im.get32(im.get32(a, 16), 16);
       im.set32(a, 16, c);
       im.set32(c, 12, a);
       return c != 0;
     },
     false},
    {"leaf whose previous page is another leaf",
     [](image &im) {
       const std::uint32_t p = im.leaf_at(3);
       return im.set32(p, 12, im.leaf_at(1)), true;
     },
     false},
    {"root that names a leaf in the middle of the chain",
     [](image &im) { return im.set32(0, 88, im.leaf_at(im.leaves() / 2)), true; }, false},
    {"root that names the first leaf",
     [](image &im) { return im.set32(0, 88, im.first_leaf()), true; }, false},
    {"root that names a level-2 page",
     [](image &im) {
       const std::uint32_t p = im.internal_below_root(2);
       return p != 0 && (im.set32(0, 88, p), true);
     },
     false},
    {"child past the metadata's last page, inside the file",
     [](image &im) {
       const std::uint32_t leaf = im.first_leaf();
       const std::uint32_t extra = im.pages();
       im.bytes.append(im.bytes, leaf * im.page_size, im.page_size);
       im.set32(extra, 8, extra);
       im.set32(im.get32(leaf, 16), 12, extra);  // a sound tree but for that
       for (std::uint32_t p = im.find(3); p != 0; p = im.find(3, p))
         for (std::uint32_t i = 0; p < extra && i < im.get16(p, 20); ++i)
           if (im.get32(p, im.index(p, i) + 4) == leaf) im.set32(p, im.index(p, i) + 4, extra);
       return true;
     },
     false},
    {"page whose checksum is wrong",
     [](image &im) { return im.checksums && (*im.at(im.find(5), 100) ^= 1, true); }, false, false},
    {"another magic", [](image &im) { return im.set32(0, 12, 0x061561), true; }, true},
    {"another version", [](image &im) { return im.set32(0, 16, 8), true; }, true},
    {"page size not a power of two", [](image &im) { return im.set32(0, 20, 768), true; }, true},
    {"page size below 512", [](image &im) { return im.set32(0, 20, 256), true; }, true},
    {"page size above 65536", [](image &im) { return im.set32(0, 20, 131072), true; }, true},
    {"page size beyond the file",
     [](image &im) { return im.set32(0, 20, 65536), im.bytes.size() < 65536; }, true},
    {"duplicates", [](image &im) { return im.set32(0, 48, 0x001), true; }, true},
    {"sorted duplicates", [](image &im) { return im.set32(0, 48, 0x041), true; }, true},
    {"recno", [](image &im) { return im.set32(0, 48, 0x002), true; }, true},
    {"subdatabases", [](image &im) { return im.set32(0, 48, 0x020), true; }, true},
    {"compression", [](image &im) { return im.set32(0, 48, 0x080), true; }, true},
    {"encryption", [](image &im) { return *im.at(0, 24) = 1, true; }, true},
    {"partitions", [](image &im) { return im.set32(0, 36, 2), true; }, true},
    {"a metadata page of another type", [](image &im) { return *im.at(0, 25) = 8, true; }, true},
    {"root beyond the last page",
     [](image &im) { return im.set32(0, 88, im.get32(0, 32) + 1), true; }, true},
    {"root at the metadata page", [](image &im) { return im.set32(0, 88, 0), true; }, true},
    {"last page beyond the file", [](image &im) { return im.set32(0, 32, im.pages()), true; },
     true},
    {"file shorter than a page", [](image &im) { return im.bytes.resize(400), true; }, true},
    {"file of one partial page", [](image &im) { return im.bytes.resize(im.page_size - 1), true; },
     true},
    {"metadata checksum wrong",
     [](image &im) { return im.checksums && (*im.at(0, 60) ^= 1, true); }, true, false},
};

class BtreeDamage : public testing::TestWithParam<layout> {};

TEST_P(BtreeDamage, EveryCaseIsAReadErrorOrRefusedAtOpen) {
  temp_dir dir;
  const string clean = dir.file("clean");
  const string path = dir.file("damaged");
  const records recs = damage_records();
  ASSERT_NO_FATAL_FAILURE(write_db(clean, recs, GetParam()));
  ASSERT_TRUE(load_image(clean).find(3) != 0 && load_image(clean).overflow_item().first != 0);
  for (const damage &d : kDamage) {
    SCOPED_TRACE(d.what);
    image im = load_image(clean);
    if (!d.patch(im)) continue;
    if (d.restamp) im.stamp();
    test::write_file(path, im.bytes);
    if (d.at_open) {
      errno = 0;
      EXPECT_EQ(open(path.c_str()), nullptr);
      EXPECT_EQ(errno, EINVAL);
    } else {
      EXPECT_TRUE(every_read_or_eio(path, recs));
    }
  }
}

// With checksums the file is big-endian, without them little-endian.
INSTANTIATE_TEST_SUITE_P(ChecksumsAndNot, BtreeDamage,
                         testing::Values(layout{512, 1234, false}, layout{512, 4321, true}),
                         layout_param_name);

// Every separator of every internal page raised and lowered by one in its
// last byte, in a file without checksums: each read gives the clean file's
// answer or EIO, and the walk gives the clean file's records in order,
// then its end or EIO.
TEST(BtreeDamage, EverySeparatorRaisedAndLoweredGivesNoOtherAnswer) {
  temp_dir dir;
  const string clean = dir.file("clean");
  const string path = dir.file("damaged");
  const records recs = damage_records();
  ASSERT_NO_FATAL_FAILURE(write_db(clean, recs, {512, 1234, false}));
  const image base = load_image(clean);
  int variants = 0;
  int failing = 0;
  for (std::uint32_t p = image(base).find(3); p != 0; p = image(base).find(3, p)) {
    for (std::uint32_t i = 1; i < image(base).get16(p, 20); ++i) {
      for (int delta : {1, -1}) {
        image im = base;
        if (!im.nudge_separator(p, i, delta)) continue;
        SCOPED_TRACE("page " + std::to_string(p) + ", separator " + std::to_string(i) +
                     (delta > 0 ? " raised" : " lowered"));
        ++variants;
        test::write_file(path, im.bytes);
        reader *r = open(path.c_str());
        ASSERT_NE(r, nullptr);
        int eio = 0;
        auto answer = [&](int ret) {
          if (ret == -1) {
            EXPECT_EQ(errno, EIO);
            ++eio;
          }
          return ret == -1;
        };
        bytes k{}, v{};
        auto it = recs.begin();
        for (int ret = first(r, &k, &v); !answer(ret) && ret == 0; ret = next(r, &k, &v), ++it) {
          ASSERT_NE(it, recs.end());
          ASSERT_EQ(as_string(k), it->first);
          ASSERT_EQ(as_string(v), it->second);
        }
        for (const auto &[key, value] : recs) {
          const int got = get(r, key.data(), key.size(), &v);
          if (!answer(got)) {
            ASSERT_EQ(got, 0) << key;
            ASSERT_EQ(as_string(v), value);
          }
          const string probe = key.substr(0, key.size() - 1);
          const int at = seek(r, probe.data(), probe.size(), &k, &v);
          if (!answer(at)) {
            ASSERT_EQ(at, 0);
            const auto want = recs.lower_bound(probe);
            ASSERT_EQ(as_string(k), want->first);
            ASSERT_EQ(as_string(v), want->second);
          }
        }
        failing += eio > 0;
        close(r);
      }
    }
  }
  EXPECT_GT(variants, 50);
  EXPECT_GT(failing, variants / 2) << failing << " of " << variants;  // the rest change nothing
}

// A leaf, and the root, which open reads with the metadata page when it
// lies among the first pages: each is checked when first used, and read
// again from the file on the next use after it failed.
TEST(BtreeDamage, FailedPageIsNotKept) {
  temp_dir dir;
  const string path = dir.file("db");
  const records recs = damage_records();
  for (const layout &l : {layout{512, 1234, true}, layout{4096, 4321, true}}) {
    ASSERT_NO_FATAL_FAILURE(write_db(path, recs, l));
    const image clean = load_image(path);
    for (const bool root : {false, true}) {
      SCOPED_TRACE(layout_name(l) + (root ? ", the root" : ", a leaf"));
      image im = clean;
      ASSERT_EQ(im.root(), 1u);  // among the first pages
      *im.at(root ? im.root() : im.find(5), 100) ^= 1;
      test::write_file(path, im.bytes);
      reader *r = open(path.c_str());
      ASSERT_NE(r, nullptr);
      std::size_t reads = 0;
      for (int walk = 0; walk < 2; ++walk) {
        SCOPED_TRACE(walk == 0 ? "first walk" : "second walk");
        bytes k{}, v{};
        int ret = first(r, &k, &v);
        while (ret == 0) ret = next(r, &k, &v);
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_GT(pages_read(r), reads);  // the bad page was read again
        reads = pages_read(r);
      }
      close(r);
    }
  }
}

TEST(BtreeOpen, RefusesWhatIsNotARegularFile) {
  temp_dir dir;
  const string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const string &path : {fifo, dir.file("")}) {
    errno = 0;
    EXPECT_EQ(open(path.c_str()), nullptr) << path;
    EXPECT_EQ(errno, EINVAL) << path;
  }
  errno = 0;
  EXPECT_EQ(open(dir.file("missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// --- The cache's bounds -------------------------------------------------------------

// More pages than the cache may keep: every read still answers, the pages
// past the budget are read again on each pass, and threads that share the
// cache's table answer alike.
TEST(BtreeCache, FileLargerThanTheBudget) {
  temp_dir dir;
  const string path = dir.file("db");
  records recs;
  for (int i = 0; i < 200000; ++i) recs["key" + std::to_string(1000000 + i)] = std::to_string(i);
  ASSERT_NO_FATAL_FAILURE(write_db(path, recs, {512, 4321, true}));
  ASSERT_GT(test::read_file(path).size(), std::size_t{6} << 20);
  reader *r = open(path.c_str());
  ASSERT_NE(r, nullptr);
  std::vector<std::size_t> reads;
  for (int pass = 0; pass < 2; ++pass) {
    bytes v{};
    for (const auto &[key, value] : recs) {
      ASSERT_EQ(get(r, key.data(), key.size(), &v), 0);
      ASSERT_EQ(as_string(v), value);
    }
    reads.push_back(pages_read(r));
  }
  EXPECT_GT(reads[1] - reads[0], reads[0] / 4);
  const std::vector<std::pair<string, string>> list(recs.begin(), recs.end());
  constexpr int kThreads = 4;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      reader *own = open(path.c_str());
      if (own == nullptr) {
        ++wrong[t];
        return;
      }
      auto it = recs.begin();
      bytes k{}, v{};
      std::size_t step = 0;
      for (int ret = first(own, &k, &v); ret == 0; ret = next(own, &k, &v), ++it, ++step) {
        if (it == recs.end() || as_string(k) != it->first) ++wrong[t];
        // A get between the steps of a walk leaves the cursor's page as it was.
        if (step % 16 != 0) continue;
        const auto &probe = list[(step * 7919 + static_cast<std::size_t>(t)) % list.size()];
        if (get(own, probe.first.data(), probe.first.size(), &v) != 0 ||
            as_string(v) != probe.second)
          ++wrong[t];
      }
      if (it != recs.end()) ++wrong[t];
      close(own);
    });
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  close(r);
}

// A database grown sparse far past its pages reads as before: the tree
// ends at the metadata's last page.
TEST(BtreeCache, SparseFileReadsAsItsPages) {
  temp_dir dir;
  const string path = dir.file("db");
  const records recs = make_records(61, 3000);
  ASSERT_NO_FATAL_FAILURE(write_db(path, recs, {4096, 1234, true}));
  ASSERT_EQ(::truncate(path.c_str(), off_t{64} << 30), 0);
  ASSERT_NO_FATAL_FAILURE(expect_same_answers(path, recs));
}

// --- Allocation failure// --- Allocation failure
// -------------------------------------------------------------

// What one pass of reads gave: how many succeeded, failed with ENOMEM, or
// failed otherwise.
struct tally {
  int ok = 0;
  int enomem = 0;
  int other = 0;
  void add(int ret) { ++(ret == 0 ? ok : ret == -1 && errno == ENOMEM ? enomem : other); }
};

// Every key's get and the walk, on a reader of its own.
tally read_pass(const string &path, const std::vector<std::pair<string, string>> &recs) {
  tally t;
  reader *r = open(path.c_str());
  if (r == nullptr) {
    ++(errno == ENOMEM ? t.enomem : t.other);
    return t;
  }
  bytes k{}, v{};
  for (const auto &entry : recs) t.add(get(r, entry.first.data(), entry.first.size(), &v));
  int ret = first(r, &k, &v);
  while (ret == 0) ret = next(r, &k, &v);
  t.add(ret == 1 ? 0 : ret);
  close(r);
  return t;
}

TEST(BtreeMemory, EachFailedAllocationIsENOMEMAndLeavesNoTrace) {
  temp_dir dir;
  const string path = dir.file("db");
  records recs = make_records(31, 60);
  recs["long value"] = string(5000, 'v');
  recs[string(900, 'k')] = "long key";
  ASSERT_NO_FATAL_FAILURE(write_db(path, recs, {512, 1234, true}));
  const std::vector<std::pair<string, string>> list(recs.begin(), recs.end());
  for (unsigned long nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    const unsigned long before = portdex_test::malloc_calls();
    portdex_test::fail_malloc_call(nth);
    const tally t = read_pass(path, list);
    const bool injected = portdex_test::malloc_calls() - before >= nth;
    portdex_test::fail_malloc_call(0);
    EXPECT_EQ(t.other, 0);
    EXPECT_LE(t.enomem, 1);
    if (!injected) break;
    EXPECT_EQ(t.enomem, 1);
    // Nothing of the failure stays: a new pass reads everything.
    const tally after = read_pass(path, list);
    EXPECT_EQ(after.ok, static_cast<int>(list.size()) + 1);
    ASSERT_EQ(after.enomem + after.other, 0);
  }
}

// --- Threads and sharing -----------------------------------------------------------

TEST(BtreeThreads, ReadersOfOneFileAnswerAlike) {
  temp_dir dir;
  const string path = dir.file("db");
  const records recs = make_records(11, 5000);
  ASSERT_NO_FATAL_FAILURE(write_db(path, recs, {512, 4321, true}));
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      reader *r = open(path.c_str());
      if (r == nullptr) {
        ++mismatches[t];
        return;
      }
      for (int round = 0; round < 2; ++round) {
        auto it = recs.begin();
        bytes k{}, v{};
        for (int ret = first(r, &k, &v); ret == 0; ret = next(r, &k, &v), ++it)
          if (it == recs.end() || as_string(k) != it->first || as_string(v) != it->second)
            ++mismatches[t];
        if (it != recs.end()) ++mismatches[t];
        for (const auto &[key, value] : recs)
          if (get(r, key.data(), key.size(), &v) != 0 || as_string(v) != value) ++mismatches[t];
      }
      close(r);
    });
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

std::size_t read_all(reader *r, const records &recs) {
  bytes v{};
  for (const auto &[key, value] : recs) EXPECT_EQ(get(r, key.data(), key.size(), &v), 0);
  return pages_read(r);
}

TEST(BtreeSharing, ReadersOfOneFileShareItsCache) {
  temp_dir dir;
  const string path = dir.file("db");
  const records recs = make_records(12, 2000);
  ASSERT_NO_FATAL_FAILURE(write_db(path, recs, {512, 1234, false}));
  reader *a = open(path.c_str());
  ASSERT_NE(a, nullptr);
  const std::size_t pages = read_all(a, recs);
  EXPECT_GT(pages, 0u);
  reader *b = open(path.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fd(a), fd(b));
  EXPECT_EQ(read_all(b, recs), pages);  // nothing read again
  close(a);
  EXPECT_EQ(read_all(b, recs), pages);  // the cache outlives its first reader
  close(b);
  reader *c = open(path.c_str());  // after the last close: a new cache
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pages_read(c), 0u);
  close(c);
}

TEST(BtreeSharing, ChangedFileGetsACacheOfItsOwn) {
  temp_dir dir;
  const string path = dir.file("db");
  const string other = dir.file("other");
  const records before = make_records(13, 500);
  const records after = make_records(14, 800);
  ASSERT_NO_FATAL_FAILURE(write_db(path, before, {512, 1234, true}));
  reader *old_reader = open(path.c_str());
  ASSERT_NE(old_reader, nullptr);
  read_all(old_reader, before);

  // Replaced: a new inode at the path.
  ASSERT_NO_FATAL_FAILURE(write_db(other, after, {512, 1234, true}));
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  reader *replaced = open(path.c_str());
  ASSERT_NE(replaced, nullptr);
  EXPECT_NE(fd(replaced), fd(old_reader));
  EXPECT_EQ(pages_read(replaced), 0u);
  read_all(replaced, after);

  // Rewritten in place: same inode, another size and time.
  const string bytes_after = test::read_file(path);
  ASSERT_NO_FATAL_FAILURE(write_db(other, before, {512, 1234, true}));
  const string bytes_before = test::read_file(other);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  test::write_file(path, bytes_before);
  struct stat st2;
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  ASSERT_EQ(st.st_ino, st2.st_ino);
  reader *rewritten = open(path.c_str());
  ASSERT_NE(rewritten, nullptr);
  EXPECT_NE(fd(rewritten), fd(replaced));
  EXPECT_EQ(pages_read(rewritten), 0u);
  read_all(rewritten, before);
  close(old_reader);
  close(replaced);
  close(rewritten);
}

// --- The key order -------------------------------------------------------------

// Keys of every length up to 20, and each with one byte raised, lowered or
// cut at every place: the order is the bytes' as unsigned, a prefix first,
// wherever a difference falls.
TEST(BtreeKeyOrder, CompareKeysIsTheUnsignedByteOrder) {
  std::vector<string> keys;
  for (std::size_t n = 0; n <= 20; ++n) {
    string base;
    for (std::size_t i = 0; i < n; ++i) base += static_cast<char>('a' + i % 7);
    keys.push_back(base);
    for (std::size_t i = 0; i < n; ++i) {
      for (const unsigned char c : {0x00, 0x61, 0x7f, 0x80, 0xff}) {
        string k = base;
        k[i] = static_cast<char>(c);
        keys.push_back(k);
      }
      keys.push_back(base.substr(0, i));
    }
  }
  const auto bytes_of = [](const string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
  };
  for (const string &a : keys)
    for (const string &b : keys) {
      const int want = std::lexicographical_compare(bytes_of(a), bytes_of(a) + a.size(),
                                                    bytes_of(b), bytes_of(b) + b.size())
                           ? -1
                       : a == b ? 0
                                : 1;
      const int got = format::compare_keys(bytes_of(a), a.size(), bytes_of(b), b.size());
      ASSERT_EQ((got > 0) - (got < 0), want)
          << testing::PrintToString(a) << " against " << testing::PrintToString(b);
    }
}

// Keys that differ in, at or past their eighth byte, zero bytes against a
// key's end, prefixes of each other: every other one stored, on pages
// small enough for several levels, is found, and the rest are not.
TEST(BtreeKeyOrder, SearchesFindKeysThatDifferAtEveryPlace) {
  std::set<string> keys;
  for (std::size_t n = 1; n <= 12; ++n) {
    const string base = string("abcdefghijkl").substr(0, n);
    keys.insert(base);
    for (std::size_t i = 0; i < n; ++i)
      for (const unsigned char c : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
        string k = base;
        k[i] = static_cast<char>(c);
        keys.insert(k);
        keys.insert(k + '\0');
      }
  }
  records recs;
  std::vector<string> absent;
  bool stored = false;
  for (const string &k : keys) {
    if ((stored = !stored)) {
      recs[k] = std::to_string(recs.size());
    } else {
      absent.push_back(k);
    }
  }
  temp_dir dir;
  const string path = dir.file("db");
  for (const layout &l : {layout{512, 1234, false}, layout{4096, 4321, true}}) {
    SCOPED_TRACE(layout_name(l));
    ASSERT_NO_FATAL_FAILURE(write_db(path, recs, l));
    ASSERT_NO_FATAL_FAILURE(expect_same_answers(path, recs));
    reader *r = open(path.c_str());
    ASSERT_NE(r, nullptr);
    for (int pass = 0; pass < 2; ++pass)  // pages read, then kept
      for (const string &k : absent) {
        bytes v{};
        EXPECT_EQ(get(r, k.data(), k.size(), &v), 1) << testing::PrintToString(k);
      }
    close(r);
  }
}

}  // namespace
}  // namespace portdex::btree
