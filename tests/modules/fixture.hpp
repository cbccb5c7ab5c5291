// A small database holding the tables the inspection reads, with helpers to fill them.
#pragma once

#include <optional>
#include <string>

#include "db/db.hpp"
#include "support/support.hpp"

namespace fixture {

inline constexpr const char* kSchema = R"sql(
CREATE TABLE policies (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  rule_engine TEXT NOT NULL DEFAULT 'DetectionOnly', rules TEXT NOT NULL DEFAULT '',
  score_threshold INTEGER NOT NULL DEFAULT 10, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  challenge_threshold INTEGER NOT NULL DEFAULT 0, geoip_mode TEXT NOT NULL DEFAULT 'off',
  geoip_countries TEXT NOT NULL DEFAULT '', smart_protect INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sites (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, server_name TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1,
  waf_policy_id INTEGER REFERENCES policies(id) ON DELETE SET NULL);
CREATE TABLE waf_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT, policy_id INTEGER NOT NULL REFERENCES policies(id) ON DELETE CASCADE,
  name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', zone TEXT NOT NULL DEFAULT 'ANY',
  pattern TEXT NOT NULL, score INTEGER NOT NULL DEFAULT 5, action TEXT NOT NULL DEFAULT 'score',
  enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  external_id INTEGER);
CREATE TABLE policy_rule_exclusions (
  id INTEGER PRIMARY KEY AUTOINCREMENT, policy_id INTEGER NOT NULL REFERENCES policies(id) ON DELETE CASCADE,
  external_id INTEGER, rule_id INTEGER REFERENCES waf_rules(id) ON DELETE CASCADE,
  path_prefix TEXT NOT NULL DEFAULT '', client_cidr TEXT, note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  CHECK ((external_id IS NULL) <> (rule_id IS NULL)));
CREATE TABLE config_generation (id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL DEFAULT 0);
INSERT INTO config_generation (id, value) VALUES (1, 0);
)sql";

struct Rule {
  std::optional<int64_t> external_id;
  std::string name;
  std::string zone = "ANY";
  std::string pattern;
  int64_t score = 5;
  std::string action = "score";
  bool enabled = true;
};

class Db {
 public:
  Db() : pool_(db::Pool::open({.path = (dir_ / "morvane.db").string()})) { exec(kSchema); }

  const db::PoolPtr& pool() const { return pool_; }

  void exec(const std::string& sql) {
    auto lease = pool_->acquire();
    lease->exec(sql);
  }

  int64_t policy(const std::string& name, const std::string& engine = "On", int64_t block = 10,
                 int64_t challenge = 0) {
    auto lease = pool_->acquire();
    lease->execute("INSERT INTO policies (name, rule_engine, score_threshold, challenge_threshold) VALUES (?,?,?,?)",
                   name, engine, block, challenge);
    return lease->last_insert_rowid();
  }

  int64_t site(const std::string& name, std::optional<int64_t> policy) {
    auto lease = pool_->acquire();
    lease->execute("INSERT INTO sites (name, server_name, waf_policy_id) VALUES (?,?,?)", name, name + ".test",
                   policy);
    return lease->last_insert_rowid();
  }

  int64_t rule(int64_t policy, const Rule& r) {
    auto lease = pool_->acquire();
    lease->execute(
        "INSERT INTO waf_rules (policy_id, external_id, name, zone, pattern, score, action, enabled) "
        "VALUES (?,?,?,?,?,?,?,?)",
        policy, r.external_id, r.name, r.zone, r.pattern, r.score, r.action, r.enabled);
    return lease->last_insert_rowid();
  }

  void exclusion(int64_t policy, std::optional<int64_t> external_id, std::optional<int64_t> rule_id,
                 const std::string& prefix, std::optional<std::string> cidr) {
    auto lease = pool_->acquire();
    lease->execute(
        "INSERT INTO policy_rule_exclusions (policy_id, external_id, rule_id, path_prefix, client_cidr) "
        "VALUES (?,?,?,?,?)",
        policy, external_id, rule_id, prefix, cidr);
  }

  void set_generation(int64_t v) {
    auto lease = pool_->acquire();
    lease->execute("UPDATE config_generation SET value = ? WHERE id = 1", v);
  }

 private:
  testsupport::TempDir dir_;
  db::PoolPtr pool_;
};

}  // namespace fixture
