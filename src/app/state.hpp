// The state every management handler receives: shared handles, cheap to copy per request.
#pragma once

#include "db/db.hpp"
#include "http/cookies.hpp"

namespace app {

struct AppState {
  db::PoolPtr db;              // the database pool
  http::CookieKey cookie_key;  // signs session cookies, derived once at start-up
};

}  // namespace app
