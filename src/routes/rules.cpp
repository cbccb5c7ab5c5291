#include "routes/rules.hpp"

namespace routes::rules {

// Not yet built: returns success without adopting anything.
boost::asio::awaitable<util::Status> backfill_rule_sets(db::PoolPtr pool) { co_return util::Status(); }

}  // namespace routes::rules
