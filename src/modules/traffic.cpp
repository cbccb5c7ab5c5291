/*
 * Moves traffic records from the proxy into the traffic_events table and the flow log, and prunes
 * old rows. TrafficWriter::start builds a bounded queue on a strand, hands out a Sender for
 * try_send, and spawns write_rows. write_rows drains up to 1000 records at a time, stores them
 * through insert_rows on the pool, then passes their flow lines to the logger. Failed batches add
 * to a shared atomic dropped counter, which the writer reports on its tick, and closing the queue
 * lets the writer drain and end. A separate retention coroutine reads traffic_retention_days and
 * deletes older rows in chunks.
 */
#include "modules/traffic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <date/date.h>
#include <fmt/format.h>

#include <charconv>
#include <deque>
#include <mutex>

#include "logging/diag.hpp"
#include "logging/field.hpp"
#include "modules/mod.hpp"
#include "settings/settings.hpp"
#include "util/clock.hpp"
#include "util/wake_queue.hpp"

namespace modules::traffic {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "morvane::traffic";
// Upper bound of records taken off the queue per drain, and so per transaction; with
// kRowsPerStatement a full batch is two statements of 7000 parameters each (500 × 14).
constexpr size_t kBatch = 1000;
constexpr size_t kRowsPerStatement = 500;
// Rows per DELETE in prune_old_events; a chunk that removes fewer than this ends the prune.
constexpr int64_t kPruneChunk = 5000;

}  // namespace

// Records wait here for the writer task.
class Queue : public util::WakeQueue<TrafficRecord> {
 public:
  using WakeQueue::WakeQueue;
};

Sender::Sender(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
// Closing on destruction is how the writer learns to finish: once the queue is closed and empty it
// leaves its loop.
Sender::~Sender() { queue_->close(); }
bool Sender::try_send(TrafficRecord record) { return queue_->push(std::move(record)); }

namespace {

// Logs only growth since the last report and then remembers the total: total 120 after reported
// 100 logs since_last 20 and sets reported to 120; an unchanged total logs nothing.
void report_dropped(const std::atomic<uint64_t>& dropped, uint64_t& reported) {
  const uint64_t total = dropped.load();
  if (total <= reported) return;
  diag::warn(kTarget, "Traffic rows were dropped: requests arrived faster than they could be recorded",
             {{"total", total}, {"since_last", total - reported}});
  reported = total;
}

asio::awaitable<void> write_rows(std::shared_ptr<Queue> q, db::PoolPtr pool, logging::Logger logger,
                                 std::shared_ptr<std::atomic<uint64_t>> dropped, WriterOptions options) {
  // The timer runs on the queue's strand, and its address is published on the queue only for the
  // life of this coroutine; it is set back to null before the frame ends.
  asio::steady_timer timer(*q->strand);
  q->timer = &timer;
  std::vector<TrafficRecord> batch;
  batch.reserve(kBatch);
  uint64_t reported = 0;
  // Starting at now makes the first loop pass run a report, which is a no-op while nothing has
  // been dropped.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      report_dropped(*dropped, reported);
      // With a 300 s tick, if one insert kept the writer busy 700 s, next_tick + 300 is still in
      // the past, so the next report is set 300 s from now instead of firing catch-up reports.
      next_tick += options.tick;
      if (next_tick <= now) next_tick = now + options.tick;  // missed ticks are skipped
    }
    bool end = false;
    {
      std::unique_lock lock(q->m);
      // At most kBatch records are taken per pass; any remainder is picked up on the next
      // iteration without sleeping, since the batch was not empty.
      while (!q->items.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(q->items.front()));
        q->items.pop_front();
      }
      // The writer ends only when the queue is both closed and empty, so records queued before the
      // close are still stored. The waiting flag is set under the same lock that saw the queue
      // empty.
      if (batch.empty()) {
        if (q->closed)
          end = true;
        else
          q->waiting = true;
      }
    }
    if (end) break;
    if (batch.empty()) {
      timer.expires_at(next_tick);
      // as_tuple turns a cancelled wait into an ignored error code rather than an exception;
      // either way the loop re-checks the tick and the queue.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::vector<TrafficRecord>* rows = &batch;
    auto writer_pool = pool;
    auto stored = co_await insert_rows(std::move(writer_pool), *rows);
    // On failure every row of the batch counts as dropped, in the same counter the periodic report
    // reads.
    if (!stored) {
      dropped->fetch_add(batch.size());
      diag::error(kTarget, fmt::format("Failed to record traffic: {}", stored.error()),
                  {{"rows", batch.size()}});
    }
    // Flow lines go out for every row of the batch whether or not the insert succeeded, and only
    // when tx is set and a collector is present.
    if (logger.tx && logger.has_collector())
      for (const auto& r : batch) logger.flow(flow_line(r));
    batch.clear();
  }
  {
    std::lock_guard lock(q->m);
    q->writer_gone = true;
    q->items.clear();
  }
  q->timer = nullptr;
}

