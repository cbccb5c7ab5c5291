// The per-policy list cache that the request path reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "iplist/ranges.hpp"

namespace db {
class Pool;
using PoolPtr = std::shared_ptr<Pool>;
}  // namespace db

namespace iplist {

// The compiled lists of `policy` for the current configuration generation and published version.
// Null when the policy has no lists (callers treat that as an address on no list). Never fails.
boost::asio::awaitable<ListsPtr> policy_lists(db::PoolPtr pool, int64_t policy);

}  // namespace iplist
