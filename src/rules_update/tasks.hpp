// The rule channel's start-up work: seeding the rule cache and the periodic check.
#pragma once

#include "db/db.hpp"

namespace rules_update {

// Copies the packaged rule files into an empty rule cache.
// Not yet built: returns at once, the cache is left as it is.
void seed_cache_from_bundle();

// Spawns the rule-channel task (a round at once, then every 21,600 seconds) and returns at once.
// Not yet built: returns at once, no task is spawned.
void spawn_check_task(db::PoolPtr pool);

}  // namespace rules_update
