/*
 * Brings the database to the current schema at start-up. init parses the URL, opens the pool
 * through blocking::run, runs the base script and then each numbered migration in a fixed order,
 * and finally records which build wrote the schema. Many migrations go through guarded, which asks
 * a COUNT probe whether their column, table or row already exists and runs the script only when
 * the count is 0. The rest run on every start through every_start, so their scripts must be
 * repeatable. probe and run_script reach the pool through try_run: a failed probe reads as 0,
 * while a failed script ends start-up through stop.
 */
#include <fmt/format.h>

#include "app/fatal.hpp"
#include "db/migrate.hpp"
#include "db/migrate_internal.hpp"
#include "db/scripts.hpp"
#include "db/url.hpp"
#include "logging/diag.hpp"
#include "routes/rules.hpp"
#include "settings/settings.hpp"

namespace db {
namespace detail {

// Forwards to app::startup_failure. The [[noreturn]] declaration is what lets callers such as init
// dereference a checked result right after the failing branch, with no else.
void stop(const std::string& message) { app::startup_failure(message); }

boost::asio::awaitable<int64_t> probe(PoolPtr pool, std::string sql) {
  // The SQL is copied into the callable so it outlives this frame while the pool runs it. An empty
  // result from query_i64 also reads as 0.
  auto count = [sql](Connection& c) { return c.query_i64(sql).value_or(0); };
  auto r = co_await pool->try_run(std::move(count));
  // A pool failure reads as 0 too. Under guarded, a probe that cannot run therefore counts as "not
  // there yet" and the script is attempted; if the script fails, start-up stops with the script's
  // own message.
  co_return r ? *r : 0;
}

boost::asio::awaitable<void> run_script(PoolPtr pool, int number, std::string script) {
  auto exec = [script](Connection& c) { c.exec(script); };
  auto r = co_await pool->try_run(std::move(exec));
  // {:03} pads the number, so migration 2 reports as "Migration 002 failed: ...".
  if (!r) stop(fmt::format("Migration {:03} failed: {}", number, r.error()));
}

std::string column_probe(std::string_view table, std::string_view column) {
  return fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", table, column);
}

std::string table_probe(std::string_view name) {
  // The type filter means a view or index with this name is not counted.
  return fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'", name);
}

}  // namespace detail

namespace {

using boost::asio::awaitable;
using detail::column_probe;
using detail::table_probe;

// Probe-guarded: runs the script only while the probe finds nothing, then logs its line.
awaitable<void> guarded(PoolPtr pool, int number, std::string probe_sql, std::string_view script,
                        std::string_view line) {
  const int64_t found = co_await detail::probe(pool, std::move(probe_sql));
  // Any positive count means the change is already in place, so a later start does nothing and
  // logs nothing.
  if (found > 0) co_return;
  co_await detail::run_script(pool, number, std::string(script));
  // Reached only after the script succeeded, because run_script stops start-up on failure. The
  // line therefore appears once, on the start that applies the change.
  diag::info(detail::kTarget, line);
}

// Every start: the script is repeatable and logs nothing.
awaitable<void> every_start(PoolPtr pool, int number, std::string_view script) {
  // No probe and no log: the script runs on each start, so it must leave an up-to-date database
  // unchanged.
  co_await detail::run_script(pool, number, std::string(script));
}

}  // namespace

awaitable<bool> table_exists(PoolPtr pool, std::string name) {
  auto count = [name](Connection& c) {
    // Unlike the probe helpers, the name is bound as a parameter rather than pasted into the SQL.
    return c.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name).value_or(0);
  };
  auto r = co_await pool->try_run(std::move(count));
  // A pool failure and a missing table both give false.
  co_return r && *r > 0;
}

