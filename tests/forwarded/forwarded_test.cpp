/*
 * These tests cover the forwarded module: parsing address blocks with Cidr, comparing prefixes on
 * raw bytes, splitting a trusted-proxy list, reloading that list from the settings table into
 * process-wide state, joining X-Forwarded-For headers, and picking the client address. The trusted
 * set is global. Every test that replaces it holds a TrustedReset, whose destructor installs an
 * empty set, so the next test starts with no proxy trusted.
 */
#include <gtest/gtest.h>

#include "forwarded/forwarded.hpp"
#include "logging/diag.hpp"
#include "settings/settings.hpp"
#include "support/support.hpp"

namespace {

using forwarded::Address;
using forwarded::Cidr;

Address ip(const char* s) { return boost::asio::ip::make_address(s); }

// A destructor also runs when an ASSERT leaves the scope early, so the global set is reset
// whatever the outcome.
struct TrustedReset {
  ~TrustedReset() { forwarded::replace_trusted({}); }
};

// Surrounding white space is trimmed, and a "+" sign, a leading zero or a space after the slash
// are accepted in the prefix. A bare address gets the full length of its family, 32 or 128.
TEST(Cidr, ParsesAcceptedForms) {
  struct Case {
    const char* text;
    const char* addr;
    int prefix;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 32},
      {"::1", "::1", 128},
      {" \t10.0.0.0/8\n ", "10.0.0.0", 8},
      {"fd00::/8", "fd00::", 8},
      {"10.0.0.0/0", "10.0.0.0", 0},
      {"10.0.0.0/+8", "10.0.0.0", 8},
      {"10.0.0.0/08", "10.0.0.0", 8},
      {"10.0.0.0/ 8", "10.0.0.0", 8},
      {"10.1.2.3/8", "10.1.2.3", 8},  // host bits are kept
      {"\xC2\xA0" "192.0.2.1\xE2\x80\x83", "192.0.2.1", 32},  // Unicode spaces trimmed
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0", 104},
  };
  for (const auto& c : cases) {
    auto r = Cidr::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->address(), ip(c.addr)) << c.text;
    EXPECT_EQ(r->prefix, c.prefix) << c.text;
  }
}

// These are refused: a prefix longer than the family allows, a missing or sign-only prefix, a
// space before the slash, a leading zero in an IPv4 part, brackets, ports, zone ids, a short
// dotted form and host names.
TEST(Cidr, RejectsInvalidForms) {
  for (const char* t : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/256", "10.0.0.0/", "10.0.0.0/-1",
                        "10.0.0.0 /8", "10.0.0.0/8/9", "010.0.0.1", "[::1]", "10.0.0.1:80", "fe80::1%eth0", "",
                        "10.0.0.0/+", "10.0.0.0/-", "10.0.0.0/8a", "1.2.3", "host.example"}) {
    EXPECT_FALSE(Cidr::parse(t)) << '"' << t << '"';
  }
}

