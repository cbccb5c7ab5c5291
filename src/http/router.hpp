// The router: method + path pattern to handler, wrapped in an ordered stack of layers.
// Patterns are literal segments and parameters: "/policy/{name}/rules", "/static/{*path}". A literal
// segment is tried before a parameter at the same place; when the rest of the path does not fit below
// the literal, matching falls back to the parameter. The order in which routes are added plays no part.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer gets the request and the service inside it; it may answer itself or call `next`.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// A body limit attached to one endpoint: nullopt is "no limit".
struct BodyLimit {
  std::optional<size_t> bytes;
};

// What a path matched, for the router itself and for tests.
struct Match {
  bool found = false;                        // some pattern fits the path
  std::string pattern;                       // the pattern that fits
  std::map<std::string, std::string> params; // decoded parameters
  std::vector<std::string> methods;          // methods the pattern serves ("GET", "POST")
};

// Built once, then shared read-only by every connection. Not copyable.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds `method` ("GET" or "POST") on `pattern`. GET also answers HEAD. A limit replaces the default
  // body limit for this endpoint only. Throws std::logic_error for a malformed pattern, a second
  // handler for the same method and pattern, or two parameters of different names at one place.
  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                std::optional<BodyLimit> limit = std::nullopt);
  // What answers paths that match no pattern (default: 404 with an empty body).
  Router& fallback(Handler handler);
  // Wraps everything added so far and every later answer: each new layer lies outside the previous.
  Router& layer(Layer l);

  // Matches `path` (the target without its query) against the patterns.
  Match match(std::string_view path) const;

  // Answers one request through the layers: endpoint, 405 with `allow`, or the fallback.
  boost::asio::awaitable<Response> handle(Request& req) const;

  // A service for the server that holds this router alive.
  static Handler service(std::shared_ptr<const Router> router);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A layer that adds header `name` with `value` to every answer that does not carry one already.
Layer default_header(std::string name, std::string value);

}  // namespace http
