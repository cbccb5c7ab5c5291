// The HTTP/1.1 client of upstream forwarding: one per certificate policy, shared by every request,
// with a keep-alive connection pool per origin, a connect time-out and a read time-out (for the
// answer head and for each piece of its body). Request and answer bodies stream in bounded pieces.
// Redirects are never followed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "proxy/stream.hpp"

namespace upstream {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{600'000};
  bool verify = true;                         // check the upstream certificate and host name
  size_t max_idle_per_origin = 256;           // idle kept-alive connections kept per origin
  std::chrono::seconds idle_keep{30};         // an idle connection older than this is closed
};

// The request body as sent upstream. `first` is sent first (a body read whole lives there and is
// shared between attempts); `rest`, when set, yields the remainder and can be read only once.
struct Body {
  enum class Framing { None, Length, Chunked };
  Framing framing = Framing::None;
  uint64_t length = 0;  // for Length: the whole body's length
  std::shared_ptr<const std::string> first;
  std::shared_ptr<proxy::ByteStream> rest;
};

// An upstream answer. `body` is null when the answer has no body (HEAD, 1xx, 204, 304 or an empty
// length); otherwise it streams the decoded body and hands the connection back to the pool once
// read to its end. Dropping it early closes the connection.
struct Reply {
  int status = 0;
  std::vector<http::Header> headers;  // in arrival order, repeated names kept
  std::shared_ptr<proxy::ByteStream> body;
  std::optional<uint64_t> length;  // the body's length when the answer framed it with one
};

// Why an exchange got no answer head. `sent` is false when no byte of the request can have
// reached the upstream (bad URL, no connection, TLS failure, a pooled connection found closed):
// only then may the request go to another upstream.
struct Failure {
  std::string message;
  bool sent = false;
  bool client = false;  // the client's own body failed: no fault of the upstream
};

struct Exchange {
  std::optional<Reply> reply;  // set on success
  Failure failure;             // meaningful when reply is empty
};

// Shared by handle; safe to use from many tasks at once. Not copyable.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `method` to the absolute http(s) `url` with `headers` (content-length and
  // transfer-encoding are replaced by the framing of `body`) and waits for the answer head.
  // `head_request` tells that the answer carries no body whatever its headers say.
  boost::asio::awaitable<Exchange> send(std::string method, std::string url, std::vector<http::Header> headers,
                                        Body body, bool head_request);

  // Idle connections held for `origin` ("scheme://host:port"). For tests.
  size_t idle_count(const std::string& origin) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace upstream
