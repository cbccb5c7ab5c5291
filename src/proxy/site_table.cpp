/*
 * Keeps the process-wide site table: every site, its enabled upstream pool and its aliases are
 * loaded from the database into an immutable table keyed by host name, and requests get a shared
 * pointer to the held copy. A caller that finds a table held gets it at once and may start, at
 * most once a second, one detached refresh that rebuilds only when the configuration generation
 * moved; store() then swaps the table under the slot lock unless a newer one is already there.
 * While no table is held, the first caller loads and the others poll until it stores a table or
 * gives up. check_m guards the bookkeeping variables.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "logging/diag.hpp"
#include "modules/generation.hpp"
#include "proxy/state.hpp"
#include "util/clock.hpp"

namespace proxy {

// Starts at the fallback of inspection_limit_from, 131072 bytes (128 KiB), until a setting is
// applied.
std::atomic<uint64_t> INSPECTION_LIMIT{131072};

namespace {

constexpr std::string_view kTarget = "morvane::proxy";

// One row per site in id order. Columns 0 to 17 are read by position in load_sites_on, so adding
// or moving a column here means moving those reads too. The pool column joins the site's enabled
// upstreams, in id order, as lines of id, url and weight separated by spaces; has_cert is true
// only when the linked cert has both a non-blank certificate and a non-blank key.
constexpr const char* kSitesQuery =
    "SELECT id as \"id!\", name, server_name, enabled as \"enabled!: bool\", "
    "(SELECT group_concat(id || ' ' || url || ' ' || weight, char(10)) "
    "FROM (SELECT id, url, weight FROM upstreams WHERE site_id = sites.id AND enabled = 1 ORDER BY id)) "
    "as \"pool?: String\", "
    "tls_port, "
    "EXISTS (SELECT 1 FROM certs c WHERE c.id = sites.cert_id "
    "AND trim(COALESCE(c.cert_pem, '')) <> '' "
    "AND trim(COALESCE(c.key_pem, '')) <> '') as \"has_cert!: bool\", "
    "tls_redirect as \"tls_redirect!: bool\", hsts as \"hsts!: bool\", x_frame as \"x_frame!: bool\", "
    "x_frame_value as \"x_frame_value!\", x_content_type as \"x_content_type!: bool\", "
    "xss_protection as \"xss_protection!: bool\", affinity as \"affinity!: bool\", waf_policy_id, "
    "(SELECT rule_engine FROM policies p WHERE p.id = sites.waf_policy_id) as \"rule_engine?: String\", "
    "(SELECT smart_protect FROM policies p WHERE p.id = sites.waf_policy_id) as \"smart_protect?: bool\", "
    "backend_tls_insecure as \"backend_tls_insecure!: bool\" "
    "FROM sites ORDER BY id";

// Ordered by id, so each site's aliases follow its server name in id order.
constexpr const char* kAliasesQuery = "SELECT site_id, name FROM site_aliases ORDER BY id";

// The process-wide slot of the current table and the refresher's bookkeeping.
struct Slot {
  std::shared_mutex m;
  // Null until the first successful load and again after reset_site_table.
  std::shared_ptr<const SiteTable> table;
};
Slot& slot() {
  static Slot s;
  return s;
}

// Guards last_check, refreshing, first_loading and first_loads; in the shown code it is never held
// while the slot lock is.
std::mutex check_m;
util::SysTime last_check{};    // time of the last generation check
bool refreshing = false;       // a background check or rebuild is running
bool first_loading = false;    // a load without any table held is running
uint64_t first_loads = 0;      // such loads finished so far

// A column that must be an integer: a NULL or a text fails the row, as an unreadable column does.
int64_t need_i64(db::Statement& st, int col) {
  // Only SQLITE_INTEGER passes, so a REAL or BLOB fails as well as NULL and text: a flag stored as
  // 1.0 fails the whole load, not just the row.
  if (sqlite3_column_type(st.handle(), col) != SQLITE_INTEGER)
    throw db::Error(SQLITE_MISMATCH, fmt::format("column {} is not an integer", st.column_name(col)));
  return st.i64(col);
}
// NULL gives nullopt; any other non-integer still throws through need_i64.
std::optional<int64_t> opt_i64(db::Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return need_i64(st, col);
}
std::string need_text(db::Statement& st, int col) {
  if (st.is_null(col))
    throw db::Error(SQLITE_MISMATCH, fmt::format("column {} is NULL", st.column_name(col)));
  return st.text(col);
}

void store(std::shared_ptr<const SiteTable> t) {
  auto& s = slot();
  std::unique_lock lock(s.m);
  // A table of an older generation never replaces a newer one, so a slow rebuild that ends after a
  // faster one is dropped; an equal generation does replace the held table.
  if (s.table && s.table->generation > t->generation) return;
  s.table = std::move(t);
}

std::shared_ptr<const SiteTable> held() {
  auto& s = slot();
  std::shared_lock lock(s.m);
  return s.table;
}

// One check of the generation and, when it moved, one rebuild. Runs detached; at most one at a time.
boost::asio::awaitable<void> refresh(db::PoolPtr pool, std::shared_ptr<const SiteTable> current) {
  // Whatever happens, the next check may start: a stuck flag would freeze the table for good.
  struct Done {
    ~Done() {
      std::lock_guard lock(check_m);
      refreshing = false;
    }
  } done;
  // Compared with the generation the held table was built at: held 7 and database 8 rebuilds, held
  // 8 and database 8 ends without a load.
  int64_t g = co_await modules::generation::current(pool);
  if (g != current->generation) {
    auto t = co_await load_sites(pool, g);
    // A failed rebuild keeps the old table; since the generation still differs, the next check, a
    // second later at the earliest, tries again.
    if (!t)
      diag::warn(kTarget, fmt::format("Could not load the sites: {}", t.error()));
    else
      store(std::make_shared<const SiteTable>(std::move(*t)));
  }
}

}  // namespace

uint64_t inspection_limit_from(const std::optional<std::string>& setting) {
  constexpr uint64_t fallback = 131072;
  if (!setting) return fallback;
  std::string_view s = *setting;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  // The "+" is stripped by hand because from_chars does not accept it; the digit check below then
  // turns away "-5", "++5" and a blank text.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return fallback;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text such as "64k" or "1.5" fails here, and a number too large for uint64_t sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return fallback;
  if (v < 1 || v > 32768) return fallback;
  // For example " +64\n" trims to "64" and gives 65536; "0" and "32769" give the fallback.
  return v * 1024;
}

util::Result<SiteTable> load_sites_on(db::Connection& c, int64_t generation) {
  try {
    struct Row {
      SiteRow site;
      std::string server_name;
      bool enabled;
    };
    std::vector<Row> rows;
    {
      auto st = c.prepare(kSitesQuery);
      while (st.step()) {
        Row r;
        r.site.id = need_i64(st, 0);
        r.site.name = need_text(st, 1);
        r.server_name = need_text(st, 2);
        r.enabled = need_i64(st, 3) != 0;
        r.site.upstreams = upstream::parse_pool(st.text(4));
        r.site.tls_port = opt_i64(st, 5);
        r.site.has_cert = need_i64(st, 6) != 0;
        r.site.tls_redirect = need_i64(st, 7) != 0;
        r.site.hsts = need_i64(st, 8) != 0;
        r.site.x_frame = need_i64(st, 9) != 0;
        r.site.x_frame_value = need_text(st, 10);
        r.site.x_content_type = need_i64(st, 11) != 0;
        r.site.xss_protection = need_i64(st, 12) != 0;
        r.site.affinity = need_i64(st, 13) != 0;
        r.site.waf_policy_id = opt_i64(st, 14);
        r.site.rule_engine = st.opt_text(15);
        // NULL when the site has no policy or the policy row is missing; that reads as false.
        r.site.smart_protect = opt_i64(st, 16).value_or(0) != 0;
        r.site.backend_tls_insecure = need_i64(st, 17) != 0;
        rows.push_back(std::move(r));
      }
    }
    // Aliases whose site id has no row in the sites query are read but never used.
    std::map<int64_t, std::vector<std::string>> aliases;
    {
      auto st = c.prepare(kAliasesQuery);
      while (st.step()) aliases[need_i64(st, 0)].push_back(need_text(st, 1));
    }
    SiteTable t;
    t.generation = generation;
    for (auto& r : rows) {
      // The server name comes first, then the aliases in id order; all of them share one SiteRow
      // below.
      std::vector<std::string> names{r.server_name};
      if (auto it = aliases.find(r.site.id); it != aliases.end()) {
        for (auto& a : it->second) names.push_back(std::move(a));
        aliases.erase(it);
      }
      if (r.enabled) {
        auto row = std::make_shared<const SiteRow>(std::move(r.site));
        // try_emplace keeps the earlier site: rows come in id order, so when two enabled sites
        // claim the same name the lower id keeps it and the other is not reachable under that
        // name.
        for (auto& n : names) t.by_name.try_emplace(n, row);
      } else {
        for (auto& n : names) t.disabled.insert(n);
      }
    }
    // Runs after all rows because an enabled site later in id order can claim a name a disabled
    // one listed first; such a name leaves the disabled set so lookups find only the enabled site.
    for (auto it = t.disabled.begin(); it != t.disabled.end();)
      it = t.by_name.count(*it) ? t.disabled.erase(it) : std::next(it);
    return t;
  } catch (const db::Error& e) {
    // Only db::Error becomes an error result here; other exceptions reach load_sites, which
    // catches std::exception.
    return util::err(e.what());
  }
}

boost::asio::awaitable<util::Result<SiteTable>> load_sites(db::PoolPtr pool, int64_t generation) {
  auto job = [generation](db::Connection& c) { return load_sites_on(c, generation); };
  try {
    co_return co_await pool->run(std::move(job));
  } catch (const std::exception& e) {
    co_return util::err(e.what());
  }
}

boost::asio::awaitable<std::shared_ptr<const SiteTable>> site_table(db::PoolPtr pool) {
  if (auto t = held()) {
    bool start = false;
    {
      std::lock_guard lock(check_m);
      auto now = util::now();
      // now < last_check lets a clock that stepped backwards start a check at once instead of
      // waiting out the gap; last check at t=100 s and now t=40 s starts one.
      if (!refreshing && (now - last_check >= std::chrono::seconds(1) || now < last_check)) {
        refreshing = true;
        last_check = now;
        start = true;
      }
    }
    if (start) {
      auto ex = co_await boost::asio::this_coro::executor;
      // Detached with a copy of the held pointer, so this caller returns t at once and never waits
      // on the database; refresh clears refreshing when it ends, however it ends.
      boost::asio::co_spawn(ex, refresh(pool, t), boost::asio::detached);
    }
    co_return t;
  }
  // No table yet (the first requests after start, or every load so far failed): one request loads,
  // the others wait for its outcome.
  uint64_t seen = 0;
  bool mine = false;
  {
    std::lock_guard lock(check_m);
    // The snapshot of first_loads lets a waiter tell that a load ended after it arrived, even one
    // that stored nothing.
    seen = first_loads;
    // Only the caller that finds first_loading clear becomes the loader; every later caller waits.
    if (!first_loading) first_loading = mine = true;
  }
  if (!mine) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (;;) {
      // Polls every 5 ms: each round first looks for a stored table, then whether the load it
      // waited on ended without one.
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::use_awaitable);
      if (auto t = held()) co_return t;
      std::lock_guard lock(check_m);
      if (first_loads != seen) break;  // that load failed: answer from an empty table
    }
    // The empty table is not stored, so the next request starts a new first load.
    co_return std::make_shared<const SiteTable>();
  }
  struct Done {
    ~Done() {
      std::lock_guard lock(check_m);
      first_loading = false;
      ++first_loads;
      // Setting last_check here keeps the next request from starting a background check right
      // after this load.
      last_check = util::now();
    }
  } done;
  int64_t g = co_await modules::generation::current(pool);
  auto r = co_await load_sites(pool, g);
  if (!r) {
    diag::warn(kTarget, fmt::format("Could not load the sites: {}", r.error()));
    // Not stored, so the table stays empty and the next caller loads again.
    co_return std::make_shared<const SiteTable>();
  }
  auto t = std::make_shared<const SiteTable>(std::move(*r));
  store(t);
  co_return t;
}

void reset_site_table() {
  {
    auto& s = slot();
    std::unique_lock lock(s.m);
    s.table.reset();
  }
  std::lock_guard lock(check_m);
  // A zero time makes the first call that finds a table start a generation check at once.
  last_check = {};
}

}  // namespace proxy
