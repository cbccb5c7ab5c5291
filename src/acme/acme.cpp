#include "acme/acme.hpp"

namespace acme {

void spawn_renewal_task(db::PoolPtr) {}

}  // namespace acme
