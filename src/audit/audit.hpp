// The audit trail of changing requests made to the management interface.
#pragma once

#include "http/router.hpp"

namespace app {
struct AppState;
}

namespace audit {

// The outermost layer of the management router, given its own copy of the state.
// Not yet built: returns a layer that passes every request on and writes nothing.
http::Layer record(const app::AppState& state);

}  // namespace audit
