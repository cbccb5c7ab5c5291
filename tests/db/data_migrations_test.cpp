// Upgrades of older databases that move data: pattern corrections, exclusions, IP lists, upstreams.
#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/migrate.hpp"
#include "logging/diag.hpp"
#include "support/support.hpp"

namespace {

using testsupport::run_sync;

// kNewChaining adds a word boundary, so "; ls" still matches but "; lsof" no longer does.
const std::string kOldChaining = R"([;|`]\s*(ls|cat|id|whoami|uname|wget|curl|bash|sh|python|perl|nc|netcat))";
const std::string kNewChaining = kOldChaining + R"(\b)";
// The old pattern caught any two escapes in a row, such as "%20%20". The new one only catches
// "%25" or "%%" followed by two hex digits, in any case.
const std::string kOldDouble = R"((%[0-9a-fA-F]{2}){2,}|%25[0-9a-fA-F]{2})";
const std::string kNewDouble = R"((?i)%25[0-9a-fA-F]{2}|%%[0-9a-fA-F]{2})";
const std::string kOldAdmin =
    R"((?i)/(admin|wp-admin|phpmyadmin|manager|console|actuator|\.env|\.git|phpinfo\.php|server-status|web\.config))";
// The new pattern anchors admin-like names at the path start and needs '/', '?' or the end after
// them. "/docs/manager-guide" matched before and does not now, while "/admin?x" still does.
const std::string kNewAdmin =
    R"((?i)(^/(admin|wp-admin|phpmyadmin|manager|console|actuator)(/|\?|$)|/(\.env|\.git(/|$)|phpinfo\.php|server-status|web\.config)))";

// A database file built to an older schema by `setup`, then started once.
struct Upgrade {
  // The database file lives in the temporary folder and is removed with it.
  testsupport::TempDir dir;
  std::string path = (dir / "morvane.db").string();
  db::PoolPtr pool;

  // Builds the schema as it stood before migration `first_missing` through a plain connection,
  // lets `setup` add rows, and closes it so that start() meets the file as an older database.
  template <class F>
  void older(int first_missing, F setup) {
    auto plain = dbtest::open_plain(path);
    run_sync(plain->run([&](db::Connection& c) {
      dbtest::build_older_schema(c, first_missing);
      setup(c);
    }));
    plain->close();
  }
  // Closes any previous pool first so only one pool holds the file; each db::init runs whatever
  // migrations are still pending.
  void start() {
    if (pool) pool->close();
    pool = run_sync(db::init("sqlite://" + path));
  }
  // Each row comes back as one string with '|' between columns and NULL written as "NULL", as the
  // expectations below show.
  std::vector<std::string> rows(const std::string& sql) {
    return run_sync(pool->run([sql](db::Connection& c) { return dbtest::rows(c, sql); }));
  }
};

// Keeps the capture order, so the comparisons also check the order in which migrations reported.
std::vector<std::string> messages(const diag::Capture& cap, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.message.starts_with(prefix)) out.push_back(e.message);
  }
  return out;
}

