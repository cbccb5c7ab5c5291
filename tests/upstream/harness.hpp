// Loopback fixtures for forwarding tests: a runtime on background threads, scripted upstreams
// written with Beast, the real proxy server in front of them, and a blocking raw HTTP client.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/message.hpp"
#include "modules/traffic.hpp"
#include "proxy/state.hpp"

namespace fwdtest {

// An io_context run by two background threads. Destroying it lets the tasks end first (for a few
// seconds): work still out on the worker pool must not complete into a runtime that is gone.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

// One request as an upstream saw it.
struct Seen {
  std::string method;
  std::string target;
  std::vector<http::Header> headers;
  std::string body;         // the first 64 KiB
  uint64_t body_bytes = 0;  // all of it
  int connection = 0;       // which accepted connection carried it, from 1
  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

// What an upstream does with a request.
struct Script {
  int status = 200;
  std::vector<http::Header> headers;
  std::string body;
  uint64_t generated = 0;   // when set: a body of this many 'x' bytes instead of `body`
  bool chunked = false;     // frame the body chunked instead of with a length
  bool no_answer = false;   // read the request, then close without a byte
  bool close_after = false; // close the connection after the answer (it said keep-alive)
  bool echo_after_101 = false;  // after a 101 head: echo bytes; at the client's end send "bye" and close
  std::string after_head;   // raw bytes sent right after the head (tunnel data)
};

// A scripted HTTP/1.1 upstream on 127.0.0.1.
class Upstream {
 public:
  using Handler = std::function<Script(const Seen&)>;
  // Over TLS when `cert_pem` and `key_pem` name files.
  Upstream(Runtime& rt, Handler handler, std::string cert_pem = {}, std::string key_pem = {});
  ~Upstream();
  uint16_t port() const { return port_; }
  std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
  std::vector<Seen> seen() const;
  int connections() const { return accepted_->load(); }
  // Bytes the echo tunnel received, summed over connections.
  uint64_t echoed() const { return echoed_->load(); }

  struct Shared;

 private:
  uint16_t port_ = 0;
  bool tls_ = false;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<int>> accepted_;
  std::shared_ptr<std::atomic<uint64_t>> echoed_;
};

// The proxy server on a loopback port, serving every request through handle_request.
class Proxy {
 public:
  Proxy(Runtime& rt, proxy::ProxyState state);
  ~Proxy();
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// An answer as the client read it.
struct Got {
  int status = 0;
  std::vector<http::Header> headers;
  std::string body;         // the first 64 KiB
  uint64_t body_bytes = 0;
  bool chunked = false;
  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

// A blocking client connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  // Writes raw bytes.
  void write(const std::string& bytes);
  // Sends a request with "host: shop.example" unless `headers` names a host.
  void send(const std::string& method, const std::string& target, std::vector<http::Header> headers = {},
            const std::string& body = {});
  // Reads one answer; `head` for the answer to a HEAD request.
  Got read(bool head = false);
  // Reads raw bytes until `n` arrived or the stream ended.
  std::string read_raw(size_t n);
  // Reads until the end of the stream.
  std::string read_to_end();
  // Ends the sending direction.
  void shutdown_send();
  // True when the server closed the connection (a read gives the end of stream).
  bool closed_by_peer();
  boost::asio::ip::tcp::socket& socket();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Got fetch(uint16_t port, const std::string& method, const std::string& target, std::vector<http::Header> headers = {},
          const std::string& body = {});

// Polls `cond` every 10 ms for up to 10 s; true once it held.
bool eventually(const std::function<bool()>& cond);

// The resident memory of this process in KiB.
long rss_kib();

// A port on 127.0.0.1 that refuses connections.
uint16_t refusing_port();

}  // namespace fwdtest
