#include "modules/traffic.hpp"

namespace modules::traffic {

void spawn_retention_task(db::PoolPtr) {}

}  // namespace modules::traffic
