// The migrations whose work includes code: pattern corrections and the moves of IP lists,
// exclusions and upstreams.
#include <fmt/format.h>

#include <vector>

#include "db/migrate.hpp"
#include "db/migrate_internal.hpp"
#include "db/scripts.hpp"
#include "logging/diag.hpp"

namespace db {
namespace {

using boost::asio::awaitable;

// Each kOld pattern is compared with stored rules by exact string equality, so changing one
// character here makes its correction find no rows. Each kNew pattern is what those rows hold
// afterwards.
constexpr std::string_view kOldChaining =
    R"re([;|`]\s*(ls|cat|id|whoami|uname|wget|curl|bash|sh|python|perl|nc|netcat))re";
// The new chaining pattern only adds a trailing \b, so a command name must end at a word boundary
// to match.
constexpr std::string_view kNewChaining =
    R"re([;|`]\s*(ls|cat|id|whoami|uname|wget|curl|bash|sh|python|perl|nc|netcat)\b)re";
constexpr std::string_view kOldDoubleEncoding = R"re((%[0-9a-fA-F]{2}){2,}|%25[0-9a-fA-F]{2})re";
constexpr std::string_view kNewDoubleEncoding = R"re((?i)%25[0-9a-fA-F]{2}|%%[0-9a-fA-F]{2})re";
constexpr std::string_view kOldAdminPath =
    R"re((?i)/(admin|wp-admin|phpmyadmin|manager|console|actuator|\.env|\.git|phpinfo\.php|server-status|web\.config))re";
constexpr std::string_view kNewAdminPath =
    R"re((?i)(^/(admin|wp-admin|phpmyadmin|manager|console|actuator)(/|\?|$)|/(\.env|\.git(/|$)|phpinfo\.php|server-status|web\.config)))re";

// One pattern correction: rows whose pattern is exactly `from` (and, when set, whose catalogue
// number is `external_id`) get `to`.
struct Correction {
  // When empty, the correction touches every row holding `from`, whatever its catalogue number.
  std::optional<int64_t> external_id;
  // These are views into the constants above, which have static storage, so they stay valid inside
  // the pooled callable.
  std::string_view from;
  std::string_view to;
};

// Runs the corrections one statement at a time and sums each statement's own change count, so rows
// touched by triggers are not counted. A statement that succeeded stays applied when a later one fails.
awaitable<void> correct_patterns(PoolPtr pool, int number, std::vector<Correction> fixes,
                                 std::string_view applied_format) {
  struct Outcome {
    int64_t changed = 0;
    std::optional<std::string> error;
  };
  // The corrections are copied into the callable, which runs them all on one connection, in vector
  // order.
  auto work = [fixes](Connection& c) {
    Outcome o;
    for (const auto& f : fixes) {
      try {
        if (f.external_id) {
          // Both filters apply, so a row with this catalogue number whose pattern already differs
          // from `from` keeps its pattern.
          o.changed += c.execute("UPDATE waf_rules SET pattern = ? WHERE external_id = ? AND pattern = ?", f.to,
                                 *f.external_id, f.from);
        } else {
          o.changed += c.execute("UPDATE waf_rules SET pattern = ? WHERE pattern = ?", f.to, f.from);
        }
      } catch (const Error& e) {
        // The first failing statement ends the loop, and the corrections after it are not tried on
        // this start.
        o.error = e.what();
        break;
      }
    }
    return o;
  };
  auto r = co_await pool->try_run(std::move(work));
  // A pool failure and a statement failure end up in the same error. Both only warn, so this
  // helper never stops start-up.
  std::optional<std::string> error = r ? r->error : std::optional<std::string>(r.error());
  if (error) {
    diag::warn(detail::kTarget, fmt::format("Migration {:03} could not update rule patterns: {}", number, *error));
    co_return;
  }
  // applied_format must hold exactly one {} for the count, and that is checked only when it is
  // formatted. With no probe the corrections run on every start; once no row holds an old pattern,
  // the count is 0 and nothing is logged.
  if (r->changed > 0) diag::info(detail::kTarget, fmt::format(fmt::runtime(applied_format), r->changed));
}

// Runs `script` inside one transaction on one connection, stopping start-up with the migration's
// message when the transaction cannot begin, a statement fails or the commit fails.
awaitable<void> transactional(PoolPtr pool, int number, std::string_view script) {
  enum class Stage { begin, script, commit, done };
  struct Outcome {
    Stage stage = Stage::begin;
    std::string error;
  };
  auto r = co_await pool->try_run([script](Connection& c) {
    Outcome o;
    try {
      // IMMEDIATE takes SQLite's write lock up front, so a busy database fails here, before any
      // statement of the script has run.
      c.exec("BEGIN IMMEDIATE");
    } catch (const Error& e) {
      o.error = e.what();
      return o;
    }
    // stage advances only after a step succeeds, so it tells the caller which message fits the
    // failure.
    o.stage = Stage::script;
    try {
      c.exec(script);
    } catch (const Error& e) {
      o.error = e.what();
      try {
        // A failed rollback is ignored, so the error reported stays the script's own.
        c.exec("ROLLBACK");
      } catch (const Error&) {
      }
      return o;
    }
    o.stage = Stage::commit;
    try {
      c.exec("COMMIT");
    } catch (const Error& e) {
      o.error = e.what();
      try {
        // After a failed commit the rollback is attempted so the connection does not go back to
        // the pool inside an open transaction; its own failure is ignored.
        c.exec("ROLLBACK");
      } catch (const Error&) {
      }
      return o;
    }
    o.stage = Stage::done;
    return o;
  });
  // A connection that could not be had counts as a transaction that could not begin.
  if (!r) detail::stop(fmt::format("Migration {:03} could not start: {}", number, r.error()));
  // Each stop call is [[noreturn]], so the cases do not fall through. Only Stage::done lets the
  // migration go on to log.
  switch (r->stage) {
    case Stage::begin:
      detail::stop(fmt::format("Migration {:03} could not start: {}", number, r->error));
    case Stage::script:
      detail::stop(fmt::format("Migration {:03} failed: {}", number, r->error));
    case Stage::commit:
      detail::stop(fmt::format("Migration {:03} could not commit: {}", number, r->error));
    case Stage::done:
      break;
  }
}

}  // namespace

awaitable<void> run_migration_012(PoolPtr p) {
  std::vector<Correction> fixes;
  // The catalogue number narrows each correction to one bundled rule: 932012 for chaining and
  // 920002 for double encoding. If one row of each still holds its old pattern, changed is 2 and
  // the log reads "corrected 2 bundled rule(s)...".
  fixes.push_back(Correction{932012, kOldChaining, kNewChaining});
  fixes.push_back(Correction{920002, kOldDoubleEncoding, kNewDoubleEncoding});
  co_await correct_patterns(p, 12, std::move(fixes),
                            "Migration 012 applied: corrected {} bundled rule(s) that matched ordinary traffic");
}

awaitable<void> run_migration_014(PoolPtr p) {
  std::vector<Correction> fixes;
  // With no catalogue number, every row still holding the old chaining pattern is corrected. Since
  // 012 runs first in init, a row it already corrected no longer matches and is not counted again
  // here.
  fixes.push_back(Correction{std::nullopt, kOldChaining, kNewChaining});
  fixes.push_back(Correction{std::nullopt, kOldAdminPath, kNewAdminPath});
  co_await correct_patterns(p, 14, std::move(fixes),
                            "Migration 014 applied: corrected {} rule(s) that matched ordinary traffic");
}

awaitable<void> report_exclusion_moves(PoolPtr pool) {
  // Without the per-site table there is nothing to move, and so nothing to report.
  const bool exists = co_await table_exists(pool, "site_rule_exclusions");
  if (!exists) co_return;
  struct Row {
    std::string server_name;
    std::optional<std::string> policy;
    std::optional<int64_t> external_id;
    std::optional<int64_t> rule_id;
    std::string path_prefix;
    std::string client;
    int64_t sites_on_policy = 0;
  };
  auto rows = co_await pool->try_run([](Connection& c) {
    std::vector<Row> out;
    // The LEFT JOIN keeps exclusions whose site has no policy, leaving p.name NULL. The subquery
    // counts the sites on the same policy and yields 0 when waf_policy_id is NULL, because NULL
    // never equals NULL.
    auto st = c.prepare(
        "SELECT s.server_name, p.name, e.external_id, e.rule_id, e.path_prefix, IFNULL(e.client_cidr, ''),"
        " (SELECT COUNT(*) FROM sites o WHERE o.waf_policy_id = s.waf_policy_id)"
        " FROM site_rule_exclusions e JOIN sites s ON s.id = e.site_id"
        " LEFT JOIN policies p ON p.id = s.waf_policy_id ORDER BY e.id");
    while (st.step()) {
      // IFNULL in the query turns a missing client address into '', so an empty client means the
      // exclusion covered every client.
      out.push_back({st.text(0), st.opt_text(1), st.opt_i64(2), st.opt_i64(3), st.text(4), st.text(5), st.i64(6)});
    }
    return out;
  });
  // A failed read gives no report and no error, and migration 027 still goes on after it.
  if (!rows) co_return;
  for (const auto& r : *rows) {
    // The catalogue number wins over the custom rule id; an exclusion with neither is called "a
    // rule".
    std::string label = r.external_id ? fmt::format("rule {}", *r.external_id)
                        : r.rule_id   ? fmt::format("custom rule #{}", *r.rule_id)
                                      : std::string("a rule");
    std::string scope;
    // Example: prefix /api with no client gives " under /api", which is appended straight after
    // the label.
    if (!r.path_prefix.empty() && !r.client.empty()) {
      scope = fmt::format(" under {} for {}", r.path_prefix, r.client);
    } else if (!r.path_prefix.empty()) {
      scope = fmt::format(" under {}", r.path_prefix);
    } else if (!r.client.empty()) {
      scope = fmt::format(" for {}", r.client);
    }
    if (!r.policy) {
      diag::warn(detail::kTarget,
                 fmt::format("Migration 027: dropped the exclusion of {}{} on {} — the site has no policy, so the "
                             "exclusion silenced nothing",
                             label, scope, r.server_name));
    } else if (r.sites_on_policy > 1) {
      diag::warn(detail::kTarget,
                 fmt::format("Migration 027: the exclusion of {}{}, made for {}, now applies to all {} sites using "
                             "policy {}",
                             label, scope, r.server_name, r.sites_on_policy, *r.policy));
    }
  }
}

awaitable<void> report_ip_list_moves(PoolPtr pool) {
  // Both counts go through probe, so a failing query reports 0. With both at 0 there is nothing to
  // copy, and nothing is logged.
  const int64_t entries = co_await detail::probe(pool, "SELECT COUNT(*) FROM ip_rules");
  const int64_t lists = co_await detail::probe(pool, "SELECT COUNT(*) FROM ip_list_feeds WHERE enabled = 1");
  if (entries == 0 && lists == 0) co_return;
  // Example: 5 entries, 1 switched-on list and 3 policies log that 5 entries and 1 list are copied
  // into each of 3 policies.
  const int64_t policies = co_await detail::probe(pool, "SELECT COUNT(*) FROM policies");
  diag::info(detail::kTarget,
             fmt::format("Migration 027: {} IP list entries and {} switched-on published lists are copied into each "
                         "of {} policies",
                         entries, lists, policies));
  auto names = co_await pool->try_run([](Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare("SELECT server_name FROM sites WHERE waf_policy_id IS NULL ORDER BY server_name");
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
  // A failed query, or no sites without a policy, means no warning. The site names are joined with
  // ", ".
  if (names && !names->empty()) {
    diag::warn(detail::kTarget,
               fmt::format("Migration 027: these sites have no policy and no longer get IP lists — attach a policy "
                           "to keep them: {}",
                           fmt::join(*names, ", ")));
  }
}

awaitable<void> run_migration_027(PoolPtr p) {
  // The presence of ip_rules.policy_id marks 027 as done. The reports run before the transaction,
  // so they describe the data as it stood before the move.
  const int64_t found = co_await detail::probe(p, detail::column_probe("ip_rules", "policy_id"));
  if (found > 0) co_return;
  co_await report_exclusion_moves(p);
  co_await report_ip_list_moves(p);
  co_await transactional(p, 27, scripts::k027);
  diag::info(detail::kTarget, "Migration 027 applied: IP lists and rule exclusions now belong to a policy");
}

awaitable<void> run_migration_029(PoolPtr p) {
  // Unlike the other probes, this one runs its migration while the count is above 0.
  const int64_t not_null = co_await detail::probe(
      p, "SELECT IFNULL(MAX(\"notnull\"), 0) FROM pragma_table_info('ip_rules') WHERE name = 'policy_id'");
  // IFNULL turns MAX over no rows into 0, so a missing column or table skips the migration just as
  // a nullable column does.
  if (not_null == 0) co_return;
  co_await transactional(p, 29, scripts::k029);
  diag::info(detail::kTarget, "Migration 029 applied: an IP list entry can now belong to every policy");
}

awaitable<void> run_migration_031(PoolPtr p) {
  // Finding the upstreams table means the move has already run. Otherwise the whole move runs in
  // one transaction: a failing statement is rolled back and start-up stops.
  const int64_t found = co_await detail::probe(p, detail::table_probe("upstreams"));
  if (found > 0) co_return;
  co_await transactional(p, 31, scripts::k031);
  diag::info(detail::kTarget, "Migration 031 applied: a site's upstream moved into the upstreams table");
}

}  // namespace db
