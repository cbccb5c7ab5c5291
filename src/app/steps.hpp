// Small start-up routines that have no life outside the start-up sequence.
#pragma once

#include <boost/asio/awaitable.hpp>


#include "db/db.hpp"

namespace app {

// Logs a warning while the account "admin" still has the password that earlier versions seeded.
// A failed query, a missing account or hash, or a hash bcrypt cannot check give no message.
boost::asio::awaitable<void> warn_if_default_password(db::PoolPtr pool);

}  // namespace app
