// A fresh Morvane database in a temporary folder, with helpers to fill the tables the inspection reads.
#pragma once

#include <optional>
#include <string>

#include "db/db.hpp"
#include "db/migrate.hpp"
#include "support/support.hpp"

namespace fixture {

// One waf_rules row for Db::rule; the defaults give an enabled rule that adds 5 to the score in
// zone "ANY", and an empty external_id is how the tests make a custom rule.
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
  // dir_ is declared before pool_, and members are built in declaration order, so the temporary
  // folder exists before db::init opens the file in it; run_sync blocks until init finishes, so
  // the database is usable once the constructor returns.
  Db() : pool_(testsupport::run_sync(db::init("sqlite://" + (dir_ / "morvane.db").string()))) {}

  const db::PoolPtr& pool() const { return pool_; }

  void exec(const std::string& sql) {
    auto lease = pool_->acquire();
    lease->exec(sql);
  }

  // Each insert helper returns last_insert_rowid, the new row's id, so callers can link sites,
  // rules and exclusions to what they just made.
  int64_t policy(const std::string& name, const std::string& engine = "On", int64_t block = 10,
                 int64_t challenge = 0) {
    auto lease = pool_->acquire();
    lease->execute("INSERT INTO policies (name, rule_engine, score_threshold, challenge_threshold) VALUES (?,?,?,?)",
                   name, engine, block, challenge);
    return lease->last_insert_rowid();
  }

  // The server name is always the name plus ".test"; an empty policy leaves the site with no WAF
  // policy.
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

  // Tests pick the excluded rule either by catalogue external_id or by rule_id, the waf_rules row
  // id, and leave the other one empty.
  void exclusion(int64_t policy, std::optional<int64_t> external_id, std::optional<int64_t> rule_id,
                 const std::string& prefix, std::optional<std::string> cidr) {
    auto lease = pool_->acquire();
    lease->execute(
        "INSERT INTO policy_rule_exclusions (policy_id, external_id, rule_id, path_prefix, client_cidr) "
        "VALUES (?,?,?,?,?)",
        policy, external_id, rule_id, prefix, cidr);
  }

  int64_t generation() {
    auto lease = pool_->acquire();
    return *lease->query_i64("SELECT value FROM config_generation WHERE id = 1");
  }

  // Writes the counter directly, so a test can move the generation without changing any
  // configuration row.
  void set_generation(int64_t v) {
    auto lease = pool_->acquire();
    lease->execute("UPDATE config_generation SET value = ? WHERE id = 1", v);
  }

 private:
  testsupport::TempDir dir_;
  db::PoolPtr pool_;
};

}  // namespace fixture
