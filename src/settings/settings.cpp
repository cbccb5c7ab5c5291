/*
 * Wraps the settings table in read and upsert helpers. The blocking *_on forms run SQL on a given
 * connection, and the coroutine forms hand them to the pool's workers. Reads turn every exception
 * into nullopt, writes turn database errors into a Status, and record only logs a failed set.
 */
#include "settings/settings.hpp"

#include <fmt/format.h>

#include "logging/diag.hpp"

namespace settings {

std::optional<std::string> get_on(db::Connection& c, const std::string& key) {
  try {
    // Any std::exception is reported as "no value", the same as an absent row.
    return c.query_text("SELECT value FROM settings WHERE key = ?", key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

util::Status set_on(db::Connection& c, const std::string& key, const std::string& value) {
  try {
    // SQLite's ON CONFLICT(key) upsert needs a uniqueness constraint on key. excluded.* is the row
    // being inserted, so an existing key takes the new value and timestamp.
    c.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value);
    return {};
  } catch (const db::Error& e) {
    return util::err(e.what());
  }
}

boost::asio::awaitable<std::optional<std::string>> get(db::PoolPtr pool, std::string key) {
  try {
    // Named, not a temporary: GCC 12 destroys a capturing temporary inside co_await twice.
    auto read = [key](db::Connection& c) { return get_on(c, key); };
    co_return co_await pool->run(std::move(read));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

boost::asio::awaitable<util::Status> set(db::PoolPtr pool, std::string key, std::string value) {
  auto write = [key, value](db::Connection& c) { return set_on(c, key, value); };
  // Two failure layers: a pool error from try_run becomes err here, while set_on's own Status is
  // passed through unchanged.
  auto r = co_await pool->try_run(std::move(write));
  if (!r) co_return util::err(r.error());
  co_return *r;
}

boost::asio::awaitable<void> record(db::PoolPtr pool, std::string key, std::string value) {
  auto r = co_await set(pool, key, value);
  if (!r) diag::warn("morvane::settings", fmt::format("Could not save a setting: {}", r.error()), {{"key", key}});
}

}  // namespace settings
