#include "acme/renewal.hpp"

namespace acme {

void spawn_renewal_task(db::PoolPtr) {}

}  // namespace acme
