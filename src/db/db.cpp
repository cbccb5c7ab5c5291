/*
 * Wraps the SQLite C API. Statement and Connection turn every failing result code into db::Error
 * with SQLite's message, and Transaction pairs BEGIN with COMMIT or a silent ROLLBACK. Pool hands
 * out connections through Lease: acquire serves waiters strictly in ticket order under one mutex,
 * and reuses an idle connection after an age check and a SELECT 1 probe or opens a new one outside
 * the lock. Lease's destructor sends the connection to give_back, which also prunes stale idle
 * connections. open_ counts every existing connection, whether leased or idle.
 */
#include "db/db.hpp"

#include <algorithm>

#include "logging/diag.hpp"

namespace db {
namespace {

[[noreturn]] void fail(sqlite3* db, int rc) {
  // Prefers the connection's latest message. With no connection, it falls back to SQLite's generic
  // text for the code.
  throw Error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Statement& Statement::bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, double v) {
  int rc = sqlite3_bind_double(st_, i, v);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
  // SQLite binds NULL for a null pointer; an empty view without data is still the empty text.
  int rc = sqlite3_bind_text(st_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

void Statement::reset() { sqlite3_reset(st_); }
int Statement::columns() const { return sqlite3_column_count(st_); }
bool Statement::is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
int64_t Statement::i64(int c) const { return sqlite3_column_int64(st_, c); }
double Statement::f64(int c) const { return sqlite3_column_double(st_, c); }
std::string Statement::text(int c) const {
  // The text pointer is fetched before the byte count, so the count refers to the text form just
  // produced. A NULL column yields a null pointer and therefore "".
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c)));
}
std::optional<std::string> Statement::opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}
std::optional<int64_t> Statement::opt_i64(int c) const {
  if (is_null(c)) return std::nullopt;
  return i64(c);
}
std::string Statement::column_name(int c) const {
  const char* n = sqlite3_column_name(st_, c);
  return n ? n : "";
}

Connection::Connection(const std::string& path, int flags, const char* vfs) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, vfs);
  if (rc != SQLITE_OK) {
    // A failed open may still leave a handle behind. Its message is copied before that handle is
    // closed.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, msg);
  }
  // Extended result codes make Error::code finer than the primary codes.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA foreign_keys = ON");
  // Both timestamps start at opening. The pool compares them against max_lifetime and
  // idle_timeout.
  opened_ = last_used = std::chrono::steady_clock::now();
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // sqlite3_exec's own message is preferred and must be released with sqlite3_free, which
    // accepts null.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw Error(rc, msg);
  }
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Transaction::Transaction(Connection& c, const char* begin) : c_(c) { c_.exec(begin); }
Transaction::~Transaction() {
  if (!done_) {
    // Rollback errors are swallowed because this destructor may be running during stack unwinding.
    try {
      c_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}
void Transaction::commit() {
  c_.exec("COMMIT");
  // done_ is set only after COMMIT succeeds, so a failed COMMIT still rolls back on destruction.
  done_ = true;
}

Lease::~Lease() {
  // A moved-from Lease holds no connection and returns nothing.
  if (pool_ && c_) pool_->give_back(std::move(c_));
}

PoolPtr Pool::open(PoolOptions opts) {
  PoolPtr p(new Pool(std::move(opts)));
  { auto first = p->acquire(); }
  return p;
}

Pool::~Pool() { close(); }

Lease Pool::acquire() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::unique_lock lock(m_);
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  bool warned = false;
  for (;;) {
    if (closed_) {
      std::erase(queue_, ticket);
      throw Error(SQLITE_MISUSE, "the database pool is closed");
    }
    // Only the ticket at the front may proceed, and only when an idle connection exists or open_
    // is below max_connections. Example: with a maximum of 5 and all 5 leased, a caller waits
    // until give_back notifies.
    if (queue_.front() == ticket && (!idle_.empty() || open_ < opts_.max_connections)) break;
    auto waited = clock::now() - start;
    if (waited >= opts_.acquire_timeout) {
      // Removing the ticket and notifying lets the next waiter become the front and recheck.
      std::erase(queue_, ticket);
      cv_.notify_all();
      throw Error(SQLITE_BUSY, "timed out waiting for a database connection");
    }
    auto until = start + opts_.acquire_timeout;
    // Until the warning is logged, the wait is cut off at acquire_warn_after so the warning
    // appears once at about that time, 2 s by default.
    if (!warned) until = std::min(until, start + opts_.acquire_warn_after);
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && !warned &&
        clock::now() - start >= opts_.acquire_warn_after) {
      warned = true;
      diag::warn("morvane::db", "Waiting for a database connection");
    }
  }
  queue_.pop_front();
  std::unique_ptr<Connection> c;
  const auto now = clock::now();
  // Idle connections are tried from the front; each rejected one is destroyed and its count
  // released.
  while (!idle_.empty()) {
    c = std::move(idle_.front());
    idle_.pop_front();
    // Expired or broken connections are closed rather than handed out.
    bool expired = now - c->opened_at() > opts_.max_lifetime || now - c->last_used > opts_.idle_timeout;
    bool alive = !expired && sqlite3_exec(c->handle(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (alive) break;
    c.reset();
    --open_;
  }
  if (!c) {
    // The slot is reserved before unlocking so concurrent callers cannot exceed max_connections
    // while this one opens. A failed open gives the slot back and wakes the waiters.
    ++open_;
    lock.unlock();
    try {
      c = std::make_unique<Connection>(opts_.path, opts_.flags, opts_.vfs ? opts_.vfs->c_str() : nullptr);
    } catch (...) {
      lock.lock();
      --open_;
      cv_.notify_all();
      throw;
    }
    lock.lock();
  }
  // Wakes the waiters so that the ticket now at the front rechecks.
  cv_.notify_all();
  return Lease(this, std::move(c));
}

void Pool::give_back(std::unique_ptr<Connection> c) {
  std::deque<std::unique_ptr<Connection>> stale;
  {
    std::lock_guard lock(m_);
    const auto now = std::chrono::steady_clock::now();
    c->last_used = now;
    // After close, or once it is past max_lifetime, the returned connection is destroyed instead
    // of kept.
    if (closed_ || now - c->opened_at() > opts_.max_lifetime) {
      --open_;
      stale.push_back(std::move(c));
    } else {
      idle_.push_back(std::move(c));
    }
    // Connections idle or alive too long are closed here too, not only when someone next asks.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used > opts_.idle_timeout || now - (*it)->opened_at() > opts_.max_lifetime) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    cv_.notify_all();
  }
  // Closing happens outside the lock; `stale` goes out of scope here.
}

size_t Pool::waiting() {
  std::lock_guard lock(m_);
  return queue_.size();
}

void Pool::close() {
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    // Leased connections stay counted; because closed_ is set, give_back destroys them when they
    // return.
    open_ -= idle.size();
    cv_.notify_all();
  }
  if (!idle.empty()) {
    // One truncating checkpoint runs on any idle connection, with its result ignored, before all
    // idle connections close as `idle` leaves scope.
    sqlite3_wal_checkpoint_v2(idle.front()->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
}

}  // namespace db
