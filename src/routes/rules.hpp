// Rule pages of a policy, and the adoption of rule sets imported before sets were tracked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "db/db.hpp"
#include "error/app_error.hpp"

namespace routes::rules {

// Adopts into each policy the rule sets it holds whole and unchanged as untracked imported rules.
// Returns nothing on success, or the error that stopped it; unreadable rule files only make it do less.
boost::asio::awaitable<std::optional<error::AppError>> backfill_rule_sets(db::PoolPtr pool);

}  // namespace routes::rules
