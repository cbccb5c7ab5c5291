// The SQLite layer: connections, prepared statements and the connection pool.
// Statements run only on the worker pool (`Pool::run`), never on an I/O thread.
#pragma once

#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/blocking.hpp"
#include "util/result.hpp"

namespace db {

// A failed SQLite call. `what()` is SQLite's own error text; `code` its extended result code.
struct Error : std::runtime_error {
  int code;
  Error(int c, const std::string& msg) : std::runtime_error(msg), code(c) {}
};

// A prepared statement bound to one connection. Not copyable; movable.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);  // throws Error
  ~Statement();
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int i, std::nullptr_t);
  Statement& bind(int i, int64_t v);
  Statement& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Statement& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& bind(int i, double v);
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  template <class T>
  Statement& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  // Binds every argument in order, from parameter 1.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Runs one step: true when a row is available, false when done. Throws Error on failure.
  bool step();
  // Rewinds for another run, keeping the bindings.
  void reset();

  int columns() const;
  bool is_null(int col) const;  // columns are 0-based
  int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;  // NULL reads as ""
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
  std::string column_name(int col) const;

  sqlite3_stmt* handle() const { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// One open database connection. Not copyable.
class Connection {
 public:
  // Opens `path` with sqlite3_open_v2 `flags`; sets foreign keys on and a 5 s busy wait.
  Connection(const std::string& path, int flags, const char* vfs = nullptr);  // throws Error
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs a script of one or more statements.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }

  // Runs one statement to completion with `args` bound; returns the statement's own change count.
  template <class... A>
  int64_t execute(std::string_view sql, const A&... args) {
    Statement st(db_, sql);
    st.bind_all(args...);
    while (st.step()) {
    }
    return changes();
  }
  // The first column of the first row as an integer, or nullopt when there is no row or it is NULL.
  template <class... A>
  std::optional<int64_t> query_i64(std::string_view sql, const A&... args) {
    Statement st(db_, sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.opt_i64(0);
  }
  // The first column of the first row as text, or nullopt when there is no row or it is NULL.
  template <class... A>
  std::optional<std::string> query_text(std::string_view sql, const A&... args) {
    Statement st(db_, sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
  }

  int64_t last_insert_rowid() const;
  // Rows changed by the most recent statement itself (not by its triggers).
  int64_t changes() const;

  std::chrono::steady_clock::time_point opened_at() const { return opened_; }
  std::chrono::steady_clock::time_point last_used;

 private:
  sqlite3* db_ = nullptr;
  std::chrono::steady_clock::time_point opened_;
};

// BEGIN on construction, ROLLBACK on destruction unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& c, const char* begin = "BEGIN");
  ~Transaction();
  void commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  Connection& c_;
  bool done_ = false;
};

struct PoolOptions {
  std::string path;  // file name or URI given to sqlite3_open_v2
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  std::optional<std::string> vfs;
  size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds acquire_warn_after{2000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
};

class Pool;
using PoolPtr = std::shared_ptr<Pool>;

// A connection on loan from the pool; returned when destroyed.
class Lease {
 public:
  Lease(Pool* p, std::unique_ptr<Connection> c) : pool_(p), c_(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  ~Lease();
  Connection& operator*() { return *c_; }
  Connection* operator->() { return c_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> c_;
};

// At most `max_connections` connections, opened on demand, waiters served in arrival order.
// Shared by handle (PoolPtr) for the life of the process. Not copyable.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and proves it with one connection. Throws Error when that connection fails.
  static PoolPtr open(PoolOptions opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Blocks until a connection is free (at most acquire_timeout; then throws Error).
  // Call only from the worker pool or from start-up code before the runtime serves requests.
  Lease acquire();

  // Runs fn(Connection&) on the worker pool with a leased connection; exceptions reach the caller.
  template <class F>
  auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    auto self = shared_from_this();
    return blocking::run([self, fn = std::move(fn)]() mutable {
      auto lease = self->acquire();
      return fn(*lease);
    });
  }

  // As run, but a db::Error becomes an error Result with SQLite's message.
  template <class F>
  auto try_run(F fn) -> boost::asio::awaitable<util::Result<std::invoke_result_t<F&, Connection&>>> {
    using R = std::invoke_result_t<F&, Connection&>;
    auto self = shared_from_this();
    return blocking::run([self, fn = std::move(fn)]() mutable -> util::Result<R> {
      try {
        auto lease = self->acquire();
        if constexpr (std::is_void_v<R>) {
          fn(*lease);
          return util::Result<void>();
        } else {
          return fn(*lease);
        }
      } catch (const Error& e) {
        return util::err(e.what());
      }
    });
  }

  // Closes every idle connection after a WAL checkpoint (failures ignored).
  void close();

  const PoolOptions& options() const { return opts_; }
  // How many callers are waiting for a connection right now.
  size_t waiting();

 private:
  explicit Pool(PoolOptions opts) : opts_(std::move(opts)) {}
  friend class Lease;
  void give_back(std::unique_ptr<Connection> c);

  PoolOptions opts_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::deque<uint64_t> queue_;  // tickets of waiters, in arrival order
  uint64_t next_ticket_ = 0;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace db
