// Plain request and response values shared by the management server, its handlers and the proxy's
// own pages. Kept free of Beast so that handlers and templates compile fast.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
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

// A fully read request (the management interface buffers bodies within its limits).
struct Request {
  std::string method;                     // "GET", "POST", ...
  std::string target;                     // as sent: path and query
  std::string path;                       // target before '?'
  std::string query;                      // target after '?', without it; "" when none
  std::vector<Header> headers;            // in arrival order
  std::string body;
  boost::asio::ip::tcp::endpoint peer;    // the connection's peer address
  bool tls = false;                       // arrived over TLS
  std::map<std::string, std::string> params;  // path parameters set by the router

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