// Only rows with both a shipped external id and the exact old pattern change. "edited" (pattern
// plus "x") and the double pattern under 920003 stay. Migration 012 corrects 932012 and 920002 (2
// rows), and 014 corrects 931100 and 913100 (2 rows), so the generation rises by 4.
TEST(PatternCorrections, FixOnlyShippedPatternsCountOwnRowsAndGoQuietAfterwards) {
  Upgrade u;
  u.start();
  run_sync(u.pool->run([](db::Connection& c) {
    c.exec("INSERT INTO policies (name) VALUES ('p'), ('q')");
    const char* ins = "INSERT INTO waf_rules (policy_id, name, pattern, external_id) VALUES (1, ?, ?, ?)";
    c.execute(ins, "chain", kOldChaining, 932012);
    c.execute(ins, "double", kOldDouble, 920002);
    c.execute("INSERT INTO waf_rules (policy_id, name, pattern, external_id) VALUES (2, ?, ?, 932012)", "edited",
              kOldChaining + "x");
    c.execute(ins, "old number", kOldChaining, 931100);
    c.execute(ins, "admin", kOldAdmin, 913100);
    c.execute(ins, "double, other number", kOldDouble, 920003);
  }));
  const int64_t before = run_sync(u.pool->run([](db::Connection& c) { return dbtest::generation(c); }));
  diag::Capture cap;
  u.start();
  EXPECT_EQ(messages(cap, "Migration 01"),
            (std::vector<std::string>{
                "Migration 012 applied: corrected 2 bundled rule(s) that matched ordinary traffic",
                "Migration 014 applied: corrected 2 rule(s) that matched ordinary traffic"}));
  EXPECT_EQ(u.rows("SELECT name, pattern FROM waf_rules ORDER BY id"),
            (std::vector<std::string>{"chain|" + kNewChaining, "double|" + kNewDouble, "edited|" + kOldChaining + "x",
                                      "old number|" + kNewChaining, "admin|" + kNewAdmin,
                                      "double, other number|" + kOldDouble}));
  // Each corrected row moves the counter once; the counts above ignore the trigger's own updates.
  EXPECT_EQ(run_sync(u.pool->run([](db::Connection& c) { return dbtest::generation(c); })), before + 4);

  diag::Capture quiet;
  // A second start finds nothing left to correct and logs no migration 01x message.
  u.start();
  EXPECT_TRUE(messages(quiet, "Migration 01").empty());
}

TEST(PatternCorrections, AFailureOnlyWarnsAndKeepsWhatTheOtherStatementCorrected) {
  Upgrade u;
  u.start();
  run_sync(u.pool->run([](db::Connection& c) {
    c.exec("INSERT INTO policies (name) VALUES ('p')");
    c.execute("INSERT INTO waf_rules (policy_id, name, pattern, external_id) VALUES (1, 'chain', ?, 932012)", kOldChaining);
    c.execute("INSERT INTO waf_rules (policy_id, name, pattern, external_id) VALUES (1, 'double', ?, 920002)", kOldDouble);
    c.execute("INSERT INTO waf_rules (policy_id, name, pattern, external_id) VALUES (1, 'admin', ?, 913100)", kOldAdmin);
  }));
  // Refuses exactly the double-encoding and admin-path corrections (a trigger body takes no bound
  // values, so the patterns are written in as quoted text).
  run_sync(u.pool->run([](db::Connection& c) {
    // Writes a SQL string literal with inner quotes doubled: a'b becomes 'a''b'.
    auto quote = [](const std::string& s) {
      std::string out = "'";
      for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
      return out + "'";
    };
    // The trigger aborts only updates to the new double or admin pattern. The chain correction in
    // 012 therefore stays, while its double update and 014's admin update fail. Both only warn,
    // and start still reaches "Database ready".
    c.exec("CREATE TRIGGER frozen BEFORE UPDATE OF pattern ON waf_rules WHEN NEW.pattern IN (" + quote(kNewDouble) +
           ", " + quote(kNewAdmin) + ") BEGIN SELECT RAISE(ABORT, 'rules are frozen'); END");
  }));
  diag::Capture cap;
  u.start();
  EXPECT_EQ(messages(cap, "Migration 01"),
            (std::vector<std::string>{"Migration 012 could not update rule patterns: rules are frozen",
                                      "Migration 014 could not update rule patterns: rules are frozen"}));
  for (const auto& e : cap.events()) {
    if (e.message.starts_with("Migration 01")) EXPECT_EQ(e.level, diag::Level::warn);
  }
  EXPECT_EQ(cap.count("Database ready: sqlite://" + u.path), 1u);
  EXPECT_EQ(u.rows("SELECT name, pattern FROM waf_rules ORDER BY id"),
            (std::vector<std::string>{"chain|" + kNewChaining, "double|" + kOldDouble, "admin|" + kOldAdmin}));
}

