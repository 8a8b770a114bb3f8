// The records the built tool writes for each entry, byte for byte, and the
// warnings it prints for keys already present.

#include <string>
#include <vector>

#include "services/paths.h"
#include "tool_harness.h"

namespace portdex::test {
namespace {

using namespace std::string_literals;

struct record_case {
  const char *name;
  std::string services;  // the services file
  record_map expected;   // the whole database afterwards
  std::string err;       // the warnings, in order
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// An alias of exactly n characters, starting with tag so that each is unique.
std::string alias_of(const std::string &tag, std::size_t n) {
  return tag + repeat('x', n - tag.size());
}

std::string join(const std::vector<std::string> &words) {
  std::string s;
  for (const std::string &w : words) s += " " + w;
  return s;
}

std::vector<record_case> record_cases() {
  std::vector<record_case> cases;

  cases.push_back({"SmtpWithOneAlias",
                   "smtp\t\t25/tcp\t\tmail\n",
                   {{"smtp/tcp\0"s, "\x00\x19mail\0"s},
                    {"mail/tcp\0"s, "\x00\x19mail\0"s},
                    {"\x00\x00\x00\x19tcp\0"s, "smtp/tcp\0mail\0"s}},
                   ""});

  cases.push_back({"NoAliases",
                   "echo 7/tcp\n",
                   {{name_key("echo", "tcp"), "\x00\x07"s}, {port_key(7, "tcp"), "echo/tcp\0"s}},
                   ""});

  cases.push_back({"AliasesKeepTheirOrder",
                   "http 80/tcp www www-http\n",
                   {{name_key("http", "tcp"), name_value(80, {"www", "www-http"})},
                    {name_key("www", "tcp"), name_value(80, {"www", "www-http"})},
                    {name_key("www-http", "tcp"), name_value(80, {"www", "www-http"})},
                    {port_key(80, "tcp"), port_value("http", "tcp", {"www", "www-http"})}},
                   ""});

  cases.push_back({"ProtocolIsPartOfEveryKey",
                   "domain 53/tcp nameserver\ndomain 53/udp\n",
                   {{name_key("domain", "tcp"), name_value(53, {"nameserver"})},
                    {name_key("nameserver", "tcp"), name_value(53, {"nameserver"})},
                    {name_key("domain", "udp"), name_value(53, {})},
                    {port_key(53, "tcp"), port_value("domain", "tcp", {"nameserver"})},
                    {port_key(53, "udp"), port_value("domain", "udp", {})}},
                   ""});

  // The first entry keeps its name and port records; the second one's new
  // alias is still written, with the second entry's value.
  cases.push_back({"SameNameAndPortTwice",
                   "smtp 25/tcp mail\nsmtp 25/tcp smtps\n",
                   {{name_key("smtp", "tcp"), name_value(25, {"mail"})},
                    {name_key("mail", "tcp"), name_value(25, {"mail"})},
                    {name_key("smtps", "tcp"), name_value(25, {"smtps"})},
                    {port_key(25, "tcp"), port_value("smtp", "tcp", {"mail"})}},
                   diag("will not overwrite smtp/tcp") + diag("will not overwrite 25/tcp")});

  cases.push_back({"SameNameOtherPort",
                   "smtp 25/tcp\nsmtp 587/tcp\n",
                   {{name_key("smtp", "tcp"), name_value(25, {})},
                    {port_key(25, "tcp"), port_value("smtp", "tcp", {})},
                    {port_key(587, "tcp"), port_value("smtp", "tcp", {})}},
                   diag("will not overwrite smtp/tcp")});

  cases.push_back({"AliasEqualToName",
                   "smtp 25/tcp smtp mail\n",
                   {{name_key("smtp", "tcp"), name_value(25, {"smtp", "mail"})},
                    {name_key("mail", "tcp"), name_value(25, {"smtp", "mail"})},
                    {port_key(25, "tcp"), port_value("smtp", "tcp", {"smtp", "mail"})}},
                   diag("will not overwrite smtp/tcp")});

  // An alias record and a later name record clash: the first one written wins.
  cases.push_back({"AliasBeforeLaterName",
                   "a 1/tcp b\nb 2/tcp\n",
                   {{name_key("a", "tcp"), name_value(1, {"b"})},
                    {name_key("b", "tcp"), name_value(1, {"b"})},
                    {port_key(1, "tcp"), port_value("a", "tcp", {"b"})},
                    {port_key(2, "tcp"), port_value("b", "tcp", {})}},
                   diag("will not overwrite b/tcp")});

  cases.push_back({"PortsAtTheEnds",
                   "zero 0/tcp\nmax 65535/tcp\n",
                   {{name_key("zero", "tcp"), "\x00\x00"s},
                    {name_key("max", "tcp"), "\xff\xff"s},
                    {"\x00\x00\x00\x00tcp\0"s, "zero/tcp\0"s},
                    {"\x00\x00\xff\xfftcp\0"s, "max/tcp\0"s}},
                   ""});

  // The port of the warning is the host-order number, 256 not 1.
  cases.push_back({"PortWarningInHostOrder",
                   "a 256/udp\nb 256/udp\nc 65535/udp\nd 65535/udp\n",
                   {{name_key("a", "udp"), name_value(256, {})},
                    {name_key("b", "udp"), name_value(256, {})},
                    {name_key("c", "udp"), name_value(65535, {})},
                    {name_key("d", "udp"), name_value(65535, {})},
                    {port_key(256, "udp"), port_value("a", "udp", {})},
                    {port_key(65535, "udp"), port_value("c", "udp", {})}},
                   diag("will not overwrite 256/udp") + diag("will not overwrite 65535/udp")});

  cases.push_back({"EmptyNameAndEmptyProtocol",
                   " 25/tcp\nsmtp 26/ mail\n",
                   {{"/tcp\0"s, "\x00\x19"s},
                    {"smtp/\0"s, "\x00\x1amail\0"s},
                    {"mail/\0"s, "\x00\x1amail\0"s},
                    {"\x00\x00\x00\x19tcp\0"s, "/tcp\0"s},
                    {"\x00\x00\x00\x1a\0"s, "smtp/\0mail\0"s}},
                   ""});

  // 300 + 1 + 3 + 1 and 507 + 1 + 3 + 1 = 512 fit; 508 + 1 + 3 + 1 = 513 does
  // not, and that entry leaves no record at all.
  {
    const std::string n300 = repeat('a', 300);
    const std::string n507 = repeat('b', 507);
    const std::string n508 = repeat('c', 508);
    cases.push_back({"LongNames",
                     n300 + " 1/tcp\n" + n507 + " 2/tcp\n" + n508 + " 3/tcp x\n",
                     {{name_key(n300, "tcp"), name_value(1, {})},
                      {name_key(n507, "tcp"), name_value(2, {})},
                      {port_key(1, "tcp"), port_value(n300, "tcp", {})},
                      {port_key(2, "tcp"), port_value(n507, "tcp", {})}},
                     ""});
  }

  // An alias too long for a key gets no record of its own but stays in the
  // values: 2 + 508 + 509 = 1019 and 6 + 508 + 509 = 1023 bytes.
  {
    const std::string a507 = repeat('d', 507);
    const std::string a508 = repeat('e', 508);
    cases.push_back({"LongAliases",
                     "n 9/tcp " + a507 + " " + a508 + "\n",
                     {{name_key("n", "tcp"), name_value(9, {a507, a508})},
                      {name_key(a507, "tcp"), name_value(9, {a507, a508})},
                      {port_key(9, "tcp"), port_value("n", "tcp", {a507, a508})}},
                     ""});
  }

  // Ten aliases of 100 characters fill 2 + 1010 bytes of the name value and
  // 6 + 1010 of the port value. Of "bb…" (13 bytes), "cc…" (12) and "d" (2),
  // the name value takes only c (to exactly 1024), the port value only d;
  // every alias still has its record.
  {
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
      ten.push_back(alias_of(std::string("a").append(std::to_string(i)), 100));
    const std::string b = repeat('b', 12);
    const std::string c = repeat('c', 11);
    std::vector<std::string> all = ten;
    all.insert(all.end(), {b, c, "d"});
    std::vector<std::string> in_name = ten;
    in_name.push_back(c);
    std::vector<std::string> in_port = ten;
    in_port.push_back("d");

    record_map expected;
    expected[name_key("t", "tcp")] = name_value(5, in_name);
    for (const std::string &a : all) expected[name_key(a, "tcp")] = name_value(5, in_name);
    expected[port_key(5, "tcp")] = port_value("t", "tcp", in_port);
    cases.push_back({"ValuesStopAt1024Bytes", "t 5/tcp" + join(all) + "\n", expected, ""});
  }

  // A port key needs the protocol + 5 bytes: 507 characters fit the 512-byte
  // key buffer, 508 do not, and then only the port record is left out.
  {
    const std::string p507 = repeat('p', 507);
    const std::string p508 = repeat('q', 508);
    cases.push_back({"LongProtocolSkipsOnlyThePortRecord",
                     "ab 1/" + p507 + "\nab 2/" + p508 + " x\n",
                     {{name_key("ab", p507), name_value(1, {})},
                      {name_key("ab", p508), name_value(2, {"x"})},
                      {name_key("x", p508), name_value(2, {"x"})},
                      {port_key(1, p507), port_value("ab", p507, {})}},
                     ""});
  }
  return cases;
}

void PrintTo(const record_case &c, std::ostream *os) { *os << c.name; }

class RecordsTest : public BuilderTest, public ::testing::WithParamInterface<record_case> {};

TEST_P(RecordsTest, DatabaseHoldsExactlyTheseRecords) {
  const record_case &c = GetParam();
  tool_run run = run_tool({services_file(c.services)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.out, "");
  std::optional<records> stored = read_database(kDatabasePath);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, as_records(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Entries, RecordsTest, ::testing::ValuesIn(record_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace portdex::test
