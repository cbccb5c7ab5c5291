// The management router: every page of the management interface on one table, wrapped in the
// same-origin guard, four security headers and the audit trail.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "http/router.hpp"

namespace routes {

// A page handler: the request's own copy of the state, and the request.
using PageHandler = boost::asio::awaitable<http::Response> (*)(app::AppState state, http::Request& req);

// One row of the route table.
struct RouteDef {
  std::string_view method;               // "GET" (also answers HEAD) or "POST"
  std::string_view pattern;              // "/policy/{name}/rules", "/static/{*path}"
  PageHandler handler;
  // Replaces the 2 MiB default for this endpoint. The upload endpoints get theirs without it:
  // POST /backup/import/upload 16 MiB, POST /updates/{kind}/upload 64 MiB, POST /backup/restore/upload none.
  std::optional<http::BodyLimit> limit;
};

// Every page that is built, as data. A page that is not built is absent (its path answers 404).
const std::vector<RouteDef>& route_table();

// The header values the security layers add to answers that lack them.
inline constexpr std::string_view kFrameOptions = "DENY";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; form-action 'self'; base-uri 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kContentTypeOptions = "nosniff";
inline constexpr std::string_view kReferrerPolicy = "same-origin";

// Builds the router for `table` over `state`: the routes, then the layers from the inside out
// (same-origin guard, x-frame-options, content-security-policy, x-content-type-options,
// referrer-policy, audit). Throws std::logic_error for a table with colliding rows.
std::shared_ptr<const http::Router> build(const app::AppState& state, const std::vector<RouteDef>& table);

// The same over route_table().
inline std::shared_ptr<const http::Router> build(const app::AppState& state) { return build(state, route_table()); }

}  // namespace routes
