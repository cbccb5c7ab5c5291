// Published IP lists: the process-wide lists loaded from the local mirror, and the list-channel task.
#pragma once

#include "db/db.hpp"

namespace iplist_feeds {

// Loads the published IP lists from the local list mirror into the process-wide lists.
// Not yet built: returns at once, no list is loaded.
void reload();

// Spawns the list-channel task (a round at once, then every 21,600 seconds) and returns at once.
// Not yet built: returns at once, no task is spawned.
void spawn_task(db::PoolPtr pool);

}  // namespace iplist_feeds
