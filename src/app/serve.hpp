// The last stretch of the start-up: the management listeners, the HTTP-to-HTTPS redirect, the wait
// for the end of the process and the database close.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace app {

// The redirect listener's answer to any request: 307 to the same path and query on https:// and
// `gui_tls_port` (left out when 443), or 400 "Missing Host header" without a usable Host.
http::Response redirect_answer(const http::Request& req, uint16_t gui_tls_port);

// Starts the plain-HTTP redirect listener on `address` in a task of its own and returns at once.
// Its failures are logged and never reach the caller. `guard`, when given, wraps its accept loop.
void spawn_https_redirect(boost::asio::any_io_executor ex, boost::asio::ip::tcp::endpoint address,
                          uint16_t gui_tls_port, http::ConnectionGuard guard = nullptr);

// Completes with "Ctrl-C" (SIGINT) or "SIGTERM". When SIGTERM cannot be listened for it logs a
// warning and never completes.
boost::asio::awaitable<std::string> stop_signal();

// Checkpoints the WAL (failure ignored), closes the pool, logs "Database closed".
boost::asio::awaitable<void> close_database(db::PoolPtr pool);

// What ended the stop wait.
enum class StopKind { server_error, server_ended, signal, restart };
struct Stop {
  StopKind kind;
  std::string detail;  // the server's error text, or the signal's name
};

// Serves `service` on `server` and waits for the first of: serving ends (with or without error), a
// stop signal, the restart notification. Stops the server's accept loop before returning.
boost::asio::awaitable<Stop> serve_until_stop(http::Server& server, http::Service service);

// What the serving stretch needs.
struct ServeInputs {
  db::PoolPtr pool;
  uint16_t gui_port = 0;
  uint16_t gui_tls_port = 8443;
  std::string host = "0.0.0.0";                     // listening address of both listeners
  std::shared_ptr<const http::Router> router;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string cert_name;                            // named in the listening message
  http::ConnectionGuard guard;                      // per-address connection guard, when there is one
};

// Starts the redirect listener, binds and serves HTTPS, waits for the end and closes the database.
// Returns the exit status: 0 after a signal or a clean end; 1 after a server error; 75 for a restart.
// A HTTPS port that cannot be bound returns 1 at once, without closing the database.
boost::asio::awaitable<int> serve_management(ServeInputs in);

// Flushes the logs and ends the process with `status` without running static destructors.
[[noreturn]] void exit_now(int status);

}  // namespace app
