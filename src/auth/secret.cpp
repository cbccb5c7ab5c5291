/*
 * Provides the cookie signing secret and the fixed-size cookie key derived from it. A stored
 * secret of at least 64 bytes is reused; otherwise random hex is generated and stored. The
 * same-origin layer here passes requests through.
 */
#include <sys/random.h>

#include <array>

#include "auth/auth.hpp"
#include "logging/diag.hpp"
#include "settings/settings.hpp"

namespace auth {

namespace {

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom can return fewer bytes than asked for, or -1, so the loop keeps asking until every
    // byte has arrived.
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case hex digits, high nibble first: 0xA7 gives "a7". So 64 bytes
  // give 128 characters.
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::string> ensure_secret(db::PoolPtr pool) {
  auto stored = co_await settings::get(pool, "cookie_secret");
  if (stored && stored->size() >= 64) co_return *stored;
  if (stored) diag::warn("morvane::auth", "Stored cookie secret is too short; generating a new one");
  std::string fresh = random_hex(64);
  co_await settings::record(pool, "cookie_secret", fresh);
  diag::info("morvane::auth", "Generated a cookie signing key and stored it in the database");
  co_return fresh;
}

// Copies at most key.size() bytes of the secret, so a 128-character secret uses only its first 64.
// A shorter secret leaves the rest of the key as '0'.
http::CookieKey make_key(std::string_view secret) {
  http::CookieKey key;
  key.fill('0');
  for (size_t i = 0; i < key.size() && i < secret.size(); ++i) key[i] = static_cast<uint8_t>(secret[i]);
  return key;
}

http::Layer same_origin_only() {
  return [](http::Request& req, const http::Handler& next) { return next(req); };
}

}  // namespace auth
