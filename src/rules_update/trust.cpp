/*
 * Supplies the rule channel's verification key, its cache path and its on/off check. trusted_key
 * prefers a readable, valid UTF-8 file at a relative path and falls back to the built-in key on
 * every failure along the way. cache_dir only computes a path from the database URL and never
 * touches the filesystem. enabled reads one setting through the settings store.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "logging/diag.hpp"
#include "rules_update/rules_update.hpp"
#include "settings/settings.hpp"
#include "util/utf8.hpp"

namespace rules_update {
namespace {

// Morvane's release signing key (Ed25519 primary, Curve25519 encryption subkey), public half only.
// Manifests and bundles are signed with the private half outside the program.
constexpr std::string_view kReleaseKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mDMEayDV3RYJKwYBBAHaRw8BAQdAqXVXBiKkYiHUG1JsTL+QIsCNJ8IxoGFj0C/J\n"
    "yXYRoAe0LU1vcnZhbmUgUmVsZWFzZSBLZXkgPHJlbGVhc2VAbW9ydmFuZS5pbnZh\n"
    "bGlkPoiQBBMWCgA4FiEEsTPlCTQ4j8a6xD4WvBp0OuoR4cEFAmsg1d0CGwMFCwkI\n"
    "BwIGFQoJCAsCBBYCAwECHgECF4AACgkQvBp0OuoR4cG2nwD/cdtXE4CUiC4YRrVV\n"
    "qCfU9RFXzOveHXGC4fAmQ5ptSwYA/32Lg//O3IgKJwLgBdc1dQLCarGIFodygR4H\n"
    "L+l9pAIFuDgEayDV3RIKKwYBBAGXVQEFAQEHQJ7uA55evExy6mQGK4SuKk7s2MFk\n"
    "6EW/7aW+ZwaFsZtFAwEIB4h4BBgWCgAgFiEEsTPlCTQ4j8a6xD4WvBp0OuoR4cEF\n"
    "Amsg1d0CGwwACgkQvBp0OuoR4cHYPgEA+2NQHHo/ch71XvM34yN2Qglpk+4Bogxe\n"
    "s4txxP15S+0A/j9ZGkOCav5kasYN4oaEIj6spaNBipPfzezhoS69FtEO\n"
    "=aOfl\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";

constexpr const char* kKeyFile = "rules/key.gpg";

}  // namespace

std::string_view builtin_key() { return kReleaseKey; }

std::string trusted_key() {
  std::error_code ec;
  // The error_code overload keeps a missing or inaccessible path from throwing. A directory or an
  // absent path falls back to the built-in key, and the relative path is resolved against the
  // working directory.
  if (!std::filesystem::is_regular_file(kKeyFile, ec)) return std::string(kReleaseKey);
  std::ifstream f(kKeyFile, std::ios::binary);
  if (!f) return std::string(kReleaseKey);
  std::ostringstream text;
  text << f.rdbuf();
  // bad() reports a read failure during the copy, so a partly read file is never used.
  if (f.bad()) return std::string(kReleaseKey);
  std::string key = text.str();
  if (!util::utf8::valid(key)) return std::string(kReleaseKey);
  // The warning is logged only on the path that actually returns the key from disk.
  diag::warn("morvane::rules_update",
             "Verifying rule updates with a key from disk, not the one built into this binary. Remove the file to go "
             "back to the pinned key.",
             {{"path", kKeyFile}});
  return key;
}

std::filesystem::path cache_dir() {
  std::string url = config::database_url();
  std::string_view rest(url);
  if (rest.starts_with("sqlite://")) {
    rest.remove_prefix(9);
  } else if (rest.starts_with("sqlite:")) {
    rest.remove_prefix(7);
  }
  std::filesystem::path parent = std::filesystem::path(std::string(rest)).parent_path();
  // A bare file name such as "sqlite:app.db" has an empty parent, so the result is
  // "./rules-cache".
  if (parent.empty()) parent = ".";
  return parent / "rules-cache";
}

boost::asio::awaitable<bool> enabled(db::PoolPtr pool) {
  auto value = co_await settings::get(pool, "rule_update_check");
  if (!value) co_return true;
  std::string v(util::utf8::trim(*value));
  for (auto& c : v) {
    // The lower-casing is ASCII only, so " OFF " becomes "off" after trimming and turns the checks
    // off.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  co_return !(v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace rules_update
