// Traffic log: retention of stored traffic rows.
#pragma once

#include "db/db.hpp"

namespace modules::traffic {

// Spawns the task that deletes traffic rows older than the retention setting (at once, then hourly).
// Not yet built: returns at once, no task is spawned.
void spawn_retention_task(db::PoolPtr pool);

}  // namespace modules::traffic
