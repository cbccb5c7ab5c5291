// Helpers shared by the migration files; not part of the db module's contract.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "db/db.hpp"

namespace db::detail {

inline constexpr std::string_view kTarget = "morvane::db";

// Ends start-up with exit status 101 and `message` on standard error.
[[noreturn]] void stop(const std::string& message);

// Runs a count query; a failure counts as 0.
boost::asio::awaitable<int64_t> probe(PoolPtr pool, std::string sql);

// Runs `script` on one pooled connection; a failure ends start-up with "Migration NNN failed: {}".
boost::asio::awaitable<void> run_script(PoolPtr pool, int number, std::string script);

// A column probe: the rows of the table-info pragma of `table` named `column`.
std::string column_probe(std::string_view table, std::string_view column);
// A table probe: the rows of sqlite_master of type 'table' named `name`.
std::string table_probe(std::string_view name);

}  // namespace db::detail
