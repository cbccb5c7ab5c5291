/*
 * Checks how iplist turns CIDR blocks into sorted, merged, inclusive start/end pairs for each
 * address family, and how lookups on those pairs behave. It also checks the `Response` word
 * parser, the allow, block and feed precedence in `Lists`, and how `build_policies` spreads rule
 * rows, subscriptions and opt-outs over policy ids. The helpers `ranges`, `addr` and `v4` parse
 * text and record a bad parse as a test failure instead of aborting, so one bad entry does not
 * hide the other checks. The last test compares `contains` with a plain block-by-block scan on
 * large random tables.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "iplist/ranges.hpp"

namespace {

using namespace iplist;

// Parses each block and builds one `Ranges` from them. A block that fails to parse is reported
// with its own text and then left out, so the table is built from the rest.
Ranges ranges(std::initializer_list<const char*> blocks) {
  std::vector<forwarded::Cidr> v;
  for (const char* b : blocks) {
    auto c = forwarded::Cidr::parse(b);
    EXPECT_TRUE(c) << b;
    if (c) v.push_back(*c);
  }
  return Ranges::build(v);
}

// On a parse failure this records the failure and returns a default `Addr`, so the calling test
// goes on with its other cases.
Addr addr(const char* text) {
  auto a = Addr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Addr{});
}

// Narrows the parsed value to 32 bits so it can be compared with `Span4` ends. It is only
// meaningful for IPv4 text.
uint32_t v4(const char* text) { return static_cast<uint32_t>(addr(text).value); }

TEST(Ranges, BuildClearsHostBitsAndMergesOverlapsAndNeighbours) {
  struct Case {
    std::vector<const char*> blocks;
    std::vector<std::pair<const char*, const char*>> want;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.5/24"}, {{"10.0.0.0", "10.0.0.255"}}},
      {{"10.0.0.0/25", "10.0.0.128/25"}, {{"10.0.0.0", "10.0.0.255"}}},
      {{"10.0.0.0/25", "10.0.0.129/32"}, {{"10.0.0.0", "10.0.0.127"}, {"10.0.0.129", "10.0.0.129"}}},
      // unordered, repeated and nested blocks
      {{"192.168.1.7", "10.1.0.0/16", "10.1.2.0/24", "192.168.1.7", "10.0.255.255"},
       {{"10.0.255.255", "10.1.255.255"}, {"192.168.1.7", "192.168.1.7"}}},
      {{"0.0.0.0/0", "1.2.3.4"}, {{"0.0.0.0", "255.255.255.255"}}},
      {{"255.255.255.255", "255.255.255.254/31"}, {{"255.255.255.254", "255.255.255.255"}}},
  };
  for (const auto& c : cases) {
    std::vector<forwarded::Cidr> blocks;
    // The parse result is dereferenced without a check, so every text in the table must be a valid
    // block.
    for (const char* b : c.blocks) blocks.push_back(*forwarded::Cidr::parse(b));
    auto r = Ranges::build(blocks);
    std::vector<Span4> want;
    for (auto [s, e] : c.want) want.push_back({v4(s), v4(e)});
    // A failure is tagged with the case's first block so the failing row can be found.
    EXPECT_EQ(r.ipv4, want) << c.blocks.front();
    // All inputs are IPv4, so no IPv6 pair may appear.
    EXPECT_TRUE(r.ipv6.empty());
  }
}

// At the IPv6 extremes, ::/0 must give exactly one pair from 0 to the all-ones 128-bit value, and
// a /128 host gives a pair whose start equals its end.
TEST(Ranges, Ipv6EdgesAndTheTopValueMergeWithoutOverflow) {
  const u128 top = ~u128(0);
  auto all = ranges({"::/0"});
  ASSERT_EQ(all.ipv6.size(), 1u);
  EXPECT_TRUE(all.ipv6[0].start == 0 && all.ipv6[0].end == top);

  auto host = ranges({"2001:db8::1/128"});
  ASSERT_EQ(host.ipv6.size(), 1u);
  EXPECT_TRUE(host.ipv6[0].start == addr("2001:db8::1").value && host.ipv6[0].end == host.ipv6[0].start);

  // A range ending at the top value followed by one starting there: one pair, no wrap to zero.
  auto merged = coalesce(std::vector<Span6>{{top, top}, {top - 5, top}, {0, 0}});
  // The input is unsorted, and {top-5, top} already holds {top, top}. If adjacency were tested
  // with end + 1, then top + 1 would wrap to 0 and {0, 0} would be joined. Expecting two pairs,
  // with {0, 0} sorted first, rules that out.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_TRUE(merged[0].start == 0 && merged[0].end == 0);
  EXPECT_TRUE(merged[1].start == top - 5 && merged[1].end == top);

  // This is the same check at 32 bits. 0xFFFFFFF0–0xFFFFFFFF absorbs the lone top address, and {0,
  // 0} stays a separate pair.
  auto merged4 = coalesce(std::vector<Span4>{{0xFFFFFFFFu, 0xFFFFFFFFu}, {0, 0}, {0xFFFFFFF0u, 0xFFFFFFFFu}});
  EXPECT_EQ(merged4, (std::vector<Span4>{{0, 0}, {0xFFFFFFF0u, 0xFFFFFFFFu}}));
}

TEST(Ranges, ContainmentKeepsFamiliesApart) {
  auto v4all = ranges({"0.0.0.0/0"});
  auto v6all = ranges({"::/0"});
  auto some = ranges({"10.0.0.0/24", "10.0.2.0/24", "2001:db8::/32", "::ffff:192.0.2.0/120"});
  struct Case {
    const Ranges* r;
    const char* address;
    bool in;
  };
  const std::vector<Case> cases = {
      {&v4all, "0.0.0.0", true},
      {&v4all, "255.255.255.255", true},
      {&v4all, "::ffff:10.0.0.1", false},
      {&v4all, "::", false},
      {&v6all, "::ffff:10.0.0.1", true},
      {&v6all, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {&v6all, "10.0.0.1", false},
      {&some, "9.255.255.255", false},
      {&some, "10.0.0.0", true},
      {&some, "10.0.0.255", true},
      {&some, "10.0.1.0", false},  // in the gap between two pairs
      {&some, "10.0.2.255", true},
      {&some, "10.0.3.0", false},  // beyond the last pair
      {&some, "2001:db8:ffff::1", true},
      {&some, "2001:db9::", false},
      {&some, "::ffff:192.0.2.9", true},
      {&some, "192.0.2.9", false},  // the mapped block is IPv6 only
  };
  // Each case carries a `Ranges` pointer, so one table covers all three tables built above.
  for (const auto& c : cases) EXPECT_EQ(c.r->contains(addr(c.address)), c.in) << c.address;
}

// White space around the word is trimmed, but the word must match exactly. "Block", "blocked",
// "drop" and the empty string are all rejected.
TEST(Response, ParseTrimsButIsCaseSensitive) {
  struct Case {
    const char* text;
    std::optional<Response::Value> want;
  };
  const std::vector<Case> cases = {
      {"challenge", Response::Challenge}, {" block\t", Response::Block}, {"Block", std::nullopt},
      {"", std::nullopt},                 {"blocked", std::nullopt},     {"drop", std::nullopt},
      // Unicode white space counts as white space, as it does for the manifest's `response`.
      {"\xc2\xa0" "block" "\xe3\x80\x80", Response::Block},
      {"\xe2\x80\x83" "challenge", Response::Challenge},
  };
  for (const auto& c : cases) {
    auto r = Response::parse(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    // The parsed `Response` is converted to its `Value` so it can be compared with the expected
    // enum member.
    if (r) EXPECT_EQ(Response::Value(*r), *c.want) << c.text;
  }
  // `text()` gives back the same lower-case words that `parse` accepts.
  EXPECT_STREQ(Response(Response::Block).text(), "block");
  EXPECT_STREQ(Response(Response::Challenge).text(), "challenge");
}

// Feeds hold their ranges through a `shared_ptr`, so this wraps a built table in one.
std::shared_ptr<Ranges> shared(std::initializer_list<const char*> blocks) {
  return std::make_shared<Ranges>(ranges(blocks));
}

TEST(Lists, CheckOrderTypedInFirstAllowOverBlockThenBlockingFeedsThenChallenging) {
  Lists l;
  l.allow = ranges({"10.0.0.1", "10.9.0.0/16"});
  l.block = ranges({"10.0.0.0/24", "10.0.1.0/24"});
  // Each feed entry holds an id, a display name, the shared ranges and the response used when it
  // matches.
  l.feeds = {
      {"spam", "Spam sources", shared({"10.0.1.0/24", "10.0.2.0/24", "10.0.4.0/24"}), Response::Challenge},
      {"bots", "Known bots", shared({"10.0.2.0/24", "10.9.9.9"}), Response::Block},
      {"tor", "Tor exits", shared({"10.0.4.0/24", "10.0.5.0/24"}), Response::Challenge},
      {"worse", "Worse", shared({"10.0.2.0/24", "10.0.5.0/24"}), Response::Block},
  };
  struct Case {
    const char* address;
    int code;
    std::optional<Listed::Kind> kind;
    const char* id;
    Response::Value response;
  };
  // The response column is only compared when the hit is Published.
  const std::vector<Case> cases = {
      {"10.0.0.1", 0, Listed::Kind::Allowed, "", Response::Challenge},  // on allow and block
      {"10.0.0.2", 1, Listed::Kind::Blocked, "", Response::Challenge},
      {"10.0.1.5", 1, Listed::Kind::Blocked, "", Response::Challenge},  // block beats a challenge feed
      {"10.9.9.9", 0, Listed::Kind::Allowed, "", Response::Challenge},  // allow beats a block feed
      {"10.0.2.5", 2, Listed::Kind::Published, "bots", Response::Block},  // first challenge, then block
      {"10.0.4.5", 2, Listed::Kind::Published, "spam", Response::Challenge},  // first of two challenges
      {"10.0.5.5", 2, Listed::Kind::Published, "worse", Response::Block},
      {"10.0.3.5", 2, std::nullopt, "", Response::Challenge},
      {"::ffff:10.0.0.2", 2, std::nullopt, "", Response::Challenge},
  };
  for (const auto& c : cases) {
    // A feed hit still gives code 2, the same as a miss, so only `check` tells the two apart.
    EXPECT_EQ(l.lookup(addr(c.address)), c.code) << c.address;
    auto got = l.check(addr(c.address));
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.address;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.address;
    EXPECT_EQ(got->id, c.id) << c.address;
    if (got->kind == Listed::Kind::Published) {
      EXPECT_EQ(Response::Value(got->response), c.response) << c.address;
      // This maps the winning id back to its index in `l.feeds` (spam 0, bots 1, worse 3) to check
      // that the hit carries that feed's name. No case here is won by tor.
      EXPECT_EQ(got->name, l.feeds[got->id == "bots" ? 1 : got->id == "spam" ? 0 : 3].name);
    }
  }
}

// A default `Lists` has no allow, block or feed entries, so every address, in either family, gives
// code 2 and no hit.
TEST(Lists, EmptyListsHoldNothing) {
  Lists l;
  for (const char* a : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "::", "::ffff:1.2.3.4"}) {
    EXPECT_EQ(l.lookup(addr(a)), 2) << a;
    EXPECT_FALSE(l.check(addr(a))) << a;
  }
}

// build_policies

FeedDataPtr feed(const char* id, const char* name, std::initializer_list<const char*> blocks) {
  // Builds a published list entry from an id, a name and freshly built shared ranges.
  return std::make_shared<FeedData>(FeedData{id, name, shared(blocks)});
}

// Returns the (id, response) pairs of the feeds a policy ended up with, in stored order. A policy
// id with no entry gives an empty result.
std::vector<std::pair<std::string, Response::Value>> feeds_of(const BuiltPolicies& b, int64_t policy) {
  std::vector<std::pair<std::string, Response::Value>> out;
  auto it = b.by_policy.find(policy);
  if (it == b.by_policy.end()) return out;
  for (const auto& f : it->second->feeds) out.emplace_back(f.id, Response::Value(f.response));
  return out;
}

TEST(BuildPolicies, TypedInRowsGoToTheirPolicyOrToEveryPolicy) {
  std::vector<RuleRow> rules = {
      {1, "10.0.0.0/24", "allow"},
      {std::nullopt, "192.0.2.1", " block "},  // blanks around the type are fine
      {2, "198.51.100.7", "Block"},            // wrong case: unusable
      {std::nullopt, "10.0.0.300", "block"},   // unusable once, however many policies
      {3, "2001:db8::/64", "allow"},           // policy 3 is not among the ids: it gets an entry
      {2, " not an address ", "allow"},
      {1, "10.5.0.0/16", "\xc2\xa0" "allow" "\xe2\x80\x83"},  // Unicode blanks around the type
  };
  // Subscriptions, opt-outs and the published map are empty here, so only the rule rows matter.
  auto b = build_policies({1, 2}, rules, {}, {}, {});
  ASSERT_EQ(b.by_policy.size(), 3u);
  EXPECT_EQ(b.unusable, (std::vector<std::string>{" not an address ", "10.0.0.300", "198.51.100.7"}));

  const auto& p1 = *b.by_policy.at(1);
  const auto& p2 = *b.by_policy.at(2);
  const auto& p3 = *b.by_policy.at(3);
  EXPECT_EQ(p1.lookup(addr("10.0.0.9")), 0);
  EXPECT_EQ(p1.lookup(addr("192.0.2.1")), 1);
  EXPECT_EQ(p1.lookup(addr("10.5.1.1")), 0);
  EXPECT_EQ(p2.lookup(addr("10.0.0.9")), 2);
  EXPECT_EQ(p2.lookup(addr("192.0.2.1")), 1);
  EXPECT_EQ(p2.lookup(addr("198.51.100.7")), 2);
  EXPECT_EQ(p3.lookup(addr("2001:db8::5")), 0);
  // The every-policy row came before policy 3's entry existed.
  EXPECT_EQ(p3.lookup(addr("192.0.2.1")), 2);
  // With no subscriptions, no policy gets any feeds.
  EXPECT_TRUE(p1.feeds.empty());
}

// An every-policy subscription reaches each listed policy. A policy's own subscription to the same
// list replaces the response (policy 1 gets l as Block), and an opt-out removes the list for that
// policy (policy 2 loses m). A subscription to the unloaded "gone" is ignored.
TEST(BuildPolicies, EveryPolicySubscriptionsYieldToOwnRowsAndOptOuts) {
  PublishedMap published = {
      {"l", feed("l", "List L", {"203.0.113.0/24"})},
      {"m", feed("m", "List M", {"198.51.100.0/24"})},
  };
  std::vector<SubscriptionRow> subs = {
      {std::nullopt, "l", Response::Challenge},
      {1, "l", Response::Block},
      {std::nullopt, "m", Response::Block},
      {2, "gone", Response::Block},  // not loaded: no effect
  };
  // Each opt-out row is a policy id and a list id.
  std::vector<OptOutRow> outs = {{2, "m"}};
  auto b = build_policies({1, 2, 3}, {}, subs, outs, published);
  using P = std::vector<std::pair<std::string, Response::Value>>;
  EXPECT_EQ(feeds_of(b, 1), (P{{"l", Response::Block}, {"m", Response::Block}}));
  EXPECT_EQ(feeds_of(b, 2), (P{{"l", Response::Challenge}}));
  EXPECT_EQ(feeds_of(b, 3), (P{{"l", Response::Challenge}, {"m", Response::Block}}));
  // Every policy shares the published ranges; none holds a copy.
  EXPECT_EQ(b.by_policy.at(1)->feeds[0].ranges.get(), published["l"]->ranges.get());
  EXPECT_EQ(b.by_policy.at(3)->feeds[0].ranges.get(), published["l"]->ranges.get());
  EXPECT_EQ(b.by_policy.at(3)->feeds[0].name, "List L");
  auto hit = b.by_policy.at(1)->check(addr("203.0.113.9"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, Listed::Kind::Published);
  EXPECT_EQ(hit->name, "List L");
}

// When no list is loaded, subscriptions yield no feeds. With no policy ids at all, `by_policy`
// stays empty even though the list is loaded, because every-policy rows create no entries, unlike
// a rule row that names its own policy.
TEST(BuildPolicies, SubscriptionsMatchNothingWhileNoListIsLoaded) {
  std::vector<SubscriptionRow> subs = {{std::nullopt, "l", Response::Block}, {1, "l", Response::Block}};
  auto b = build_policies({1, 2}, {}, subs, {}, {});
  EXPECT_TRUE(feeds_of(b, 1).empty());
  EXPECT_TRUE(feeds_of(b, 2).empty());
  // No policy at all: an every-policy subscription has nowhere to go.
  auto none = build_policies({}, {}, {{std::nullopt, "l", Response::Block}}, {}, {{"l", feed("l", "L", {"1.2.3.4"})}});
  EXPECT_TRUE(none.by_policy.empty());
}

}  // namespace

namespace {

// Large tables: the answer must equal a plain scan of the blocks, at every range edge and in between.
TEST(Ranges, ContainmentOnLargeTablesMatchesAPlainScan) {
  // A fixed seed makes the same blocks come up on every run.
  std::mt19937_64 rng(1234);
  for (bool v4 : {true, false}) {
    std::vector<forwarded::Cidr> blocks;
    // 3000 blocks per family are enough to make the table long and crowded.
    for (int i = 0; i < 3000; ++i) {
      forwarded::Cidr c;
      c.v4 = v4;
      uint64_t r = rng();
      // A slice of 2^20 addresses, so that blocks touch, overlap and nest now and then.
      if (v4) {
        // The second octet takes only the low 4 bits of `r`. The prefix is 24 plus 0..8, so sizes
        // range from a /24 down to a single host.
        c.addr = {10, static_cast<uint8_t>(r & 15), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r >> 16)};
        c.prefix = static_cast<uint8_t>(24 + (r >> 24) % 9);
      } else {
        // IPv6 blocks stay under 2001:db8::/32 and vary only in their last three bytes. Prefixes
        // of 120..128 give the same host counts as the IPv4 side.
        c.addr = {0x20, 0x01, 0x0d, 0xb8};
        c.addr[13] = static_cast<uint8_t>(r & 15);
        c.addr[14] = static_cast<uint8_t>(r >> 8);
        c.addr[15] = static_cast<uint8_t>(r >> 16);
        c.prefix = static_cast<uint8_t>(120 + (r >> 24) % 9);
      }
      blocks.push_back(c);
    }
    auto r = Ranges::build(blocks);
    // The table must be longer than three times `Ranges::kStride`, so lookups well past the first
    // stride are exercised.
    ASSERT_GT(v4 ? r.ipv4.size() : r.ipv6.size(), 3 * Ranges::kStride);
    // The plain scan is the reference: a match on any block's prefix bits over the first 4 or 16
    // bytes.
    auto plain = [&](const std::array<uint8_t, 16>& a) {
      for (const auto& b : blocks)
        if (forwarded::bits_match(std::span(b.addr.data(), v4 ? 4 : 16), std::span(a.data(), v4 ? 4 : 16), b.prefix))
          return true;
      return false;
    };
    // Writes `value` big-endian into the first 4 or 16 bytes, the layout that `bits_match`
    // compares.
    auto to_addr = [&](u128 value) {
      std::array<uint8_t, 16> a{};
      if (v4)
        for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
      else
        for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(value >> (8 * (15 - i)));
      return a;
    };
    std::vector<u128> probes;
    // Each pair gives six probes: just outside, on and just inside each edge. `u128` arithmetic
    // wraps at the ends instead of failing.
    auto edges = [&](u128 s, u128 e) {
      for (u128 p : {s - 1, s, s + 1, e - 1, e, e + 1}) probes.push_back(p);
    };
    if (v4)
      for (const auto& p : r.ipv4) edges(p.start, p.end);
    else
      for (const auto& p : r.ipv6) edges(p.start, p.end);
    for (const auto& p : probes) {
      // For IPv4, a probe can go beyond 32 bits (for example 0xFFFFFFFF + 1), and such a probe is
      // not an IPv4 address, so it is skipped.
      if (v4 && p > 0xFFFFFFFFu) continue;
      // The `Addr` is built straight from the family flag and the value, bypassing text parsing.
      ASSERT_EQ(r.contains(Addr{v4, p}), plain(to_addr(p))) << (v4 ? "v4 " : "v6 ") << static_cast<uint64_t>(p);
    }
  }
}

}  // namespace
