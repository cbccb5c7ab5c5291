/*
 * Holds two process-wide objects: `PUBLISHED`, the published lists with a version bumped by every
 * replace, and `LOADED`, one compiled set of all policies' lists keyed by configuration generation
 * and published version. policy_lists reads the current key and answers from LOADED when the key
 * matches. Otherwise it reads every policy, rule and feed row, compiles all policies at once
 * against the published lists, and stores the result under that key. Both objects swap whole
 * values under a shared mutex and free the old value after the lock is released.
 */
#include "iplist/cache.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "logging/diag.hpp"
#include "modules/generation.hpp"

namespace iplist {

PublishedLists PUBLISHED;
LoadedCache LOADED;

uint64_t PublishedLists::version() const {
  std::shared_lock lock(m_);
  return value_.version;
}

PublishedMap PublishedLists::lists() const {
  std::shared_lock lock(m_);
  return value_.by_id;
}

Published PublishedLists::snapshot() const {
  std::shared_lock lock(m_);
  return value_;
}

uint64_t PublishedLists::replace(PublishedMap by_id) {
  PublishedMap old;
  uint64_t v;
  {
    std::unique_lock lock(m_);
    old.swap(value_.by_id);
    value_.by_id = std::move(by_id);
    v = ++value_.version;
  }
  return v;  // `old` goes outside the lock: freeing a big list takes a while
}

bool LoadedCache::find(int64_t generation, uint64_t version, int64_t policy, ListsPtr& out) const {
  std::shared_lock lock(m_);
  if (!value_ || value_->generation != generation || value_->version != version) return false;
  auto it = value_->by_policy.find(policy);
  out = it == value_->by_policy.end() ? nullptr : it->second;
  return true;
}

void LoadedCache::store(int64_t generation, uint64_t version, PolicyMap by_policy) {
  // Declared before the lock, so the replaced value is destroyed after the mutex is released.
  std::optional<Loaded> old;
  std::unique_lock lock(m_);
  // Keys compare by generation first, then version. With (5,3) stored, both (5,2) and (4,9) are
  // ignored, while an equal key replaces the entry.
  if (value_ && std::make_pair(value_->generation, value_->version) > std::make_pair(generation, version)) return;
  old.swap(value_);
  value_ = Loaded{std::move(by_policy), generation, version};
  lock.unlock();
}

void LoadedCache::clear() {
  std::unique_lock lock(m_);
  value_.reset();
}

namespace {

struct Rows {
  std::vector<int64_t> policies;
  std::vector<RuleRow> rules;
  std::vector<SubscriptionRow> subscriptions;
  std::vector<OptOutRow> opt_outs;
};

// Runs one query into `out`; a query that fails, even part-way, counts as returning no rows.
template <class Row, class F>
std::vector<Row> rows_of(db::Connection& c, const char* sql, F f) {
  std::vector<Row> out;
  try {
    auto st = c.prepare(sql);
    while (st.step()) out.push_back(f(st));
  } catch (const db::Error&) {
    // Rows from a query that failed part-way are discarded, so there is no partial result.
    out.clear();
  }
  return out;
}

Rows read_rows(db::Connection& c) {
  Rows r;
  r.policies = rows_of<int64_t>(c, "SELECT id FROM policies", [](db::Statement& st) { return st.i64(0); });
  r.rules = rows_of<RuleRow>(c, "SELECT policy_id, ip, list_type FROM ip_rules", [](db::Statement& st) {
    return RuleRow{st.opt_i64(0), st.text(1), st.text(2)};
  });
  r.subscriptions = rows_of<SubscriptionRow>(
      c, "SELECT policy_id, id, response FROM ip_list_feeds WHERE enabled = 1", [](db::Statement& st) {
        auto resp = Response::parse(st.text(2));
        // Anything but a parsed Block, including text that does not parse, becomes Challenge.
        return SubscriptionRow{st.opt_i64(0), st.text(1),
                               resp && *resp == Response::Block ? Response::Block : Response::Challenge};
      });
  r.opt_outs = rows_of<OptOutRow>(c, "SELECT policy_id, id FROM ip_list_feeds WHERE enabled = 0 AND policy_id IS NOT NULL",
                                  [](db::Statement& st) { return OptOutRow{st.i64(0), st.text(1)}; });
  return r;
}

}  // namespace

boost::asio::awaitable<ListsPtr> policy_lists(db::PoolPtr pool, int64_t policy) {
  // The key is taken before the rows are read. If the lists are replaced during the load, the
  // result sits under the older version and the next call with the new version rebuilds.
  const int64_t g = co_await modules::generation::current(pool);
  const uint64_t v = PUBLISHED.version();
  ListsPtr hit;
  if (LOADED.find(g, v, policy, hit)) co_return hit;

  // A query that fails, or a pool that cannot lend a connection, counts as no rows.
  auto read = [](db::Connection& c) { return read_rows(c); };
  auto got = co_await pool->try_run(std::move(read));
  Rows rows = got.ok() ? std::move(got.value()) : Rows{};

  auto published = PUBLISHED.lists();
  auto built = build_policies(rows.policies, rows.rules, rows.subscriptions, rows.opt_outs, published);
  if (!built.unusable.empty())
    diag::warn("morvane::iplist",
               fmt::format("Ignoring unusable IP list entries: {}", fmt::join(built.unusable, ", ")));

  ListsPtr answer;
  // `answer` stays null when the policy has no compiled lists, including when nothing could be
  // read.
  if (auto it = built.by_policy.find(policy); it != built.by_policy.end()) answer = it->second;
  LOADED.store(g, v, std::move(built.by_policy));
  co_return answer;
}

}  // namespace iplist
