// A fresh Morvane database (every migration run) in a temporary folder, for proxy tests.
#pragma once

#include <string>

#include "db/db.hpp"
#include "db/migrate.hpp"
#include "support/support.hpp"

namespace proxytest {

// A temporary database with the proxy's tables.
struct Db {
  testsupport::TempDir dir;
  db::PoolPtr pool;
  Db() {
    pool = testsupport::run_sync(db::init("sqlite://" + (dir / "morvane.db").string()));
  }
  // Runs a script on a connection of the pool.
  void exec(const std::string& sql) {
    auto lease = pool->acquire();
    lease->exec(sql);
  }
};

}  // namespace proxytest
