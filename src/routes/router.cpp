/*
 * Builds the management router from a route table. Each row becomes a route whose handler receives
 * its own copy of the application state and a body limit taken from the row or from the upload
 * rules. The built router is then wrapped in the same-origin guard, the security-header layers and
 * the audit layer.
 */
#include "routes/router.hpp"

#include "assets/assets.hpp"
#include "audit/audit.hpp"
#include "auth/auth.hpp"

namespace routes {
namespace {

boost::asio::awaitable<http::Response> static_file(app::AppState, http::Request& req) {
  co_return assets::serve_static(req.param("path"));
}

// The upload endpoints' own body limits; every other body is read under the 2 MiB default.
std::optional<http::BodyLimit> upload_limit(std::string_view method, std::string_view pattern) {
  if (method != "POST") return std::nullopt;
  // 16 MiB, i.e. 16 × 1024 × 1024 = 16777216 bytes.
  if (pattern == "/backup/import/upload") return http::BodyLimit{16u * 1024 * 1024};
  if (pattern == "/updates/{kind}/upload") return http::BodyLimit{64u * 1024 * 1024};
  // A BodyLimit holding nullopt means no limit at all, which differs from returning nullopt, which
  // keeps the default.
  if (pattern == "/backup/restore/upload") return http::BodyLimit{std::nullopt};
  return std::nullopt;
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
    // A limit given on the row wins; only rows without one fall back to upload_limit.
    auto limit = row.limit ? row.limit : upload_limit(row.method, row.pattern);
    router->route(
        row.method, row.pattern, [state, h](http::Request& req) { return h(state, req); }, limit);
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
