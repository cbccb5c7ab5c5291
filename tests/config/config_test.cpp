/*
 * Tests config::try_load, config::load and config::database_url. load_text writes TOML to a
 * temporary config.toml, runs try_load and gathers the warn-level messages logged under the config
 * target, so each case checks values and warnings together. Accepted files pin parsed values and
 * defaults. Rejected files must give "Cannot parse config file '<path>': " followed by the
 * parser's message, and unreadable ones "Cannot read config file". ConfigEnv clears DATABASE_URL
 * around each test because database_url and one warning depend on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "logging/diag.hpp"
#include "support/support.hpp"

namespace {

// The warning texts are compared whole through vector equality, so any change in wording fails the
// tests.
const std::string kSecretWarning =
    "config.toml still sets 'secret'. It is ignored as of 0.4.2 — the cookie signing key is generated on first "
    "run and stored in the database. The line can be deleted.";
const std::string kHttpPortWarning =
    "config.toml still sets 'proxy.http_port'. It is ignored — the port a site is served on is that site's own "
    "Listen Port, set in the GUI. Port 80 is bound in any case, because Let's Encrypt validation always arrives "
    "there. The line can be deleted.";
const std::string kWebrootWarning =
    "config.toml sets 'proxy.acme_webroot'. It is ignored — Morvane answers HTTP-01 challenges itself, in the "
    "proxy, and writes no files. Nothing needs to serve a directory. The line can be deleted.";
std::string database_url_warning(const std::string& url) {
  return "config.toml still sets 'database_url'. It is ignored as of 0.4.2 — set the DATABASE_URL environment "
         "variable instead. Using " + url + ".";
}

// Runs try_load on `text` written to a fresh config.toml; returns the result and the warnings logged.
struct Loaded {
  util::Result<config::Config> cfg;
  std::vector<std::string> warnings;
};
// The temporary folder and the capture both live only for this call, so only messages logged
// during try_load are collected and the file is gone on return.
Loaded load_text(const std::string& text) {
  testsupport::TempDir dir;
  auto path = dir.write("config.toml", text).string();
  diag::Capture cap;
  Loaded out{config::try_load(path), {}};
  for (const auto& e : cap.events())
    if (e.target == "morvane::config" && e.level == diag::Level::warn) out.warnings.push_back(e.message);
  return out;
}

class ConfigEnv : public ::testing::Test {
 protected:
  // Cleared both before and after, so a value set inside one test cannot reach the next.
  void SetUp() override { ::unsetenv("DATABASE_URL"); }
  void TearDown() override { ::unsetenv("DATABASE_URL"); }
};

// One accepted file and its expected fields. http_port defaults to unset, and a case that sets it
// also gets the http_port warning.
struct ValueCase {
  const char* name;
  const char* toml;
  uint16_t gui_port;
  uint16_t gui_tls_port;
  std::optional<std::string> geoip_db;
  std::string dir;
  uint32_t keep_days;
  std::optional<uint16_t> http_port = std::nullopt;
};

TEST_F(ConfigEnv, AcceptedFilesGiveTheirValuesAndDefaults) {
  // Omitted fields take defaults: gui_tls_port 8443, log dir "/var/log/morvane", keep_days 14. The
  // bounds 0, 65535 and 4294967295 are accepted, and unknown keys and tables are ignored. A proxy
  // array fills fields by position, http_port first, so [1, 2, 3, ""] gives http_port 1, gui_port
  // 2, gui_tls_port 3 and geoip_db "". Elements after those are ignored.
  const std::vector<ValueCase> cases = {
      {"only gui_port", "[proxy]\ngui_port = 8080\n", 8080, 8443, std::nullopt, "/var/log/morvane", 14},
      {"every field", "[proxy]\ngui_port = 0\ngui_tls_port = 65535\ngeoip_db = \"geo/x.mmdb\"\n"
                      "[logging]\ndir = \"run/log\"\nkeep_days = 4294967295\n",
       0, 65535, "geo/x.mmdb", "run/log", 4294967295u},
      {"keep_days 0", "[proxy]\ngui_port = 1\n[logging]\nkeep_days = 0\n", 1, 8443, std::nullopt,
       "/var/log/morvane", 0},
      {"logging sets only keep_days", "[proxy]\ngui_port = 1\n[logging]\nkeep_days = 3\n", 1, 8443, std::nullopt,
       "/var/log/morvane", 3},
      {"inline tables", "proxy = { gui_port = 81, gui_tls_port = 444 }\nlogging = { dir = \"d\" }\n", 81, 444,
       std::nullopt, "d", 14},
      {"dotted keys", "proxy.gui_port = 82\nlogging.keep_days = 2\n", 82, 8443, std::nullopt, "/var/log/morvane",
       2},
      {"unknown keys and tables", "extra = 1\n[proxy]\ngui_port = 83\nfoo = \"bar\"\n[logging]\nlevel = 3\n"
                                  "[other]\nx = true\n",
       83, 8443, std::nullopt, "/var/log/morvane", 14},
      {"proxy array of four", "proxy = [1, 2, 3, \"\"]\n", 2, 3, "", "/var/log/morvane", 14, 1},
      {"proxy array, extras ignored", "proxy = [1, 2, 3, \"g\", \"w\", 99, true]\n", 2, 3, "g", "/var/log/morvane",
       14, 1},
      {"logging as empty array", "logging = []\n[proxy]\ngui_port = 5\n", 5, 8443, std::nullopt,
       "/var/log/morvane", 14},
      {"logging array", "logging = [\"L\", 7]\n[proxy]\ngui_port = 5\n", 5, 8443, std::nullopt, "L", 7},
      {"logging as a date-time", "logging = 1979-05-27T07:32:00Z\n[proxy]\ngui_port = 5\n", 5, 8443,
       std::nullopt, "/var/log/morvane", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_text(c.toml);
    ASSERT_TRUE(r.cfg.ok()) << r.cfg.error();
    const auto& cfg = *r.cfg;
    EXPECT_EQ(cfg.proxy.gui_port, c.gui_port);
    EXPECT_EQ(cfg.proxy.gui_tls_port, c.gui_tls_port);
    EXPECT_EQ(cfg.proxy.geoip_db, c.geoip_db);
    EXPECT_EQ(cfg.proxy.http_port, c.http_port);
    EXPECT_EQ(cfg.logging.dir, c.dir);
    EXPECT_EQ(cfg.logging.keep_days, c.keep_days);
    // An empty warning list is required only when http_port stays unset, since setting it logs its
    // own warning.
    if (!c.http_port) EXPECT_TRUE(r.warnings.empty());
  }
}

struct FaultCase {
  const char* name;
  const char* toml;
  // Each fragment is searched as a substring, so only the parts named must match exactly.
  std::vector<std::string> fragments;  // all must be in the message after the prefix
};

TEST_F(ConfigEnv, RejectedFilesGiveTheParseMessageNamingFieldAndPlace) {
  const std::vector<FaultCase> cases = {
      {"empty file", "", {"missing field `proxy` of Config", "line 1, column 1"}},
      {"proxy without gui_port", "[proxy]\ngui_tls_port = 1\n", {"missing field `gui_port` of ProxyConfig"}},
      {"port above 65535", "[proxy]\ngui_port = 65536\n",
       {"65536 is out of range", "16-bit port", "`gui_port` of ProxyConfig", "line 2, column 12",
        "\n 2 | gui_port = 65536\n   |            ^"}},
      {"negative port", "[proxy]\ngui_port = -1\n", {"-1 is out of range", "`gui_port` of ProxyConfig"}},
      {"port as string", "[proxy]\ngui_port = \"8080\"\n",
       {"found a string where an integer 16-bit port (0 to 65535) is expected, for field `gui_port` of "
        "ProxyConfig"}},
      {"port as float", "[proxy]\ngui_port = 80.0\n", {"found a float", "`gui_port`"}},
      {"tls port as boolean", "[proxy]\ngui_port = 1\ngui_tls_port = true\n", {"found a boolean", "`gui_tls_port`"}},
      {"http_port as string", "[proxy]\ngui_port = 1\nhttp_port = \"80\"\n", {"found a string", "`http_port`"}},
      {"negative keep_days", "[proxy]\ngui_port = 1\n[logging]\nkeep_days = -1\n",
       {"-1 is out of range", "`keep_days` of LoggingConfig"}},
      {"keep_days above 32 bits", "[proxy]\ngui_port = 1\n[logging]\nkeep_days = 4294967296\n",
       {"out of range", "`keep_days` of LoggingConfig"}},
      {"dir as number", "[proxy]\ngui_port = 1\n[logging]\ndir = 5\n",
       {"found an integer where a string is expected, for field `dir` of LoggingConfig"}},
      {"secret as number", "secret = 5\n[proxy]\ngui_port = 1\n", {"`secret` of Config"}},
      {"proxy array of two", "proxy = [1, 2]\n",
       {"found an array of 2 elements where ProxyConfig with 5 elements is expected"}},
      {"proxy array of three", "proxy = [1, 2, 3]\n", {"ProxyConfig with 5 elements"}},
      {"proxy as string", "proxy = \"x\"\n", {"found a string where ProxyConfig is expected, for field `proxy`"}},
      {"logging as number", "logging = 3\n[proxy]\ngui_port = 1\n", {"where LoggingConfig is expected"}},
      {"proxy as date-time", "proxy = 1979-05-27\n", {"missing field `gui_port` of ProxyConfig"}},
      {"key written twice", "[proxy]\ngui_port = 1\ngui_port = 2\n", {"line 3", "gui_port = 2"}},
      {"not TOML", "[proxy\n", {"line 1"}},
      {"keys are case-sensitive", "[Proxy]\ngui_port = 1\n", {"missing field `proxy`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto path = dir.write("config.toml", c.toml).string();
    auto r = config::try_load(path);
    ASSERT_FALSE(r.ok());
    const std::string prefix = "Cannot parse config file '" + path + "': ";
    // rfind(prefix, 0) == 0 holds only when the error starts with the prefix naming this file's
    // path.
    ASSERT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    for (const auto& f : c.fragments) EXPECT_NE(r.error().find(f), std::string::npos) << r.error();
  }
}

// Read errors end in the system's error text, "No such file or directory" or "Is a directory".
// Bytes that are not UTF-8 make it a read failure even inside a comment.
TEST_F(ConfigEnv, UnreadableFilesGiveTheReadMessage) {
  testsupport::TempDir dir;
  auto missing = config::try_load((dir / "config.toml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Cannot read config file '" + (dir / "config.toml").string() + "': No such file or directory");

  std::filesystem::create_directory(dir / "sub");
  auto directory = config::try_load((dir / "sub").string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "Cannot read config file '" + (dir / "sub").string() + "': Is a directory");

  auto bad = config::try_load(dir.write("bad.toml", "[proxy]\ngui_port = 1\n# \xff\xfe\n").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Cannot read config file '", 0), 0u) << bad.error();
}

// Warnings come at most once each, always in the order secret, http_port, acme_webroot,
// database_url, even though the file lists database_url first.
TEST_F(ConfigEnv, OlderKeysWarnOnceEachInTheirOrder) {
  auto all = load_text(
      "database_url = \"sqlite://other.db\"\nsecret = \"\"\n"
      "[proxy]\nacme_webroot = \"/var/www\"\nhttp_port = 80\ngui_port = 1\n");
  ASSERT_TRUE(all.cfg.ok()) << all.cfg.error();
  EXPECT_EQ(all.warnings, (std::vector<std::string>{kSecretWarning, kHttpPortWarning, kWebrootWarning,
                                                     database_url_warning("sqlite://morvane.db")}));

  struct Case {
    const char* toml;
    std::vector<std::string> warnings;
  };
  // Any set secret warns, even an empty one, and so does http_port 0. An acme_webroot that is
  // empty or only whitespace gives no warning.
  const std::vector<Case> cases = {
      {"secret = \"\"\n[proxy]\ngui_port = 1\n", {kSecretWarning}},
      {"[proxy]\ngui_port = 1\nacme_webroot = \" \\t \"\n", {}},
      {"[proxy]\ngui_port = 1\nacme_webroot = \"\"\n", {}},
      {"[proxy]\ngui_port = 1\nacme_webroot = \"/srv/acme\"\n", {kWebrootWarning}},
      {"[proxy]\ngui_port = 1\nhttp_port = 0\n", {kHttpPortWarning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto r = load_text(c.toml);
    ASSERT_TRUE(r.cfg.ok()) << r.cfg.error();
    EXPECT_EQ(r.warnings, c.warnings);
  }

  ::setenv("DATABASE_URL", "sqlite:///data/m.db", 1);
  // With DATABASE_URL set, the warning names the environment value instead of the default.
  auto with_env = load_text("database_url = \"x\"\n[proxy]\ngui_port = 1\n");
  EXPECT_EQ(with_env.warnings, std::vector<std::string>{database_url_warning("sqlite:///data/m.db")});
}

TEST_F(ConfigEnv, DatabaseUrlComesFromTheEnvironmentOrTheDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "sqlite://morvane.db"},
      {"", "sqlite://morvane.db"},
      {"   \t ", "sqlite://morvane.db"},
      {"\xc2\xa0", "sqlite://morvane.db"},          // a no-break space is blank too
      {"sqlite://x\xff.db", "sqlite://morvane.db"},  // not valid UTF-8
      {"sqlite:///var/lib/m.db", "sqlite:///var/lib/m.db"},
      {" sqlite://lead.db", " sqlite://lead.db"},
      {"sqlite://trail.db \n", "sqlite://trail.db \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    if (c.env)
      ::setenv("DATABASE_URL", c.env->c_str(), 1);
    else
      ::unsetenv("DATABASE_URL");
    EXPECT_EQ(config::database_url(), c.expected);
  }
}

TEST(ConfigLoad, DefaultLogDir) {
  EXPECT_EQ(config::default_log_dir(), "/var/log/morvane");
  EXPECT_EQ(config::LoggingConfig{}.dir, "/var/log/morvane");
  EXPECT_EQ(config::LoggingConfig{}.keep_days, 14u);
}

TEST(ConfigLoadDeathTest, FailureEndsTheProcessWith101AndTheMessageOnStandardError) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary
  // instead of a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  const std::string missing = (dir / "config.toml").string();
  // The regex is matched against the child's standard error, and 101 is the exit code load uses
  // for both read and parse failures.
  EXPECT_EXIT(config::load(missing), ::testing::ExitedWithCode(101),
              "Cannot read config file '.*config\\.toml': No such file or directory");
  const std::string empty = dir.write("empty.toml", "").string();
  EXPECT_EXIT(config::load(empty), ::testing::ExitedWithCode(101),
              "Cannot parse config file '.*empty\\.toml': missing field `proxy` of Config");
}

}  // namespace