// The per-site exclusions and installation-wide IP lists of a database from before 027.
void pre027(db::Connection& c) {
  // Sites a, b and c share policy 1, d uses policy 2, and z and y have none. The 942100 exclusions
  // on a and b (same rule, same policy) become one policy row. b's copy is still reported but
  // leaves no second row, d's keeps its note, and z's is dropped.
  c.exec(R"sql(
    INSERT INTO policies (name) VALUES ('shared'), ('alone');
    INSERT INTO sites (name, server_name, target, waf_policy_id) VALUES
      ('a', 'a.test', 'http://a', 1), ('b', 'b.test', 'http://b', 1), ('c', 'c.test', 'http://c', 1),
      ('d', 'd.test', 'http://d', 2), ('z', 'z.test', 'http://z', NULL), ('y', 'y.test', 'http://y', NULL);
    INSERT INTO waf_rules (policy_id, name, pattern) VALUES (1, 'custom', 'x');
    INSERT INTO site_rule_exclusions (site_id, external_id, path_prefix, client_cidr, note, created_at) VALUES
      (1, 942100, '', NULL, '', '2020-01-01 00:00:00'),
      (4, 942100, '', NULL, 'false positive', '2020-01-02 00:00:00'),
      (5, 942200, '/api', '10.0.0.0/8', '', '2020-01-03 00:00:00'),
      (2, 942100, '', NULL, 'second copy', '2020-01-04 00:00:00');
    INSERT INTO site_rule_exclusions (site_id, rule_id, path_prefix, created_at) VALUES (2, 1, '/x', '2020-01-05 00:00:00');
    INSERT INTO site_rule_exclusions (site_id, rule_id, path_prefix, client_cidr, created_at)
      VALUES (3, 1, '', '192.0.2.1', '2020-01-06 00:00:00');
    INSERT INTO ip_rules (ip, list_type, reason, added_by) VALUES ('198.51.100.1', 'block', 'scanner', 'ann'),
      ('203.0.113.0/24', 'allow', NULL, NULL);
    INSERT INTO ip_list_feeds (id, enabled, response, changed_by) VALUES ('tor', 1, 'block', 'ann'), ('spam', 0, 'challenge', NULL);
  )sql");
}

TEST(MovesToPolicies, ExclusionsAndIpListsFollowTheirPoliciesWithTheirReports) {
  Upgrade u;
  u.older(27, pre027);
  diag::Capture cap;
  u.start();
  EXPECT_EQ(messages(cap, "Migration 027"),
            (std::vector<std::string>{
                "Migration 027: the exclusion of rule 942100, made for a.test, now applies to all 3 sites using policy shared",
                "Migration 027: dropped the exclusion of rule 942200 under /api for 10.0.0.0/8 on z.test — the site has no "
                "policy, so the exclusion silenced nothing",
                "Migration 027: the exclusion of rule 942100, made for b.test, now applies to all 3 sites using policy shared",
                "Migration 027: the exclusion of custom rule #1 under /x, made for b.test, now applies to all 3 sites using "
                "policy shared",
                "Migration 027: the exclusion of custom rule #1 for 192.0.2.1, made for c.test, now applies to all 3 sites "
                "using policy shared",
                "Migration 027: 2 IP list entries and 1 switched-on published lists are copied into each of 2 policies",
                "Migration 027: these sites have no policy and no longer get IP lists — attach a policy to keep them: y.test, "
                "z.test",
                "Migration 027 applied: IP lists and rule exclusions now belong to a policy"}));
  for (const auto& e : cap.events()) {
    if (e.message.starts_with("Migration 027:")) {
      EXPECT_EQ(e.level, e.message.find("are copied") != std::string::npos ? diag::Level::info : diag::Level::warn);
    }
  }
  EXPECT_EQ(cap.count("Migration 029 applied: an IP list entry can now belong to every policy"), 1u);
  // An empty note becomes "Moved from site X" and a note becomes "note (moved from site X)";
  // created_at is kept as it was.
  EXPECT_EQ(u.rows("SELECT policy_id, external_id, rule_id, path_prefix, client_cidr, note, created_at "
                   "FROM policy_rule_exclusions ORDER BY id"),
            (std::vector<std::string>{"1|942100|NULL||NULL|Moved from site a.test|2020-01-01 00:00:00",
                                      "2|942100|NULL||NULL|false positive (moved from site d.test)|2020-01-02 00:00:00",
                                      "1|NULL|1|/x|NULL|Moved from site b.test|2020-01-05 00:00:00",
                                      "1|NULL|1||192.0.2.1|Moved from site c.test|2020-01-06 00:00:00"}));
  // Each installation-wide entry is copied into each policy with a fresh id: 2 entries times 2
  // policies gives 4 rows.
  EXPECT_EQ(u.rows("SELECT id, policy_id, ip, list_type, reason, added_by FROM ip_rules ORDER BY id"),
            (std::vector<std::string>{"1|1|198.51.100.1|block|scanner|ann", "2|1|203.0.113.0/24|allow|NULL|NULL",
                                      "3|2|198.51.100.1|block|scanner|ann", "4|2|203.0.113.0/24|allow|NULL|NULL"}));
  // Switched-off lists are copied too, though the report counts only the switched-on one.
  EXPECT_EQ(u.rows("SELECT policy_id, id, enabled, response, changed_by FROM ip_list_feeds ORDER BY policy_id, id"),
            (std::vector<std::string>{"1|spam|0|challenge|NULL", "1|tor|1|block|ann", "2|spam|0|challenge|NULL",
                                      "2|tor|1|block|ann"}));
  // 028 ran after 029 in the same start, so the rebuilt tables have their triggers again.
  EXPECT_EQ(u.rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN ('ip_rules', 'ip_list_feeds')"),
            (std::vector<std::string>{"6"}));
  EXPECT_EQ(u.rows("SELECT name FROM sqlite_master WHERE name = 'site_rule_exclusions'"), std::vector<std::string>{});
}

