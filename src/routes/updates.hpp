// The Updates page's count of waiting updates, shown as a badge on every page.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>

#include "db/db.hpp"

namespace routes::updates {

// Rule-set updates the cached manifest offers, plus a held list bundle, plus a held country database.
inline std::atomic<uint64_t> WAITING{0};

// Sets WAITING from the caches beside the database. Never fails.
// Not yet built: returns at once, WAITING stays 0.
boost::asio::awaitable<void> refresh_waiting(db::PoolPtr pool);

}  // namespace routes::updates
