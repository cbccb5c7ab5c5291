/*
 * Tests the GeoIP module, which reads the site's policy (rule engine, mode, country list) and the
 * one geoip_everywhere row, looks up the client's country through geo, and then passes, refuses
 * with 403 or alerts. One country database is built per suite. Each test gets a freshly migrated
 * SQLite database, and geo is initialised from that file. Settings writes are followed by
 * generation::reset_seen, since the module's cached settings follow config_generation.
 */
#include <gtest/gtest.h>

#include "db/migrate.hpp"
#include "geo/geo.hpp"
#include "modules/generation.hpp"
#include "modules/geoip.hpp"
#include "support/support.hpp"

using boost::asio::ip::make_address;
using modules::geoip::GeoIpModule;

namespace {

// A database made by the real start-up migrations, and a small country database:
// 81.2.69.0/24 GB, 85.0.0.0/24 DE, 90.0.0.0/24 FR, 8.8.8.0/24 US, 1.1.1.0/24 without a country.
class GeoIp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    countries = new testsupport::TempDir;
    auto r = testsupport::run_command("perl " MORVANE_SOURCE_DIR "/tests/geo/make_mmdb.pl '" +
                                      (*countries / "c.mmdb").string() +
                                      "' Test-Country 1700000000 81.2.69.0/24=iso:GB 85.0.0.0/24=iso:de "
                                      "90.0.0.0/24=iso:FR 8.8.8.0/24=code:US 1.1.1.0/24=none:OC "
                                      "192.168.0.0/16=iso:DE");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete countries;
    countries = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(geo::init((*countries / "c.mmdb").string()));
    // The start-up migrations also create row 1 of geoip_everywhere, which everywhere rewrites.
    pool = testsupport::run_sync(db::init("sqlite://" + (dir / "morvane.db").string()));
    modules::generation::reset_seen();
  }

  // A policy with its own rule and a site using it; returns the site id.
  int64_t site(const std::string& engine, const std::string& mode, const std::string& countries_text) {
    auto l = pool->acquire();
    // The static counter keeps names unique across every call in the process. The site points at
    // its policy through the first rowid, and the site's own rowid is returned.
    static int n = 0;
    ++n;
    l->execute("INSERT INTO policies (name, rule_engine, geoip_mode, geoip_countries) VALUES (?,?,?,?)",
               "p" + std::to_string(n), engine, mode, countries_text);
    l->execute("INSERT INTO sites (name, server_name, waf_policy_id) VALUES (?,?,?)", "s" + std::to_string(n),
               "s" + std::to_string(n) + ".test", l->last_insert_rowid());
    return l->last_insert_rowid();
  }
  void everywhere(const std::string& mode, const std::string& countries_text) {
    pool->acquire()->execute("UPDATE geoip_everywhere SET mode = ?, countries = ? WHERE id = 1", mode,
                             countries_text);
    modules::generation::reset_seen();
  }
  modules::ModuleVerdict inspect(GeoIpModule& m, int64_t site_id, const char* client) {
    modules::RequestContext ctx;
    ctx.site_id = site_id;
    ctx.client = make_address(client);
    return testsupport::run_sync(m.inspect(ctx));
  }

  static testsupport::TempDir* countries;
  testsupport::TempDir dir;
  db::PoolPtr pool;
};
testsupport::TempDir* GeoIp::countries = nullptr;

// "pass", "block: <reason>" or "alert: <reason>", with the findings checked on the way.
std::string outcome(const modules::ModuleVerdict& v) {
  // A block must carry 403 and no findings, and an alert exactly the WouldBlock detection. Any
  // other verdict reads as "challenge".
  if (std::holds_alternative<modules::ModuleVerdict::Pass>(v.v)) return "pass";
  if (auto* b = std::get_if<modules::ModuleVerdict::Block>(&v.v)) {
    EXPECT_EQ(b->status, 403);
    EXPECT_EQ(b->findings, modules::Findings{}) << "a country refusal carries no findings";
    return "block: " + b->reason;
  }
  if (auto* a = std::get_if<modules::ModuleVerdict::Alert>(&v.v)) {
    modules::Findings want;
    want.detection = modules::Detection::WouldBlock;
    EXPECT_EQ(a->findings, want);
    return "alert: " + a->reason;
  }
  return "challenge";
}

}  // namespace

TEST(GeoIpCountries, ParsingKeepsTwoLetterCodesInOrder) {
  using modules::geoip::parse_countries;
  using V = std::vector<std::string>;
  // Codes are split on commas, trimmed, upper-cased and kept only as exactly two ASCII letters, so
  // "x", "USA", "d1" and blanks drop out while duplicates and order stay.
  EXPECT_EQ(parse_countries("de, FR ,x,USA, ,gb"), (V{"DE", "FR", "GB"}));
  EXPECT_EQ(parse_countries("de,DE,d1,é1,\tit\n"), (V{"DE", "DE", "IT"}));
  EXPECT_EQ(parse_countries(""), V{});
  EXPECT_EQ(parse_countries(",,"), V{});
  // Pasted lists may carry Unicode spaces (no-break, ideographic) around the codes.
  EXPECT_EQ(parse_countries("DE,\xC2\xA0" "fr\xE3\x80\x80,\xE2\x80\x83gb"), (V{"DE", "FR", "GB"}));
}

