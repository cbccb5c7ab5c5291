// The schema a start leaves behind, fresh or upgraded, and the rules the database itself enforces.
#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/migrate.hpp"
#include "logging/diag.hpp"
#include "settings/settings.hpp"
#include "support/support.hpp"

namespace {

using testsupport::run_sync;

// The expected dump is read from the source tree. The first schema test checks it is not empty
// before comparing.
std::string golden() { return testsupport::read_file(std::string(MORVANE_SOURCE_DIR) + "/tests/db/golden_schema.txt"); }

// Runs schema_dump on a pool connection, so every comparison uses the format of golden_schema.txt.
std::string dump(const db::PoolPtr& pool) {
  return run_sync(pool->run([](db::Connection& c) { return dbtest::schema_dump(c); }));
}

// Keeps only "Migration " messages that also contain " applied", cut to their 13-character
// "Migration NNN" prefix.
std::vector<std::string> success_lines(const diag::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.message.starts_with("Migration ") && e.message.find(" applied") != std::string::npos) {
      out.push_back(e.message.substr(0, 13));
    }
  }
  return out;
}

// Besides the dump, a fresh start must choose WAL journaling and leave generation 0. Settings
// other than schema_written_by must be exactly the two defaults, and geoip_everywhere must hold
// one row.
TEST(Schema, FreshDatabaseMatchesTheGoldenDump) {
  testsupport::TempDir dir;
  auto pool = run_sync(db::init(dbtest::url_in(dir.path().string())));
  ASSERT_FALSE(golden().empty());
  EXPECT_EQ(dump(pool), golden());
  EXPECT_EQ(run_sync(pool->run([](db::Connection& c) { return *c.query_text("PRAGMA journal_mode"); })), "wal");
  EXPECT_EQ(run_sync(pool->run([](db::Connection& c) { return dbtest::generation(c); })), 0);
  EXPECT_EQ(run_sync(pool->run([](db::Connection& c) {
              return dbtest::rows(c, "SELECT key, value FROM settings WHERE key <> 'schema_written_by' ORDER BY key");
            })),
            (std::vector<std::string>{"traffic_retention_days|0", "tutorial_hidden|0"}));
  EXPECT_EQ(run_sync(pool->run([](db::Connection& c) {
              return dbtest::rows(c, "SELECT id, mode, countries FROM geoip_everywhere");
            })),
            (std::vector<std::string>{"1|off|"}));
}

TEST(Schema, ASecondStartLogsNoMigrationChangesNothingAndStampsAgain) {
  testsupport::TempDir dir;
  const auto url = dbtest::url_in(dir.path().string());
  auto pool = run_sync(db::init(url));
  run_sync(pool->run([](db::Connection& c) {
    // The settings get non-default values so the second start can be shown to keep them. Only
    // schema_written_by is expected back at 1.0.0.
    c.exec("UPDATE settings SET value = '30' WHERE key = 'traffic_retention_days';"
           "UPDATE settings SET value = '1' WHERE key = 'tutorial_hidden';"
           "UPDATE settings SET value = '0.9.0' WHERE key = 'schema_written_by';");
  }));
  // Settings are rows, not schema, so this dump sees only structure and must match the one after
  // the restart.
  const auto before = dump(pool);
  pool->close();

  diag::Capture cap;
  auto again = run_sync(db::init(url));
  EXPECT_TRUE(success_lines(cap).empty());
  EXPECT_EQ(cap.count("Database ready: " + url), 1u);
  EXPECT_EQ(dump(again), before);
  EXPECT_EQ(run_sync(settings::get(again, "schema_written_by")), "1.0.0");
  EXPECT_EQ(run_sync(settings::get(again, "traffic_retention_days")), "30");
  EXPECT_EQ(run_sync(settings::get(again, "tutorial_hidden")), "1");
  EXPECT_FALSE(run_sync(db::table_exists(again, "site_rule_exclusions")));
}

