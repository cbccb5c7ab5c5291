/*
 * Runs the management GUI over HTTPS, with a plain-HTTP listener that redirects to it, until the
 * first of three events: the server ends, SIGINT or SIGTERM arrives, or a restart is requested.
 * After that it ignores further signals, checkpoints and closes the database, and turns the reason
 * into an exit status. serve_management drives the flow. spawn_https_redirect starts redirect_task
 * detached, and serve_until_stop races serving against stop_signal and backup::restart_requested.
 * close_database hands the blocking checkpoint and close to blocking::run, and exit_now ends the
 * process without static destructors.
 */
#include "app/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "backup/backup.hpp"
#include "logging/diag.hpp"
#include "util/blocking.hpp"

namespace app {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "morvane::gui";

// A Host header is used only when every byte is printable ASCII or a tab. Any other Host is
// treated as missing, which gives the 400 answer.
bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

// The path and query of a request target as received; "/" when it has none.
std::string path_and_query(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  auto scheme = target.find("://");
  if (scheme != std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    auto q = target.find('?', scheme + 3);
    if (slash != std::string_view::npos && (q == std::string_view::npos || slash < q))
      return std::string(target.substr(slash));
    if (q != std::string_view::npos) return "/" + std::string(target.substr(q));
  }
  return "/";
}

std::string show(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

}  // namespace

http::Response redirect_answer(const http::Request& req, uint16_t gui_tls_port) {
  std::string host;
  if (auto h = req.header("host"); h && visible_ascii_or_tab(*h)) host = std::string(*h);
  // For a bracketed IPv6 literal everything after ']' is dropped, so "[::1]:8080" becomes "[::1]".
  // Other hosts are cut at the first ':', so "gui.lan:80" becomes "gui.lan". A '[' with no ']' is
  // kept whole.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string::npos) host.resize(close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // This also catches a Host such as ":80", which is empty after the port is cut.
  if (host.empty()) return http::text(400, "Missing Host header");
  std::string target = path_and_query(req.target);
  std::string location = "https://" + host;
  if (gui_tls_port != 443) location += ":" + std::to_string(gui_tls_port);
  location += target;
  http::Response r;
  // A 307 tells clients to repeat the same method and body at the new location.
  r.status = 307;
  r.set("location", location);
  return r;
}

namespace {

asio::awaitable<void> redirect_task(asio::any_io_executor ex, tcp::endpoint address, uint16_t gui_tls_port,
                                    http::ConnectionGuard guard) {
  const std::string shown = show(address.address().to_string(), address.port());
  auto server = http::Server::bind(ex, address);
  // A failed bind is only logged, and the HTTPS listener is unaffected.
  if (!server) {
    diag::error(kTarget, fmt::format("Could not bind the management HTTP redirect port: {}", server.error()),
                {{"addr", shown}});
    co_return;
  }
  if (guard) (*server)->set_guard(guard);
  (*server)->set_header_timeout(std::chrono::seconds(30));
  diag::info(kTarget, fmt::format("Management HTTP redirect listening on http://{}", shown));
  auto router = std::make_shared<http::Router>();
  // The fallback answers every path and method with the same redirect.
  router->fallback([gui_tls_port](http::Request& req) -> asio::awaitable<http::Response> {
    co_return redirect_answer(req, gui_tls_port);
  });
  auto st = co_await (*server)->serve(http::Router::service(router));
  if (!st) diag::error(kTarget, fmt::format("Management redirect server error: {}", st.error()));
}

}  // namespace

void spawn_https_redirect(asio::any_io_executor ex, tcp::endpoint address, uint16_t gui_tls_port,
                          http::ConnectionGuard guard) {
  asio::co_spawn(ex, redirect_task(ex, address, gui_tls_port, std::move(guard)), asio::detached);
}

asio::awaitable<std::string> stop_signal() {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set term(ex);
  boost::system::error_code ec;
  // The error_code overload reports a failure here instead of throwing.
  term.add(SIGTERM, ec);
  if (ec) {
    diag::warn(kTarget, fmt::format("Cannot listen for SIGTERM: {}", ec.message()));
    // A timer set to the largest time point never fires. This branch therefore never completes,
    // and the race in serve_until_stop is left to the other operands.
    asio::steady_timer never(ex, asio::steady_timer::time_point::max());
    for (;;) co_await never.async_wait(asio::use_awaitable);
  }
  asio::signal_set intr(ex);
  boost::system::error_code iec;
  intr.add(SIGINT, iec);
  if (iec) co_return "Ctrl-C";
  using namespace asio::experimental::awaitable_operators;
  // Index 0 is SIGINT because it is the left operand of `||`.
  auto got = co_await (intr.async_wait(asio::use_awaitable) || term.async_wait(asio::use_awaitable));
  co_return got.index() == 0 ? "Ctrl-C" : "SIGTERM";
}

asio::awaitable<void> close_database(db::PoolPtr pool) {
  auto close = [pool] {
    try {
      auto lease = pool->acquire();
      // TRUNCATE is the SQLite checkpoint mode that copies the WAL into the database and empties
      // the WAL file.
      lease->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
      // A failed checkpoint changes nothing that follows.
    }
    // The pool is closed whether or not the checkpoint threw.
    pool->close();
  };
  co_await blocking::run(std::move(close));
  diag::info("morvane::db", "Database closed");
}

asio::awaitable<Stop> serve_until_stop(http::Server& server, http::Service service) {
  using namespace asio::experimental::awaitable_operators;
  auto serving = [&server, service]() -> asio::awaitable<util::Status> { co_return co_await server.serve(service); };
  // Each variant index follows the operand order: 0 for serving, 1 for stop_signal and 2 for a
  // restart. The first operand to finish decides the result.
  auto first = co_await (serving() || stop_signal() || backup::restart_requested());
  // The accept loop is stopped even when serving finished first, so every path leaves the server
  // stopped.
  server.stop();
  switch (first.index()) {
    case 0: {
      const auto& st = std::get<0>(first);
      if (st.ok()) co_return Stop{StopKind::server_ended, ""};
      co_return Stop{StopKind::server_error, st.error()};
    }
    case 1:
      co_return Stop{StopKind::signal, std::get<1>(first)};
    default:
      co_return Stop{StopKind::restart, ""};
  }
}

asio::awaitable<int> serve_management(ServeInputs in) {
  auto ex = co_await asio::this_coro::executor;
  // make_address throws when the host text is not an IP address.
  auto ip = asio::ip::make_address(in.host);
  // The redirect listener is spawned before the HTTPS bind. It keeps its own task even when that
  // bind fails and 1 is returned.
  spawn_https_redirect(ex, tcp::endpoint(ip, in.gui_port), in.gui_tls_port, in.guard);

  const std::string shown = show(in.host, in.gui_tls_port);
  auto server = http::Server::bind(ex, tcp::endpoint(ip, in.gui_tls_port));
  if (!server) {
    diag::error(kTarget, fmt::format("Cannot bind the management GUI to {}: {}. Another process is probably using the "
                                     "port — check with: ss -lntp | grep {}",
                                     shown, server.error(), in.gui_tls_port));
    co_return 1;
  }
  // This check comes after the bind, so an unbound port is reported before missing TLS or router
  // settings.
  if (!in.tls || !in.router) {
    diag::error(kTarget, fmt::format("Cannot serve the management GUI on {}: {}", shown, "no TLS configuration"));
    co_return 1;
  }
  (*server)->set_tls(in.tls);
  if (in.guard) (*server)->set_guard(in.guard);
  (*server)->set_header_timeout(std::chrono::seconds(30));
  diag::info(kTarget, fmt::format("Management GUI listening on https://{} (certificate '{}')", shown, in.cert_name));

  Stop stop = co_await serve_until_stop(**server, http::Router::service(in.router));
  // The program keeps SIGINT and SIGTERM from here to the end: a second signal must not cut the close.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  switch (stop.kind) {
    case StopKind::server_error:
      diag::error(kTarget, fmt::format("Management GUI server error: {}", stop.detail));
      co_await close_database(in.pool);
      co_return 1;
    case StopKind::server_ended:
      co_await close_database(in.pool);
      co_return 0;
    case StopKind::signal:
      diag::info(kTarget, fmt::format("Stopping on {}", stop.detail));
      co_await close_database(in.pool);
      co_return 0;
    case StopKind::restart:
      diag::info(kTarget, "Stopping to apply a restore — the service manager starts Morvane again");
      co_await close_database(in.pool);
      co_return 75;
  }
  // This line is reached only if the stop kind holds a value outside the enum's four cases.
  co_return 1;
}

// Diagnostics are flushed first so that they land before stdio. _Exit then skips atexit handlers
// and static destructors.
void exit_now(int status) {
  diag::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace app
