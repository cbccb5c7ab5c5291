// Traffic log: the writer of traffic rows and their retention.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "db/db.hpp"
#include "logging/logger.hpp"

namespace modules::traffic {

// The sending end of the traffic queue.
class Sender {};

// The traffic queue's sender and its counter of dropped rows.
struct Started {
  std::shared_ptr<Sender> sender;
  std::shared_ptr<std::atomic<uint64_t>> dropped;
};

struct TrafficWriter {
  // Creates the traffic queue (20,000 records), spawns the task that stores them, returns the sender.
  // Not yet built: returns a sender that stores nothing and a counter at 0; no task is spawned.
  static Started start(db::PoolPtr pool, logging::Logger logger);
};

// Spawns the task that deletes traffic rows older than the retention setting (at once, then hourly).
// Not yet built: returns at once, no task is spawned.
void spawn_retention_task(db::PoolPtr pool);

}  // namespace modules::traffic