TEST(Cidr, ContainmentFollowsPrefixAndFamily) {
  struct Case {
    const char* block;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.1.2.3/8", "10.200.0.1", true},
      {"10.16.0.0/12", "10.31.255.255", true},
      {"10.16.0.0/12", "10.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.1", true},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::/63", "2001:db8:1:3::1", true},
      {"2001:db8:1:2::/64", "2001:db8:1:3::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Cidr::parse(c.block)->contains(ip(c.addr)), c.in) << c.block << " " << c.addr;
  // to_string writes the normalized form: trimmed, with the leading zero of the prefix gone.
  EXPECT_EQ(Cidr::parse(" 10.0.0.0/08")->to_string(), "10.0.0.0/8");
}

// bits_match compares the first n bits of two byte arrays. With n = 0 it matches any two arrays. 1
// is 00000001 and 200 is 11001000, so they already differ in bit 1.
TEST(BitsMatch, PrefixZeroAndFullLength) {
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {200, 2, 3, 4}, c[4] = {1, 2, 3, 5};
  EXPECT_TRUE(forwarded::bits_match(a, b, 0));
  EXPECT_TRUE(forwarded::bits_match(a, a, 32));
  EXPECT_FALSE(forwarded::bits_match(a, c, 32));
  EXPECT_TRUE(forwarded::bits_match(a, c, 29));   // 4 and 5 differ only in the last bit
  EXPECT_FALSE(forwarded::bits_match(a, b, 1));
}

TEST(ParseList, SplitsAtCommasAndWhiteSpace) {
  // Commas and white space both split the list. The empty piece between ",," is skipped and is not
  // reported. A bare address is stored as /32.
  auto r = forwarded::parse_list("10.0.0.0/8, 192.168.1.1\nbogus,,fd00::/8");
  ASSERT_EQ(r.accepted.size(), 3u);
  EXPECT_EQ(r.accepted[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(r.accepted[1].to_string(), "192.168.1.1/32");
  EXPECT_EQ(r.accepted[2].to_string(), "fd00::/8");
  EXPECT_EQ(r.rejected, std::vector<std::string>{"bogus"});
  // The bytes before "x/1" also act as a separator, since the rejected piece is exactly "x/1". A
  // repeated entry is neither merged nor refused.
  auto dup = forwarded::parse_list("10.0.0.1 10.0.0.1\t\xE3\x80\x80x/1");
  EXPECT_EQ(dup.accepted.size(), 2u);  // duplicates kept
  EXPECT_EQ(dup.rejected, std::vector<std::string>{"x/1"});
  EXPECT_TRUE(forwarded::parse_list("").accepted.empty());
}

// Each test gets a pool on a temporary file that holds only a settings table. reset is the last
// member, so it is destroyed first and clears the global set before the pool and the folder go
// away.
class TrustedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = db::Pool::open({.path = (dir / "t.db").string()});
    testsupport::run_sync(pool->run([](db::Connection& c) {
      c.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT)");
    }));
  }
  // With nullopt no row is written, so reload sees a missing setting. An ASSERT in this helper
  // only returns from the helper, not from the test.
  void reload_with(std::optional<std::string> value) {
    if (value) ASSERT_TRUE(testsupport::run_sync(settings::set(pool, "trusted_proxies", *value)).ok());
    testsupport::run_sync(forwarded::reload(pool));
  }
  testsupport::TempDir dir;
  db::PoolPtr pool;
  TrustedReset reset;
};

TEST_F(TrustedDb, ReloadLogsRejectedPiecesAndTheCount) {
  diag::Capture cap;
  reload_with("10.0.0.0/8, 192.168.1.1\nbogus,,fd00::/8");
  auto warn = cap.find("Ignoring unparseable trusted-proxy entries: bogus");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, diag::Level::warn);
  EXPECT_EQ(cap.count("Trusted proxies: 3 entries"), 1u);
  EXPECT_TRUE(forwarded::is_trusted_proxy(ip("10.9.9.9")));
  EXPECT_TRUE(forwarded::is_trusted_proxy(ip("fd00::5")));
  EXPECT_FALSE(forwarded::is_trusted_proxy(ip("192.168.1.2")));

  cap.clear();
  // The count line uses "entry" for one and lists every rejected piece, joined by ", ".
  reload_with("192.0.2.1 bad1 bad2");
  EXPECT_EQ(cap.count("Ignoring unparseable trusted-proxy entries: bad1, bad2"), 1u);
  EXPECT_EQ(cap.count("Trusted proxies: 1 entry"), 1u);
  EXPECT_FALSE(forwarded::is_trusted_proxy(ip("10.9.9.9")));  // replaced whole
}

TEST_F(TrustedDb, MissingOrEmptySettingTrustsNobody) {
  // Trusting every IPv4 address first shows that a reload with no setting really empties the set.
  forwarded::replace_trusted({*Cidr::parse("0.0.0.0/0")});
  diag::Capture cap;
  reload_with(std::nullopt);
  EXPECT_EQ(cap.count("Trusted proxies: 0 entries"), 1u);
  // The count line is the only event, so a missing setting gives no warning.
  EXPECT_EQ(cap.events().size(), 1u);  // no warning
  EXPECT_FALSE(forwarded::is_trusted_proxy(ip("10.0.0.1")));
  // An empty value counts as zero entries as well. The count reaches 2 because cap was not
  // cleared.
  reload_with("");
  EXPECT_EQ(cap.count("Trusted proxies: 0 entries"), 2u);
}

