// Helpers for the database tests: opening a migrated database and describing its schema.
#pragma once

#include <string>
#include <vector>

#include "db/db.hpp"

namespace dbtest {

// The schema as text: every table with its columns (order, type, NOT NULL, default, key) and
// foreign keys, every named index and every trigger with its SQL (white space collapsed).
std::string schema_dump(db::Connection& c);

// The URL of database file `name` in `dir`.
std::string url_in(const std::string& dir, const std::string& name = "morvane.db");

// Opens a plain pool on an existing database file without migrating it.
db::PoolPtr open_plain(const std::string& path);

// The value of config_generation.
int64_t generation(db::Connection& c);

}  // namespace dbtest

namespace dbtest {

// Builds an older schema the way earlier releases left it: runs the plain scripts of every migration
// numbered below `first_missing`, in run order, on `c` (no probes, no logs, no code migrations).
void build_older_schema(db::Connection& c, int first_missing);

// Reads the whole result of `sql` as lines of "|"-joined column texts (NULL as "NULL").
std::vector<std::string> rows(db::Connection& c, const std::string& sql);

}  // namespace dbtest
