/*
 * Tests the slow_clients per-address connection limit. Slot::take gives an optional slot counted
 * in a Table under the address_key of the address; destroying or move-assigning a slot releases
 * its count. Without a third argument the limit is 1024, as the warning text shows; the third
 * argument sets a smaller one. The fixture installs a ManualClock per test, because refusal
 * warnings are limited to one a minute, and clears the trusted-proxy list afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "forwarded/forwarded.hpp"
#include "logging/diag.hpp"
#include "slow_clients/guard.hpp"
#include "util/clock.hpp"

namespace {

using slow_clients::Slot;
using slow_clients::Table;

slow_clients::Address ip(const char* s) { return boost::asio::ip::make_address(s); }

constexpr const char* kWarning = "Refusing connections: this address already holds 1024, the most one address may";

// Each test starts with the refusal warning allowed: the clock is placed far after any earlier one.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static base keeps growing across tests, 100000 seconds each time, so each new clock lies
    // far past any warning logged before.
    static int64_t base = 4000000000;
    base += 100000;
    clock = std::make_shared<util::ManualClock>(util::SysTime(std::chrono::seconds(base)));
    util::Clock::set(clock);
  }
  void TearDown() override {
    // Clears the global clock and trusted proxies, so later tests do not inherit them.
    util::Clock::set(nullptr);
    forwarded::replace_trusted({});
  }
  std::shared_ptr<util::ManualClock> clock;
};

TEST_F(Guard, The1025thConnectionIsRefusedAndAReleaseMakesRoom) {
  Table t;
  std::vector<Slot> held;
  for (int i = 0; i < 1024; ++i) {
    // The first 1024 takes succeed, so the default limit is 1024.
    auto s = Slot::take(t, ip("203.0.113.7"));
    ASSERT_TRUE(s) << i;
    held.push_back(std::move(*s));
  }
  EXPECT_EQ(t.count(ip("203.0.113.7")), 1024u);
  diag::Capture cap;
  EXPECT_FALSE(Slot::take(t, ip("203.0.113.7")));
  EXPECT_EQ(t.count(ip("203.0.113.7")), 1024u);  // a refusal changes nothing
  auto w = cap.find(kWarning);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, diag::Level::warn);
  EXPECT_EQ(w[0].field("address"), "203.0.113.7");
  EXPECT_TRUE(Slot::take(t, ip("203.0.113.8")));  // other addresses are unaffected
  // Destroying one slot drops the count to 1023, so the next take fits.
  held.pop_back();
  EXPECT_TRUE(Slot::take(t, ip("203.0.113.7")));
  held.clear();
  EXPECT_EQ(t.count(ip("203.0.113.7")), 0u);
}

TEST_F(Guard, AddressKeysGroupIpv6NetworksAndMappedIpv4) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:203.0.113.7", "203.0.113.7", true},
      {"::203.0.113.7", "203.0.113.7", false},  // IPv4-compatible form stays IPv6
  };
  for (const auto& c : cases) {
    Table t;
    // With a limit of 1, the second take fails exactly when both addresses share one key.
    auto first = Slot::take(t, ip(c.a), 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(!Slot::take(t, ip(c.b), 1).has_value(), c.same) << c.a << " " << c.b;
  }
  // The key of an IPv6 address is its /64 network.
  EXPECT_EQ(slow_clients::address_key(ip("2001:db8:1:2:aaaa::1")), ip("2001:db8:1:2::"));
  EXPECT_EQ(slow_clients::key_label(slow_clients::address_key(ip("2001:db8:1:2::9"))), "2001:db8:1:2::/64");
}

TEST_F(Guard, TrustedProxiesAreNeverCountedNorRefused) {
  forwarded::replace_trusted({*forwarded::Cidr::parse("127.0.0.0/8")});
  Table t;
  std::vector<Slot> held;
  for (int i = 0; i < 5; ++i) {
    // Takes plain and mapped forms of a trusted address five times against a limit of 2. Every
    // take succeeds uncounted.
    auto s = Slot::take(t, ip(i % 2 ? "::ffff:127.0.0.9" : "127.0.0.9"), 2);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->counted());
    held.push_back(std::move(*s));
  }
  EXPECT_EQ(t.count(ip("127.0.0.9")), 0u);
}

TEST_F(Guard, TablesAreSeparate) {
  // Both tables are process-wide, but they keep separate counts.
  auto& proxy = slow_clients::proxy_table();
  auto& mgmt = slow_clients::management_table();
  auto a = Slot::take(proxy, ip("198.51.100.77"), 1);
  ASSERT_TRUE(a);
  EXPECT_FALSE(Slot::take(proxy, ip("198.51.100.77"), 1));
  EXPECT_TRUE(Slot::take(mgmt, ip("198.51.100.77"), 1));  // the management side still admits
}

// Refusals come at 0, 10 and 59 s and log once. The one at 60 s logs again.
TEST_F(Guard, RefusalWarningIsLoggedAtMostOncePerMinute) {
  Table t;
  auto held = Slot::take(t, ip("2001:db8:1:2::1"), 1);
  ASSERT_TRUE(held);
  diag::Capture cap;
  EXPECT_FALSE(Slot::take(t, ip("2001:db8:1:2::2"), 1));
  clock->advance(std::chrono::seconds(10));
  EXPECT_FALSE(Slot::take(t, ip("2001:db8:1:2::3"), 1));
  clock->advance(std::chrono::seconds(49));
  EXPECT_FALSE(Slot::take(t, ip("2001:db8:1:2::3"), 1));
  auto w = cap.find("Refusing connections: this address already holds 1, the most one address may");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].field("address"), "2001:db8:1:2::/64");
  clock->advance(std::chrono::seconds(1));  // 60 s after the logged one
  EXPECT_FALSE(Slot::take(t, ip("2001:db8:1:2::3"), 1));
  EXPECT_EQ(cap.find("Refusing connections: this address already holds 1, the most one address may").size(), 2u);
}

TEST_F(Guard, MovedSlotsReleaseOnce) {
  Table t;
  {
    auto s = Slot::take(t, ip("192.0.2.1"), 3);
    auto s2 = Slot::take(t, ip("192.0.2.1"), 3);
    Slot moved = std::move(*s);
    Slot other = std::move(*s2);
    // Move assignment releases the target's own count first, so two takes end at 1. The scope's
    // end releases the last.
    other = std::move(moved);  // releases other's count, takes moved's
    EXPECT_EQ(t.count(ip("192.0.2.1")), 1u);
  }
  EXPECT_EQ(t.count(ip("192.0.2.1")), 0u);
}

}  // namespace