// Header names match regardless of case, and x-other is ignored. Values are trimmed, and blank
// values and the two values with escaped bytes are dropped. The rest are joined with ", " in
// header order.
TEST(ForwardedFor, JoinsUsableValuesInOrder) {
  std::vector<http::Header> h = {{"X-Forwarded-For", " 203.0.113.7, 10.0.0.1\t"},
                                 {"x-other", "1.1.1.1"},
                                 {"x-forwarded-for", "   "},
                                 {"x-forwarded-for", "198.51.100.2\x01"},
                                 {"x-forwarded-for", "caf\xC3\xA9"},
                                 {"x-forwarded-for", "10.0.0.9"}};
  EXPECT_EQ(forwarded::forwarded_for(h), "203.0.113.7, 10.0.0.1, 10.0.0.9");
  // When no usable value is left, the result is nullopt rather than an empty string.
  EXPECT_EQ(forwarded::forwarded_for({{"x-forwarded-for", ""}}), std::nullopt);
  EXPECT_EQ(forwarded::forwarded_for({}), std::nullopt);
}

TEST(ClientIp, WalksTheChainFromTheRightPastTrustedHops) {
  TrustedReset reset;
  forwarded::replace_trusted({*Cidr::parse("10.0.0.0/8")});
  struct Case {
    const char* peer;
    std::vector<const char*> xff;
    const char* client;
  } cases[] = {
      {"10.0.0.5", {"203.0.113.7, 10.0.0.9"}, "203.0.113.7"},
      {"198.51.100.1", {"203.0.113.7, 10.0.0.9"}, "198.51.100.1"},
      {"10.0.0.5", {"[2001:db8::1]:443"}, "2001:db8::1"},
      {"10.0.0.5", {"192.0.2.4:8080"}, "192.0.2.4"},
      {"10.0.0.5", {"10.0.0.2, 10.0.0.3"}, "10.0.0.2"},
      {"10.0.0.5", {"unknown, 10.0.0.9"}, "10.0.0.9"},
      {"10.0.0.5", {"::ffff:203.0.113.7"}, "203.0.113.7"},
      {"10.0.0.5", {"::ffff:10.0.0.7, 10.0.0.9"}, "10.0.0.7"},       // mapped hop matches IPv4 blocks
      {"10.0.0.5", {"198.51.100.3, ::ffff:10.0.0.7:80"}, "198.51.100.3"},
      {"10.0.0.5", {"2001:db8::1:8080"}, "2001:db8::1:8080"},        // not a port
      {"10.0.0.5", {}, "10.0.0.5"},
      {"10.0.0.5", {"", "  "}, "10.0.0.5"},
      {"10.0.0.5", {"\x80\x81"}, "10.0.0.5"},
      {"10.0.0.5", {"junk, more junk"}, "10.0.0.5"},
      {"10.0.0.5", {"203.0.113.7", "10.0.0.9"}, "203.0.113.7"},      // two headers, one chain
      {"10.0.0.5", {"198.51.100.9, 203.0.113.7, 10.0.0.9"}, "203.0.113.7"},
  };
  for (const auto& c : cases) {
    std::vector<http::Header> h;
    for (auto v : c.xff) h.push_back({"x-forwarded-for", v});
    auto got = forwarded::client_ip(ip(c.peer), h);
    EXPECT_EQ(got, ip(c.client)) << c.peer << " " << (c.xff.empty() ? "" : c.xff[0]);
    if (std::string(c.client) == "203.0.113.7") EXPECT_TRUE(got.is_v4());
  }
}

TEST(ClientIp, PeerIsComparedWithoutConversion) {
  TrustedReset reset;
  forwarded::replace_trusted({*Cidr::parse("10.0.0.0/8")});
  std::vector<http::Header> h = {{"x-forwarded-for", "203.0.113.7"}};
  EXPECT_EQ(forwarded::client_ip(ip("::ffff:10.0.0.5"), h), ip("::ffff:10.0.0.5"));
  EXPECT_FALSE(forwarded::is_trusted_proxy(ip("::ffff:10.0.0.5")));
}

}  // namespace
