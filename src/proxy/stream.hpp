// The request and answer values of the proxy's connection loop. Bodies stream: a request's body is
// pulled chunk by chunk from the client, and an answer may carry a body pulled from an upstream,
// so neither is ever held whole. A 101 answer may take over the raw client connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "util/result.hpp"

namespace proxy {

// A byte source read chunk by chunk. Not copyable; shared by handle.
class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;
  // The next non-empty chunk; nullopt at the end of the stream; an error when the stream failed.
  virtual boost::asio::awaitable<util::Result<std::optional<std::string>>> next() = 0;
  // True when next() can complete from bytes already in memory, without waiting for a peer.
  virtual bool ready() const { return false; }
  // As next(), waiting at most `wait` for the chunk; when the wait passes, `timed_out` is set and an
  // error given (the stream is then unusable). Streams without a clock wait as long as next() does.
  virtual boost::asio::awaitable<util::Result<std::optional<std::string>>> next_within(std::chrono::milliseconds wait,
                                                                                       bool& timed_out) {
    (void)wait;
    timed_out = false;
    return next();
  }
};

// The raw client connection after a 101 answer was written. Bytes the client sent after its
// request head come first. Not copyable.
class Tunnel {
 public:
  Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  virtual ~Tunnel() = default;
  // Reads some bytes into `into`; 0 at the end of the stream; an error when the read failed.
  virtual boost::asio::awaitable<util::Result<size_t>> read_some(std::span<char> into) = 0;
  // Writes all of `data`.
  virtual boost::asio::awaitable<util::Status> write(std::string_view data) = 0;
  // Ends the sending direction.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Ends both directions at once: pending reads and writes fail. Call on the connection's executor.
  virtual void close() = 0;
};

// One request as the proxy receives it: the head (its `body` left empty) and the body stream.
struct Request {
  http::Request head;
  // Never null. Valid only while the handler runs; afterwards it reports an error.
  std::shared_ptr<ByteStream> body;
  // The head holds "connection: upgrade" and an "upgrade" header.
  bool upgrade = false;
};

// The proxy's answer to one request.
struct Answer {
  http::Response head;  // status, headers and, unless `stream` is set, the whole body
  // When set, the body is read from here and sent as it arrives (head.body is ignored).
  std::shared_ptr<ByteStream> stream;
  // The streamed body's length when known (sent as content-length; otherwise chunked).
  std::optional<uint64_t> stream_length;
  // Run after a 101 head was written, with the raw client connection; the connection ends with it.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Tunnel>)> on_upgrade;

  Answer() = default;
  Answer(http::Response r) : head(std::move(r)) {}
};

}  // namespace proxy
