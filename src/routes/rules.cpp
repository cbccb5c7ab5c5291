#include "routes/rules.hpp"

namespace routes::rules {

// Not yet built: returns no error without adopting anything.
boost::asio::awaitable<std::optional<error::AppError>> backfill_rule_sets(db::PoolPtr pool) {
  co_return std::nullopt;
}

}  // namespace routes::rules
