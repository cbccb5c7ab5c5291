// How each kind of change moves config_generation.
#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/migrate.hpp"
#include "support/support.hpp"

namespace {

using testsupport::run_sync;

// One row of the table below: a label printed when the check fails, the SQL to run, and the move
// in config_generation it must cause.
struct Move {
  const char* what;
  const char* change;  // run after the fixture rows, counted
  // Expected difference across the change. The cases show one step per row written to a watched
  // table, including rows rewritten with the same values, and 0 for unwatched tables or columns.
  int64_t delta;
};

class Generation : public ::testing::TestWithParam<Move> {};

TEST_P(Generation, MovesByTheRowsAWatchedStatementChanges) {
  // Static, so all cases share one temporary directory. The counter gives each case its own file
  // (g1.db, g2.db, …), so one case's rows never reach another.
  static testsupport::TempDir dir;
  static int n = 0;
  auto pool = run_sync(db::init(dbtest::url_in(dir.path().string(), "g" + std::to_string(++n) + ".db")));
  const std::string change = GetParam().change;
  auto delta = run_sync(pool->run([change](db::Connection& c) {
    // The fixture rows are written before the first reading, so their own moves fall outside the
    // delta. The changes rely on these being policy 1 and site 1.
    c.exec("INSERT INTO policies (name) VALUES ('p');"
           "INSERT INTO sites (name, server_name, waf_policy_id) VALUES ('s', 's.test', 1);"
           "INSERT INTO certs (name, cert_pem, key_pem) VALUES ('c', 'PEM', 'KEY');"
           "INSERT INTO users (username, password_hash) VALUES ('u', 'h');");
    const int64_t before = dbtest::generation(c);
    // A change may hold several statements. The rollback case expects writes undone by ROLLBACK to
    // leave the counter where it was.
    c.exec(change);
    return dbtest::generation(c) - before;
  }));
  EXPECT_EQ(delta, GetParam().delta) << GetParam().what;
}

// Cases are named by index (case0, case1, …) because GoogleTest parameter names may hold only
// letters, digits and underscores, and the labels hold spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Generation,
    ::testing::Values(
        Move{"three rules in one statement", "INSERT INTO waf_rules (policy_id, name, pattern) VALUES (1, 'a', 'x'), (1, 'b', 'x'), (1, 'c', 'x')", 3},
        Move{"update that matches nothing", "UPDATE waf_rules SET score = 1 WHERE id = 99", 0},
        Move{"delete that matches nothing", "DELETE FROM sites WHERE id = 99", 0},
        Move{"update writing the same values", "UPDATE policies SET name = name", 1},
        Move{"site update", "UPDATE sites SET enabled = 0", 1},
        Move{"ACME columns of a certificate", "UPDATE certs SET acme_last_attempt = '2026-01-01T00:00:00Z', acme_failures = 1", 0},
        Move{"certificate PEM rewritten with the same text", "UPDATE certs SET cert_pem = cert_pem", 1},
        Move{"certificate key replaced", "UPDATE certs SET key_pem = 'NEW'", 1},
        Move{"certificate added and removed", "INSERT INTO certs (name) VALUES ('d'); DELETE FROM certs WHERE name = 'd'", 2},
        Move{"alias and upstream", "INSERT INTO site_aliases (site_id, name) VALUES (1, 'w.test'); INSERT INTO upstreams (site_id, url) VALUES (1, 'http://u')", 2},
        Move{"IP entries, lists and exclusions", "INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (NULL, '1.2.3.4', 'block'); INSERT INTO ip_list_feeds (policy_id, id) VALUES (1, 'tor'); INSERT INTO policy_rule_exclusions (policy_id, external_id) VALUES (1, 1)", 3},
        Move{"every-policy country rule", "UPDATE geoip_everywhere SET mode = 'block', countries = 'RU'", 1},
        Move{"settings", "INSERT INTO settings (key, value) VALUES ('x', '1'); UPDATE settings SET value = '2'", 0},
        Move{"site ports", "INSERT INTO site_ports (site_id, port) VALUES (1, 8443)", 0},
        Move{"users", "UPDATE users SET role = 'viewer'", 0},
        Move{"rule-set records", "INSERT INTO policy_rule_sets (policy_id, set_id, version) VALUES (1, 'core', 1); INSERT INTO policy_rule_set_previous (policy_id, set_id, version, replaced_by, rules) VALUES (1, 'core', 1, 2, '[]')", 0},
        Move{"traffic", "INSERT INTO traffic_events (site_id) VALUES (1)", 0},
        Move{"ACME accounts and per-site country rules", "INSERT INTO acme_accounts (email, private_key) VALUES ('a@b', 'k'); INSERT INTO geoip_rules (site_id) VALUES (1)", 0},
        Move{"a rolled-back change", "BEGIN; INSERT INTO waf_rules (policy_id, name, pattern) VALUES (1, 'a', 'x'); UPDATE sites SET enabled = 0; ROLLBACK", 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
