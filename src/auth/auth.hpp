// Session signing secret and key, and the same-origin guard of the management interface.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "db/db.hpp"
#include "http/cookies.hpp"
#include "http/router.hpp"

namespace auth {

// The stored `cookie_secret` when it is at least 64 bytes long (returned unchanged); otherwise a new
// one of 128 lower-case hex digits from 64 random bytes, stored first (a failed write is only logged).
// A stored value that is too short is replaced with a warning. Never fails.
boost::asio::awaitable<std::string> ensure_secret(db::PoolPtr pool);

// The 64-byte session-cookie key for `secret`: its bytes padded with '0' to 64, the first 64 used.
http::CookieKey make_key(std::string_view secret);

// The layer that refuses changing requests coming from another page.
// Not yet built: returns a layer that passes every request on.
http::Layer same_origin_only();

}  // namespace auth
