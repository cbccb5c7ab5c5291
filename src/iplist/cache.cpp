#include "iplist/cache.hpp"

namespace iplist {

// Not yet built: returns null (no policy has lists, so every address is on no list).
boost::asio::awaitable<ListsPtr> policy_lists(db::PoolPtr, int64_t) { co_return nullptr; }

// Not yet built: returns nothing (the address is on no list).
std::optional<Listed> Lists::check(const boost::asio::ip::address&) const { return std::nullopt; }

}  // namespace iplist
