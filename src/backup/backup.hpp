// Restore hand-over between two starts (marker files beside the database) and the process-wide
// restart notification that a restore or an import fires.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "db/db.hpp"

namespace backup {

// A one-shot wake-up: notify_one() wakes one waiter, or is stored for the next wait when nobody
// waits. Thread-safe. Not copyable.
class Notification {
 public:
  Notification();
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Wakes the longest waiting waiter, or stores the wake-up.
  void notify_one();
  // Completes at the next notify_one() (or at once for a stored one). A wait cancelled from outside
  // takes nothing, so a later notification is not lost.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide restart notification (created on first use).
Notification& restart();

// Completes when the restart notification is fired (or was fired before and not yet taken).
boost::asio::awaitable<void> restart_requested();

// The database file path for a database address: without a leading "sqlite://" or "sqlite:" and
// without anything from the first "?" on.
std::filesystem::path db_path_of(std::string_view database_url);

// `db_file` with `suffix` appended to its file name, in the same directory.
std::filesystem::path sibling_of(const std::filesystem::path& db_file, std::string_view suffix);

// Before the database is opened: rolls back a swap that did not start, or swaps a staged snapshot in.
// Not yet built: returns at once, nothing is staged by this build.
boost::asio::awaitable<void> apply_staged_restore();

// After the database opened: turns the marker files beside `db_file` into the settings
// `restore_outcome`, `restore_message` and `restore_at`, and removes them. Never fails.
boost::asio::awaitable<void> finish_restore_at(db::PoolPtr pool, std::filesystem::path db_file);

}  // namespace backup

namespace backup {

// The database file path of the configured database address (`config::database_url`).
std::filesystem::path db_path();

// The database file path with `suffix` appended to its file name, in the same directory.
std::filesystem::path sibling(std::string_view suffix);

// Spawns the snapshot-schedule task (checked every 3,600 seconds) and returns at once.
// Not yet built: returns at once, no task is spawned.
void spawn_schedule(db::PoolPtr pool);

// finish_restore_at beside the configured database file.
boost::asio::awaitable<void> finish_restore(db::PoolPtr pool);

}  // namespace backup
