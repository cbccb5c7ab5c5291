// The listener manager: one listener per (port, TLS) pair that an enabled site needs, plain port 80
// always, and more on bind requests from the management pages. Listeners stay open for the life
// of the process; every one serves every site through handle_request, behind the connection guard.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/state.hpp"
#include "slow_clients/guard.hpp"
#include "util/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace proxy {

// A request to open a listener: a port served as plain HTTP or as HTTPS. Ordered by port, then
// plain before TLS.
struct BindRequest {
  uint16_t port = 0;
  bool tls = false;
  auto operator<=>(const BindRequest&) const = default;
};

struct BindRequestHash {
  size_t operator()(const BindRequest& r) const { return (static_cast<size_t>(r.port) << 1) | (r.tls ? 1 : 0); }
};

// The bounded bind-request queue (32 waiting requests). A sender waits while it is full.
// Shared by handle between the management interface (senders) and the manager (receiver).
class BindQueue {
 public:
  explicit BindQueue(boost::asio::any_io_executor ex, size_t capacity = 32);
  ~BindQueue();
  BindQueue(const BindQueue&) = delete;
  BindQueue& operator=(const BindQueue&) = delete;

  // Queues `r`, waiting while the queue is full; false when the queue is closed.
  boost::asio::awaitable<bool> send(BindRequest r);
  // The next request, or nullopt once the queue is closed.
  boost::asio::awaitable<std::optional<BindRequest>> receive();
  // Closes the queue: the manager ends after the requests already taken.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the TLS context of an HTTPS listener from the profile name ("modern" or "compatible").
using TlsContextFactory =
    std::function<util::Result<std::shared_ptr<boost::asio::ssl::context>>(const ProxyState&, std::string_view profile)>;

// How listeners bind and guard. The defaults are production's.
struct ListenOptions {
  std::string address = "0.0.0.0";  // the IPv4 address every listener binds
  uint16_t always_plain_port = 80;  // opened at start whether or not a site uses it
  slow_clients::Limits limits;
  slow_clients::Table* table = &slow_clients::proxy_table();
  TlsContextFactory tls_context;    // empty: the site certificates' SNI configuration
  size_t header_limit = 32 * 1024;  // bytes of one request head
};

// The manager: opens the start-up listeners, then one per new pair taken from `requests`. Returns
// when the queue is closed.
boost::asio::awaitable<void> start(ProxyState state, std::shared_ptr<BindQueue> requests, ListenOptions options = {});

// The pairs enabled sites need (plain ports, HTTPS ports of sites with a certificate, extra ports),
// sorted and without repeats. A failing query adds nothing; ports outside 1..65535 are skipped.
std::vector<BindRequest> get_listen_ports_on(db::Connection& c);
boost::asio::awaitable<std::vector<BindRequest>> get_listen_ports(db::PoolPtr pool);

// One listener task: binds the port and serves until its server stops.
boost::asio::awaitable<void> spawn_listener(ProxyState state, BindRequest request, ListenOptions options);
boost::asio::awaitable<void> start_on_port(ProxyState state, uint16_t port, ListenOptions options);
boost::asio::awaitable<void> start_tls_on_port(ProxyState state, uint16_t port, ListenOptions options);

// True once (port, plain) has been bound by a listener (it stays true after the server stops).
bool is_listening_plain(uint16_t port);
// True once (port, TLS) has been bound.
bool is_listening_tls(uint16_t port);

}  // namespace proxy