TEST(MovesToPolicies, TriggersOnTheOldExclusionTableLeaveWithIt) {
  Upgrade u;
  u.older(27, [](db::Connection& c) {
    c.exec("CREATE TRIGGER gen_site_rule_exclusions_insert AFTER INSERT ON site_rule_exclusions "
           "BEGIN UPDATE config_generation SET value = value + 1 WHERE id = 1; END;");
  });
  u.start();
  // A trigger left over on the dropped table would make this count differ from 29.
  EXPECT_EQ(u.rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), std::vector<std::string>{"29"});
}

// With no policy at all, entries are copied into 0 policies and so disappear, yet both reports are
// still logged.
TEST(MovesToPolicies, EntriesWithoutAnyPolicyAreReportedAndNotCopied) {
  Upgrade u;
  u.older(27, [](db::Connection& c) {
    c.exec("INSERT INTO ip_rules (ip, list_type) VALUES ('198.51.100.1', 'block');"
           "INSERT INTO sites (name, server_name, target) VALUES ('a', 'a.test', 'http://a');");
  });
  diag::Capture cap;
  u.start();
  EXPECT_EQ(messages(cap, "Migration 027:"),
            (std::vector<std::string>{
                "Migration 027: 1 IP list entries and 0 switched-on published lists are copied into each of 0 policies",
                "Migration 027: these sites have no policy and no longer get IP lists — attach a policy to keep them: a.test"}));
  EXPECT_EQ(u.rows("SELECT COUNT(*) FROM ip_rules"), std::vector<std::string>{"0"});
  EXPECT_EQ(u.rows("SELECT COUNT(*) FROM ip_list_feeds"), std::vector<std::string>{"0"});
}

// A switched-off list and no entries give no copy report, and no warning about sites losing IP
// lists either, since none had any. The exclusion of the site without a policy is still dropped
// and reported.
TEST(MovesToPolicies, NoEntriesAndNoSwitchedOnListsMeansNoIpListReport) {
  Upgrade u;
  u.older(27, [](db::Connection& c) {
    c.exec("INSERT INTO ip_list_feeds (id, enabled) VALUES ('tor', 0);"
           "INSERT INTO sites (name, server_name, target) VALUES ('a', 'a.test', 'http://a');"
           "INSERT INTO site_rule_exclusions (site_id, external_id) VALUES (1, 1);");
  });
  diag::Capture cap;
  u.start();
  EXPECT_EQ(messages(cap, "Migration 027:"),
            (std::vector<std::string>{"Migration 027: dropped the exclusion of rule 1 on a.test — the site has no policy, "
                                      "so the exclusion silenced nothing"}));
}

