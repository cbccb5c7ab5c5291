/*
 * Tests how rules_update picks the key that checks rule updates. A readable file rules/key.gpg,
 * relative to the working folder, replaces the built-in key and logs a warning on each read; a
 * missing or unreadable file falls back to the built-in key without one. InFolder runs each such
 * test in a fresh temporary folder so that relative path resolves there. The file also pins the
 * built-in key's shape and where cache_dir puts the rules cache for each DATABASE_URL. It checks
 * how leniently the rule_update_check setting is read, and channel's name, hex and digest helpers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "channel/channel.hpp"
#include "channel/pgp_fixture.hpp"
#include "db/migrate.hpp"
#include "logging/diag.hpp"
#include "pgp_verify/pgp_verify.hpp"
#include "rules_update/rules_update.hpp"
#include "settings/settings.hpp"
#include "support/support.hpp"

namespace {

using testsupport::run_sync;

// The exact warning text. Counting it tells whether trusted_key took the file from disk.
constexpr std::string_view kDiskKeyWarning =
    "Verifying rule updates with a key from disk, not the one built into this binary. Remove the file to go back to "
    "the pinned key.";

// Runs the test from a fresh working folder and goes back afterwards.
class InFolder : public ::testing::Test {
 protected:
  // The old folder is saved before the change and restored in TearDown, so later tests don't run
  // inside a removed temporary folder.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  testsupport::TempDir dir;

 private:
  std::filesystem::path old_;
};

using TrustedKey = InFolder;

TEST_F(TrustedKey, AKeyFileReplacesTheBuiltInKeyWhileItExists) {
  diag::Capture cap;
  EXPECT_EQ(rules_update::trusted_key(), rules_update::builtin_key());
  EXPECT_EQ(cap.count(kDiskKeyWarning), 0u);

  pgpfixture::KeyPair local("Local Mirror <mirror@example.test>", false);
  dir.write("rules/key.gpg", local.public_armoured());
  const std::string data = "manifest\n";
  // Two rounds show the warning comes on every trusted_key call, not once: after round n there are
  // exactly n warnings, each at warn level and naming the path.
  for (int call = 1; call <= 2; ++call) {
    auto r = pgp_verify::verify_detached(rules_update::trusted_key(), data, local.sign(data));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "Local Mirror <mirror@example.test>");
    auto warnings = cap.find(kDiskKeyWarning);
    ASSERT_EQ(warnings.size(), static_cast<size_t>(call));
    EXPECT_EQ(warnings.back().level, diag::Level::warn);
    EXPECT_EQ(warnings.back().field("path"), "rules/key.gpg");
  }

  // An empty file still counts as the disk key and is not replaced by the built-in one, so
  // verification fails with the key-read error.
  dir.write("rules/key.gpg", "");
  auto empty = pgp_verify::verify_detached(rules_update::trusted_key(), data, local.sign(data));
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("the trusted key could not be read: ")) << empty.error();

  std::filesystem::remove(dir / "rules/key.gpg");
  // Earlier warnings are cleared so the zero count below concerns only the call after the file is
  // removed.
  cap.clear();
  EXPECT_EQ(rules_update::trusted_key(), rules_update::builtin_key());
  EXPECT_EQ(cap.count(kDiskKeyWarning), 0u);
}

TEST_F(TrustedKey, AnUnreadableKeyFileMeansTheBuiltInKey) {
  // Both a directory at the key path and a file whose bytes are not UTF-8 make the file
  // unreadable, and each falls back to the built-in key.
  std::filesystem::create_directories(dir / "rules/key.gpg");  // a directory in its place
  EXPECT_EQ(rules_update::trusted_key(), rules_update::builtin_key());
  std::filesystem::remove(dir / "rules/key.gpg");
  dir.write("rules/key.gpg", "\xff\xfe not UTF-8");
  EXPECT_EQ(rules_update::trusted_key(), rules_update::builtin_key());
}

TEST(BuiltInKey, IsOneArmouredPublicBlock) {
  const std::string_view key = rules_update::builtin_key();
  // The exact length pins the embedded block, and the absence of "PRIVATE" keeps private key
  // material out of it.
  EXPECT_EQ(key.size(), 656u);
  EXPECT_TRUE(key.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
  EXPECT_TRUE(key.ends_with("\n-----END PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_EQ(key.find("PRIVATE"), std::string_view::npos);
}

TEST(CacheDir, SitsBesideTheDatabaseFile) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "./rules-cache"},
      {"   ", "./rules-cache"},
      {"sqlite:///var/lib/morvane/data.db", "/var/lib/morvane/rules-cache"},
      {"sqlite:data.db", "./rules-cache"},
      {"/srv/db/x.db", "/srv/db/rules-cache"},
      {"sqlite://state/morvane.db?mode=rwc", "state/rules-cache"},
      {"sqlite:///x.db", "/rules-cache"},
  };
  // The value is copied before the loop because a later setenv may overwrite the storage the
  // getenv pointer refers to.
  const char* saved = std::getenv("DATABASE_URL");
  const std::string keep = saved ? saved : "";
  for (const auto& [url, expected] : cases) {
    if (url) {
      setenv("DATABASE_URL", url, 1);
    } else {
      unsetenv("DATABASE_URL");
    }
    EXPECT_EQ(rules_update::cache_dir().string(), expected) << (url ? url : "(unset)");
  }
  if (saved) {
    setenv("DATABASE_URL", keep.c_str(), 1);
  } else {
    unsetenv("DATABASE_URL");
  }
}

// A value reads as off only when, trimmed of whitespace including a no-break space, it is an off
// word in any case or "0". Empty, "2", "disabled", "on", a missing row and an unreadable database
// all read as on.
TEST(Enabled, ReadsTheSwitchLeniently) {
  testsupport::TempDir dir;
  auto pool = run_sync(db::init("sqlite://" + (dir / "e.db").string()));
  EXPECT_TRUE(run_sync(rules_update::enabled(pool))) << "missing row";
  const std::pair<const char*, bool> cases[] = {
      {"FALSE", false}, {"  no  ", false}, {"Off", false}, {"0", false}, {"\xc2\xa0off\t", false},
      {"2", true},      {"disabled", true}, {"", true},   {"on", true},
  };
  for (const auto& [value, on] : cases) {
    ASSERT_TRUE(run_sync(settings::set(pool, "rule_update_check", value)).ok());
    EXPECT_EQ(run_sync(rules_update::enabled(pool)), on) << "'" << value << "'";
  }
  // Closing the pool makes the read fail, and a failed read also counts as on.
  pool->close();
  EXPECT_TRUE(run_sync(rules_update::enabled(pool))) << "unreadable database";
}

// Accepted: slash-separated segments of ASCII letters, digits, '.', '-' and '_', where "..." is an
// ordinary segment. Refused: empty names, a leading slash, empty segments, a trailing slash, "."
// or ".." segments, spaces, non-ASCII bytes, backslashes and colons.
TEST(ChannelHelpers, SafeRelativeNames) {
  const std::pair<const char*, bool> cases[] = {
      {"sets/core.rules.toml", true}, {"a/.../b", true},     {"lists/tor-exit_v2.txt", true},
      {"", false},                    {"/etc/passwd", false}, {"sets//core.rules.toml", false},
      {"sets/", false},               {"./core", false},      {"sets/../../x", false},
      {"..", false},                  {"my file", false},     {"sets/caf\xc3\xa9", false},
      {"a\\b", false},                {"c:x", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(channel::safe_relative(name), ok) << "'" << name << "'";
}

TEST(ChannelHelpers, DigestsAndHex) {
  // Lowercase, two digits per byte with leading zeros kept; the explicit length 3 keeps the NUL
  // byte in the input.
  EXPECT_EQ(channel::to_hex(std::string("\x00\x0f\xff", 3)), "000fff");
  // The SHA-256 digests of "abc" and of empty input, in lowercase hex.
  EXPECT_EQ(channel::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(channel::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // short_digest keeps the first 12 characters and returns shorter input unchanged.
  EXPECT_EQ(channel::short_digest(channel::sha256_hex("abc")), "ba7816bf8f01");
  EXPECT_EQ(channel::short_digest("abcde"), "abcde");
}

}  // namespace
