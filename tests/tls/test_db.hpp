// A temporary database with the tables the TLS and certificate code read.
#pragma once

#include <memory>
#include <string>

#include "db/db.hpp"
#include "support/support.hpp"

namespace tlsfix {

// The tables as the schema defines them (only those touched here).
inline constexpr const char* kSchema = R"(
CREATE TABLE certs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  domain TEXT,
  not_before TEXT,
  not_after TEXT,
  cert_pem TEXT,
  key_pem TEXT,
  acme_domain TEXT,
  acme_expires TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  acme_last_attempt TEXT,
  acme_last_error TEXT,
  acme_next_attempt TEXT,
  acme_failures INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE policies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  rule_engine TEXT NOT NULL DEFAULT 'DetectionOnly'
);
CREATE TABLE sites (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  server_name TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1,
  cert_id INTEGER REFERENCES certs(id) ON DELETE SET NULL,
  acme_enabled INTEGER NOT NULL DEFAULT 0,
  waf_policy_id INTEGER REFERENCES policies(id) ON DELETE SET NULL,
  hsts INTEGER NOT NULL DEFAULT 0,
  x_frame INTEGER NOT NULL DEFAULT 0,
  x_content_type INTEGER NOT NULL DEFAULT 0,
  xss_protection INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  listen_port INTEGER NOT NULL DEFAULT 80,
  tls_port INTEGER,
  tls_redirect INTEGER NOT NULL DEFAULT 0,
  x_frame_value TEXT NOT NULL DEFAULT 'SAMEORIGIN',
  affinity INTEGER NOT NULL DEFAULT 0 CHECK (affinity IN (0, 1)),
  backend_tls_insecure INTEGER NOT NULL DEFAULT 0 CHECK (backend_tls_insecure IN (0, 1))
);
CREATE TABLE site_aliases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE site_ports (
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  port INTEGER NOT NULL,
  tls INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (site_id, port, tls)
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)";

// A database file in a temporary folder with the schema above, and its pool.
class TestDb {
 public:
  TestDb() {
    pool_ = db::Pool::open({.path = (dir_ / "morvane.db").string()});
    auto lease = pool_->acquire();
    lease->exec(kSchema);
  }
  const db::PoolPtr& pool() const { return pool_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs one statement with arguments on a pooled connection; returns the last insert row id.
  template <class... A>
  int64_t exec(const std::string& sql, const A&... args) {
    auto lease = pool_->acquire();
    lease->execute(sql, args...);
    return lease->last_insert_rowid();
  }

 private:
  testsupport::TempDir dir_;
  db::PoolPtr pool_;
};

}  // namespace tlsfix
