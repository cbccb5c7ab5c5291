/*
 * Both start-up entry points are defined to return at once with no effect.
 */
#include "rules_update/tasks.hpp"

namespace rules_update {

void seed_cache_from_bundle() {}

void spawn_check_task(db::PoolPtr) {}

}  // namespace rules_update
