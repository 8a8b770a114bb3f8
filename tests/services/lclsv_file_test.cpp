// The services file line reader: what each kind of line gives, where the
// fields of an entry lie, and how lines are read from the file.

#include <arpa/inet.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "portdex/services.h"
#include "services/limits.h"

namespace portdex {
namespace {

using namespace std::string_literals;

struct entry {
  std::string name;
  int port;  // host order
  std::string proto;
  std::vector<std::string> aliases;
  bool operator==(const entry &) const = default;
};

void PrintTo(const entry &e, std::ostream *os) {
  *os << "{name \"" << e.name << "\", port " << e.port << ", proto \"" << e.proto << "\", aliases";
  for (const std::string &a : e.aliases) *os << " \"" << a << "\"";
  *os << "}";
}

// A file whose contents are the given bytes, embedded zero bytes included.
class memory_file {
 public:
  explicit memory_file(const std::string &text) : text_(text) {
    fp_ = text_.empty() ? std::fopen("/dev/null", "r") : fmemopen(text_.data(), text_.size(), "r");
  }
  ~memory_file() {
    if (fp_ != nullptr) std::fclose(fp_);
  }
  memory_file(const memory_file &) = delete;
  memory_file &operator=(const memory_file &) = delete;
  FILE *get() const { return fp_; }

