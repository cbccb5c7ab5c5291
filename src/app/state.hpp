// The state every management handler receives: shared handles, cheap to copy per request.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "db/db.hpp"
#include "http/cookies.hpp"
#include "logging/logger.hpp"
#include "template/engine.hpp"

namespace proxy {
class BindQueue;
}

namespace app {

struct AppState {
  db::PoolPtr db;                                  // the database pool
  std::shared_ptr<const tmpl::Engine> templates;   // the page templates, shared read-only
  std::shared_ptr<const config::Config> config;    // config.toml as loaded at start
  std::shared_ptr<proxy::BindQueue> bind_requests; // asks the proxy to open a listener (capacity 32)
  logging::Logger logger;                          // audit and flow lines
  http::CookieKey cookie_key{};                    // signs session cookies, derived once at start-up
};

}  // namespace app
