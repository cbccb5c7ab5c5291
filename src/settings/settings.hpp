// The settings key/value store in table `settings`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/db.hpp"
#include "util/result.hpp"

namespace settings {

// The value stored under `key`; nullopt when there is no row or the read failed (nothing is logged).
boost::asio::awaitable<std::optional<std::string>> get(db::PoolPtr pool, std::string key);

// Upserts `key` = `value` with updated_at now; returns the database error unchanged on failure.
boost::asio::awaitable<util::Status> set(db::PoolPtr pool, std::string key, std::string value);

// As set, but a failure is only logged: "Could not save a setting: {}" with field `key`.
boost::asio::awaitable<void> record(db::PoolPtr pool, std::string key, std::string value);

// Blocking forms of the same, for code already running on the worker pool.
std::optional<std::string> get_on(db::Connection& c, const std::string& key);
util::Status set_on(db::Connection& c, const std::string& key, const std::string& value);

}  // namespace settings
