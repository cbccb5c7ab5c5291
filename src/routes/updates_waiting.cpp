/*
 * Defines refresh_waiting as a coroutine that finishes at once and never uses the pool.
 */
#include "routes/updates.hpp"

namespace routes::updates {

boost::asio::awaitable<void> refresh_waiting(db::PoolPtr) { co_return; }

}  // namespace routes::updates
