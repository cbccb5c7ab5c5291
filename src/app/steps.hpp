// Small start-up routines that have no life outside the start-up sequence.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace app {

// Logs a warning while the account "admin" still has the password that earlier versions seeded.
// A failed query, a missing account or hash, or a hash bcrypt cannot check give no message.
boost::asio::awaitable<void> warn_if_default_password(db::PoolPtr pool);

// The body-inspection limit in bytes for a `request_body_inspect_kb` value: the trimmed value as an
// unsigned whole number (optional leading "+") from 1 to 32768, times 1024; otherwise 131072.
uint64_t inspection_limit_bytes(const std::optional<std::string>& setting);

}  // namespace app