awaitable<void> run_migration_002(PoolPtr p) {
  co_await guarded(p, 2, column_probe("sites", "listen_port"), scripts::k002,
                   "Migration 002 applied: added listen_port to sites");
}
awaitable<void> run_migration_004(PoolPtr p) {
  co_await guarded(p, 4, column_probe("waf_rules", "external_id"), scripts::k004,
                   "Migration 004 applied: added external_id to waf_rules");
}
awaitable<void> run_migration_005(PoolPtr p) {
  co_await guarded(p, 5, column_probe("policies", "challenge_threshold"), scripts::k005,
                   "Migration 005 applied: added challenge_threshold to policies");
}
awaitable<void> run_migration_006(PoolPtr p) {
  co_await guarded(p, 6, table_probe("settings"), scripts::k006, "Migration 006 applied: created settings table");
}
awaitable<void> run_migration_007(PoolPtr p) {
  co_await guarded(p, 7, column_probe("policies", "geoip_mode"), scripts::k007,
                   "Migration 007 applied: added country rules to policies");
}
awaitable<void> run_migration_008(PoolPtr p) {
  co_await guarded(p, 8, column_probe("waf_rules", "imported_pattern"), scripts::k008,
                   "Migration 008 applied: added import provenance to waf_rules");
}
awaitable<void> run_migration_009(PoolPtr p) {
  co_await guarded(p, 9, column_probe("sites", "tls_port"), scripts::k009,
                   "Migration 009 applied: added HTTPS columns to sites");
}
awaitable<void> run_migration_010(PoolPtr p) {
  co_await guarded(p, 10, column_probe("certs", "acme_last_attempt"), scripts::k010,
                   "Migration 010 applied: added ACME renewal tracking to certs");
}
awaitable<void> run_migration_011(PoolPtr p) {
  co_await guarded(p, 11, column_probe("sites", "x_frame_value"), scripts::k011,
                   "Migration 011 applied: X-Frame-Options value is now per site");
}
awaitable<void> run_migration_013(PoolPtr p) {
  co_await guarded(p, 13, column_probe("traffic_events", "matched_rules"), scripts::k013,
                   "Migration 013 applied: traffic events record which rules matched");
}
awaitable<void> run_migration_015(PoolPtr p) {
  co_await guarded(p, 15, column_probe("waf_rules", "rule_set"), scripts::k015,
                   "Migration 015 applied: rules record their set, policies record set versions");
}
awaitable<void> run_migration_016(PoolPtr p) {
  // There is no probe, so the backfill is called on every start. Its failure only logs a warning,
  // and start-up goes on with the rule sets not adopted.
  auto failure = co_await routes::rules::backfill_rule_sets(p);
  if (failure) diag::warn(detail::kTarget, fmt::format("Could not adopt pre-0.6.0 rule sets: {}", failure->display()));
}
awaitable<void> run_migration_017(PoolPtr p) {
  co_await guarded(p, 17, table_probe("site_ports"), scripts::k017,
                   "Migration 017 applied: a site can answer on more than one port");
}
// Once 027 has moved the exclusions to policies, the per-site table must not come back.
awaitable<void> run_migration_018(PoolPtr p) {
  const int64_t found = co_await detail::probe(p, table_probe("site_rule_exclusions"));
  if (found > 0) co_return;
  // The first probe alone cannot tell a database that never had the per-site table from one where
  // it is gone. Finding policy_rule_exclusions separates the two cases. Both a failed probe and a
  // failed check read as "absent", so the script then runs.
  const bool moved = co_await table_exists(p, "policy_rule_exclusions");
  if (moved) co_return;
  co_await detail::run_script(p, 18, std::string(scripts::k018));
  diag::info(detail::kTarget, "Migration 018 applied: a site can exclude a rule");
}
awaitable<void> run_migration_019(PoolPtr p) {
  co_await guarded(p, 19, column_probe("traffic_events", "detection"), scripts::k019,
                   "Migration 019 applied: traffic records say what the WAF would have done");
}
awaitable<void> run_migration_020(PoolPtr p) {
  co_await guarded(p, 20, column_probe("waf_rules", "cloned_from_set"), scripts::k020,
                   "Migration 020 applied: a cloned rule is a custom rule");
}
awaitable<void> run_migration_021(PoolPtr p) {
  // A column probe also reads 0 when the table is missing, so it cannot tell "column not added"
  // from "table gone". The table_exists check below settles this and skips the script when there
  // is no table to alter.
  const int64_t found = co_await detail::probe(p, column_probe("site_rule_exclusions", "client_cidr"));
  if (found > 0) co_return;
  const bool exists = co_await table_exists(p, "site_rule_exclusions");
  if (!exists) co_return;
  co_await detail::run_script(p, 21, std::string(scripts::k021));
  diag::info(detail::kTarget, "Migration 021 applied: an exclusion can name a client address");
}
awaitable<void> run_migration_022(PoolPtr p) {
  co_await guarded(p, 22, column_probe("users", "role"), scripts::k022,
                   "Migration 022 applied: accounts have roles, and sessions can be ended");
}
awaitable<void> run_migration_023(PoolPtr p) {
  co_await guarded(p, 23, table_probe("site_aliases"), scripts::k023,
                   "Migration 023 applied: a site can answer for more than one hostname");
}
awaitable<void> run_migration_024(PoolPtr p) {
  co_await guarded(p, 24, table_probe("ip_rules"), scripts::k024,
                   "Migration 024 applied: an address can be allowed or blocked outright");
}
awaitable<void> run_migration_025(PoolPtr p) {
  // Probed before the every-start script so the log can tell a first application from a repeat: a
  // table missing before the run means this start created it.
  const int64_t before = co_await detail::probe(p, table_probe("config_generation"));
  const bool absent = before == 0;
  co_await every_start(p, 25, scripts::k025);
  if (absent) {
    diag::info(detail::kTarget,
               "Migration 025 applied: inspection caches its configuration and notices every change");
  }
}
awaitable<void> run_migration_026(PoolPtr p) {
  co_await guarded(p, 26, table_probe("ip_list_feeds"), scripts::k026,
                   "Migration 026 applied: published IP lists can be switched on per list");
}
// Migrations 028, 030 and 033 to 035 have no probe and run their scripts on every start.
awaitable<void> run_migration_028(PoolPtr p) { co_await every_start(p, 28, scripts::k028); }
awaitable<void> run_migration_030(PoolPtr p) { co_await every_start(p, 30, scripts::k030); }
awaitable<void> run_migration_032(PoolPtr p) {
  co_await guarded(p, 32, column_probe("sites", "affinity"), scripts::k032,
                   "Migration 032 applied: a site can pin a client to one backend");
}
awaitable<void> run_migration_033(PoolPtr p) { co_await every_start(p, 33, scripts::k033); }
awaitable<void> run_migration_034(PoolPtr p) { co_await every_start(p, 34, scripts::k034); }
awaitable<void> run_migration_035(PoolPtr p) { co_await every_start(p, 35, scripts::k035); }
awaitable<void> run_migration_036(PoolPtr p) {
  co_await guarded(p, 36, column_probe("policies", "smart_protect"), scripts::k036,
                   "Migration 036 applied: a policy can refuse an address its rules keep refusing");
}
awaitable<void> run_migration_037(PoolPtr p) {
  co_await guarded(p, 37, column_probe("sites", "backend_tls_insecure"), scripts::k037,
                   "Migration 037 applied: a site can reach an HTTPS backend that has its own certificate");
}
awaitable<void> run_migration_038(PoolPtr p) {
  // This probes a row, not the schema: the script runs while no tutorial_hidden setting exists. It
  // relies on 006 having created the settings table earlier in init. If the query fails, the count
  // reads 0 and the script runs.
  co_await guarded(p, 38, "SELECT COUNT(*) FROM settings WHERE key = 'tutorial_hidden'", scripts::k038,
                   "Migration 038 applied: the tutorial opens at sign-in on a new installation");
}

