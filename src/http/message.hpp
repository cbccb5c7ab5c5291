// Plain request and response values shared by the management server, its handlers and the proxy's
// own pages. Kept free of Beast so that handlers and templates compile fast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive ASCII comparison of header names.
bool iequals(std::string_view a, std::string_view b);

// The not yet read rest of a request body, pulled by the readers (form, multipart) on demand so that
// a guard can refuse a request before its body is read. Owned by the connection that made it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the body. Throws boost::system::system_error
  // when the connection fails or times out.
  virtual boost::asio::awaitable<size_t> read_some(char* buf, size_t n) = 0;
  // True once the whole body has been read.
  virtual bool done() const = 0;
};

// The default body limit of a management route: 2 MiB.
inline constexpr size_t kDefaultBodyLimit = 2u * 1024 * 1024;

// A request (its body either in `body` or still behind `body_source`).
struct Request {
  std::string method;                     // "GET", "POST", ...
  std::string target;                     // as sent: path and query
  std::string path;                       // target before '?'
  std::string query;                      // target after '?', without it; "" when none
  std::vector<Header> headers;            // in arrival order
  std::string body;
  boost::asio::ip::tcp::endpoint peer;    // the connection's peer address
  bool tls = false;                       // arrived over TLS
  std::map<std::string, std::string> params;  // path parameters set by the router, percent-decoded
  // The rest of the body when the server has not read it yet (null: `body` holds all of it).
  std::shared_ptr<BodySource> body_source;
  // Most body bytes a reader accepts; nullopt: no limit. The router sets it per route.
  std::optional<size_t> body_limit = kDefaultBodyLimit;

  // The first header named `name` (any case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many headers are named `name`.
  size_t header_count(std::string_view name) const;
  // The path parameter `name`, or "" when the route has none.
  const std::string& param(const std::string& name) const;
};

// A complete answer.
struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header named `name` with one of this value.
  Response& set(std::string_view name, std::string_view value);
  // Appends a header even when one of that name exists (Set-Cookie).
  Response& add(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;
  // Removes every header named `name`.
  void erase(std::string_view name);
};

// Builders for common answers.
Response text(int status, std::string body);  // text/plain; charset=utf-8
Response html(int status, std::string body);  // text/html; charset=utf-8

}  // namespace http
