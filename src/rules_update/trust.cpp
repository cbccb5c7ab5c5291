#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logging/diag.hpp"
#include "rules_update/rules_update.hpp"
#include "settings/settings.hpp"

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

// The same answer as config::database_url: DATABASE_URL when set and not blank, else the default.
std::string database_url() {
  const char* v = std::getenv("DATABASE_URL");
  if (v) {
    std::string_view s(v);
    if (s.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) return std::string(s);
  }
  return "sqlite://morvane.db";
}

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Removes Unicode white space from both ends of UTF-8 text.
std::string trim(const std::string& s) {
  static const std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  std::string_view v(s);
  for (bool again = true; again;) {
    again = false;
    for (auto sp : kSpaces) {
      if (v.starts_with(sp)) {
        v.remove_prefix(sp.size());
        again = true;
      }
      if (v.ends_with(sp)) {
        v.remove_suffix(sp.size());
        again = true;
      }
    }
  }
  return std::string(v);
}

}  // namespace

std::string_view builtin_key() { return kReleaseKey; }

std::string trusted_key() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(kKeyFile, ec)) return std::string(kReleaseKey);
  std::ifstream f(kKeyFile, std::ios::binary);
  if (!f) return std::string(kReleaseKey);
  std::ostringstream text;
  text << f.rdbuf();
  if (f.bad()) return std::string(kReleaseKey);
  std::string key = text.str();
  if (!valid_utf8(key)) return std::string(kReleaseKey);
  diag::warn("morvane::rules_update",
             "Verifying rule updates with a key from disk, not the one built into this binary. Remove the file to go "
             "back to the pinned key.",
             {{"path", kKeyFile}});
  return key;
}

std::filesystem::path cache_dir() {
  std::string url = database_url();
  std::string_view rest(url);
  if (rest.starts_with("sqlite://")) {
    rest.remove_prefix(9);
  } else if (rest.starts_with("sqlite:")) {
    rest.remove_prefix(7);
  }
  std::filesystem::path parent = std::filesystem::path(std::string(rest)).parent_path();
  if (parent.empty()) parent = ".";
  return parent / "rules-cache";
}

boost::asio::awaitable<bool> enabled(db::PoolPtr pool) {
  auto value = co_await settings::get(pool, "rule_update_check");
  if (!value) co_return true;
  std::string v = trim(*value);
  for (auto& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  co_return !(v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace rules_update
