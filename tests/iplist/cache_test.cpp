/*
 * Tests the per-policy IP list cache against a real SQLite database in a temporary directory, with
 * a manual clock installed as the global clock. The fixture clears the shared globals (generation
 * tracking, LOADED and PUBLISHED) before and after each test, since they outlive a single test.
 * lists() builds or reuses a policy's Lists through policy_lists. Per these tests, lookup gives 0
 * for an allow entry, 1 for block and 2 for no entry. Cached lists change when PUBLISHED is
 * replaced, or once the clock has moved a second so the generation is read again.
 */
#include <gtest/gtest.h>

#include "db/migrate.hpp"
#include "iplist/cache.hpp"
#include "logging/diag.hpp"
#include "modules/generation.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
using iplist::Addr;

constexpr const char* kUnusable = "Ignoring unusable IP list entries: ";

class Cache : public ::testing::Test {
 protected:
  // The globals are reset before the clock and database are set up, so nothing from an earlier
  // test reaches this one.
  void SetUp() override {
    modules::generation::reset_seen();
    iplist::LOADED.clear();
    iplist::PUBLISHED.replace({});
    clock_ = std::make_shared<util::ManualClock>(util::SysTime(std::chrono::hours(480000)));
    util::Clock::set(clock_);
    pool_ = testsupport::run_sync(db::init("sqlite://" + (dir_ / "morvane.db").string()));
  }
  void TearDown() override {
    pool_->close();
    util::Clock::set(nullptr);
    modules::generation::reset_seen();
    iplist::LOADED.clear();
    iplist::PUBLISHED.replace({});
  }
  // Runs the statement with bound arguments on a leased connection and returns last_insert_rowid,
  // which policy() uses as the new policy's id.
  template <class... A>
  int64_t exec(const std::string& sql, const A&... args) {
    auto lease = pool_->acquire();
    lease->execute(sql, args...);
    return lease->last_insert_rowid();
  }
  int64_t policy(const std::string& name) { return exec("INSERT INTO policies (name) VALUES (?)", name); }
  iplist::ListsPtr lists(int64_t policy) { return testsupport::run_sync(iplist::policy_lists(pool_, policy)); }
  // rfind with start 0 tests for the prefix. The result counts rebuilds only when the data holds
  // unusable entries, as in the first test.
  static size_t rebuilds(const diag::Capture& cap) {
    size_t n = 0;
    for (const auto& e : cap.events())
      if (e.message.rfind(kUnusable, 0) == 0) ++n;
    return n;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<util::ManualClock> clock_;
  db::PoolPtr pool_;
};

TEST_F(Cache, RebuildsOncePerKeyAndLogsUnusableEntriesInOneLine) {
  const int64_t a = policy("a");
  const int64_t b = policy("b");
  exec("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (NULL, '10.0.0.300', 'block')");
  exec("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (?, 'nope', 'allow')", a);
  exec("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (?, '192.0.2.0/24', 'block')", b);

  diag::Capture cap;
  auto la = lists(a);
  auto lb = lists(b);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(rebuilds(cap), 1u);  // two policies, one rebuild
  auto w = cap.find("Ignoring unusable IP list entries: 10.0.0.300, nope");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, diag::Level::warn);
  EXPECT_EQ(lb->lookup(*Addr::parse("192.0.2.4")), 1);
  EXPECT_EQ(la->lookup(*Addr::parse("192.0.2.4")), 2);

  // Same key: the same shared object, no rebuild.
  EXPECT_EQ(lists(b).get(), lb.get());
  EXPECT_EQ(rebuilds(cap), 1u);

  // A reload of the published lists with the same content still moves the key.
  iplist::PUBLISHED.replace({});
  auto again = lists(b);
  EXPECT_EQ(rebuilds(cap), 2u);
  EXPECT_NE(again.get(), lb.get());
  // The old value stays usable by whoever holds it.
  EXPECT_EQ(lb->lookup(*Addr::parse("192.0.2.4")), 1);
}

