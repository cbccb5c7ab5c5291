/*
 * Tests settings::get, set and record against a fresh SQLite database that each test makes in its
 * own temporary directory. The fixture can read updated_at and back-date it, so a test can show
 * that a write moves it. A closed pool covers failure: get quietly gives nullopt, set returns the
 * error, and record logs a single warning with the key.
 */
#include <gtest/gtest.h>

#include "db/migrate.hpp"
#include "logging/diag.hpp"
#include "settings/settings.hpp"
#include "support/support.hpp"

namespace {

using testsupport::run_sync;

class Settings : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // dir is declared before pool, so the directory already exists when db::init runs during member
  // initialisation.
  db::PoolPtr pool = run_sync(db::init("sqlite://" + (dir / "s.db").string()));

  std::string updated_at(const std::string& key) {
    return run_sync(pool->run([key](db::Connection& c) {
      // Dereferences the result, so the key must exist.
      return *c.query_text("SELECT updated_at FROM settings WHERE key = ?", key);
    }));
  }
  void age(const std::string& key) {
    run_sync(pool->run([key](db::Connection& c) {
      // Sets a fixed old timestamp, so any later write that moves updated_at shows as a
      // difference.
      c.execute("UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = ?", key);
    }));
  }
};

TEST_F(Settings, MissingKeyReadsAsNothingAndEmptyValueAsEmptyText) {
  EXPECT_EQ(run_sync(settings::get(pool, "no_such_key")), std::nullopt);
  ASSERT_TRUE(run_sync(settings::set(pool, "blank", "")).ok());
  EXPECT_EQ(run_sync(settings::get(pool, "blank")), std::optional<std::string>(""));
}

TEST_F(Settings, WritesInsertOrReplaceAndAlwaysMoveUpdatedAt) {
  ASSERT_TRUE(run_sync(settings::set(pool, "syslog_host", "10.0.0.5")).ok());
  EXPECT_EQ(run_sync(settings::get(pool, "syslog_host")), "10.0.0.5");
  EXPECT_NE(updated_at("syslog_host"), "2000-01-01 00:00:00");

  // The second write repeats the value it replaces. updated_at must move even then.
  const std::pair<const char*, const char*> writes[] = {{"replaced", "10.0.0.6"}, {"same value again", "10.0.0.6"}};
  for (const auto& [what, value] : writes) {
    age("syslog_host");
    ASSERT_TRUE(run_sync(settings::set(pool, "syslog_host", value)).ok()) << what;
    EXPECT_EQ(run_sync(settings::get(pool, "syslog_host")), value) << what;
    EXPECT_NE(updated_at("syslog_host"), "2000-01-01 00:00:00") << what;
  }
  auto count = run_sync(pool->run([](db::Connection& c) {
    return *c.query_i64("SELECT COUNT(*) FROM settings WHERE key = 'syslog_host'");
  }));
  // All three writes to the key leave a single row.
  EXPECT_EQ(count, 1);
}

TEST_F(Settings, AnUnavailableDatabaseReadsAsNothingSilentlyAndFailsWrites) {
  pool->close();
  diag::Capture cap;
  EXPECT_EQ(run_sync(settings::get(pool, "traffic_retention_days")), std::nullopt);
  EXPECT_TRUE(cap.events().empty());

  auto r = run_sync(settings::set(pool, "k", "v"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the database pool is closed");
  EXPECT_TRUE(cap.events().empty());
}

TEST_F(Settings, RecordOnlyWarnsWithTheKey) {
  pool->close();
  diag::Capture cap;
  run_sync(settings::record(pool, "cookie_secret", "00ff"));
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::warn);
  // The warning text carries the pool's error, and the only field is the key. The value is not
  // logged.
  EXPECT_EQ(events[0].message, "Could not save a setting: the database pool is closed");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"key", "cookie_secret"}}));
}

TEST_F(Settings, RecordWritesLikeSet) {
  diag::Capture cap;
  run_sync(settings::record(pool, "restore_outcome", "ok"));
  EXPECT_EQ(run_sync(settings::get(pool, "restore_outcome")), "ok");
  EXPECT_TRUE(cap.events().empty());
}

}  // namespace
