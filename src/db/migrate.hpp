// Opening Morvane's database and bringing it to the current schema at every start.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "db/db.hpp"

namespace db {

// Parses the URL, opens the pool, runs the base script and migrations 002 to 038 in their fixed order,
// stamps `schema_written_by` and returns the pool. Every failure it does not tolerate ends the process
// with exit status 101 and its message on standard error; it never returns an error.
boost::asio::awaitable<PoolPtr> init(std::string database_url);

// True when a table named `name` exists; false when it does not or the query fails.
boost::asio::awaitable<bool> table_exists(PoolPtr pool, std::string name);

// The numbered migrations, in the order init awaits them (029 runs before 028). Each either does its
// work, logs a warning and goes on, or ends the process with its failure message.
boost::asio::awaitable<void> run_migration_002(PoolPtr pool);
boost::asio::awaitable<void> run_migration_004(PoolPtr pool);
boost::asio::awaitable<void> run_migration_005(PoolPtr pool);
boost::asio::awaitable<void> run_migration_006(PoolPtr pool);
boost::asio::awaitable<void> run_migration_007(PoolPtr pool);
boost::asio::awaitable<void> run_migration_008(PoolPtr pool);
boost::asio::awaitable<void> run_migration_009(PoolPtr pool);
boost::asio::awaitable<void> run_migration_010(PoolPtr pool);
boost::asio::awaitable<void> run_migration_011(PoolPtr pool);
boost::asio::awaitable<void> run_migration_012(PoolPtr pool);
boost::asio::awaitable<void> run_migration_013(PoolPtr pool);
boost::asio::awaitable<void> run_migration_014(PoolPtr pool);
boost::asio::awaitable<void> run_migration_015(PoolPtr pool);
boost::asio::awaitable<void> run_migration_016(PoolPtr pool);
boost::asio::awaitable<void> run_migration_017(PoolPtr pool);
boost::asio::awaitable<void> run_migration_018(PoolPtr pool);
boost::asio::awaitable<void> run_migration_019(PoolPtr pool);
boost::asio::awaitable<void> run_migration_020(PoolPtr pool);
boost::asio::awaitable<void> run_migration_021(PoolPtr pool);
boost::asio::awaitable<void> run_migration_022(PoolPtr pool);
boost::asio::awaitable<void> run_migration_023(PoolPtr pool);
boost::asio::awaitable<void> run_migration_024(PoolPtr pool);
boost::asio::awaitable<void> run_migration_025(PoolPtr pool);
boost::asio::awaitable<void> run_migration_026(PoolPtr pool);
boost::asio::awaitable<void> run_migration_027(PoolPtr pool);
boost::asio::awaitable<void> run_migration_028(PoolPtr pool);
boost::asio::awaitable<void> run_migration_029(PoolPtr pool);
boost::asio::awaitable<void> run_migration_030(PoolPtr pool);
boost::asio::awaitable<void> run_migration_031(PoolPtr pool);
boost::asio::awaitable<void> run_migration_032(PoolPtr pool);
boost::asio::awaitable<void> run_migration_033(PoolPtr pool);
boost::asio::awaitable<void> run_migration_034(PoolPtr pool);
boost::asio::awaitable<void> run_migration_035(PoolPtr pool);
boost::asio::awaitable<void> run_migration_036(PoolPtr pool);
boost::asio::awaitable<void> run_migration_037(PoolPtr pool);
boost::asio::awaitable<void> run_migration_038(PoolPtr pool);

// Logs what moving site exclusions to their policies changes (dropped and widened exclusions).
// Reads only; a failing query shortens the report. Used by migration 027 before its transaction.
boost::asio::awaitable<void> report_exclusion_moves(PoolPtr pool);
// Logs how many IP list entries and switched-on lists are copied into each policy, and which sites
// lose their IP lists for want of a policy. Reads only; never fails.
boost::asio::awaitable<void> report_ip_list_moves(PoolPtr pool);

}  // namespace db
