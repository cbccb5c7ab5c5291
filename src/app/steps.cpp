/*
 * Checks at start-up whether the administrator account still has the seeded password. The stored
 * hash is read through the pool, and the bcrypt comparison then runs through blocking::run.
 * Nothing stops start-up: each failure or mismatch simply returns.
 */
#include "app/steps.hpp"

#include <crypt.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "logging/diag.hpp"

namespace app {

namespace {

// The password earlier versions seeded for the first administrator.
constexpr const char* kSeededPassword = "pelix";

// Only hashes of at least four characters that begin "$2" reach crypt_r. crypt_r re-hashes the
// password with the salt and cost taken from the hash, so an identical string means a match. A
// null result or a leading '*' is crypt's failure output and counts as no match.
bool bcrypt_matches(const std::string& password, const std::string& hash) {
  if (hash.size() < 4 || hash[0] != '$' || hash[1] != '2') return false;
  // crypt_data is large, so it lives on the heap. It is zeroed before the first crypt_r call.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (!out || out[0] == '*') return false;
  return hash == out;
}

}  // namespace

boost::asio::awaitable<void> warn_if_default_password(db::PoolPtr pool) {
  std::optional<std::string> hash;
  try {
    auto read = [](db::Connection& c) {
      return c.query_text("SELECT password_hash FROM users WHERE username = ?", "admin");
    };
    hash = co_await pool->run(std::move(read));
  } catch (const std::exception&) {
    // A failing query ends the check quietly, so start-up goes on.
    co_return;
  }
  if (!hash) co_return;
  // A named callable: GCC 12 mishandles capturing lambda temporaries inside co_await.
  auto check = [h = *hash] { return bcrypt_matches(kSeededPassword, h); };
  bool seeded = co_await blocking::run(std::move(check));
  if (seeded)
    diag::warn("morvane::auth",
               fmt::format("The '{}' account is still using the password seeded by an earlier version. Change it under "
                           "Account in the GUI — anyone who can reach the management port knows it.",
                           "admin"));
}

}  // namespace app
