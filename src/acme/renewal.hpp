// ACME certificate renewal.
#pragma once

#include "db/db.hpp"

namespace acme {

// Spawns the renewal task (a pass at once, then every 3,600 seconds) and returns at once.
// Not yet built: returns at once, no task is spawned.
void spawn_renewal_task(db::PoolPtr pool);

}  // namespace acme
