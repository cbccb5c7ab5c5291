// Rule pages of a policy, and the adoption of rule sets imported before sets were tracked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/db.hpp"
#include "util/result.hpp"

namespace routes::rules {

// Adopts into each policy the rule sets it holds whole and unchanged as untracked imported rules.
// Returns the error that stopped it; problems with the rule files only make it do less.
boost::asio::awaitable<util::Status> backfill_rule_sets(db::PoolPtr pool);

}  // namespace routes::rules
