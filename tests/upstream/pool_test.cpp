#include <gtest/gtest.h>

#include <chrono>

#include "upstream/upstream.hpp"

namespace {

using upstream::Upstream;
using namespace std::chrono_literals;

class Pool : public ::testing::Test {
 protected:
  void SetUp() override { upstream::reset(); }
  void TearDown() override { upstream::reset(); }
  static std::string ids(int64_t site, const std::vector<Upstream>& pool, int n, std::vector<int64_t> excluded = {}) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      auto c = upstream::choose_except(site, pool, excluded);
      out += c ? std::to_string(c->upstream.id) : "-";
    }
    return out;
  }
};

// The common line forms are covered with the site table; these are the sign and range edges.
TEST_F(Pool, IdsTakeOneSignWithinSixtyFourBits) {
  EXPECT_EQ(upstream::parse_pool("-9 http://b 1\n+8 http://a 2"),
            (std::vector<Upstream>{{-9, "http://b", 1}, {8, "http://a", 2}}));
  EXPECT_TRUE(upstream::parse_pool("+-3 http://a 1\n-+3 http://a 1\n+ http://a 1\n99999999999999999999 http://a 1").empty());
  EXPECT_EQ(upstream::parse_pool("1 http://a +-2").at(0).weight, 1);
}

TEST_F(Pool, RotationFollowsWeightsAndSkipsExcludedIds) {
  const std::vector<Upstream> two = {{1, "a", 2}, {2, "b", 1}};
  EXPECT_EQ(ids(10, two, 6), "112112");
  const std::vector<Upstream> three = {{1, "a", 1}, {2, "b", 1}, {3, "c", 1}};
  EXPECT_EQ(ids(11, three, 3, {2}), "131");
  EXPECT_EQ(ids(12, three, 1, {1, 2, 3}), "-");
  EXPECT_EQ(ids(13, {}, 1), "-");
  // Each site has its own counter.
  EXPECT_EQ(ids(14, two, 1), "1");
}

TEST_F(Pool, ALonePoolNeverMovesTheCounter) {
  const std::vector<Upstream> one = {{1, "a", 5}};
  const std::vector<Upstream> two = {{1, "a", 1}, {2, "b", 1}};
  EXPECT_EQ(ids(20, one, 3), "111");
  // The counter of site 20 was never created: a two-upstream pool starts at its first upstream.
  EXPECT_EQ(ids(20, two, 2), "12");
}

TEST_F(Pool, SetAsideUpstreamsAreSkippedUntilEveryOneIs) {
  const std::vector<Upstream> three = {{1, "a", 1}, {2, "b", 1}, {3, "c", 1}};
  for (int id : {1, 2})
    for (int i = 0; i < 3; ++i) upstream::failed(id);
  EXPECT_EQ(ids(30, three, 3), "333");
  EXPECT_FALSE(upstream::choose_except(30, three, {})->fell_back);
  for (int i = 0; i < 3; ++i) upstream::failed(3);
  auto c = upstream::choose_except(30, three, {});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->fell_back);
  EXPECT_EQ(ids(31, three, 3), "123");
}

TEST_F(Pool, HealthSetsAsideAfterThreeFailuresInARow) {
  upstream::failed(1);
  upstream::failed(1);
  upstream::succeeded(1);
  upstream::failed(1);
  upstream::failed(1);
  EXPECT_TRUE(upstream::taking_requests(1, upstream::now()));
  EXPECT_EQ(upstream::state_of(1).failures, 2u);
  EXPECT_FALSE(upstream::state_of(1).down_for);
  upstream::failed(1);
  EXPECT_FALSE(upstream::taking_requests(1, upstream::now()));
  EXPECT_EQ(upstream::state_of(1).failures, 3u);
  EXPECT_EQ(upstream::state_of(1).down_for, 30);
  upstream::advance_clock(29500ms);
  EXPECT_EQ(upstream::state_of(1).down_for, 1);
  upstream::advance_clock(500ms);
  // On probation: taking requests with its failures kept; one more sets it aside at once.
  EXPECT_TRUE(upstream::taking_requests(1, upstream::now()));
  EXPECT_EQ(upstream::state_of(1).failures, 3u);
  EXPECT_FALSE(upstream::state_of(1).down_for);
  upstream::failed(1);
  EXPECT_EQ(upstream::state_of(1).down_for, 30);
  upstream::succeeded(1);
  EXPECT_TRUE(upstream::taking_requests(1, upstream::now()));
  EXPECT_EQ(upstream::state_of(1).failures, 0u);
  // Never reported: nothing known.
  EXPECT_EQ(upstream::state_of(77).failures, 0u);
  EXPECT_FALSE(upstream::state_of(77).down_for);
}

TEST_F(Pool, PinsVerifyOnlyWithTheirOwnSignature) {
  const std::string key = "k";
  // HMAC-SHA-256("k", "upstream|7"), from the openssl command.
  const std::string sig7 = "7c36c7a995116640bb5dd690b6460aa465463d3febc2a5274e19a0990176340e";
  EXPECT_EQ(upstream::sign_pin(key, 7), sig7);
  // A key longer than the hash block is hashed first, so it still signs.
  EXPECT_EQ(upstream::sign_pin(std::string(200, 'k'), 7), "8b292b108296f256a2a26bfd41263780638663869701a9a5ef85eeeef804bf5c");
  EXPECT_EQ(upstream::make_pin(key, 7), "7." + sig7);
  EXPECT_EQ(upstream::read_pin(key, "7." + sig7), 7);
  EXPECT_EQ(upstream::read_pin(key, "+7." + sig7), 7);
  EXPECT_EQ(upstream::read_pin(key, upstream::make_pin(key, -3)), -3);
  std::string upper = sig7;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {std::string("7") + sig7, "." + sig7, "+." + sig7, "-." + sig7, "7." + upper,
                                 "7." + sig7.substr(1), "8." + sig7})
    EXPECT_FALSE(upstream::read_pin(key, bad)) << bad;
  // Leading zeros read as the number: 007 verifies with the signature of 7.
  EXPECT_EQ(upstream::read_pin(key, "007." + sig7), 7);
  EXPECT_FALSE(upstream::read_pin("other key", "7." + sig7));
}

}  // namespace
