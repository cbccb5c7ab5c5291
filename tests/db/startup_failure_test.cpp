// Failures that stop start-up: exit status 101 with the message on standard error.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/db_test_util.hpp"
#include "db/migrate.hpp"
#include "db/url.hpp"
#include "support/support.hpp"

namespace {

using testsupport::run_sync;

// The message as an anchored POSIX regular expression matching it literally.
std::string exactly(const std::string& text) {
  std::string out = "^";
  for (char ch : text) {
    // Every character from the set of regular-expression metacharacters gets a backslash in front,
    // so "x.db?mode" becomes "x\.db\?mode" and matches only itself, not any character or an
    // optional one.
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  // The leading "^" and the trailing "\n$" make the pattern cover all of standard error, so the
  // message must be the only output and must end with exactly one newline.
  return out + "\n$";
}

// Death tests run in a re-executed copy of this binary, which must work on the parent's database
// file: the parent names its folder in the environment, and the child skips building the fixture.
class StartupFailure : public ::testing::Test {
 protected:
  // The threadsafe style runs each death statement in a fresh run of this binary, so SetUp runs
  // again in the child. The environment variable tells the child that it is one and which folder
  // the parent's database is in. The flag is set here, before any EXPECT_EXIT in the test body
  // reads it.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* shared = std::getenv("MORVANE_DBTEST_DIR")) {
      child_ = true;
      folder_ = shared;
    } else {
      folder_ = dir.path().string();
      // The third argument, 1, overwrites any value already present. The child inherits the
      // environment and so finds this variable when its own SetUp runs.
      setenv("MORVANE_DBTEST_DIR", folder_.c_str(), 1);
    }
    path = folder_ + "/morvane.db";
  }
  void TearDown() override {
    // Only the parent clears the variable. Otherwise the next test would look like a child and
    // reuse a folder that belonged to this test's TempDir.
    if (!child_) unsetenv("MORVANE_DBTEST_DIR");
  }
  testsupport::TempDir dir;
  bool child_ = false;
  std::string folder_;
  std::string path;

  template <class F>
  void older(int first_missing, F setup) {
    // The parent has already built the older schema in the shared file, so the child leaves that
    // file as it is and goes straight to the death statement.
    if (child_) return;
    auto plain = dbtest::open_plain(path);
    run_sync(plain->run([&](db::Connection& c) {
      // Each test passes the number of the migration its failure names: older(27, …) is paired
      // with "Migration 027 failed".
      dbtest::build_older_schema(c, first_missing);
      // The setup callback runs on the same connection after the schema is built. It adds rows or
      // an object that collides with the failing migration.
      setup(c);
    }));
    plain->close();
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto plain = dbtest::open_plain(path);
    auto out = run_sync(plain->run([sql](db::Connection& c) { return dbtest::rows(c, sql); }));
    plain->close();
    return out;
  }
};

// Every URL here fails while it is being parsed. The expected text is the parser's reason after
// the fixed prefix "Invalid database URL '<url>': ".
TEST_F(StartupFailure, BadUrlsStopWithTheParsersReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"sqlite://x.db?mode=bogus", "invalid value 'bogus' for option 'mode'"},
      {"sqlite://x.db?journal=wal", "unknown query option 'journal'"},
      {"sqlite::memory:",
       "an in-memory database cannot be shared by the connection pool; give the path of a database file"},
      {":memory:", "an in-memory database cannot be shared by the connection pool; give the path of a database file"},
      {"postgres://db/x", "the URL must begin with sqlite:// or sqlite:"},
  };
  for (const auto& [url, reason] : cases) {
    // The statement runs in a child process. The test passes only if that child exits with status
    // 101 and its standard error matches exactly().
    EXPECT_EXIT(run_sync(db::init(url)), ::testing::ExitedWithCode(101),
                exactly("Invalid database URL '" + url + "': " + reason))
        << url;
  }
}

TEST_F(StartupFailure, AMissingDirectoryStopsWithCannotOpen) {
  // folder_ exists but "no/such/dir" under it does not, so opening the file fails before any
  // migration runs.
  const std::string url = "sqlite://" + folder_ + "/no/such/dir/x.db";
  EXPECT_EXIT(run_sync(db::init(url)), ::testing::ExitedWithCode(101),
              exactly("Cannot open database '" + url + "': unable to open database file"));
}

TEST_F(StartupFailure, AReadOnlyDatabaseStopsAtTheBaseScript) {
  // Only the parent creates the file. The child then opens it with mode=ro, and the open succeeds;
  // the failure comes later, at the first write, which migration 001 makes.
  if (!child_) rows("SELECT 1");  // creates the empty file
  const std::string url = "sqlite://" + path + "?mode=ro";
  EXPECT_EXIT(run_sync(db::init(url)), ::testing::ExitedWithCode(101),
              exactly("Migration 001 failed: attempt to write a readonly database"));
}

TEST_F(StartupFailure, AFailingProbeGuardedScriptStopsWithItsNumber) {
  // A view named settings makes migration 006's write fail with SQLite's own message, which is
  // passed through unchanged.
  older(6, [](db::Connection& c) { c.exec("CREATE VIEW settings AS SELECT 1 AS key, 2 AS value"); });
  EXPECT_EXIT(run_sync(db::init("sqlite://" + path)), ::testing::ExitedWithCode(101),
              exactly("Migration 006 failed: cannot modify settings because it is a view"));
}

