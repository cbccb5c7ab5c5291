// The traffic log: the record of one refused, challenged or forwarded request, the bounded queue
// the proxy offers records to without waiting, the writer task that stores them in batches and
// hands their flow lines to the logger, and the retention task that prunes old rows.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "logging/logger.hpp"
#include "util/result.hpp"

namespace modules::traffic {

// One request as the proxy records it. The first fourteen fields are the `traffic_events`
// columns of the same names, in column order; the last two only feed the flow line.
struct TrafficRecord {
  int64_t site_id = 0;
  std::string client_ip;
  std::string method;
  std::string host;
  std::string path;
  int64_t status_code = 0;
  int64_t response_ms = 0;
  bool blocked = false;
  std::optional<std::string> block_reason;
  std::optional<int64_t> waf_score;
  std::optional<std::string> country;
  std::optional<std::string> matched_rules;
  std::optional<std::string> detection;
  std::optional<std::string> upstream;
  std::string site_name;             // not stored
  std::optional<std::string> query;  // not stored; without "?"
  bool operator==(const TrafficRecord&) const = default;
};

// The queue's insides live in traffic.cpp.
class Queue;

// The sending end of the traffic queue, shared by every copy of the proxy state. When the last
// handle goes, the queue closes: the writer stores what is left and ends. Not copyable.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Queue> queue);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Offers `record` without waiting; false when the queue is full or the writer has ended.
  bool try_send(TrafficRecord record);

 private:
  std::shared_ptr<Queue> queue_;
};

// What the writer may be told besides its pool and logger; tests shorten the tick.
struct WriterOptions {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(300);  // dropped-rows report
  size_t capacity = 20000;                                                // records the queue holds
};

// The two handles the proxy state copies.
struct TrafficWriter {
  std::shared_ptr<Sender> sender;
  std::shared_ptr<std::atomic<uint64_t>> dropped;  // records the queue refused or the database lost

  // Creates the queue and spawns the writer task on `ex`; the writer stores batches through `pool`
  // and gives flow lines to `logger` while a collector is set. Runs until every Sender is gone.
  static TrafficWriter start(boost::asio::any_io_executor ex, db::PoolPtr pool, logging::Logger logger,
                             WriterOptions options = {});
};

// Stores `batch` in one transaction, 500 rows per statement; on any failure nothing of the batch
// is stored and the error is returned. Blocking: runs on a leased connection.
util::Status insert_rows_on(db::Connection& c, const std::vector<TrafficRecord>& batch);

// As insert_rows_on, on the worker pool.
boost::asio::awaitable<util::Status> insert_rows(db::PoolPtr pool, const std::vector<TrafficRecord>& batch);

// The flow verdict word of a record: blocked, challenged, passed, would_challenge, would_block
// or scored.
std::string flow_verdict(const TrafficRecord& r);

// The one-line key=value account of `r` for the syslog collector, stamped with util::now().
std::string flow_line(const TrafficRecord& r);

// The days of traffic to keep from the stored `traffic_retention_days` text: trimmed, an
// optional sign, digits only, within 64 bits; anything else (or nothing) is 0.
int64_t retention_days(const std::optional<std::string>& setting);

// Deletes the rows stored more than `days` days ago, in chunks so the writer is never held off;
// returns how many went. A database error is logged ("Traffic retention prune failed: {}") and
// gives 0 (the rows of chunks already done stay deleted).
boost::asio::awaitable<int64_t> prune_old_events(db::PoolPtr pool, int64_t days);

// One retention pass: reads the setting and prunes when it keeps fewer than all days.
boost::asio::awaitable<void> retention_pass(db::PoolPtr pool);

// Spawns the retention task on `ex`: a pass at once, then one `period` after each pass ends.
void spawn_retention_task(boost::asio::any_io_executor ex, db::PoolPtr pool,
                          std::chrono::steady_clock::duration period = std::chrono::seconds(3600));

}  // namespace modules::traffic
