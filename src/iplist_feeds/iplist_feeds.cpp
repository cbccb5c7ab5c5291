/*
 * Defines reload and spawn_task with empty bodies that do nothing.
 */
#include "iplist_feeds/iplist_feeds.hpp"

namespace iplist_feeds {

void reload() {}

void spawn_task(db::PoolPtr) {}

}  // namespace iplist_feeds
