#include "routes/router.hpp"

#include "assets/assets.hpp"
#include "audit/audit.hpp"
#include "auth/auth.hpp"

namespace routes {
namespace {

boost::asio::awaitable<http::Response> static_file(app::AppState, http::Request& req) {
  co_return assets::serve_static(req.param("path"));
}

}  // namespace

const std::vector<RouteDef>& route_table() {
  static const std::vector<RouteDef> table = {
      {"GET", "/static/{*path}", &static_file, std::nullopt},
  };
  return table;
}

std::shared_ptr<const http::Router> build(const app::AppState& state, const std::vector<RouteDef>& table) {
  auto router = std::make_shared<http::Router>();
  for (const auto& row : table) {
    PageHandler h = row.handler;
    router->route(
        row.method, row.pattern, [state, h](http::Request& req) { return h(state, req); }, row.limit);
  }
  router->layer(auth::same_origin_only())
      .layer(http::default_header("x-frame-options", std::string(kFrameOptions)))
      .layer(http::default_header("content-security-policy", std::string(kContentSecurityPolicy)))
      .layer(http::default_header("x-content-type-options", std::string(kContentTypeOptions)))
      .layer(http::default_header("referrer-policy", std::string(kReferrerPolicy)))
      .layer(audit::record(state));
  return router;
}

}  // namespace routes