// All triggers are dropped, not only gen_ ones, yet the next start must bring back the whole
// golden dump, triggers included.
TEST(Schema, DroppedGenerationTriggersComeBackAtTheNextStart) {
  testsupport::TempDir dir;
  const auto url = dbtest::url_in(dir.path().string());
  auto pool = run_sync(db::init(url));
  run_sync(pool->run([](db::Connection& c) {
    auto names = dbtest::rows(c, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
    for (const auto& n : names) c.exec("DROP TRIGGER " + n);
  }));
  pool->close();
  auto again = run_sync(db::init(url));
  EXPECT_EQ(dump(again), golden());
}

// The index and a generation trigger are dropped together. The only expected survivor is
// gen_sites_update, so the restart must remake the trigger but leave idx_users_role gone.
TEST(Schema, AnIndexOfAProbeGuardedMigrationIsNotMadeAgain) {
  testsupport::TempDir dir;
  const auto url = dbtest::url_in(dir.path().string());
  auto pool = run_sync(db::init(url));
  run_sync(pool->run([](db::Connection& c) { c.exec("DROP INDEX idx_users_role; DROP TRIGGER gen_sites_update;"); }));
  pool->close();
  auto again = run_sync(db::init(url));
  auto names = run_sync(again->run([](db::Connection& c) {
    return dbtest::rows(c, "SELECT name FROM sqlite_master WHERE name IN ('idx_users_role', 'gen_sites_update')");
  }));
  EXPECT_EQ(names, std::vector<std::string>{"gen_sites_update"});
}

// Every older schema, with no rows, is brought to the schema a fresh database gets.
class OlderSchema : public ::testing::TestWithParam<int> {};

// The parameter is the first migration left out. The file gets only the plain scripts below it,
// and a normal init must then reach the golden dump.
TEST_P(OlderSchema, ReachesTheGoldenSchema) {
  testsupport::TempDir dir;
  const auto path = (dir / "morvane.db").string();
  {
    // The plain pool opens the file without migrating, so build_older_schema alone writes the
    // schema. It is closed before init opens the same file.
    auto plain = dbtest::open_plain(path);
    run_sync(plain->run([n = GetParam()](db::Connection& c) { dbtest::build_older_schema(c, n); }));
    plain->close();
  }
  auto pool = run_sync(db::init("sqlite://" + path));
  EXPECT_EQ(dump(pool), golden());
}

// With 2 only script 001 runs. With 29, scripts 001–011, 013, 015 and 017–027 run, and 28 is
// skipped because it comes after 29 in run order.
INSTANTIATE_TEST_SUITE_P(FirstMissingMigration, OlderSchema,
                         ::testing::Values(2, 3, 11, 18, 21, 24, 25, 27, 29, 31, 33, 38));

// Cutoff 2 leaves only script 001, then adds a user, a policy and a site with a target. Every
// later migration must keep that data while reaching the golden dump.
TEST(Schema, DatabaseWithBaseScriptOnlyKeepsItsDataThroughEveryMigration) {
  testsupport::TempDir dir;
  const auto path = (dir / "morvane.db").string();
  {
    auto plain = dbtest::open_plain(path);
    run_sync(plain->run([](db::Connection& c) {
      dbtest::build_older_schema(c, 2);
      c.exec("INSERT INTO users (username, password_hash) VALUES ('ann', 'h');"
             "INSERT INTO policies (name) VALUES ('p');"
             "INSERT INTO sites (name, server_name, target, waf_policy_id) VALUES ('a', 'a.test', 'http://10.0.0.1:8080', 1);");
    }));
    plain->close();
  }
  diag::Capture cap;
  auto pool = run_sync(db::init("sqlite://" + path));
  EXPECT_EQ(dump(pool), golden());
  // The 031 line must appear exactly once with this text, showing the site's target was moved.
  EXPECT_EQ(cap.count("Migration 031 applied: a site's upstream moved into the upstreams table"), 1u);
  auto got = run_sync(pool->run([](db::Connection& c) {
    std::vector<std::string> all;
    for (const char* q : {"SELECT username, role, enabled, session_epoch, last_login FROM users",
                          "SELECT server_name, listen_port, x_frame_value, tls_port, tls_redirect FROM sites",
                          "SELECT site_id, url, weight, enabled FROM upstreams",
                          "SELECT key, value FROM settings WHERE key = 'tutorial_hidden'"}) {
      for (auto& r : dbtest::rows(c, q)) all.push_back(r);
    }
    return all;
  }));
  // ann gets role admin, enabled 1, session_epoch 0 and no last_login. The site gets port 80,
  // DENY, no TLS port and no redirect, and its target becomes an enabled upstream of weight 1.
  // tutorial_hidden is 1 here, while a fresh database gets 0.
  EXPECT_EQ(got, (std::vector<std::string>{"ann|admin|1|0|NULL", "a.test|80|DENY|NULL|0", "1|http://10.0.0.1:8080|1|1",
                                           "tutorial_hidden|1"}));
}

// Statements that the schema must refuse or accept, each on a fresh database with a few rows.
struct Constraint {
  const char* what;
  const char* sql;
  // Whether the statement must succeed; it is compared with r.ok().
  bool accepted;
};

class Constraints : public ::testing::TestWithParam<Constraint> {};

TEST_P(Constraints, AreEnforcedByTheDatabase) {
  // Same scheme as the generation cases: one shared directory and a fresh file per case (c1.db,
  // c2.db, …).
  static testsupport::TempDir dir;
  static int n = 0;
  auto pool = run_sync(db::init(dbtest::url_in(dir.path().string(), "c" + std::to_string(++n) + ".db")));
  const std::string sql = GetParam().sql;
  // The fixture and the statement run in one try_run call, so a refusal of either becomes a failed
  // result. Its SQLite message is printed beside the label.
  auto r = run_sync(pool->try_run([sql](db::Connection& c) {
    c.exec("INSERT INTO policies (name) VALUES ('p1'), ('p2');"
           "INSERT INTO sites (name, server_name, waf_policy_id) VALUES ('s1', 's1.test', 1);"
           "INSERT INTO waf_rules (policy_id, name, pattern, external_id) VALUES (1, 'r', 'x', 942001);"
           "INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (1, '10.0.0.1', 'allow'), (NULL, '10.0.0.2', 'block');"
           "INSERT INTO ip_list_feeds (policy_id, id) VALUES (1, 'tor'), (NULL, 'tor');"
           "INSERT INTO policy_rule_exclusions (policy_id, external_id, path_prefix) VALUES (1, 942001, '/a');"
           "INSERT INTO upstreams (site_id, url) VALUES (1, 'http://u1');"
           "INSERT INTO site_aliases (site_id, name) VALUES (1, 'www.s1.test');");
    c.exec(sql);
  }));
  EXPECT_EQ(r.ok(), GetParam().accepted) << GetParam().what << (r.ok() ? "" : ": " + r.error());
}

// The "NULL and empty client" case must be refused, so a NULL and an empty client_cidr count as
// one value for uniqueness. Entries with NULL policy_id clash only with other NULL entries, not
// with a policy's own.
INSTANTIATE_TEST_SUITE_P(
    Table, Constraints,
    ::testing::Values(
        Constraint{"exclusion with both references", "INSERT INTO policy_rule_exclusions (policy_id, external_id, rule_id) VALUES (1, 1, 1)", false},
        Constraint{"exclusion with neither reference", "INSERT INTO policy_rule_exclusions (policy_id) VALUES (1)", false},
        Constraint{"same exclusion, NULL and empty client", "INSERT INTO policy_rule_exclusions (policy_id, external_id, path_prefix, client_cidr) VALUES (1, 942001, '/a', '')", false},
        Constraint{"same rule, other path", "INSERT INTO policy_rule_exclusions (policy_id, external_id, path_prefix) VALUES (1, 942001, '/b')", true},
        Constraint{"same address twice in one policy", "INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (1, '10.0.0.1', 'block')", false},
        Constraint{"same address twice on every policy", "INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (NULL, '10.0.0.2', 'allow')", false},
        Constraint{"every-policy entry beside a policy entry", "INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (NULL, '10.0.0.1', 'block')", true},
        Constraint{"policy entry beside an every-policy entry", "INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (2, '10.0.0.2', 'block')", true},
        Constraint{"list type outside allow and block", "INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (2, '10.0.0.9', 'deny')", false},
        Constraint{"second decision per policy and list", "INSERT INTO ip_list_feeds (policy_id, id) VALUES (1, 'tor')", false},
        Constraint{"second every-policy decision", "INSERT INTO ip_list_feeds (policy_id, id) VALUES (NULL, 'tor')", false},
        Constraint{"decision for another policy", "INSERT INTO ip_list_feeds (policy_id, id) VALUES (2, 'tor')", true},
        Constraint{"decision response outside the list", "INSERT INTO ip_list_feeds (policy_id, id, response) VALUES (2, 'x', 'drop')", false},
        Constraint{"second generation row", "INSERT INTO config_generation (id, value) VALUES (2, 0)", false},
        Constraint{"second every-policy country row", "INSERT INTO geoip_everywhere (id) VALUES (2)", false},
        Constraint{"country mode outside the list", "UPDATE geoip_everywhere SET mode = 'deny'", false},
        Constraint{"upstream weight 0", "INSERT INTO upstreams (site_id, url, weight) VALUES (1, 'http://u2', 0)", false},
        Constraint{"same upstream twice", "INSERT INTO upstreams (site_id, url) VALUES (1, 'http://u1')", false},
        Constraint{"alias claimed twice", "INSERT INTO sites (name, server_name) VALUES ('s2', 's2.test'); INSERT INTO site_aliases (site_id, name) VALUES (2, 'www.s1.test')", false},
        Constraint{"same catalogue number twice in a policy", "INSERT INTO waf_rules (policy_id, name, pattern, external_id) VALUES (1, 'r2', 'y', 942001)", false},
        Constraint{"rules without catalogue number", "INSERT INTO waf_rules (policy_id, name, pattern) VALUES (1, 'a', 'x'), (1, 'b', 'x')", true},
        Constraint{"smart_protect of 2", "UPDATE policies SET smart_protect = 2", false},
        Constraint{"affinity of 2", "UPDATE sites SET affinity = 2", false},
        Constraint{"rule of a missing policy", "INSERT INTO waf_rules (policy_id, name, pattern) VALUES (99, 'a', 'x')", false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Puts one row into each dependent table and deletes the rule first. It then deletes the policy,
// site 2 and the certificate, and counts what each table keeps.
TEST(Schema, DeletingAPolicyOrSiteCascadesAsDeclared) {
  testsupport::TempDir dir;
  auto pool = run_sync(db::init(dbtest::url_in(dir.path().string())));
  auto left = run_sync(pool->run([](db::Connection& c) {
    c.exec("INSERT INTO policies (name) VALUES ('p1');"
           "INSERT INTO certs (name) VALUES ('c');"
           "INSERT INTO sites (name, server_name, waf_policy_id, cert_id) VALUES ('s1', 's1.test', 1, 1), ('s2', 's2.test', 1, 1);"
           "INSERT INTO waf_rules (policy_id, name, pattern) VALUES (1, 'r', 'x');"
           "INSERT INTO policy_rule_sets (policy_id, set_id, version) VALUES (1, 'core', 1);"
           "INSERT INTO policy_rule_set_previous (policy_id, set_id, version, replaced_by, rules) VALUES (1, 'core', 1, 2, '[]');"
           "INSERT INTO policy_rule_exclusions (policy_id, rule_id) VALUES (1, 1);"
           "INSERT INTO policy_rule_exclusions (policy_id, external_id) VALUES (1, 942001);"
           "INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (1, '10.0.0.1', 'allow'), (NULL, '10.0.0.2', 'block');"
           "INSERT INTO ip_list_feeds (policy_id, id) VALUES (1, 'tor'), (NULL, 'tor');"
           "INSERT INTO traffic_events (site_id) VALUES (2);"
           "INSERT INTO site_ports (site_id, port) VALUES (2, 8080);"
           "INSERT INTO site_aliases (site_id, name) VALUES (2, 'www.s2.test');"
           "INSERT INTO upstreams (site_id, url) VALUES (2, 'http://u');"
           "INSERT INTO geoip_rules (site_id) VALUES (2);"
           "DELETE FROM waf_rules;");
    std::vector<std::string> out;
    // Deleting the rule removes the exclusion that names it by rule_id but keeps the one naming
    // 942001 by external_id, hence "after rule: 1".
    out.push_back("after rule: " + std::to_string(*c.query_i64("SELECT COUNT(*) FROM policy_rule_exclusions")));
    // Rows tied to policy 1 or site 2 must go, as must the kept exclusion. Only the every-policy
    // ip_rules and ip_list_feeds rows, with NULL policy_id, stay.
    c.exec("DELETE FROM policies; DELETE FROM sites WHERE id = 2; DELETE FROM certs;");
    for (const char* t : {"sites", "waf_rules", "policy_rule_sets", "policy_rule_set_previous", "policy_rule_exclusions",
                          "ip_rules", "ip_list_feeds", "traffic_events", "site_ports", "site_aliases", "upstreams",
                          "geoip_rules"}) {
      out.push_back(std::string(t) + " " + std::to_string(*c.query_i64(std::string("SELECT COUNT(*) FROM ") + t)));
    }
    // Site 1 must survive the policy and certificate deletes, with waf_policy_id and cert_id set
    // to NULL.
    for (auto& r : dbtest::rows(c, "SELECT server_name, waf_policy_id, cert_id FROM sites")) out.push_back(r);
    return out;
  }));
  EXPECT_EQ(left, (std::vector<std::string>{"after rule: 1", "sites 1", "waf_rules 0", "policy_rule_sets 0",
                                            "policy_rule_set_previous 0", "policy_rule_exclusions 0", "ip_rules 1",
                                            "ip_list_feeds 1", "traffic_events 0", "site_ports 0", "site_aliases 0",
                                            "upstreams 0", "geoip_rules 0", "s1.test|NULL|NULL"}));
}

}  // namespace
