/*
 * Tests startup steps that read settings or files beside the database. These are finishing a
 * restore from marker files, keeping or making the cookie secret, and warning about the seeded
 * admin password. Also covered is how stored settings become the inspection limit, the syslog
 * target, the management certificate name and the TLS cipher selection. Most tests are tables run
 * against a fresh apptest::Db per row, seeding settings with db.set and reading log lines through
 * diag::Capture. The restore test installs a ManualClock through util::Clock::set and clears it
 * again at the end.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "app/steps.hpp"
#include "auth/auth.hpp"
#include "backup/backup.hpp"
#include "fixture.hpp"
#include "logging/diag.hpp"
#include "proxy/state.hpp"
#include "routes/settings.hpp"
#include "util/clock.hpp"

namespace {
using testsupport::run_sync;

TEST(RestoreMarkers, OutcomesBecomeSettingsAndMarkersGo) {
  // sentence() fills {} with a phrase that starts with a space and names the version from the
  // pending marker. When no usable version is found, it fills {} with nothing.
  const std::string generic = "Restored from a snapshot{}. The database it replaced is kept beside it and can be "
                              "downloaded below.";
  auto sentence = [&](const std::string& arg) {
    std::string s = generic;
    return s.replace(s.find("{}"), 2, arg);
  };
  struct Files {
    std::optional<std::string> pending, reason, outcome;
  };
  struct Case {
    const char* what;
    Files in;
    std::optional<std::string> outcome, message;  // nullopt: setting untouched
    bool complete_logged;
    bool reason_left;
  };
  // The pending marker's first line is its state and its second line the version, trimmed of ASCII
  // and Unicode spaces and CR. A blank or absent second line drops the version phrase. A reason
  // file replaces the sentence only when it has a line feed: its first line is the kind and the
  // trimmed rest is the message. A reason with no pending marker stays on disk and sets nothing.
  // An outcome file alone sets outcome and message from its two trimmed lines, without logging
  // Restore complete.
  const Case cases[] = {
      {"no markers", {}, std::nullopt, std::nullopt, false, false},
      {"pending with version", {"swapping\n1.0.0\n", {}, {}}, "ok", sentence(" last run by Morvane 1.0.0"), true, false},
      {"pending, blank version", {"swapping\n  \n", {}, {}}, "ok", sentence(""), true, false},
      {"pending, one line", {"swapping", {}, {}}, "ok", sentence(""), true, false},
      {"pending, CRLF", {"swapping\r\n2.1\r\n", {}, {}}, "ok", sentence(" last run by Morvane 2.1"), true, false},
      {"pending, version in no-break spaces",
       {"swapping\n\xC2\xA0" "1.0.0\xE3\x80\x80\n", {}, {}},
       "ok",
       sentence(" last run by Morvane 1.0.0"),
       true,
       false},
      {"pending, version of no-break spaces only", {"swapping\n\xC2\xA0\n", {}, {}}, "ok", sentence(""), true, false},
      {"pending with reason",
       {"swapping\n1.0.0\n", "import\n  Imported the configuration.  \n", {}},
       "ok",
       "Imported the configuration. The database it replaced is kept and can be downloaded below.",
       true,
       false},
      {"reason without line feed", {"swapping\n1.0.0\n", "import", {}}, "ok", sentence(" last run by Morvane 1.0.0"), true,
       false},
      {"reason without pending", {{}, "import\nmessage", {}}, std::nullopt, std::nullopt, false, true},
      {"failed outcome from the swap", {{}, {}, "failed\n  disk full \n"}, "failed", "disk full", false, false},
      {"outcome without line feed", {{}, {}, "  ok  "}, "ok", "", false, false},
      {"outcome in Unicode spaces",
       {{}, {}, "failed\xC2\xA0\n\xE2\x80\x83" "disk full\xE3\x80\x80"},
       "failed",
       "disk full",
       false,
       false},
  };
  auto clock = std::make_shared<util::ManualClock>(util::SysTime(std::chrono::seconds(1767225600)));  // 2026-01-01
  util::Clock::set(clock);
  for (const auto& c : cases) {
    apptest::Db db;
    // Seeding restore_outcome with "earlier" lets each row tell an untouched setting from one that
    // was rewritten.
    db.set("restore_outcome", "earlier");
    // Only the markers a row gives are written, each named as the database file name plus its
    // suffix.
    auto put = [&](const char* suffix, const std::optional<std::string>& text) {
      if (text) db.dir.write("morvane.db" + std::string(suffix), *text);
    };
    put(".restore-pending", c.in.pending);
    put(".restore-reason", c.in.reason);
    put(".restore-outcome", c.in.outcome);
    diag::Capture cap;
    // finish_restore_at removes the pending and outcome markers in every row, whether or not it
    // acted on them.
    run_sync(backup::finish_restore_at(db.pool, db.file()));
    EXPECT_EQ(db.setting("restore_outcome").value_or("<none>"), c.outcome.value_or("earlier")) << c.what;
    EXPECT_EQ(db.setting("restore_message").value_or("<none>"), c.message.value_or("<none>")) << c.what;
    // restore_at is stamped from the manual clock only when an outcome was written.
    EXPECT_EQ(db.setting("restore_at").value_or("<none>"), c.outcome ? "2026-01-01 00:00:00" : "<none>") << c.what;
    EXPECT_EQ(cap.count("Restore complete"), c.complete_logged ? 1u : 0u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(db.dir / "morvane.db.restore-pending")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(db.dir / "morvane.db.restore-outcome")) << c.what;
    EXPECT_EQ(std::filesystem::exists(db.dir / "morvane.db.restore-reason"), c.reason_left) << c.what;
  }
  // Clears the process-wide clock override so that later tests do not keep the fixed time.
  util::Clock::set(nullptr);
}

TEST(RestoreMarkers, PathsBesideTheDatabase) {
  EXPECT_EQ(backup::db_path_of("sqlite://morvane.db"), "morvane.db");
  EXPECT_EQ(backup::db_path_of("sqlite:data/m.db?mode=rwc"), "data/m.db");
  EXPECT_EQ(backup::db_path_of("/var/lib/m.db"), "/var/lib/m.db");
  EXPECT_EQ(backup::sibling_of("data/morvane.db", ".restore-pending"), "data/morvane.db.restore-pending");
}

TEST(CookieSecret, KeptWhenLongEnoughElseRegenerated) {
  struct Case {
    std::optional<std::string> stored;
    bool kept;
    bool warned;
  };
  // Length is counted on the stored text as it stands. 63 characters is too short and warns. 64 is
  // kept even when the characters are control bytes. Surrounding spaces are kept and counted (72
  // characters). An empty value warns like a short one, and no value at all regenerates without a
  // warning.
  const Case cases[] = {
      {std::nullopt, false, false},
      {std::string(63, 'a'), false, true},
      {std::string(64, '\x01'), true, false},
      {" " + std::string(70, 'z') + " ", true, false},
      {"", false, true},
  };
  for (const auto& c : cases) {
    apptest::Db db;
    if (c.stored) db.set("cookie_secret", *c.stored);
    diag::Capture cap;
    std::string secret = run_sync(auth::ensure_secret(db.pool));
    EXPECT_EQ(db.setting("cookie_secret").value_or(""), secret);
    EXPECT_EQ(cap.count("Stored cookie secret is too short; generating a new one"), c.warned ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(secret, *c.stored);
      EXPECT_EQ(cap.count("Generated a cookie signing key and stored it in the database"), 0u);
    } else {
      // A generated secret is 128 lowercase hex characters. Two fresh databases below get
      // different ones, so the secret is not a fixed value.
      EXPECT_EQ(secret.size(), 128u);
      EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(cap.count("Generated a cookie signing key and stored it in the database"), 1u);
    }
  }
  apptest::Db a, b;
  EXPECT_NE(run_sync(auth::ensure_secret(a.pool)), run_sync(auth::ensure_secret(b.pool)));
}

TEST(CookieSecret, KeyIsPaddedOrCut) {
  // make_key fills 64 bytes. "abc" is padded with 61 '0' characters. A longer text is cut after
  // its 64th byte, and the 'y' at index 63 proves that byte is the last one kept.
  auto k = auth::make_key("abc");
  EXPECT_EQ(std::string(k.begin(), k.begin() + 3), "abc");
  EXPECT_EQ(std::string(k.begin() + 3, k.end()), std::string(61, '0'));
  std::string longer(100, 'x');
  longer[63] = 'y';
  auto k2 = auth::make_key(longer);
  EXPECT_EQ(std::string(k2.begin(), k2.end()), longer.substr(0, 64));
}

// Makes a real $2b$ bcrypt hash at cost 4, the lowest bcrypt cost, so the rows stay fast.
// crypt_data is zeroed because crypt_r needs it zeroed before first use.
std::string bcrypt(const std::string& pw) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  return crypt_r(pw.c_str(), salt, &data);
}

TEST(SeededPassword, WarnsOnlyForTheSeededAdminPassword) {
  const std::string warning =
      "The 'admin' account is still using the password seeded by an earlier version. Change it under Account in the "
      "GUI — anyone who can reach the management port knows it.";
  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::optional<std::string> hash;
    bool warned;
  };
  // Only the admin account whose hash matches the seeded password warns. A changed password,
  // another user with that same password, a null hash, a non-bcrypt value or no user at all stay
  // silent.
  const Case cases[] = {
      {"seeded", "admin", bcrypt("pelix"), true},
      {"changed", "admin", bcrypt("something else"), false},
      {"another account", "alice", bcrypt("pelix"), false},
      {"null hash", "admin", std::nullopt, false},
      {"not bcrypt", "admin", std::string("plain"), false},
      {"no account", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    apptest::Db db;
    if (c.user) {
      auto l = db.pool->acquire();
      // The optional hash is bound directly, so the null-hash row stores NULL in password_hash.
      l->execute("INSERT INTO users (username, password_hash) VALUES (?, ?)", *c.user, c.hash);
    }
    diag::Capture cap;
    run_sync(app::warn_if_default_password(db.pool));
    EXPECT_EQ(cap.count(warning), c.warned ? 1u : 0u) << c.what;
  }
  // A database without the table gives no message and no failure.
  testsupport::TempDir dir;
  // A pool on a new file has no users table. warn_if_default_password must pass it by without a
  // message.
  db::PoolOptions o;
  o.path = (dir / "empty.db").string();
  auto empty = db::Pool::open(o);
  diag::Capture cap;
  run_sync(app::warn_if_default_password(empty));
  EXPECT_EQ(cap.count(warning), 0u);
}

TEST(InspectionLimit, SettingToBytes) {
  struct Case {
    std::optional<std::string> v;
    uint64_t bytes;
  };
  // The value is trimmed and one leading + is accepted; n from 1 to 32768 becomes n × 1024 bytes.
  // So 64 gives 65536 and 32768 gives 33554432. Zero, above-range, negative, suffixed,
  // double-signed, overflowing, empty and absent values all fall back to 131072 (128 × 1024).
  const Case cases[] = {
      {" 64 ", 65536},   {"+64", 65536},     {"32768", 33554432}, {"1", 1024},      {"0", 131072},
      {"32769", 131072}, {"-5", 131072},     {"64kb", 131072},    {std::nullopt, 131072}, {"", 131072},
      {"++64", 131072},  {"99999999999999999999", 131072},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::inspection_limit_from(c.v), c.bytes) << c.v.value_or("<none>");
}

TEST(SyslogTarget, DerivedFromTheSettings) {
  struct Case {
    std::optional<std::string> enabled, host, port;
    std::optional<std::string> want;
  };
  // syslog_enabled turns syslog on only when it is 1 after trimming; yes or absent gives nullopt.
  // Host and port are trimmed of ASCII and Unicode spaces, and a blank or absent host gives
  // nullopt. A port out of range or not a number falls back to 514, while +601 reads as 601. An
  // IPv6 host is bracketed before :port.
  const Case cases[] = {
      {"1", "10.1.2.3", std::nullopt, "10.1.2.3:514"},
      {" 1 ", " ::1 ", "5514", "[::1]:5514"},
      {"1", "10.1.2.3", "70000", "10.1.2.3:514"},
      {"1", "logs.example", "+601", "logs.example:601"},
      {"1", "h", "abc", "h:514"},
      {"yes", "10.1.2.3", "514", std::nullopt},
      {std::nullopt, "10.1.2.3", "514", std::nullopt},
      {"1", "   ", "514", std::nullopt},
      {"1", std::nullopt, "514", std::nullopt},
      {"1\xC2\xA0", "\xE2\x80\x83" "10.1.2.3\xE3\x80\x80", "\xE2\x80\x82" "5514\xC2\xA0", "10.1.2.3:5514"},
      {"1", "\xC2\xA0", "514", std::nullopt},
  };
  for (const auto& c : cases) {
    apptest::Db db;
    if (c.enabled) db.set("syslog_enabled", *c.enabled);
    if (c.host) db.set("syslog_host", *c.host);
    if (c.port) db.set("syslog_port", *c.port);
    EXPECT_EQ(run_sync(routes::settings::syslog_target(db.pool)), c.want) << c.host.value_or("<none>");
  }
}

TEST(ManagementCertSetting, TrimmedOrTheDefault) {
  struct Case {
    std::optional<std::string> v;
    std::string want;
  };
  // The stored name is trimmed of ASCII and Unicode spaces, and a blank or absent value gives the
  // default name.
  const Case cases[] = {{std::nullopt, "morvane"}, {"  ", "morvane"}, {" mine ", "mine"}, {"morvane", "morvane"},
                       {"\xC2\xA0mine\xE3\x80\x80", "mine"}, {"\xE2\x80\x83", "morvane"}};
  for (const auto& c : cases) {
    apptest::Db db;
    if (c.v) db.set("management_cert", *c.v);
    EXPECT_EQ(run_sync(routes::settings::get_management_cert(db.pool)), c.want);
  }
}

}  // namespace

namespace {

TEST(CipherSetting, AnyUnsupportedNameOffersEverySuiteWithAWarning) {
  const std::string one(tls::suite_name(tls::Suite::Tls13Aes128GcmSha256));
  const std::string other(tls::suite_name(tls::Suite::EcdheRsaAes256GcmSha384));
  struct Case {
    std::optional<std::string> stored;
    tls::SuiteSelection want;
    bool warned;
  };
  // Names may be separated by comma and space or by a space alone. A single name this build does
  // not support discards the whole list for all_suites() with a warning. A blank or absent value
  // gives all suites without a warning.
  const Case cases[] = {
      {std::nullopt, tls::all_suites(), false},
      {"  ", tls::all_suites(), false},
      {other + ", " + one, {tls::Suite::Tls13Aes128GcmSha256, tls::Suite::EcdheRsaAes256GcmSha384}, false},
      {one + " NOT_A_SUITE", tls::all_suites(), true},
  };
  for (const auto& c : cases) {
    apptest::Db db;
    if (c.stored) db.set("tls_ciphers", *c.stored);
    diag::Capture cap;
    EXPECT_EQ(testsupport::run_sync(routes::settings::get_tls_ciphers(db.pool)), c.want) << c.stored.value_or("<none>");
    bool warned = false;
    // Only the start and end of the warning are fixed, so the text between them is not checked.
    for (const auto& e : cap.events())
      if (e.message.starts_with("Stored TLS cipher list is unusable (not supported by this build: NOT_A_SUITE.") &&
          e.message.ends_with("); offering all supported suites"))
        warned = true;
    EXPECT_EQ(warned, c.warned) << c.stored.value_or("<none>");
  }
}

}  // namespace
