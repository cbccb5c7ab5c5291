// The country-database update channel.
#pragma once

#include "db/db.hpp"

namespace geo_update {

// Spawns the country-database channel task (a round at once, then every 21,600 seconds).
// Not yet built: returns at once, no task is spawned.
void spawn_task(db::PoolPtr pool);

}  // namespace geo_update
