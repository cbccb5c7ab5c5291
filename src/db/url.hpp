// Reading a database URL ("sqlite://path?option=value") into pool options.
#pragma once

#include <string_view>

#include "db/db.hpp"
#include "util/result.hpp"

namespace db {

// Parses `url` into connection options (create-if-missing switched on, pool numbers at their defaults).
// Accepts "sqlite://" or "sqlite:" followed by a percent-encoded file path and the query options
// mode (ro, rw, rwc, memory), cache (shared, private), immutable (true, false, 1, 0) and vfs.
// Returns the parser's reason on failure; an in-memory database is refused, since pooled connections
// could not share it.
util::Result<PoolOptions> parse_url(std::string_view url);

}  // namespace db
