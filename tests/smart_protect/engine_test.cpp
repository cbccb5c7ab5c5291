/*
 * Tests smart_protect's per-policy blocking. offence() records a refusal for the address's unit:
 * IPv6 groups by /64, and a mapped IPv4 joins its plain form. It returns the new block once
 * REFUSALS offences fall inside WINDOW_SECS. blocked() looks the block up, and it lasts BLOCK_SECS
 * on the monotonic clock. The numbers, the block table and BLOCK_COUNT are process globals. So the
 * fixture installs a hand-moved clock, sets 3/60/600, gives each test fresh policy ids, and
 * forgets them after, expecting zero blocks left. Other tests cover wording, loading settings,
 * eviction at MAX_BLOCKS and MAX_KEYS, and threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "settings/settings.hpp"
#include "smart_protect/smart_protect.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

using boost::asio::ip::make_address;
using namespace std::chrono_literals;
namespace sp = smart_protect;

namespace {

// Global so the capture-less clock lambda can read it. It is never reset, so time only moves
// forward across tests, and fresh policy ids keep old histories apart.
std::atomic<int64_t> g_mono_ns{1'000'000'000'000};

// Every test runs on a monotonic clock it moves by hand, with the default numbers, and uses
// policies of its own that it forgets afterwards.
class SmartProtect : public ::testing::Test {
 protected:
  void SetUp() override {
    sp::set_mono_clock([] { return sp::Instant(std::chrono::nanoseconds(g_mono_ns.load())); });
    set_numbers(3, 60, 600);
  }
  void TearDown() override {
    for (int64_t p : used) sp::forget_policy(p);
    sp::set_mono_clock(nullptr);
    // forget_policy must drop a policy's blocks. Any block left means a test forgot one, or
    // forgetting missed it.
    EXPECT_EQ(sp::BLOCK_COUNT.load(), 0u) << "a test left blocks behind";
  }
  static void set_numbers(uint64_t r, uint64_t w, uint64_t b) {
    sp::REFUSALS = r;
    sp::WINDOW_SECS = w;
    sp::BLOCK_SECS = b;
  }
  int64_t policy() {
    // The static counter carries across tests, so every policy id in the run is new.
    static int64_t next = 1000;
    used.push_back(++next);
    return next;
  }
  static void advance(std::chrono::nanoseconds d) { g_mono_ns += d.count(); }
  std::vector<int64_t> used;
};

}  // namespace

TEST_F(SmartProtect, OffencesWithinTheWindowMakeABlock) {
  struct Case {
    const char* name;
    uint64_t refusals;
    std::vector<std::chrono::milliseconds> at;  // offsets from the first offence
    int blocking;                               // index of the offence that blocks, -1 for none
  };
  // Windows count whole elapsed seconds. An offence exactly 60 s old is out: at 0, 30 and 60 s
  // only two count. At 70 s, the offences at 30, 60 and 70 s make three.
  std::vector<Case> cases = {
      {"three inside the window", 3, {0ms, 10s, 20s}, 2},
      {"the first ages out at exactly the window", 3, {0ms, 30s, 60s}, -1},
      {"59.9 elapsed seconds are 59 whole ones", 3, {0ms, 59s, 59900ms}, 2},
      {"counting goes on after an aged-out offence", 3, {0ms, 30s, 60s, 70s}, 3},
      {"two refusals", 2, {0ms, 5s}, 1},
      {"two refusals far apart", 2, {0ms, 100s}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_numbers(c.refusals, 60, 600);
    const int64_t p = policy();
    const auto start = g_mono_ns.load();
    int got = -1;
    for (size_t i = 0; i < c.at.size(); ++i) {
      // Each offence sets the clock from the case's start, not from the previous offence.
      g_mono_ns = start + std::chrono::nanoseconds(c.at[i]).count();
      if (sp::offence(p, make_address("198.51.100.7"), "rule hit")) {
        // Once a unit is blocked, later offences return nothing.
        EXPECT_EQ(got, -1) << "blocked twice";
        got = static_cast<int>(i);
      }
    }
    EXPECT_EQ(got, c.blocking);
  }
}

TEST_F(SmartProtect, ABlockHoldsForItsLengthAndThenCountingStartsAfresh) {
  // The wall clock supplies `since`; `until` comes from the monotonic clock.
  auto wall = std::make_shared<util::ManualClock>(util::SysTime(1'700'000'000s));
  util::Clock::set(wall);
  const int64_t p = policy();
  const auto client = make_address("2001:db8:1:2::5");
  EXPECT_FALSE(sp::offence(p, client, "first"));
  EXPECT_FALSE(sp::blocked(p, client));
  EXPECT_FALSE(sp::offence(p, client, "second"));
  auto made = sp::offence(p, client, "942100 SQL injection");
  // Restored before the asserts, so a failing ASSERT does not leave the manual clock installed.
  util::Clock::set(nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->policy, p);
  EXPECT_EQ(made->unit, make_address("2001:db8:1:2::"));
  EXPECT_EQ(made->address, client);
  EXPECT_EQ(made->reason, "942100 SQL injection");
  EXPECT_EQ(made->refusals, 3u);
  EXPECT_EQ(made->window, 60s);
  EXPECT_EQ(made->since, util::SysTime(1'700'000'000s));
  // The monotonic clock has not moved, so `until` is now plus the 600 s block.
  EXPECT_EQ(made->until, sp::mono_now() + 600s);
  EXPECT_EQ(sp::BLOCK_COUNT.load(), 1u);

  // Later numbers do not change a block already made.
  set_numbers(5, 10, 60);
  advance(599s);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sp::offence(p, client, "while blocked"));
  // Any address in the same /64 finds the block.
  auto held = sp::blocked(p, make_address("2001:db8:1:2:ffff::9"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->refusals, 3u);
  // 599 of 600 s have passed, so one second remains.
  EXPECT_EQ(held->refusal(),
            "Smart Protect: this address is blocked for another 1 second after 3 refused requests within 60 seconds");

  advance(1s);  // exactly at `until`: over
  EXPECT_FALSE(sp::blocked(p, client));
  EXPECT_EQ(sp::BLOCK_COUNT.load(), 0u);
  set_numbers(3, 60, 600);
  // The offences made while blocked were not counted.
  EXPECT_FALSE(sp::offence(p, client, "after"));
  EXPECT_FALSE(sp::offence(p, client, "after"));
  // The third offence after expiry blocks again, so counting restarted from zero.
  EXPECT_TRUE(sp::offence(p, client, "after"));
}

TEST_F(SmartProtect, UnitsJoinIPv6NetworksAndMappedAddressesButNotPolicies) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (auto c : std::vector<Case>{
           {"2001:db8:1:2::5", "2001:db8:1:2:ffff::9", true},
           {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
           {"::ffff:192.0.2.7", "192.0.2.7", true},
           {"192.0.2.7", "192.0.2.8", false},
           {"::192.0.2.7", "192.0.2.7", false},
       }) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const int64_t p = policy();
    // Two offences on a, then one on b. If a and b share a unit, the third offence completes the
    // block.
    EXPECT_FALSE(sp::offence(p, make_address(c.a), ""));
    EXPECT_FALSE(sp::offence(p, make_address(c.b), ""));
    auto third = sp::offence(p, make_address(c.a), "");
    EXPECT_EQ(third.has_value(), c.same);
    if (c.same) {
      EXPECT_TRUE(sp::blocked(p, make_address(c.b)));
      // A fresh policy id has no block, even for the same unit.
      EXPECT_FALSE(sp::blocked(policy(), make_address(c.b))) << "another policy is not blocked";
    }
  }
  EXPECT_EQ(sp::unit_label(sp::unit_of(make_address("2001:db8:1:2::5"))), "2001:db8:1:2::/64");
  EXPECT_EQ(sp::unit_label(sp::unit_of(make_address("::ffff:192.0.2.7"))), "192.0.2.7");
  // unit_label does not mask. Given an unmasked address, it prints it with /64.
  EXPECT_EQ(sp::unit_label(make_address("2001:db8::1")), "2001:db8::1/64");
}

TEST_F(SmartProtect, UnblockTakesTheUnitAsGivenAndClearsItsHistory) {
  const int64_t p = policy();
  const auto client = make_address("2001:db8:7:7::1");
  for (int i = 0; i < 3; ++i) (void)sp::offence(p, client, "");
  ASSERT_TRUE(sp::blocked(p, client));
  // unblock looks up the address as given, so the client's own address misses. The masked /64
  // address hits.
  EXPECT_FALSE(sp::unblock(p, client)) << "the unit rule is not applied";
  EXPECT_TRUE(sp::unblock(p, make_address("2001:db8:7:7::")));
  EXPECT_FALSE(sp::blocked(p, client));

  // Expired but not yet swept still counts as removed.
  for (int i = 0; i < 3; ++i) (void)sp::offence(p, client, "");
  advance(601s);
  // The block ended 1 s ago but is still stored, so unblock reports it removed, and the count
  // drops to zero.
  EXPECT_TRUE(sp::unblock(p, make_address("2001:db8:7:7::")));
  EXPECT_EQ(sp::BLOCK_COUNT.load(), 0u);

  // No block, but the history goes: two more offences do not complete the earlier two.
  const auto v4 = make_address("203.0.113.4");
  (void)sp::offence(p, v4, "");
  (void)sp::offence(p, v4, "");
  // No block exists, so this returns false, yet the two earlier offences are cleared: three more
  // are needed.
  EXPECT_FALSE(sp::unblock(p, v4));
  EXPECT_FALSE(sp::offence(p, v4, ""));
  EXPECT_FALSE(sp::offence(p, v4, ""));
  EXPECT_TRUE(sp::offence(p, v4, ""));
}

TEST_F(SmartProtect, ListShowsCurrentBlocksSoonestFirstAndForgetPolicyDropsThem) {
  const int64_t p1 = policy(), p2 = policy();
  auto block = [&](int64_t p, const char* a) {
    for (int i = 0; i < 3; ++i) (void)sp::offence(p, make_address(a), a);
  };
  block(p1, "203.0.113.1");  // ends at +600
  advance(100s);
  block(p2, "203.0.113.2");  // ends at +700
  // The third block is made at +100 s with a 60 s length, so it ends at +160 s, before the others.
  sp::BLOCK_SECS = 60;
  block(p1, "203.0.113.3");  // ends at +160
  sp::BLOCK_SECS = 600;
  advance(10s);
  block(p2, "203.0.113.4");  // ends at +710
  auto all = sp::list();
  std::vector<std::string> order;
  for (const auto& b : all) order.push_back(b.reason);
  EXPECT_EQ(order, (std::vector<std::string>{"203.0.113.3", "203.0.113.1", "203.0.113.2", "203.0.113.4"}));

  advance(51s);  // +161: the first one is over
  order.clear();
  for (const auto& b : sp::list()) order.push_back(b.reason);
  EXPECT_EQ(order, (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.4"}));
  // The expired block no longer appears in the list or in BLOCK_COUNT.
  EXPECT_EQ(sp::BLOCK_COUNT.load(), 3u);

  (void)sp::offence(p2, make_address("203.0.113.9"), "");
  (void)sp::offence(p2, make_address("203.0.113.9"), "");
  // Forgetting p2 removes both of its blocks and the two-offence history on .9.
  sp::forget_policy(p2);
  order.clear();
  for (const auto& b : sp::list()) order.push_back(b.reason);
  EXPECT_EQ(order, (std::vector<std::string>{"203.0.113.1"}));
  EXPECT_FALSE(sp::offence(p2, make_address("203.0.113.9"), "")) << "history forgotten too";
}

TEST_F(SmartProtect, SpanRoundsUpIntoWords) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Durations round up to whole seconds first. Up to 119 s they stay seconds, then whole minutes
  // rounded up, then hours from 7200 s. For example, 7199.5 s becomes 7200 s, which is "2 hours".
  // Zero and negative give "1 second".
  for (auto c : std::vector<Case>{{0s, "1 second"},
                                  {400ms, "1 second"},
                                  {1s, "1 second"},
                                  {1200ms, "2 seconds"},
                                  {59200ms, "60 seconds"},
                                  {119s, "119 seconds"},
                                  {120s, "2 minutes"},
                                  {121s, "3 minutes"},
                                  {7199s, "120 minutes"},
                                  {7199500ms, "2 hours"},
                                  {7200s, "2 hours"},
                                  {7201s, "3 hours"},
                                  {86400s, "24 hours"},
                                  {-5s, "1 second"}}) {
    EXPECT_EQ(sp::span(c.d), c.want) << c.d.count();
  }
  // Uses the default numbers. The 600 s block prints as "10 minutes".
  EXPECT_EQ(sp::rule_text(), "An address refused 3 times within 60 seconds is refused for 10 minutes.");
  set_numbers(100, 3600, 86400);
  EXPECT_EQ(sp::rule_text(), "An address refused 100 times within 60 minutes is refused for 24 hours.");
  set_numbers(2, 10, 119);
  EXPECT_EQ(sp::rule_text(), "An address refused 2 times within 10 seconds is refused for 119 seconds.");
}

TEST_F(SmartProtect, LoadClampsTheSettingsAndFallsBackToDefaults) {
  testsupport::TempDir dir;
  // A bare settings table is enough for set_on and load.
  auto pool = db::Pool::open({.path = (dir / "t.db").string()});
  pool->acquire()->exec(
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL "
      "DEFAULT (datetime('now')))");
  struct Case {
    std::optional<std::string> refusals, window, block;
    uint64_t want_r, want_w, want_b;
  };
  // Refusals clamp to 2..100, the window to 3600, and the block to 60..86400. Unparsable,
  // signed-negative, empty or overflowing values use the defaults 3/60/600. A leading plus,
  // surrounding whitespace and leading zeros are accepted. The largest uint64 clamps to 100, while
  // one more overflows and falls back.
  std::vector<Case> cases = {
      {"1", "5000", "30", 2, 3600, 60},
      {"abc", "-3", "+", 3, 60, 600},
      {std::nullopt, std::nullopt, std::nullopt, 3, 60, 600},
      {" +5 ", "\t120\n", "86401", 5, 120, 86400},
      {"18446744073709551616", "", "5 5", 3, 60, 600},
      {"18446744073709551615", "0010", "3600", 100, 10, 3600},
      {"\xC2\xA0" "7", "90\xE3\x80\x80", "\xE2\x80\x83" "120", 7, 90, 120},  // Unicode spaces trimmed
  };
  for (const auto& c : cases) {
    set_numbers(50, 50, 5000);  // something else, so that every value is written
    auto l = pool->acquire();
    l->exec("DELETE FROM settings");
    auto put = [&](const char* k, const std::optional<std::string>& v) {
      if (v) ASSERT_TRUE(settings::set_on(*l, k, *v));
    };
    put("smart_protect_refusals", c.refusals);
    put("smart_protect_window_secs", c.window);
    put("smart_protect_block_secs", c.block);
    testsupport::run_sync(sp::load(pool));
    EXPECT_EQ(sp::REFUSALS.load(), c.want_r) << c.refusals.value_or("absent");
    EXPECT_EQ(sp::WINDOW_SECS.load(), c.want_w) << c.window.value_or("absent");
    EXPECT_EQ(sp::BLOCK_SECS.load(), c.want_b) << c.block.value_or("absent");
  }
}

TEST_F(SmartProtect, AFullBlockTableEvictsTheBlockEndingSoonest) {
  // With two refusals, two offences make a block.
  sp::REFUSALS = 2;
  const int64_t p = policy();
  auto addr = [](uint32_t i) { return boost::asio::ip::address(boost::asio::ip::address_v4(0x0A000000u + i)); };
  auto block = [&](uint32_t i) {
    (void)sp::offence(p, addr(i), "");
    return sp::offence(p, addr(i), "");
  };
  // Block 0 is made 1 s before the others, so it ends soonest.
  ASSERT_TRUE(block(0));
  advance(1s);
  for (uint32_t i = 1; i < sp::MAX_BLOCKS; ++i) ASSERT_TRUE(block(i));
  ASSERT_EQ(sp::BLOCK_COUNT.load(), sp::MAX_BLOCKS);
  advance(1s);
  // Adding one past MAX_BLOCKS evicts the soonest-ending block, block 0, and keeps the count at
  // the limit.
  ASSERT_TRUE(block(sp::MAX_BLOCKS));
  EXPECT_EQ(sp::BLOCK_COUNT.load(), sp::MAX_BLOCKS);
  EXPECT_FALSE(sp::blocked(p, addr(0)));
  EXPECT_TRUE(sp::blocked(p, addr(1)));
  EXPECT_TRUE(sp::blocked(p, addr(sp::MAX_BLOCKS)));

  // Once some have expired, the sweep drops all of those and keeps the rest.
  advance(599s);  // blocks made at +1 s are over now; the last one is not
  // Now 601 s after the blocks made at +1 s, so they have ended. Only the block from +2 s and the
  // new one remain.
  ASSERT_TRUE(block(sp::MAX_BLOCKS + 1));
  EXPECT_EQ(sp::BLOCK_COUNT.load(), 2u);
}

TEST_F(SmartProtect, ManyHistoriesMakeRoomByDroppingTheLeastRecentlyActive) {
  const int64_t p = policy();
  auto addr = [](uint32_t i) { return boost::asio::ip::address(boost::asio::ip::address_v4(0x0B000000u + i)); };
  // 40% offended at 0 s, 20% at 5 s, 40% at 10 s: the cut-off falls in the middle group.
  const uint32_t n = sp::MAX_KEYS;
  for (uint32_t i = 0; i < n; ++i) {
    // Moves the clock 5 s at 40% and 60% of the units, giving three groups at 0, 5 and 10 s.
    if (i == n * 4 / 10 || i == n * 6 / 10) advance(5s);
    ASSERT_FALSE(sp::offence(p, addr(i), ""));
  }
  advance(5s);
  // Adding a unit at MAX_KEYS makes room. The newest group survives, while the middle and oldest
  // groups lose their histories.
  ASSERT_FALSE(sp::offence(p, addr(n), ""));  // a new unit at the limit
  // A unit of the newest group kept its offence: two more complete the count.
  EXPECT_FALSE(sp::offence(p, addr(n - 1), ""));
  EXPECT_TRUE(sp::offence(p, addr(n - 1), ""));
  // A unit of the middle and of the oldest group lost theirs.
  for (uint32_t i : {n / 2, 0u}) {
    EXPECT_FALSE(sp::offence(p, addr(i), ""));
    EXPECT_FALSE(sp::offence(p, addr(i), ""));
    EXPECT_TRUE(sp::offence(p, addr(i), ""));
  }
}

TEST_F(SmartProtect, AgedOutHistoriesGoFirstWhenRoomIsMade) {
  const int64_t p = policy();
  auto addr = [](uint32_t i) { return boost::asio::ip::address(boost::asio::ip::address_v4(0x0C000000u + i)); };
  (void)sp::offence(p, addr(0), "");
  advance(30s);
  for (uint32_t i = 1; i < sp::MAX_KEYS; ++i) (void)sp::offence(p, addr(i), "");
  // Unit 0 is outside the 60 s window, so it is dropped first, and only it goes.
  advance(31s);  // unit 0 is 61 s old, the rest 31 s
  (void)sp::offence(p, addr(sp::MAX_KEYS), "");
  // Only the aged-out one went, so the recent ones keep their counts.
  EXPECT_FALSE(sp::offence(p, addr(7), ""));
  EXPECT_TRUE(sp::offence(p, addr(7), ""));
}

TEST_F(SmartProtect, ConcurrentOffencesBlockEveryUnitExactlyOnce) {
  const int64_t p = policy();
  constexpr int kThreads = 8, kUnits = 500;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int u = 0; u < kUnits; ++u) {
          // Two threads share each unit, so a unit's offences arrive from both.
          auto a = boost::asio::ip::address_v4(0x0D000000u + static_cast<uint32_t>((t / 2) * kUnits + u));
          // Rounds 0 and 1 come from both threads and round 2 only from the even one: five
          // offences per unit. The third makes the block, and the rest arrive while blocked.
          if (round < 2 || t % 2 == 0)
            if (sp::offence(p, a, "")) ++made;
          (void)sp::blocked(p, a);
        }
    });
  for (auto& th : threads) th.join();
  // Exactly one block per unit, 4 × 500 = 2000, whatever the interleaving.
  EXPECT_EQ(made.load(), kThreads / 2 * kUnits);
  EXPECT_EQ(sp::BLOCK_COUNT.load(), static_cast<uint64_t>(kThreads / 2 * kUnits));
  EXPECT_EQ(sp::list().size(), static_cast<size_t>(kThreads / 2 * kUnits));
}
