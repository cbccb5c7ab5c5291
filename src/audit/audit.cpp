/*
 * Supplies the audit layer; the returned layer forwards each request unchanged to next.
 */
#include "audit/audit.hpp"

namespace audit {

http::Layer record(const app::AppState&) {
  return [](http::Request& req, const http::Handler& next) { return next(req); };
}

}  // namespace audit