// Within the same second the generation is not read again, so the new allow entry and the new
// policy stay invisible. After advancing one second the entry answers 0 and the new policy gets
// lists. An id with no policy row gives nullptr.
TEST_F(Cache, ANewEntryShowsOnceTheGenerationIsReadAgain) {
  const int64_t a = policy("a");
  EXPECT_EQ(lists(a)->lookup(*Addr::parse("203.0.113.5")), 2);
  exec("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (?, '203.0.113.5', 'allow')", a);
  const int64_t later = policy("later");
  // Within the second the generation is not read again: the old lists answer, the new policy has none.
  EXPECT_EQ(lists(a)->lookup(*Addr::parse("203.0.113.5")), 2);
  EXPECT_EQ(lists(later), nullptr);
  clock_->advance(1s);
  EXPECT_EQ(lists(a)->lookup(*Addr::parse("203.0.113.5")), 0);
  EXPECT_NE(lists(later), nullptr);
  EXPECT_EQ(lists(9999), nullptr);
}

// Feed spam is enabled globally with a challenge response and disabled for b by its own row. The
// feed matches only after PUBLISHED holds data for it. Later, the renamed ip_rules table makes the
// rules query fail; replacing PUBLISHED forces a rebuild without advancing the clock, and a is
// built from the published feeds alone, so its allow entry is gone and lookup gives 2.
TEST_F(Cache, SubscriptionsUsePublishedListsAndFailedQueriesDegrade) {
  const int64_t a = policy("a");
  const int64_t b = policy("b");
  exec("INSERT INTO ip_list_feeds (policy_id, id, enabled, response) VALUES (NULL, 'spam', 1, 'challenge')");
  exec("INSERT INTO ip_list_feeds (policy_id, id, enabled, response) VALUES (?, 'spam', 0, 'challenge')", b);
  EXPECT_TRUE(lists(a)->feeds.empty());  // nothing published yet

  auto r = std::make_shared<iplist::Ranges>();
  auto c = *forwarded::Cidr::parse("198.51.100.0/24");
  *r = iplist::Ranges::build(std::span(&c, 1));
  iplist::PublishedMap published = {
      {"spam", std::make_shared<iplist::FeedData>(iplist::FeedData{"spam", "Spam", r})}};
  iplist::PUBLISHED.replace(published);
  auto hit = lists(a)->check(*Addr::parse("198.51.100.1"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, iplist::Listed::Kind::Published);
  EXPECT_EQ(hit->id, "spam");
  EXPECT_EQ(iplist::Response::Value(hit->response), iplist::Response::Challenge);
  EXPECT_FALSE(lists(b)->check(*Addr::parse("198.51.100.1")));  // opted out

  // A failing rules query leaves the policies without typed-in entries, and the build still runs.
  exec("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (?, '198.51.100.1', 'allow')", a);
  clock_->advance(1s);
  EXPECT_EQ(lists(a)->lookup(*Addr::parse("198.51.100.1")), 0);
  exec("ALTER TABLE ip_rules RENAME TO ip_rules_gone");
  iplist::PUBLISHED.replace(published);
  auto degraded = lists(a);
  ASSERT_TRUE(degraded);
  EXPECT_EQ(degraded->lookup(*Addr::parse("198.51.100.1")), 2);
  EXPECT_TRUE(degraded->check(*Addr::parse("198.51.100.1")));
}

// store takes generation, then version, then the policy map. An entry is replaced only by a key
// that is not older, comparing generation first. find succeeds only for the exact stored key. A
// policy missing from a found key's map gives true with a null pointer, as the (5, 2, 7) lookup
// shows.
TEST(LoadedCache, ANewerKeyIsNeverReplacedByAnOlderOne) {
  iplist::LoadedCache cache;
  auto newer = std::make_shared<iplist::Lists>();
  auto older = std::make_shared<iplist::Lists>();
  cache.store(5, 2, {{1, newer}});
  cache.store(5, 1, {{1, older}});  // same generation, older version
  cache.store(4, 9, {{1, older}});  // older generation, newer version
  iplist::ListsPtr out;
  ASSERT_TRUE(cache.find(5, 2, 1, out));
  EXPECT_EQ(out.get(), newer.get());
  EXPECT_FALSE(cache.find(5, 1, 1, out));
  cache.store(5, 2, {{1, older}});  // same key: the later store wins
  ASSERT_TRUE(cache.find(5, 2, 1, out));
  EXPECT_EQ(out.get(), older.get());
  ASSERT_TRUE(cache.find(5, 2, 7, out));
  EXPECT_EQ(out, nullptr);
}

}  // namespace