TEST_F(GeoIp, CountryRulesOfThePolicyAndOfEveryPolicy) {
  struct Case {
    const char* engine;
    const char* mode;
    const char* list;
    const char* all_mode;
    const char* all_list;
    const char* client;
    std::string want;
  };
  const char* mixed = "de, FR ,x,USA, ,gb";
  // The rule for every policy is checked first, and its refusals end "for every policy". When it
  // does not match, the policy's own rule still applies. An empty allow list in the rule for every
  // policy refuses nothing either. "Off" disables both rules, and "DetectionOnly" turns refusals
  // into alerts with the same reason.
  std::vector<Case> cases = {
      {"On", "block", mixed, "off", "", "85.0.0.1", "block: GeoIP: requests from DE are blocked"},
      {"On", "block", mixed, "off", "", "90.0.0.1", "block: GeoIP: requests from FR are blocked"},
      {"On", "block", mixed, "off", "", "81.2.69.1", "block: GeoIP: requests from GB are blocked"},
      {"On", "block", mixed, "off", "", "8.8.8.8", "pass"},
      {"On", "allow", "DE,FR", "off", "", "81.2.69.1", "block: GeoIP: GB is not in the allowed countries"},
      {"On", "allow", "DE,FR", "off", "", "85.0.0.1", "pass"},
      // An empty allow list is no rule; only the rule for every policy can refuse.
      {"On", "allow", "", "off", "", "81.2.69.1", "pass"},
      {"On", "allow", "", "block", "GB", "81.2.69.1", "block: GeoIP: requests from GB are blocked for every policy"},
      {"On", "allow", "DE", "block", "DE", "85.0.0.1", "block: GeoIP: requests from DE are blocked for every policy"},
      {"On", "allow", "DE", "block", "FR", "90.0.0.1", "block: GeoIP: FR is not in the allowed countries"},
      {"On", "off", "DE", "allow", "DE", "90.0.0.1", "block: GeoIP: FR is not in the allowed countries for every policy"},
      {"On", "block", "FR", "allow", "", "85.0.0.1", "pass"},
      // Private addresses and addresses without a country always pass.
      {"On", "allow", "FR", "block", "DE", "192.168.1.10", "pass"},
      {"On", "allow", "FR", "off", "", "1.1.1.1", "pass"},
      // Modes are compared exactly.
      {"On", "Block", "DE", "off", "", "85.0.0.1", "pass"},
      {"On", "deny", "DE", "off", "", "85.0.0.1", "pass"},
      {"Off", "block", "DE", "block", "DE", "85.0.0.1", "pass"},
      {"DetectionOnly", "block", "DE", "off", "", "85.0.0.1", "alert: GeoIP: requests from DE are blocked"},
      {"DetectionOnly", "off", "", "allow", "FR", "85.0.0.1",
       "alert: GeoIP: DE is not in the allowed countries for every policy"},
      // Any other engine text enforces.
      {"on", "block", "DE", "off", "", "85.0.0.1", "block: GeoIP: requests from DE are blocked"},
  };
  // One module serves all cases. Each case makes a new site after resetting the seen generation,
  // so no cached settings carry over.
  GeoIpModule m(pool);
  EXPECT_EQ(m.name(), "geoip");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.mode + " [" + c.list + "] / " + c.all_mode + " [" + c.all_list +
                 "] " + c.client);
    everywhere(c.all_mode, c.all_list);
    EXPECT_EQ(outcome(inspect(m, site(c.engine, c.mode, c.list), c.client)), c.want);
  }
}

TEST_F(GeoIp, SitesWithoutAPolicyOrUnreadableSettingsPass) {
  GeoIpModule m(pool);
  // Neither a site without a policy nor an unknown id is refused, though DE is blocked for every
  // policy.
  everywhere("block", "DE");
  int64_t bare;
  {
    auto l = pool->acquire();
    l->execute("INSERT INTO sites (name, server_name) VALUES ('bare', 'bare.test')");
    bare = l->last_insert_rowid();
  }
  EXPECT_EQ(outcome(inspect(m, bare, "85.0.0.1")), "pass");
  EXPECT_EQ(outcome(inspect(m, 9999, "85.0.0.1")), "pass");

  // A database without the tables: the module passes instead of failing the request.
  testsupport::TempDir empty;
  // This pool's file has no migrations, so every settings query fails.
  auto broken = db::Pool::open({.path = (empty / "x.db").string()});
  GeoIpModule lost(broken);
  EXPECT_EQ(outcome(inspect(lost, 1, "85.0.0.1")), "pass");
}

TEST_F(GeoIp, SettingsAreCachedUntilTheGenerationMoves) {
  GeoIpModule m(pool);
  const int64_t s = site("On", "block", "DE");
  EXPECT_EQ(outcome(inspect(m, s, "85.0.0.1")), "block: GeoIP: requests from DE are blocked");
  // A change behind the triggers' back stays unseen while the generation stands still.
  pool->acquire()->exec(
      "UPDATE policies SET geoip_countries = 'FR' WHERE id = (SELECT waf_policy_id FROM sites WHERE id = " +
      std::to_string(s) + "); UPDATE config_generation SET value = value - 1 WHERE id = 1");
  modules::generation::reset_seen();
  EXPECT_EQ(outcome(inspect(m, s, "85.0.0.1")), "block: GeoIP: requests from DE are blocked");
  // An ordinary change raises the generation and is read on the next inspection.
  pool->acquire()->exec("UPDATE policies SET geoip_mode = 'block' WHERE id = (SELECT waf_policy_id FROM sites "
                        "WHERE id = " + std::to_string(s) + ")");
  modules::generation::reset_seen();
  EXPECT_EQ(outcome(inspect(m, s, "85.0.0.1")), "pass");
  EXPECT_EQ(outcome(inspect(m, s, "90.0.0.1")), "block: GeoIP: requests from FR are blocked");
}
