#include "modules/traffic.hpp"

namespace modules::traffic {

Started TrafficWriter::start(db::PoolPtr, logging::Logger) {
  return {std::make_shared<Sender>(), std::make_shared<std::atomic<uint64_t>>(0)};
}

void spawn_retention_task(db::PoolPtr) {}

}  // namespace modules::traffic
