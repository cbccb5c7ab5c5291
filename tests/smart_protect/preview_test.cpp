/*
 * Feeds stored request rows to sp::Replayer and checks the sp::Preview it finishes with: totals of
 * requests, blocked units, blocks and refusals, and the ranked top list. Every test goes through
 * replay(), which builds a fresh replayer and feeds rows in the order given. The first test
 * compares the whole JSON text from dump(); the others check single fields. Unless a test passes
 * its own values, a unit blocks on its 3rd offence within 60 seconds, for 600 seconds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "smart_protect/preview.hpp"

using boost::asio::ip::make_address;
namespace sp = smart_protect;
using K = sp::ReplayKind;

namespace {

// One stored request as the page feeds it.
struct Row {
  // Parsed with make_address only when the row is fed, so the text must still be alive when
  // replay() runs.
  const char* client;
  int64_t at;
  K kind;
};

sp::Preview replay(const std::vector<Row>& rows, uint64_t refusals = 3, int64_t window = 60, int64_t block = 600) {
  sp::Replayer r(refusals, window, block);
  for (const auto& row : rows) r.feed(make_address(row.client), row.at, row.kind);
  return std::move(r).finish();
}

// ordered_json keeps keys in the order the Preview conversion writes them, so each expected string
// fixes key order as well as values.
std::string dump(const sp::Preview& p) { return nlohmann::ordered_json(p).dump(); }

}  // namespace

TEST(Preview, ReplaysTheCountingRuleOnStoredSeconds) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* want;
  };
  // In the second case the offence at 120 blocks its unit until 120 + 600 = 720. The rows at 300
  // and 719 are refused, and one of them is served. The end is exclusive, so both rows at 720
  // pass. addresses and served_addresses count units, not rows, and only units that were blocked.
  std::vector<Case> cases = {
      {"nothing fed", {}, R"({"requests":0,"addresses":0,"blocks":0,"refused":0,"served_refused":0,)"
                          R"("served_addresses":0,"top":[]})"},
      {"three offences block until 720; a served row inside is refused, the row at 720 is not",
       {{"203.0.113.5", 100, K::Offence},
        {"203.0.113.5", 110, K::Offence},
        {"203.0.113.5", 120, K::Offence},
        {"203.0.113.5", 300, K::Served},
        {"203.0.113.5", 719, K::Other},
        {"203.0.113.5", 720, K::Served},
        {"198.51.100.1", 720, K::Served}},
       R"({"requests":7,"addresses":1,"blocks":1,"refused":2,"served_refused":1,"served_addresses":1,)"
       R"("top":[{"unit":"203.0.113.5","blocks":1,"refused":2,"served_refused":1}]})"},
      {"the first offence has aged out at exactly the window",
       {{"203.0.113.5", 100, K::Offence}, {"203.0.113.5", 130, K::Offence}, {"203.0.113.5", 160, K::Offence}},
       R"({"requests":3,"addresses":0,"blocks":0,"refused":0,"served_refused":0,"served_addresses":0,"top":[]})"},
      {"offences while blocked are refused, not counted; counting starts again after",
       {{"203.0.113.5", 100, K::Offence},
        {"203.0.113.5", 110, K::Offence},
        {"203.0.113.5", 120, K::Offence},
        {"203.0.113.5", 700, K::Offence},
        {"203.0.113.5", 720, K::Offence},
        {"203.0.113.5", 730, K::Offence},
        {"203.0.113.5", 731, K::Other},
        {"203.0.113.5", 740, K::Offence}},
       R"({"requests":8,"addresses":1,"blocks":2,"refused":1,"served_refused":0,"served_addresses":0,)"
       R"("top":[{"unit":"203.0.113.5","blocks":2,"refused":1,"served_refused":0}]})"},
      {"served and other rows never count as offences",
       {{"203.0.113.5", 1, K::Served}, {"203.0.113.5", 2, K::Other}, {"203.0.113.5", 3, K::Offence},
        {"203.0.113.5", 4, K::Other}, {"203.0.113.5", 5, K::Offence}},
       R"({"requests":5,"addresses":0,"blocks":0,"refused":0,"served_refused":0,"served_addresses":0,"top":[]})"},
      {"one /64 and a mapped IPv4 address are single units",
       {{"2001:db8:1:2::5", 10, K::Offence},
        {"2001:db8:1:2:ffff::9", 11, K::Offence},
        {"2001:db8:1:2::5", 12, K::Offence},
        {"2001:db8:1:2::77", 13, K::Served},
        {"::ffff:192.0.2.7", 20, K::Offence},
        {"192.0.2.7", 21, K::Offence},
        {"::ffff:192.0.2.7", 22, K::Offence}},
       R"({"requests":7,"addresses":2,"blocks":2,"refused":1,"served_refused":1,"served_addresses":1,)"
       R"("top":[{"unit":"2001:db8:1:2::/64","blocks":1,"refused":1,"served_refused":1},)"
       R"({"unit":"192.0.2.7","blocks":1,"refused":0,"served_refused":0}]})"},
  };
  // In the fourth case the offence at 700 is refused, not counted. Had it counted, the offences at
  // 700, 720 and 730 would block at 730 and the row at 731 would also be refused, making refused 2
  // instead of 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(replay(c.rows)), c.want);
  }
}

TEST(Preview, RanksByServedThenBlocksThenRefusedThenUnitText) {
  std::vector<Row> rows;
  auto block_at = [&](const char* ip, int64_t t) {
    for (int i = 0; i < 2; ++i) rows.push_back({ip, t + i, K::Offence});
  };
  // Refusals 2, block 100 s. Each unit's story in brief:
  block_at("10.0.0.1", 0);  // two blocks, nothing refused
  block_at("10.0.0.1", 200);
  block_at("10.0.0.2", 0);  // one block, one served row refused
  rows.push_back({"10.0.0.2", 50, K::Served});
  block_at("10.0.0.4", 0);  // one block, two other rows refused
  rows.push_back({"10.0.0.4", 60, K::Other});
  rows.push_back({"10.0.0.4", 61, K::Other});
  block_at("10.0.0.3", 0);  // the same as .4: the unit text decides
  rows.push_back({"10.0.0.3", 60, K::Other});
  rows.push_back({"10.0.0.3", 61, K::Other});
  block_at("10.0.0.10", 0);  // one block, nothing else; "10.0.0.10" sorts before "10.0.0.5" as text
  block_at("10.0.0.5", 0);
  // Rows were pushed unit by unit; a stable sort by second interleaves them into one time order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.at < b.at; });
  auto p = replay(rows, 2, 60, 100);
  std::vector<std::string> order;
  for (const auto& a : p.top) order.push_back(a.unit);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.10",
                                             "10.0.0.5"}));
  EXPECT_EQ(p.blocks, 7u);
  EXPECT_EQ(p.refused, 5u);
}

TEST(Preview, KeepsTheFirstTwentyOfManyBlockedUnits) {
  std::vector<Row> rows;
  std::vector<std::string> ips;
  for (int i = 0; i < 25; ++i) ips.push_back("203.0.113." + std::to_string(100 + i));
  // Offences at seconds 0, 1 and 2 block all 25 units. The c_str pointers stay valid because ips
  // is not changed afterwards.
  for (int t = 0; t < 3; ++t)
    for (const auto& ip : ips) rows.push_back({ip.c_str(), t, K::Offence});
  // The last five units had one request served while blocked: they rank first.
  for (int i = 20; i < 25; ++i) rows.push_back({ips[i].c_str(), 30, K::Served});
  auto p = replay(rows);
  EXPECT_EQ(p.requests, 80u);
  EXPECT_EQ(p.addresses, 25u);
  EXPECT_EQ(p.blocks, 25u);
  EXPECT_EQ(p.served_refused, 5u);
  EXPECT_EQ(p.served_addresses, 5u);
  ASSERT_EQ(p.top.size(), 20u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.top[i].unit, ips[20 + i]);
  // The other twenty units tie at one block and no refusals, so text order keeps ips[0] to ips[14]
  // and drops the rest.
  EXPECT_EQ(p.top[5].unit, ips[0]);
  EXPECT_EQ(p.top[19].unit, ips[14]);
}
