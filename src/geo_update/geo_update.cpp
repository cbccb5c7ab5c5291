/*
 * spawn_task accepts a database pool and returns at once, doing nothing.
 */
#include "geo_update/geo_update.hpp"

namespace geo_update {

void spawn_task(db::PoolPtr) {}

}  // namespace geo_update
