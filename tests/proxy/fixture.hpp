// A database holding the tables the proxy reads, with the generation triggers, for proxy tests.
#pragma once

#include <string>

#include "db/db.hpp"
#include "support/support.hpp"

namespace proxytest {

inline const char* kSchema = R"SQL(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE certs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, domain TEXT, not_before TEXT,
  not_after TEXT, cert_pem TEXT, key_pem TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE policies (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  rule_engine TEXT NOT NULL DEFAULT 'DetectionOnly', smart_protect INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sites (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, server_name TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1, cert_id INTEGER REFERENCES certs(id) ON DELETE SET NULL,
  waf_policy_id INTEGER REFERENCES policies(id) ON DELETE SET NULL,
  hsts INTEGER NOT NULL DEFAULT 0, x_frame INTEGER NOT NULL DEFAULT 0, x_content_type INTEGER NOT NULL DEFAULT 0,
  xss_protection INTEGER NOT NULL DEFAULT 0, listen_port INTEGER NOT NULL DEFAULT 80, tls_port INTEGER,
  tls_redirect INTEGER NOT NULL DEFAULT 0, x_frame_value TEXT NOT NULL DEFAULT 'SAMEORIGIN',
  affinity INTEGER NOT NULL DEFAULT 0, backend_tls_insecure INTEGER NOT NULL DEFAULT 0);
CREATE TABLE site_aliases (id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE, name TEXT NOT NULL UNIQUE);
CREATE TABLE site_ports (site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE, port INTEGER NOT NULL,
  tls INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (site_id, port, tls));
CREATE TABLE upstreams (id INTEGER PRIMARY KEY AUTOINCREMENT, site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  url TEXT NOT NULL, weight INTEGER NOT NULL DEFAULT 1, enabled INTEGER NOT NULL DEFAULT 1, UNIQUE (site_id, url));
CREATE TABLE config_generation (id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL DEFAULT 0);
INSERT INTO config_generation (id, value) VALUES (1, 0);
)SQL";

// Generation triggers on the tables the site table reads.
inline std::string triggers() {
  std::string out;
  for (const char* t : {"sites", "site_aliases", "upstreams", "policies", "certs"})
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      out += std::string("CREATE TRIGGER gen_") + t + "_" + op + " AFTER " + op + " ON " + t +
             " BEGIN UPDATE config_generation SET value = value + 1 WHERE id = 1; END;\n";
  return out;
}

// A temporary database with the proxy's tables.
struct Db {
  testsupport::TempDir dir;
  db::PoolPtr pool;
  Db() {
    pool = db::Pool::open({.path = (dir / "morvane.db").string()});
    auto lease = pool->acquire();
    lease->exec(kSchema);
    lease->exec(triggers());
  }
  // Runs a script on a connection of the pool.
  void exec(const std::string& sql) {
    auto lease = pool->acquire();
    lease->exec(sql);
  }
};

}  // namespace proxytest
