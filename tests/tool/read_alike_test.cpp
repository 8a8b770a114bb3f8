// The builder's decision whether glibc's files source reads a services
// file as the line reader does: a table of lines, each alone and fed in
// chunks of every size.

#include "read_alike.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace portdex {
namespace {

using namespace std::string_literals;

struct alike_case {
  std::string line;  // without its newline
  bool alike;
};

std::string aliases(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += " a" + std::to_string(i);
  return s;
}

const std::vector<alike_case> kCases = {
    // Read alike.
    {"smtp\t\t25/tcp\t\tmail\t# Simple Mail Transfer", true},
    {"smtp 25/tcp", true},
    {"smtp 25/tcp   ", true},
    {"smtp 25/tcp#x", true},
    {"smtp 25/tcp mail#x y", true},
    {"zero 0/tcp", true},
    {"top 65535/udp", true},
    {"a,b 25/tcp,udp c,d", true},
    {"x 1/t # \xc3\xb1 \r \v \x85 comment bytes", true},
    {"many 40/tcp" + aliases(34), true},
    {std::string(507, 'n') + " 1/tcp", true},  // the key takes 512 bytes
    {"a 1/tcp " + std::string(507, 'b'), true},
    {"a 1/" + std::string(507, 'p'), true},
    // Skipped by both.
    {"", true},
    {"   \t ", true},
    {"# comment", true},
    {"  # comment", true},
    // Read otherwise by files, or not at all by one of them.
    {"crlf 25/tcp\r", false},
    {"\r", false},
    {"noproto 47102", false},
    {"emptyproto 25/", false},
    {"hex 0xb808/tcp", false},
    {"oct 0134007/tcp", false},
    {"zeros 00/tcp", false},
    {"plus +25/tcp", false},
    {"neg -1/tcp", false},
    {"big 65536/tcp", false},
    {"bigger 4294967321/tcp", false},
    {"comma 7,udp", false},
    {" lead 25/tcp", false},
    {"\tlead 25/tcp", false},
    {"vt\v25/tcp", false},
    {"ff 25/tcp\fx", false},
    {"cr\r25/tcp", false},
    {"nul 25/tcp\0x"s, false},
    {"nul 25/tcp #\0x"s, false},
    {"caf\xc3\xa9 25/tcp", false},
    {"name#x 25/tcp", false},
    {"nameonly", false},
    {"nameonly ", false},
    {"gap 25 /tcp", false},
    {"a/b 25/tcp", false},  // the database's key a/b/tcp is also that of a with b/tcp
    {"a 25/t/u", false},
    {"a 25/tcp b/c", false},
    {"many 40/tcp" + aliases(35), false},
    {std::string(508, 'n') + " 1/tcp", false},    // the builder leaves the entry out
    {"a 1/tcp " + std::string(508, 'b'), false},  // ... and the alias key
    {"a 1/" + std::string(508, 'p'), false},      // ... and the port key
    {"long 25/tcp #" + std::string(kAlikeLineMax - 13, 'x'), true},
    {"long 25/tcp #" + std::string(kAlikeLineMax - 12, 'x'), false},  // the reader splits it
};

TEST(ReadAlike, TableOfLines) {
  for (const alike_case &c : kCases)
    EXPECT_EQ(line_reads_alike(c.line.data(), c.line.size()), c.alike) << '"' << c.line << '"';
}

// A file is alike when every line is, in whatever chunks its bytes come,
// with or without a newline at its end.
TEST(ReadAlike, FileIsAlikeWhenEveryLineIs) {
  const std::string good = "# list\nsmtp 25/tcp mail\n\nwww 80/tcp\n";
  for (const alike_case &c : kCases) {
    for (const std::string &text : {good + c.line + "\n" + good, good + c.line}) {
      for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, text.size()}) {
        alike_state s;
        for (std::size_t at = 0; at < text.size(); at += chunk)
          feed_alike(&s, text.data() + at, std::min(chunk, text.size() - at));
        EXPECT_EQ(finish_alike(&s), c.alike) << '"' << c.line << "\" in chunks of " << chunk;
      }
    }
  }
}

// Lines made of the bytes the check tells apart, in the shapes of real
// lines and mutated: a line's verdict alone is its verdict in a file,
// where the walk reads sixteen bytes at a time when the chunk holds
// sixteen more bytes after the line, and byte by byte when it does not.
TEST(ReadAlike, SameVerdictWhereverTheLineLies) {
  std::mt19937 random(26);
  const std::string bytes = "ab09 \t#/,+-\r\x85\x7f\x7e!";
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const auto run = [&](const char *set, std::size_t most) {
    std::string r;
    for (std::size_t n = pick(most + 1); n > 0; --n) r += set[pick(std::strlen(set))];
    return r;
  };
  std::size_t alike = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string line =
        run("abz-.!~", 20) + run(" \t", 3) + run("0123456789", 7) + "/" + run("tcpudp", 5);
    for (std::size_t a = pick(4); a > 0; --a) line += run(" \t", 3) + run("abc", 18);
    if (pick(2) != 0) line += run(" \t", 2) + "#" + run("x #\r", 4);
    if (pick(3) == 0) line[pick(line.size())] = bytes[pick(bytes.size())];
    if (pick(8) == 0) line.insert(pick(line.size() + 1), 1, bytes[pick(bytes.size())]);
    const bool expected = line_reads_alike(line.data(), line.size());
    alike += expected;
    for (const std::string &text : {line + std::string(20, '\n'), line + "\n"}) {
      alike_state s;
      feed_alike(&s, text.data(), text.size());
      ASSERT_EQ(finish_alike(&s), expected) << '"' << line << '"';
    }
  }
  // Both verdicts are common.
  EXPECT_GT(alike, 20000u);
  EXPECT_LT(alike, 80000u);
}

TEST(ReadAlike, EmptyFileIsAlike) {
  alike_state s;
  EXPECT_TRUE(finish_alike(&s));
}

}  // namespace
}  // namespace portdex