// After 029 an address may sit once with no policy, meaning every policy. A second entry for it
// fails, whether it has no policy or belongs to policy 1.
TEST(MovesToPolicies, AfterwardsAnAddressFitsOnceEverywhereAndOncePerPolicy) {
  Upgrade u;
  u.older(27, pre027);
  u.start();
  auto attempt = [&](const std::string& sql) {
    return run_sync(u.pool->try_run([sql](db::Connection& c) { c.exec(sql); })).ok();
  };
  EXPECT_TRUE(attempt("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (NULL, '198.51.100.1', 'block')"));
  EXPECT_FALSE(attempt("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (NULL, '198.51.100.1', 'allow')"));
  EXPECT_FALSE(attempt("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (1, '198.51.100.1', 'allow')"));
}

// 031 turns each site's target into one upstream with weight 1, enabled, and then removes the
// target column from sites.
TEST(Upstreams, EachSiteTargetBecomesOneEnabledUpstream) {
  Upgrade u;
  u.older(31, [](db::Connection& c) {
    c.exec("INSERT INTO sites (name, server_name, target) VALUES ('a', 'a.test', 'http://10.0.0.1:8080'),"
           " ('b', 'b.test', 'https://backend.internal');");
  });
  diag::Capture cap;
  u.start();
  EXPECT_EQ(cap.count("Migration 031 applied: a site's upstream moved into the upstreams table"), 1u);
  EXPECT_EQ(u.rows("SELECT site_id, url, weight, enabled FROM upstreams ORDER BY id"),
            (std::vector<std::string>{"1|http://10.0.0.1:8080|1|1", "2|https://backend.internal|1|1"}));
  EXPECT_EQ(u.rows("SELECT COUNT(*) FROM pragma_table_info('sites') WHERE name = 'target'"), std::vector<std::string>{"0"});
}

// A clone's rule_set moves to cloned_from_set while an imported rule keeps its own. Then 034 drops
// policy_rule_sets rows for sets with no rule left, so 'gone' goes and 'core' stays.
TEST(Clones, LeaveTheSetTheyWereIn) {
  Upgrade u;
  u.older(20, [](db::Connection& c) {
    c.exec("INSERT INTO policies (name) VALUES ('p');"
           "INSERT INTO waf_rules (policy_id, name, pattern, external_id, rule_set) VALUES (1, 'imported', 'x', 1, 'core');"
           "INSERT INTO waf_rules (policy_id, name, pattern, rule_set, cloned_from_external_id, cloned_from_version)"
           " VALUES (1, 'clone', 'y', 'core', 1, 3);"
           "INSERT INTO policy_rule_sets (policy_id, set_id, version) VALUES (1, 'core', 3), (1, 'gone', 1);");
  });
  u.start();
  EXPECT_EQ(u.rows("SELECT name, IFNULL(rule_set, '-'), IFNULL(cloned_from_set, '-') FROM waf_rules ORDER BY id"),
            (std::vector<std::string>{"imported|core|-", "clone|-|core"}));
  // 034: a set the policy holds no rule of is forgotten.
  EXPECT_EQ(u.rows("SELECT set_id FROM policy_rule_sets"), std::vector<std::string>{"core"});
}

// With an account already present before migration 38, the tutorial_hidden setting is written as
// "1".
TEST(Tutorial, IsHiddenWhereAccountsAlreadyExist) {
  Upgrade u;
  u.older(38, [](db::Connection& c) { c.exec("INSERT INTO users (username, password_hash) VALUES ('ann', 'h')"); });
  u.start();
  EXPECT_EQ(u.rows("SELECT value FROM settings WHERE key = 'tutorial_hidden'"), std::vector<std::string>{"1"});
}

}  // namespace
