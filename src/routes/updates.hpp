// The Updates page's shared values that the update channels read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace db {
class Pool;
using PoolPtr = std::shared_ptr<Pool>;
}  // namespace db

namespace routes::updates {

// Whether automatic apply is on for a channel's setting `key`: absent means on, except for
// "auto_apply_rules", which defaults to off; otherwise on exactly when the trimmed value is "1".
// Not yet built: returns that reading of the setting; the Updates page owns it.
boost::asio::awaitable<bool> auto_apply(db::PoolPtr pool, std::string key);

// Rule-set updates the cached manifest offers, plus a held list bundle, plus a held country database.
inline std::atomic<uint64_t> WAITING{0};

// Sets WAITING from the caches beside the database. Never fails.
// Not yet built: returns at once, WAITING stays 0.
boost::asio::awaitable<void> refresh_waiting(db::PoolPtr pool);

}  // namespace routes::updates