// One multi-row INSERT with 14 parameters per row, in TrafficRecord's column order: rows = 2 gives
// two groups of 14, so 28 parameters.
std::string placeholders(size_t rows) {
  std::string sql =
      "INSERT INTO traffic_events (site_id, client_ip, method, host, path, status_code, response_ms, blocked, "
      "block_reason, waf_score, country, matched_rules, detection, upstream) VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i) sql += ',';
    sql += "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  }
  return sql;
}

void bind_rows(db::Statement& st, const TrafficRecord* rows, size_t n) {
  // Parameters are numbered from 1 and keep counting across rows: row i uses 14i+1 through 14i+14,
  // matching placeholders(n).
  int p = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = rows[i];
    st.bind(++p, r.site_id);
    st.bind(++p, r.client_ip);
    st.bind(++p, r.method);
    st.bind(++p, r.host);
    st.bind(++p, r.path);
    st.bind(++p, r.status_code);
    st.bind(++p, r.response_ms);
    st.bind(++p, r.blocked);
    st.bind(++p, r.block_reason);
    st.bind(++p, r.waf_score);
    st.bind(++p, r.country);
    st.bind(++p, r.matched_rules);
    st.bind(++p, r.detection);
    st.bind(++p, r.upstream);
  }
}

// Accepts one optional sign, then one or more ASCII digits: "+42" gives 42; "-", "4 2" and "1e3"
// give nullopt; "99999999999999999999" gives nullopt because from_chars reports it out of range.
std::optional<int64_t> read_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign so that the most negative value fits.
  std::string text = (neg ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

TrafficWriter TrafficWriter::start(asio::any_io_executor ex, db::PoolPtr pool, logging::Logger logger,
                                   WriterOptions options) {
  auto strand = asio::make_strand(ex);
  // The queue and the writer coroutine share one strand, so the writer and its timer handlers run
  // serialised there.
  auto q = std::make_shared<Queue>(strand, options.capacity);
  TrafficWriter w;
  w.sender = std::make_shared<Sender>(q);
  w.dropped = std::make_shared<std::atomic<uint64_t>>(0);
  // Spawned detached: nothing awaits the writer, which runs until the queue is closed and drained.
  asio::co_spawn(strand, write_rows(q, std::move(pool), std::move(logger), w.dropped, options), asio::detached);
  return w;
}

util::Status insert_rows_on(db::Connection& c, const std::vector<TrafficRecord>& batch) {
  try {
    db::Transaction tx(c);
    std::optional<db::Statement> full;
    size_t done = 0;
    while (done < batch.size()) {
      // The batch is split into 500-row statements plus one shorter remainder: 1234 rows run as
      // 500, 500 and 234. The full-size statement is prepared once and reset for reuse, while the
      // remainder gets its own statement.
      const size_t n = std::min(kRowsPerStatement, batch.size() - done);
      if (n == kRowsPerStatement) {
        if (!full) full.emplace(c.prepare(placeholders(n)));
        else full->reset();
        bind_rows(*full, batch.data() + done, n);
        while (full->step()) {
        }
      } else {
        auto st = c.prepare(placeholders(n));
        bind_rows(st, batch.data() + done, n);
        while (st.step()) {
        }
      }
      done += n;
    }
    // The reusable statement is finalised before the commit. An exception from prepare, bind, step
    // or commit skips the commit and comes back as an error Status.
    full.reset();
    tx.commit();
    return {};
  } catch (const std::exception& e) {
    return util::err(e.what());
  }
}

asio::awaitable<util::Status> insert_rows(db::PoolPtr pool, const std::vector<TrafficRecord>& batch) {
  const auto* rows = &batch;
  // The lambda holds a pointer to the caller's vector, which stays alive while the caller awaits
  // this coroutine. Exceptions out of the pool are also turned into an error Status.
  auto work = [rows](db::Connection& c) { return insert_rows_on(c, *rows); };
  try {
    co_return co_await pool->run(std::move(work));
  } catch (const std::exception& e) {
    co_return util::err(e.what());
  }
}

std::string flow_verdict(const TrafficRecord& r) {
  // Order settles overlaps: a blocked record is "blocked" even when it has a challenge reason. An
  // unblocked record whose reason starts with "challenge:" is "challenged". Otherwise a detection
  // of would_block or would_challenge is passed through, and any other detection text gives
  // "scored".
  if (r.blocked) return "blocked";
  if (r.block_reason && r.block_reason->size() >= 10 && r.block_reason->compare(0, 10, "challenge:") == 0)
    return "challenged";
  if (!r.detection) return "passed";
  if (*r.detection == "would_challenge" || *r.detection == "would_block") return *r.detection;
  return "scored";
}

std::string flow_line(const TrafficRecord& r) {
  using logging::clip;
  using logging::field;
  // The query is appended before clipping, so the 512-character limit covers path and query
  // together.
  std::string path = r.path;
  if (r.query && !r.query->empty()) path += "?" + *r.query;
  const auto ts = date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(util::now()));
  std::string line = fmt::format("ts={} site={} host={} client={} method={} path={} status={} ms={} verdict={}", ts,
                                 field(r.site_name), field(r.host), field(r.client_ip), field(r.method),
                                 field(clip(path, 512)), r.status_code, r.response_ms, flow_verdict(r));
  if (r.country && !r.country->empty()) line += " country=" + field(*r.country);
  if (r.waf_score) line += fmt::format(" score={}", *r.waf_score);
  // Only hits that carry an id are listed, comma-separated; matched_rules that fails to parse, or
  // holds no ids, adds no rules= field.
  if (r.matched_rules) {
    if (auto hits = modules::parse_hits_json(*r.matched_rules)) {
      std::string ids;
      for (const auto& h : *hits) {
        if (!h.id) continue;
        if (!ids.empty()) ids += ',';
        ids += std::to_string(*h.id);
      }
      if (!ids.empty()) line += " rules=" + ids;
    }
  }
  if (r.block_reason && !r.block_reason->empty()) line += " reason=" + field(clip(*r.block_reason, 256));
  return line;
}

