/*
 * Checks db::init on a new file. The first start must log each expected migration once, in the
 * listed order, and seed settings. A second start on the same file must log no migration at all,
 * while 29 gen_ triggers exist and the generation is still 0. Log messages are compared only by
 * their "Migration NNN" prefix, so the wording after the number may change freely.
 */
#include <gtest/gtest.h>

#include "db/migrate.hpp"
#include "logging/diag.hpp"
#include "settings/settings.hpp"
#include "support/support.hpp"

namespace {

using testsupport::run_sync;

std::vector<std::string> migration_lines(const diag::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    // Thirteen characters is "Migration " plus three digits, for example "Migration 031".
    if (e.message.starts_with("Migration ")) out.push_back(e.message.substr(0, 13));
  }
  return out;
}

TEST(DbInit, FreshDatabaseRunsEveryMigrationOnceAndASecondStartRunsNone) {
  testsupport::TempDir dir;
  const std::string url = "sqlite://" + (dir / "m.db").string();
  {
    diag::Capture cap;
    auto pool = run_sync(db::init(url));
    // Numbers such as 001, 003, 012, 028 and 030 are absent, so a fresh start must log no
    // Migration line for them.
    const std::vector<std::string> expected = {
        "Migration 002", "Migration 004", "Migration 005", "Migration 006", "Migration 007", "Migration 008",
        "Migration 009", "Migration 010", "Migration 011", "Migration 013", "Migration 015", "Migration 017",
        "Migration 018", "Migration 019", "Migration 020", "Migration 021", "Migration 022", "Migration 023",
        "Migration 024", "Migration 025", "Migration 026", "Migration 027", "Migration 029", "Migration 031",
        "Migration 032", "Migration 036", "Migration 037", "Migration 038"};
    EXPECT_EQ(migration_lines(cap), expected);
    EXPECT_EQ(cap.count("Database ready: " + url), 1u);
    EXPECT_EQ(run_sync(settings::get(pool, "tutorial_hidden")), "0");
    EXPECT_EQ(run_sync(settings::get(pool, "schema_written_by")), "1.0.0");
    EXPECT_FALSE(run_sync(db::table_exists(pool, "site_rule_exclusions")));
    EXPECT_TRUE(run_sync(db::table_exists(pool, "upstreams")));
    // The pool is closed before the second init opens the same file.
    pool->close();
  }
  {
    diag::Capture cap;
    auto pool = run_sync(db::init(url));
    EXPECT_TRUE(migration_lines(cap).empty());
    EXPECT_EQ(cap.count("Database ready: " + url), 1u);
    auto triggers = run_sync(pool->run([](db::Connection& c) {
      return *c.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'gen_%'");
    }));
    EXPECT_EQ(triggers, 29);
    auto gen = run_sync(pool->run([](db::Connection& c) { return *c.query_i64("SELECT value FROM config_generation"); }));
    // Two starts with no data rows must leave the generation at 0.
    EXPECT_EQ(gen, 0);
  }
}

}  // namespace
