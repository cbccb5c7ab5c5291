// A small database with the tables the start-up routines read, in a temporary folder.
#pragma once

#include "db/db.hpp"
#include "support/support.hpp"

namespace apptest {

struct Db {
  testsupport::TempDir dir;
  db::PoolPtr pool;
  Db() {
    db::PoolOptions o;
    o.path = (dir / "morvane.db").string();
    pool = db::Pool::open(o);
    auto l = pool->acquire();
    l->exec(
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT);"
        "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT UNIQUE, password_hash TEXT);");
  }
  std::optional<std::string> setting(const std::string& key) {
    auto l = pool->acquire();
    return l->query_text("SELECT value FROM settings WHERE key = ?", key);
  }
  void set(const std::string& key, const std::string& value) {
    auto l = pool->acquire();
    l->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
  }
  std::filesystem::path file() const { return dir / "morvane.db"; }
};

}  // namespace apptest
