// A temporary Morvane database for the TLS and certificate tests.
#pragma once

#include <memory>
#include <string>

#include "db/db.hpp"
#include "db/migrate.hpp"
#include "support/support.hpp"

namespace tlsfix {

// A database file in a temporary folder, created and migrated as at a first start, and its pool.
class TestDb {
 public:
  TestDb() { pool_ = testsupport::run_sync(db::init("sqlite://" + (dir_ / "morvane.db").string())); }
  ~TestDb() { pool_->close(); }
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