// Trims ASCII whitespace, then reads a signed integer: " 30\n" gives 30, "30d" gives 0, and "-5"
// gives -5, which retention_pass treats like 0.
int64_t retention_days(const std::optional<std::string>& setting) {
  if (!setting) return 0;
  std::string_view s = *setting;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return read_signed(s).value_or(0);
}

asio::awaitable<int64_t> prune_old_events(db::PoolPtr pool, int64_t days) {
  // For example, days 30 gives the modifier "-30 days", which is applied to datetime('now').
  const std::string modifier = fmt::format("-{} days", days);
  int64_t removed = 0;
  try {
    // The cut-off is fixed once, so every chunk deletes against the same time.
    auto cutoff_work = [modifier](db::Connection& c) {
      return c.query_text("SELECT datetime('now', ?)", modifier).value_or("");
    };
    const std::string cutoff = co_await pool->run(std::move(cutoff_work));
    if (cutoff.empty()) co_return 0;  // a modifier SQLite cannot apply: nothing is older
    for (;;) {
      // One short statement per chunk, each its own transaction: the writer gets the database
      // between chunks instead of waiting behind one long delete.
      auto chunk_work = [cutoff](db::Connection& c) {
        return c.execute(
            "DELETE FROM traffic_events WHERE id IN (SELECT id FROM traffic_events WHERE timestamp < ? LIMIT ?)",
            cutoff, kPruneChunk);
      };
      const int64_t n = co_await pool->run(std::move(chunk_work));
      removed += n;
      // A short chunk means nothing older is left: 12000 old rows go as 5000, 5000 and 2000, while
      // exactly 10000 needs a third, empty chunk to stop. An exception discards the count from
      // finished chunks and yields 0.
      if (n < kPruneChunk) break;
    }
  } catch (const std::exception& e) {
    diag::error(kTarget, fmt::format("Traffic retention prune failed: {}", e.what()));
    co_return 0;
  }
  co_return removed;
}

asio::awaitable<void> retention_pass(db::PoolPtr pool) {
  auto read_pool = pool;
  std::string key = "traffic_retention_days";
  auto stored = co_await settings::get(std::move(read_pool), std::move(key));
  const int64_t days = retention_days(stored);
  // A zero, negative or unreadable setting means keep everything, so no prune runs.
  if (days <= 0) co_return;
  auto prune_pool = pool;
  const int64_t removed = co_await prune_old_events(std::move(prune_pool), days);
  if (removed > 0)
    diag::info(kTarget, "Traffic retention: deleted events older than the retention window",
               {{"days", days}, {"removed", removed}});
}

namespace {

asio::awaitable<void> retention_loop(db::PoolPtr pool, std::chrono::steady_clock::duration period) {
  // The period is measured from the end of each pass, so a slow prune pushes back the next pass.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto pass_pool = pool;
    co_await retention_pass(std::move(pass_pool));
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Only a failed wait, such as a cancelled timer, ends the loop.
    if (ec) co_return;
  }
}

}  // namespace

void spawn_retention_task(asio::any_io_executor ex, db::PoolPtr pool, std::chrono::steady_clock::duration period) {
  asio::co_spawn(ex, retention_loop(std::move(pool), period), asio::detached);
}

}  // namespace modules::traffic
