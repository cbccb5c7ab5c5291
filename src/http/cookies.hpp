// Cookies of a request and signed cookies: a value carries an HMAC-SHA-256 of its name and value under
// a 64-byte key, so a client can read it but not forge or alter it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

using CookieKey = std::array<uint8_t, 64>;

// One Set-Cookie to send.
struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  bool http_only = true;
  bool secure = true;
  std::string same_site = "Strict";     // "Strict", "Lax" or "None"; empty leaves it out
  std::optional<int64_t> max_age;       // seconds; 0 removes the cookie
};

// The Set-Cookie header value for `c`. The value is percent-encoded where it holds bytes a cookie
// value cannot carry; nullopt when the name or an attribute holds control bytes, separators or spaces.
std::optional<std::string> set_cookie_value(const Cookie& c);

// The cookies a request sent, with a signing key for the signed ones. Copyable, cheap.
class CookieJar {
 public:
  CookieJar(const Request& req, const CookieKey& key);

  // The decoded value of the first cookie named `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // The value of a signed cookie when its signature holds under the key, else nullopt.
  std::optional<std::string> get_signed(std::string_view name) const;

  // Signs `c.value` under the key and adds the Set-Cookie to `res`. False (nothing added) when the
  // cookie cannot be written (see set_cookie_value).
  bool add_signed(Response& res, Cookie c) const;
  // Adds a Set-Cookie that removes the cookie `name` at `path`.
  void remove(Response& res, std::string_view name, std::string_view path = "/") const;

  // The signed form of `value` for cookie `name` (what add_signed stores).
  std::string sign(std::string_view name, std::string_view value) const;
  // The value inside a signed form, when its signature holds.
  std::optional<std::string> verify(std::string_view name, std::string_view signed_value) const;

 private:
  std::vector<std::pair<std::string, std::string>> cookies_;
  CookieKey key_;
};

}  // namespace http