 private:
  std::string text_;
  FILE *fp_;
};

bool in_linebuf(const lclsv_file &sv, const char *p) {
  return p >= sv.linebuf && p < sv.linebuf + kLineReadSize;
}

// The next entry of sv, checking where its parts lie; nothing at the end.
std::optional<entry> next_entry(lclsv_file &sv) {
  servent *e = __vex_lclsv_fnxt(&sv);
  if (e == nullptr) return std::nullopt;
  EXPECT_EQ(e, &sv.entry);
  EXPECT_EQ(e->s_name, sv.linebuf);
  EXPECT_EQ(e->s_aliases, sv.alias_slots);
  EXPECT_TRUE(e->s_proto != nullptr && in_linebuf(sv, e->s_proto));
  // Network order in the low 16 bits, nothing above them.
  EXPECT_EQ(e->s_port & ~0xffff, 0);
  entry out{e->s_name, ntohs(static_cast<std::uint16_t>(e->s_port)), e->s_proto, {}};
  for (char **a = e->s_aliases; *a != nullptr; ++a) {
    EXPECT_TRUE(in_linebuf(sv, *a));
    out.aliases.push_back(*a);
  }
  return out;
}

std::string words(const char *prefix, int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s.append(" ").append(prefix).append(std::to_string(i));
  return s;
}

std::vector<std::string> word_list(const char *prefix, int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back(std::string(prefix).append(std::to_string(i)));
  return v;
}

struct line_case {
  const char *what;
  std::string line;
  std::optional<entry> gives;  // nothing: the line is skipped
};

const entry kSmtp{"smtp", 25, "tcp", {}};
const entry kSmtpMail{"smtp", 25, "tcp", {"mail"}};

const line_case kLines[] = {
    {"tabs and a comment", "smtp\t\t25/tcp\t\tmail\t# Simple Mail Transfer\n", kSmtpMail},
    {"single spaces", "smtp 25/tcp mail\n", kSmtpMail},
    {"comma before the protocol", "smtp 25,tcp\n", kSmtp},
    {"aliases in order", "http 80/tcp www www-http\n",
     entry{"http", 80, "tcp", {"www", "www-http"}}},
    {"blanks after the last field", "smtp 25/tcp mail \t \n", kSmtpMail},
    {"no final newline", "smtp 25/tcp mail", kSmtpMail},

    {"empty line", "\n", std::nullopt},
    {"only blanks", " \t  \n", std::nullopt},
    {"comment", "# smtp 25/tcp\n", std::nullopt},
    {"blanks then comment", "  \t# smtp 25/tcp\n", std::nullopt},
    {"name alone", "smtp\n", std::nullopt},
    {"name and blanks", "smtp \t\n", std::nullopt},
    {"no protocol", "smtp 25\n", std::nullopt},
    {"blank before the slash", "smtp 25 /tcp\n", std::nullopt},
    {"no port number", "smtp /tcp\n", std::nullopt},
    {"protocol before port", "smtp tcp/25\n", std::nullopt},
    {"hex is not a number here", "smtp 0x19/tcp\n", std::nullopt},
    {"comment touching the name", "smtp# 25/tcp\n", std::nullopt},
    {"comment inside the name", "sm#tp 25/tcp\n", std::nullopt},
    {"comment before the port", "smtp #25/tcp\n", std::nullopt},
    {"zero byte ends the name", "smtp\0 25/tcp\n"s, std::nullopt},

    {"blank first gives the empty name", " 25/tcp\n", entry{"", 25, "tcp", {}}},
    {"tab first gives the empty name", "\t25/tcp mail\n", entry{"", 25, "tcp", {"mail"}}},
    {"comment touching the protocol", "smtp 25/tcp#x\n", kSmtp},
    {"comment after an alias", "smtp 25/tcp mail#x y\n", kSmtpMail},
    {"empty protocol", "smtp 25/\n", entry{"smtp", 25, "", {}}},
    {"empty protocol with alias", "smtp 25/ mail\n", entry{"smtp", 25, "", {"mail"}}},
    {"empty protocol at the end of the file", "smtp 25/", entry{"smtp", 25, "", {}}},
    {"zero byte ends the protocol", "smtp 25/tcp\0 mail\n"s, kSmtp},
    {"zero byte ends an alias", "smtp 25/tcp mail\0 x\n"s, kSmtpMail},

    {"port 0", "zero 0/tcp\n", entry{"zero", 0, "tcp", {}}},
    {"port 65535", "max 65535/tcp\n", entry{"max", 65535, "tcp", {}}},
    {"65536 wraps to 0", "smtp 65536/tcp\n", entry{"smtp", 0, "tcp", {}}},
    {"70000 wraps", "smtp 70000/tcp\n", entry{"smtp", 4464, "tcp", {}}},
    {"-1 wraps to 65535", "smtp -1/tcp\n", entry{"smtp", 65535, "tcp", {}}},
    {"plus sign", "smtp +25/tcp\n", kSmtp},
    {"leading zeros are decimal", "smtp 025/tcp\n", kSmtp},
    {"overflow clamps to LONG_MAX", "smtp 99999999999999999999/tcp\n",
     entry{"smtp", 65535, "tcp", {}}},
    {"underflow clamps to LONG_MIN", "smtp -99999999999999999999/tcp\n",
     entry{"smtp", 0, "tcp", {}}},
    {"carriage return before the port", "smtp \r25/tcp\n", kSmtp},
    {"vertical tab before the port", "smtp \v25/tcp\n", kSmtp},

    {"CRLF stays in the protocol", "smtp 25/tcp\r\n", entry{"smtp", 25, "tcp\r", {}}},
    {"CRLF stays in the alias", "smtp 25/tcp mail\r\n", entry{"smtp", 25, "tcp", {"mail\r"}}},
    {"carriage return in the name", "smtp\r 25/tcp\n", entry{"smtp\r", 25, "tcp", {}}},
    {"form feed in an alias", "smtp 25/tcp ma\fil\n", entry{"smtp", 25, "tcp", {"ma\fil"}}},
    {"slash and comma are ordinary in fields", "a/b 25/tcp/x c,d\n",
     entry{"a/b", 25, "tcp/x", {"c,d"}}},

    {"34 aliases", "many 1/tcp" + words("a", 34) + "\n",
     entry{"many", 1, "tcp", word_list("a", 34)}},
    {"40 aliases keep the first 34", "many 1/tcp" + words("a", 40) + "\n",
     entry{"many", 1, "tcp", word_list("a", 34)}},
    {"comment after 40 aliases", "many 1/tcp" + words("a", 40) + " # x\n",
     entry{"many", 1, "tcp", word_list("a", 34)}},
};

const entry kNextLine{"next", 9, "udp", {}};

// Each line alone, and followed by another line: a skipped line must hand
// over to the next, an entry must leave the next line whole.
TEST(LineReader, EachLineGivesItsEntryOrIsSkipped) {
  for (const line_case &c : kLines) {
    SCOPED_TRACE(c.what);
    {
      memory_file f(c.line);
      lclsv_file sv{};
      sv.fp = f.get();
      EXPECT_EQ(next_entry(sv), c.gives);
      EXPECT_EQ(next_entry(sv), std::nullopt);
    }
    if (c.line.ends_with('\n')) {
      memory_file f(c.line + "next 9/udp\n");
      lclsv_file sv{};
      sv.fp = f.get();
      if (c.gives) {
        EXPECT_EQ(next_entry(sv), c.gives);
      }
      EXPECT_EQ(next_entry(sv), kNextLine);
      EXPECT_EQ(next_entry(sv), std::nullopt);
    }
  }
}

// A line is what fgets gives with a size of 8192: its first 8191
// characters, then the rest up to the newline as a line of its own.
TEST(LineReader, LongLineIsSplitAfter8191Characters) {
  constexpr std::size_t kPiece = kLineReadSize - 1;
  std::string head = "smtp 25/tcp";
  std::vector<std::string> aliases;
  for (int i = 0; head.size() + 401 < kPiece; ++i) {
    aliases.push_back(std::string(1, static_cast<char>('a' + i)) + std::string(399, 'x'));
    head += " " + aliases.back();
  }
  // An alias that the split cuts in two: its tail starts the second line.
  const std::string cut = std::string(kPiece - head.size() - 1, 'c');
  std::string line = head + " " + cut + "tail 26/udp ";
  line += std::string(10000 - line.size(), 'z');
  ASSERT_EQ(line.size(), 10000u);
  aliases.push_back(cut);
  ASSERT_LE(aliases.size(), kMaxAliases);

  memory_file f(line + "\nafter 27/tcp\n");
  lclsv_file sv{};
  sv.fp = f.get();
  EXPECT_EQ(next_entry(sv), (entry{"smtp", 25, "tcp", aliases}));
  EXPECT_EQ(next_entry(sv), (entry{"tail", 26, "udp", {std::string(10000 - kPiece - 12, 'z')}}));
  EXPECT_EQ(next_entry(sv), (entry{"after", 27, "tcp", {}}));
  EXPECT_EQ(next_entry(sv), std::nullopt);
}

TEST(LineReader, EmptyFileGivesNothing) {
  memory_file f("");
  lclsv_file sv{};
  sv.fp = f.get();
  EXPECT_EQ(__vex_lclsv_fnxt(&sv), nullptr);
}

// A read error ends the entries like the end of the file; the caller tells
// them apart with ferror.
TEST(LineReader, ReadErrorGivesNothing) {
  FILE *dir = std::fopen("/", "r");
  ASSERT_NE(dir, nullptr);
  lclsv_file sv{};
  sv.fp = dir;
  EXPECT_EQ(__vex_lclsv_fnxt(&sv), nullptr);
  EXPECT_TRUE(std::ferror(dir));
  std::fclose(dir);
}

// A whole file: entries in line order across comments, blank and broken
// lines, each call going on where the last stopped.
TEST(LineReader, ReadsAFileInLineOrder) {
  FILE *fp = std::fopen(PORTDEX_FIXTURES "/reader-sample.services", "r");
  ASSERT_NE(fp, nullptr);
  lclsv_file sv{};
  sv.fp = fp;
  std::vector<entry> got;
  while (std::optional<entry> e = next_entry(sv)) got.push_back(*e);
  EXPECT_FALSE(std::ferror(fp));
  std::fclose(fp);
  const std::vector<entry> expected = {
      {"tcpmux", 1, "tcp", {}},      {"echo", 7, "tcp", {}},
      {"echo", 7, "udp", {}},        {"discard", 9, "tcp", {"sink", "null"}},
      {"smtp", 25, "tcp", {"mail"}}, {"domain", 53, "udp", {}},
      {"http", 80, "tcp", {"www"}},  {"last", 65535, "udp", {"end"}},
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace portdex