awaitable<PoolPtr> init(std::string database_url) {
  // A malformed URL ends start-up before anything is opened, and the message repeats the URL as
  // given.
  auto opts = parse_url(database_url);
  if (!opts) detail::stop(fmt::format("Invalid database URL '{}': {}", database_url, opts.error()));

  PoolOptions o = *opts;
  // Pool::open reports failure by throwing Error. The lambda turns that into a Result, so
  // blocking::run can hand it back and the error reaches stop together with the URL.
  auto open = [o]() -> util::Result<PoolPtr> {
    try {
      return Pool::open(o);
    } catch (const Error& e) {
      return util::err(e.what());
    }
  };
  auto pool = co_await blocking::run(std::move(open));
  if (!pool) detail::stop(fmt::format("Cannot open database '{}': {}", database_url, pool.error()));
  PoolPtr p = *pool;

  {
    // The base script runs on every start without a probe and without run_script, so the number
    // 001 in its failure message comes from this literal.
    auto r = co_await p->try_run([](Connection& c) { c.exec(scripts::k001); });
    if (!r) detail::stop(fmt::format("Migration 001 failed: {}", r.error()));
  }
  co_await run_migration_002(p);
  // Migration 003 has no function of its own; its script runs on every start, between 002 and 004.
  co_await every_start(p, 3, scripts::k003);
  co_await run_migration_004(p);
  co_await run_migration_005(p);
  co_await run_migration_006(p);
  co_await run_migration_007(p);
  co_await run_migration_008(p);
  co_await run_migration_009(p);
  co_await run_migration_010(p);
  co_await run_migration_011(p);
  co_await run_migration_012(p);
  co_await run_migration_013(p);
  co_await run_migration_014(p);
  co_await run_migration_015(p);
  co_await run_migration_016(p);
  co_await run_migration_017(p);
  co_await run_migration_018(p);
  co_await run_migration_019(p);
  co_await run_migration_020(p);
  co_await run_migration_021(p);
  co_await run_migration_022(p);
  co_await run_migration_023(p);
  co_await run_migration_024(p);
  co_await run_migration_025(p);
  co_await run_migration_026(p);
  co_await run_migration_027(p);
  // 029 rebuilds ip_rules and ip_list_feeds, dropping their triggers; 028 puts them back.
  co_await run_migration_029(p);
  co_await run_migration_028(p);
  co_await run_migration_030(p);
  co_await run_migration_031(p);
  co_await run_migration_032(p);
  co_await run_migration_033(p);
  co_await run_migration_034(p);
  co_await run_migration_035(p);
  co_await run_migration_036(p);
  co_await run_migration_037(p);
  co_await run_migration_038(p);

  // Written only after every migration has returned, since any fatal one ends the process first.
  // The value is the MORVANE_VERSION the build was given.
  co_await settings::record(p, "schema_written_by", MORVANE_VERSION);
  diag::info(detail::kTarget, fmt::format("Database ready: {}", database_url));
  co_return p;
}

}  // namespace db
