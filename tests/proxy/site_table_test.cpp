/*
 * Tests how the proxy builds its host-name table from the database and how the shared, cached copy
 * follows the configuration generation. load_sites_on is called directly to check which site wins
 * a name shared between server names and aliases. It also checks the set of disabled names, the
 * per-site settings joined from certs, policies and upstreams, and what a failing load returns.
 * The SharedTable fixture installs a ManualClock so that proxy::site_table's periodic check can be
 * stepped by hand, and it resets the process-wide table and seen generation around each test. The
 * file ends with the value parsers for the inspection limit and the upstream pool text.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "logging/diag.hpp"
#include "modules/generation.hpp"
#include "proxy/fixture.hpp"
#include "proxy/state.hpp"
#include "upstream/upstream.hpp"
#include "util/clock.hpp"

namespace {

using proxy::SiteTable;

// The generation is passed in, and the default of 7 lets a test confirm it is copied into the
// table unchanged.
SiteTable load(proxytest::Db& d, int64_t g = 7) {
  auto lease = d.pool->acquire();
  auto t = proxy::load_sites_on(*lease, g);
  // A load error is reported as a non-fatal failure before the value is taken.
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return std::move(t).value();
}

// Returns -1 when the name is not in the table, so absent names can be compared like ids.
int64_t site_of(const SiteTable& t, const std::string& name) {
  auto it = t.by_name.find(name);
  return it == t.by_name.end() ? -1 : it->second->id;
}

// Five names are expected in by_name: a.example, b.example, shared.example, Upper.example and
// port.example:8080; the orphan alias of site 99 is skipped, and the names of disabled site 3 go
// only to the disabled set.
TEST(SiteTable, NamesGoToTheFirstEnabledSiteAndDisabledNamesOnlyWhenUnclaimed) {
  proxytest::Db d;
  d.exec(R"(
    INSERT INTO sites (id, name, server_name) VALUES (1, 'one', 'a.example');
    INSERT INTO sites (id, name, server_name) VALUES (2, 'two', 'b.example');
    INSERT INTO sites (id, name, server_name, enabled) VALUES (3, 'off', 'off.example', 0);
    INSERT INTO sites (id, name, server_name) VALUES (4, 'four', 'Upper.example');
    INSERT INTO sites (id, name, server_name) VALUES (5, 'five', 'port.example:8080');
    INSERT INTO site_aliases (site_id, name) VALUES (2, 'a.example');
    INSERT INTO site_aliases (site_id, name) VALUES (2, 'shared.example');
    INSERT INTO site_aliases (site_id, name) VALUES (1, 'b.example');
    INSERT INTO site_aliases (site_id, name) VALUES (3, 'b.example.off');
    INSERT INTO site_aliases (site_id, name) VALUES (4, 'Upper.example');
  )");
  // Foreign keys are switched off for this script so an alias can point at a site that does not
  // exist.
  d.exec("PRAGMA foreign_keys = OFF; INSERT INTO site_aliases (site_id, name) VALUES (99, 'orphan.example');");
  auto t = load(d);
  EXPECT_EQ(t.generation, 7);
  EXPECT_EQ(site_of(t, "a.example"), 1);
  // a.example is site 1's server name and site 2's alias, and b.example is the other way round;
  // site 1 gets both, so a name goes to the enabled site with the lower id, whether it is a server
  // name or an alias there.
  EXPECT_EQ(site_of(t, "b.example"), 1);  // site 1's alias beats site 2's server name, and the reverse
  EXPECT_EQ(t.by_name.size(), 5u);
  EXPECT_EQ(site_of(t, "shared.example"), 2);
  EXPECT_EQ(site_of(t, "Upper.example"), 4);  // stored as is; a request never matches it
  EXPECT_EQ(site_of(t, "upper.example"), -1);
  EXPECT_EQ(site_of(t, "port.example:8080"), 5);
  EXPECT_EQ(site_of(t, "orphan.example"), -1);
  EXPECT_EQ(site_of(t, "off.example"), -1);
  EXPECT_TRUE(t.disabled.count("off.example"));
  EXPECT_TRUE(t.disabled.count("b.example.off"));
  EXPECT_EQ(t.disabled.size(), 2u);
}

// old.example is the server name of disabled site 1 and also an alias of enabled site 2, so it
// must map to site 2 and be left out of the disabled set.
TEST(SiteTable, ANameOfAnEnabledSiteIsNeverDisabled) {
  proxytest::Db d;
  d.exec(R"(
    INSERT INTO sites (id, name, server_name, enabled) VALUES (1, 'old', 'old.example', 0);
    INSERT INTO sites (id, name, server_name) VALUES (2, 'new', 'new.example');
    INSERT INTO site_aliases (site_id, name) VALUES (1, 'www.example');
  )");
  d.exec("DELETE FROM site_aliases; INSERT INTO site_aliases (site_id, name) VALUES (2, 'old.example');");
  auto t = load(d);
  EXPECT_EQ(site_of(t, "old.example"), 2);
  EXPECT_FALSE(t.disabled.count("old.example"));
}

TEST(SiteTable, RowsCarryTheSiteSettings) {
  proxytest::Db d;
  d.exec(R"(
    INSERT INTO certs (id, name, cert_pem, key_pem) VALUES (1, 'good', 'CERT', 'KEY'), (2, 'nokey', 'CERT', '  ');
    INSERT INTO policies (id, name, rule_engine, smart_protect) VALUES (1, 'p', 'On', 1);
    INSERT INTO sites (id, name, server_name, cert_id, tls_port, tls_redirect, hsts, x_frame, x_frame_value,
                       x_content_type, xss_protection, affinity, waf_policy_id, backend_tls_insecure)
      VALUES (1, 'full', 'full.example', 1, 8443, 1, 1, 1, 'deny', 1, 1, 1, 1, 1);
    INSERT INTO sites (id, name, server_name, cert_id) VALUES (2, 'bare', 'bare.example', 2);
    INSERT INTO sites (id, name, server_name, waf_policy_id) VALUES (3, 'lost', 'lost.example', 1);
    INSERT INTO upstreams (id, site_id, url, weight) VALUES (10, 1, 'http://127.0.0.1:9001', 3);
    INSERT INTO upstreams (id, site_id, url, weight, enabled) VALUES (11, 1, 'http://127.0.0.1:9002', 1, 0);
    INSERT INTO upstreams (id, site_id, url, weight) VALUES (12, 1, 'http://127.0.0.1:9003', 1);
    INSERT INTO upstreams (id, site_id, url, enabled) VALUES (13, 2, 'http://127.0.0.1:9004', 0);
  )");
  // Site 3's policy row is gone while the site still points at it.
  d.exec("PRAGMA foreign_keys = OFF; UPDATE sites SET waf_policy_id = 42 WHERE id = 3;");
  auto t = load(d);
  const auto& full = *t.by_name.at("full.example");
  EXPECT_EQ(full.name, "full");
  EXPECT_EQ(full.tls_port, 8443);
  EXPECT_TRUE(full.has_cert && full.tls_redirect && full.hsts && full.x_frame && full.x_content_type &&
              full.xss_protection && full.affinity && full.smart_protect && full.backend_tls_insecure);
  EXPECT_EQ(full.x_frame_value, "deny");
  EXPECT_EQ(full.waf_policy_id, 1);
  EXPECT_EQ(full.rule_engine, "On");
  // Disabled upstream 11 is left out, and the rest keep their id order and weights.
  std::vector<upstream::Upstream> want = {{10, "http://127.0.0.1:9001", 3}, {12, "http://127.0.0.1:9003", 1}};
  EXPECT_EQ(full.upstreams, want);

  const auto& bare = *t.by_name.at("bare.example");
  EXPECT_FALSE(bare.has_cert);  // blank key
  // All of site 2's upstreams are disabled: the site is still in the table, with an empty list.
  EXPECT_TRUE(bare.upstreams.empty());  // all disabled: present, no pool
  EXPECT_FALSE(bare.tls_port);
  // With no x_frame_value stored, the load fills in SAMEORIGIN.
  EXPECT_EQ(bare.x_frame_value, "SAMEORIGIN");
  EXPECT_FALSE(bare.rule_engine);

  // Site 3 points at a policy id with no row, so neither the rule engine nor smart_protect is set.
  const auto& lost = *t.by_name.at("lost.example");
  EXPECT_FALSE(lost.rule_engine);
  EXPECT_FALSE(lost.smart_protect);
}

TEST(SiteTable, AFailingLoadIsAnError) {
  proxytest::Db d;
  d.exec("DROP TABLE site_aliases");
  auto lease = d.pool->acquire();
  auto t = proxy::load_sites_on(*lease, 1);
  ASSERT_FALSE(t.ok());
  // The error text is the SQLite message for the missing table, passed through unchanged.
  EXPECT_EQ(t.error(), "no such table: site_aliases");
}

// The shared table follows the generation, at most one check a second, never waiting once held.
class SharedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::reset_site_table();
    modules::generation::reset_seen();
    // A fixed starting instant; tests move time only through clock->advance.
    clock = std::make_shared<util::ManualClock>(util::SysTime(std::chrono::hours(500000)));
    util::Clock::set(clock);
  }
  void TearDown() override {
    util::Clock::set(nullptr);
    proxy::reset_site_table();
    modules::generation::reset_seen();
  }
  // Runs the coroutine to completion on the test thread.
  std::shared_ptr<const SiteTable> table() { return testsupport::run_sync(proxy::site_table(d.pool)); }
  // Asks for the table until the background refresh that the first call started has finished.
  std::shared_ptr<const SiteTable> settle() {
    auto t = table();
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto again = testsupport::run_sync(proxy::site_table(d.pool));
      if (again != t) return again;
    }
    return t;
  }
  proxytest::Db d;
  std::shared_ptr<util::ManualClock> clock;
};

TEST_F(SharedTable, AChangeIsSeenAfterTheNextCheckAndTheOldTableServesMeanwhile) {
  d.exec("INSERT INTO sites (name, server_name) VALUES ('a', 'a.example')");
  // The first request loads synchronously because nothing is cached yet; the insert leaves the
  // generation at 1.
  auto first = table();
  EXPECT_EQ(first->generation, 1);
  EXPECT_TRUE(first->by_name.count("a.example"));
  d.exec("INSERT INTO sites (name, server_name) VALUES ('b', 'b.example')");
  EXPECT_EQ(table(), first);  // within the second: no check, same table
  // Advancing exactly 1000 ms is enough to allow the next check.
  clock->advance(std::chrono::milliseconds(1000));
  auto next = settle();
  EXPECT_EQ(next->generation, 2);
  EXPECT_TRUE(next->by_name.count("b.example"));
  EXPECT_TRUE(first->by_name.count("a.example"));  // a held table stays whole
  clock->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(settle(), next);  // unchanged generation: the same table
}

TEST_F(SharedTable, AFailingRebuildKeepsTheOldTableAndLogs) {
  d.exec("INSERT INTO sites (name, server_name) VALUES ('a', 'a.example')");
  auto first = table();
  // The rename makes the next load fail, while the generation change to 9 makes the check try to
  // load.
  d.exec("ALTER TABLE site_aliases RENAME TO aliases_away; UPDATE config_generation SET value = 9");
  diag::Capture cap;
  clock->advance(std::chrono::seconds(1));
  // The call returns at once with the cached table while the failing rebuild runs; the log line is
  // polled for below.
  auto t = table();
  for (int i = 0; i < 200 && !cap.contains("Could not load the sites"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto w = cap.find("Could not load the sites: no such table: site_aliases");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, diag::Level::warn);
  EXPECT_EQ(table(), first);
  EXPECT_EQ(t, first);
  // Once the database is sound again the next check rebuilds.
  d.exec("ALTER TABLE aliases_away RENAME TO site_aliases");
  clock->advance(std::chrono::seconds(1));
  auto next = settle();
  EXPECT_EQ(next->generation, 9);
}

// With nothing cached and the load failing, each caller gets an empty table with generation 0 and
// a warning.
TEST_F(SharedTable, NoTableAndNoDatabaseGivesAnEmptyTableThenRecovers) {
  d.exec("ALTER TABLE sites RENAME TO sites_away");
  diag::Capture cap;
  auto t = table();
  EXPECT_TRUE(t->by_name.empty());
  EXPECT_EQ(t->generation, 0);
  EXPECT_EQ(cap.count("Could not load the sites: no such table: sites"), 1u);
  d.exec("ALTER TABLE sites_away RENAME TO sites; INSERT INTO sites (name, server_name) VALUES ('a', 'a.example')");
  EXPECT_TRUE(table()->by_name.count("a.example"));  // nothing was stored: the next request loads
}

// Eight first requests run on four threads against a failing load: all get the empty table, and
// the single warning shows that they shared one load attempt.
TEST_F(SharedTable, ConcurrentFirstRequestsShareOneLoad) {
  d.exec("ALTER TABLE sites RENAME TO sites_away");
  diag::Capture cap;
  boost::asio::io_context io;
  std::vector<std::future<std::shared_ptr<const SiteTable>>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(boost::asio::co_spawn(io, proxy::site_table(d.pool), boost::asio::use_future));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  for (auto& a : answers) EXPECT_TRUE(a.get()->by_name.empty());
  EXPECT_EQ(cap.count("Could not load the sites: no such table: sites"), 1u);
}

// The stored value is in kibibytes: "64" gives 64 * 1024 = 65536, and 32768 is the largest
// accepted (33554432 bytes). Surrounding blanks and one plus sign are allowed; zero, values over
// 32768, negatives, text, inner blanks, a doubled sign, an empty or missing value and overflow all
// give 131072.
TEST(InspectionLimit, ReadsKibibytesWithinRange) {
  struct Case {
    std::optional<std::string> stored;
    uint64_t bytes;
  } cases[] = {
      {"64", 65536},       {" 64 ", 65536},  {"+64", 65536},   {"32768", 33554432}, {"1", 1024},
      {"0", 131072},       {"32769", 131072}, {"-5", 131072},  {"ten", 131072},     {"6 4", 131072},
      {"++64", 131072},    {"", 131072},     {std::nullopt, 131072}, {"99999999999999999999999", 131072},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::inspection_limit_from(c.stored), c.bytes) << c.stored.value_or("<none>");
}

// Each line holds an id, a URL and an optional weight; a missing, zero, negative or non-numeric
// weight becomes 1, a trailing carriage return and surrounding blanks or a plus sign are accepted,
// and lines without a numeric id and a URL are dropped.
TEST(ParsePool, ReadsLinesAndSkipsTheUnfit) {
  auto p = upstream::parse_pool(
      "5 http://a:1 3\n6 http://b:2\r\n7 http://c:3 0\n8 http://d:4 -2\n9 http://e:5 word\n"
      "x http://f 1\n42\n7  2\n +10 http://g 2 \n");
  std::vector<upstream::Upstream> want = {{5, "http://a:1", 3}, {6, "http://b:2", 1}, {7, "http://c:3", 1},
                                          {8, "http://d:4", 1}, {9, "http://e:5", 1}, {10, "http://g", 2}};
  EXPECT_EQ(p, want);
  EXPECT_TRUE(upstream::parse_pool("").empty());
}

}  // namespace
