// Morvane's HTTP/1.1 server over plain TCP or TLS: the accept loop (listening socket, peer address,
// connection guard, TLS handshake) and a buffered connection loop with keep-alive and explicit limits.
// The accept loop is shared with the proxy listeners, which bring a streaming connection loop of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/message.hpp"
#include "util/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace http {

// What answers one request: takes it, returns the answer. Shared by every connection.
using Service = std::function<boost::asio::awaitable<Response>(Request&)>;

// Asked once per accepted connection with the peer address. Returns a permit that is held for the
// life of the connection (its destructor releases the slot), or null to refuse the connection,
// which is then closed without a word.
using ConnectionGuard = std::function<std::shared_ptr<void>(const boost::asio::ip::tcp::endpoint& peer)>;

// Called for every accepted connection that the guard admitted; owns the socket from here on.
using ConnectionHandler = std::function<void(boost::asio::ip::tcp::socket socket,
                                             boost::asio::ip::tcp::endpoint peer, std::shared_ptr<void> permit)>;

struct ServerLimits {
  size_t header_bytes = 16 * 1024;                 // request line and headers together
  std::chrono::seconds header_timeout{30};         // to read a request's head (also idle keep-alive)
  std::chrono::seconds io_timeout{60};             // each body read, each response write, the TLS handshake
  size_t drain_bytes = 64 * 1024;                  // unread body discarded to keep a connection alive
};

// A listening TCP socket with its accept loop. Not copyable; shared by handle.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens on `address` (SO_REUSEADDR, non-blocking). Fails with the system's error text.
  static util::Result<std::shared_ptr<Listener>> bind(boost::asio::any_io_executor ex,
                                                      const boost::asio::ip::tcp::endpoint& address);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Wraps the accept loop in a per-connection guard (see ConnectionGuard).
  void set_guard(ConnectionGuard guard);

  // Accepts until stop(); a failed accept is retried after 50 ms. Each admitted connection goes to
  // `on_connection`. Completes without error after stop(); with an error only when the listening
  // socket itself is unusable.
  boost::asio::awaitable<util::Status> accept_loop(ConnectionHandler on_connection);

  // Closes the listening socket; the accept loop ends. Open connections are not touched.
  void stop();

  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor);
  boost::asio::ip::tcp::acceptor acceptor_;
  ConnectionGuard guard_;
  std::atomic<bool> stopped_{false};
};

// The management-style server: a Listener whose connections run the buffered connection loop.
class Server {
 public:
  // Binds `address`; fails with the system's error text.
  static util::Result<std::unique_ptr<Server>> bind(boost::asio::any_io_executor ex,
                                                    const boost::asio::ip::tcp::endpoint& address);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves TLS with this server configuration (shared, kept alive by the server).
  void set_tls(std::shared_ptr<boost::asio::ssl::context> tls);
  void set_guard(ConnectionGuard guard) { listener_->set_guard(std::move(guard)); }
  // Time allowed to read a request's head (also how long an idle keep-alive connection stays).
  void set_header_timeout(std::chrono::seconds t) { limits_.header_timeout = t; }
  ServerLimits& limits() { return limits_; }

  // Serves `service` until stop(); each connection runs in a task of its own on the server's executor.
  // Completes without error after stop(); with an error when the listening socket fails.
  boost::asio::awaitable<util::Status> serve(Service service);

  // Stops accepting; open connections run on.
  void stop() { listener_->stop(); }

  boost::asio::ip::tcp::endpoint local_endpoint() const { return listener_->local_endpoint(); }
  bool tls() const { return static_cast<bool>(tls_); }

 private:
  explicit Server(std::shared_ptr<Listener> l) : listener_(std::move(l)) {}
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  ServerLimits limits_;
};

// Runs the buffered connection loop on an accepted plain socket until the peer leaves, a limit is
// broken or a time-out passes. Every request carries `peer`.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                              Service service, ServerLimits limits);

// The same after a TLS handshake with `tls` (the handshake has io_timeout to finish).
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ip::tcp::endpoint peer,
                                                  std::shared_ptr<boost::asio::ssl::context> tls, Service service,
                                                  ServerLimits limits);

}  // namespace http