TEST_F(StartupFailure, AFailingMoveLeavesItsTablesAndIsTriedAgainNextStart) {
  // This seeds one policy and one IP rule, then creates policy_rule_exclusions ahead of time, so
  // that migration 027's CREATE TABLE fails with "already exists".
  older(27, [](db::Connection& c) {
    c.exec("INSERT INTO policies (name) VALUES ('p');"
           "INSERT INTO ip_rules (ip, list_type) VALUES ('198.51.100.1', 'block');"
           "CREATE TABLE policy_rule_exclusions (id INTEGER PRIMARY KEY);");
  });
  EXPECT_EXIT(run_sync(db::init("sqlite://" + path)), ::testing::ExitedWithCode(101),
              exactly("Migration 027 failed: table policy_rule_exclusions already exists"));
  // After the failure, ip_rules has no policy_id column, its row is still there, and no
  // ip_rules_new table is left over. The failed migration therefore leaves no partial change
  // behind.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pragma_table_info('ip_rules') WHERE name = 'policy_id'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT ip FROM ip_rules"), std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = 'ip_rules_new'"), std::vector<std::string>{});

  // Dropping the conflicting table lets the next start run migration 027 again. This init runs in
  // the parent and must succeed. The existing rule then comes back with policy_id 1.
  rows("DROP TABLE policy_rule_exclusions");
  auto pool = run_sync(db::init("sqlite://" + path));
  EXPECT_EQ(run_sync(pool->run([](db::Connection& c) { return dbtest::rows(c, "SELECT policy_id, ip FROM ip_rules"); })),
            std::vector<std::string>{"1|198.51.100.1"});
}

TEST_F(StartupFailure, AFailingUpstreamMoveKeepsTheSiteTarget) {
  // Here migration 031 collides with a pre-made index. The site's target must survive, and no
  // upstreams table may be created.
  older(31, [](db::Connection& c) {
    c.exec("INSERT INTO sites (name, server_name, target) VALUES ('a', 'a.test', 'http://a');"
           "CREATE INDEX idx_upstreams_site ON sites(name);");
  });
  EXPECT_EXIT(run_sync(db::init("sqlite://" + path)), ::testing::ExitedWithCode(101),
              exactly("Migration 031 failed: index idx_upstreams_site already exists"));
  EXPECT_EQ(rows("SELECT target FROM sites"), std::vector<std::string>{"http://a"});
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = 'upstreams'"), std::vector<std::string>{});
}

// flags defaults to read-write plus create. An empty vfs means the URL names no VFS.
struct UrlCase {
  std::string url;
  std::string path;  // expected path, or "" when the URL is refused
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  std::optional<std::string> vfs;
};

TEST(DatabaseUrl, ParsesPathsAndOptions) {
  const int rwc = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // Plain paths are percent-decoded, so "my%20data.db" becomes "my data.db". immutable=1 instead
  // gives a "file:" URI with SQLITE_OPEN_URI set, and its "%3F" stays encoded. immutable=false,
  // mode=rw and mode=rwc leave the default flags as they are.
  const UrlCase cases[] = {
      {"sqlite://morvane.db", "morvane.db"},
      {"sqlite:morvane.db", "morvane.db"},
      {"sqlite:///var/lib/morvane/data.db", "/var/lib/morvane/data.db"},
      {"sqlite://my%20data.db", "my data.db"},
      {"sqlite://x.db?mode=rw", "x.db"},
      {"sqlite://x.db?mode=rwc&cache=shared", "x.db", rwc | SQLITE_OPEN_SHAREDCACHE},
      {"sqlite://x.db?cache=private", "x.db", rwc | SQLITE_OPEN_PRIVATECACHE},
      {"sqlite://x.db?mode=ro", "x.db", SQLITE_OPEN_READONLY},
      {"sqlite://x.db?immutable=false", "x.db"},
      {"sqlite://a%3Fb.db?immutable=1", "file:a%3Fb.db?immutable=1", rwc | SQLITE_OPEN_URI},
      {"sqlite://x.db?vfs=unix-dotfile", "x.db", rwc, "unix-dotfile"},
      {"sqlite://x.db?mode=memory", ""},
      {"sqlite://x.db?immutable=yes", ""},
      {"sqlite://x.db?cache=none", ""},
      {"sqlite://x%2", ""},
      {"sqlite://", ""},
      {"morvane.db", ""},
  };
  for (const auto& c : cases) {
    auto r = db::parse_url(c.url);
    // Refused URLs are checked only for failure here. Their messages are covered by
    // BadUrlsStopWithTheParsersReason.
    if (c.path.empty()) {
      EXPECT_FALSE(r.ok()) << c.url;
      continue;
    }
    // ASSERT ends the test on an unexpected refusal, printing the parser's error, before r is
    // dereferenced below.
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    EXPECT_EQ(r->path, c.path) << c.url;
    EXPECT_EQ(r->flags, c.flags) << c.url;
    EXPECT_EQ(r->vfs, c.vfs) << c.url;
  }
}

}  // namespace
