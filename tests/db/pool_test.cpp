/*
 * Tests db::Pool on a bare file with no migrations. They cover: statements run through run, what
 * changes() counts, how an empty text is bound, how try_run returns SQLite errors as results, and
 * how acquire behaves once max_connections leases are out. With a timeout set it throws; otherwise
 * freed connections go to waiters in the order they asked.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/support.hpp"

namespace {

TEST(DbPool, RunsStatementsOnTheWorkerPoolAndCountsOwnChanges) {
  testsupport::TempDir dir;
  auto pool = db::Pool::open({.path = (dir / "t.db").string()});
  auto n = testsupport::run_sync(pool->run([](db::Connection& c) {
    // The trigger writes two log rows for each row inserted into t, so the two-row insert below
    // causes four trigger writes.
    c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE log (n INTEGER);"
           "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (1); INSERT INTO log VALUES (2); END;");
    // The empty optional is bound as NULL, which v accepts here because it has no NOT NULL rule.
    c.execute("INSERT INTO t (v) VALUES (?), (?)", "a", std::optional<std::string>{});
    return c.changes();
  }));
  EXPECT_EQ(n, 2);  // the trigger's four rows do not count
}

TEST(DbPool, AnEmptyTextIsBoundAsTextNotNull) {
  testsupport::TempDir dir;
  auto pool = db::Pool::open({.path = (dir / "t.db").string()});
  auto stored = testsupport::run_sync(pool->run([](db::Connection& c) {
    c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    // A default string_view has no data pointer at all; it is still the empty text.
    c.execute("INSERT INTO t (v) VALUES (?), (?)", std::string_view{}, std::string());
    // Both rows must be counted: each must hold '' with type text, so neither binding turned into
    // NULL, which the NOT NULL column would have refused.
    return *c.query_i64("SELECT COUNT(*) FROM t WHERE v = '' AND typeof(v) = 'text'");
  }));
  EXPECT_EQ(stored, 2);
}

TEST(DbPool, ErrorsReachTheCallerAsResults) {
  testsupport::TempDir dir;
  auto pool = db::Pool::open({.path = (dir / "t.db").string()});
  auto r = testsupport::run_sync(pool->try_run([](db::Connection& c) { return c.execute("SELECT * FROM nope"); }));
  ASSERT_FALSE(r.ok());
  // The text is compared exactly with SQLite's own message.
  EXPECT_EQ(r.error(), "no such table: nope");
}

TEST(DbPool, WaitersTimeOutWhenEveryConnectionIsOnLoan) {
  testsupport::TempDir dir;
  auto pool = db::Pool::open({.path = (dir / "t.db").string(), .max_connections = 1,
                              .acquire_timeout = std::chrono::milliseconds(100)});
  // held keeps the only connection on loan, so the second acquire waits 100 ms and throws
  // db::Error.
  auto held = pool->acquire();
  EXPECT_THROW(pool->acquire(), db::Error);
}

TEST(DbPool, WaitersAreServedInTheOrderTheyAsked) {
  testsupport::TempDir dir;
  auto pool = db::Pool::open({.path = (dir / "t.db").string(), .max_connections = 1});
  // Held in an optional so the lease can be returned at a chosen point with reset.
  std::optional<db::Lease> held(pool->acquire());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool->acquire();
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // Each waiter is queued before the next one asks.
    while (pool->waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  // Returning the lease lets the waiters take the connection one by one. Each records its index
  // while still holding its lease, so the vector shows the order in which leases were granted.
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
