/*
 * Builds the proxy's listeners. At start it reads the (port, TLS) pairs that enabled sites need,
 * adds the always-open plain port and spawns one detached listener task per pair; it then takes
 * further pairs from the BindQueue until that queue closes. Each listener binds its port, records
 * the pair in a process-wide set guarded by a shared mutex, and hands the acceptor to
 * server::serve with a handler that owns a copy of the ProxyState. The set only grows, so
 * is_listening_plain and is_listening_tls report any pair that was ever bound.
 */
#include "proxy/listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "logging/diag.hpp"
#include "proxy/entry.hpp"
#include "proxy/server.hpp"
#include "routes/settings.hpp"
#include "settings/settings.hpp"
#include "tls/asio_context.hpp"
#include "tls/config.hpp"
#include "tls/suites.hpp"

namespace proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kTarget = "morvane::proxy";

// Every pair that any listener has bound. Entries are never removed, and the shared mutex lets
// many status checks read at once.
struct Listening {
  std::shared_mutex m;
  std::unordered_set<BindRequest, BindRequestHash> set;
};
// A function-local static is initialised once, safely, on first use from any thread.
Listening& listening() {
  static Listening l;
  return l;
}

void mark_listening(BindRequest r) {
  auto& l = listening();
  std::unique_lock lock(l.m);
  l.set.insert(r);
}

bool listening_has(BindRequest r) {
  auto& l = listening();
  std::shared_lock lock(l.m);
  return l.set.count(r) > 0;
}

// Binds a listening socket on address:port; the error text on failure.
util::Result<tcp::acceptor> bind_port(asio::any_io_executor ex, const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  // The address must be a literal IP; a host name fails here with the resolver-free parse error.
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return util::err(ec.message());
  tcp::acceptor acc(ex);
  tcp::endpoint ep(addr, port);
  // Each step runs only if the previous one succeeded, so ec ends up carrying the message of the
  // first failure. reuse_address lets a restart bind a port that still has connections in
  // TIME_WAIT.
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acc.non_blocking(true, ec);
  if (ec) return util::err(ec.message());
  return acc;
}

// The lambda owns its own copy of the state, so each listener's handler stays valid for as long as
// its server runs.
server::Handler make_handler(ProxyState state) {
  return [state = std::move(state)](server::Endpoint peer, Request request) {
    return handle_request(peer, state, std::move(request));
  };
}

// With tls_col set, the TLS flag comes from column 1; otherwise every row takes the fixed `tls`.
// Rows gather locally and are appended only after the whole query succeeds, so a query that throws
// part-way adds none of them.
void run_query(db::Connection& c, const char* sql, bool tls_col, bool tls, std::vector<BindRequest>& out) {
  std::vector<BindRequest> rows;
  try {
    auto st = c.prepare(sql);
    while (st.step()) {
      // A non-integer port value throws. The throw is caught below and drops that entire query.
      if (sqlite3_column_type(st.handle(), 0) != SQLITE_INTEGER) throw db::Error(SQLITE_MISMATCH, "port");
      int64_t port = st.i64(0);
      bool t = tls_col ? st.i64(1) != 0 : tls;
      // Out-of-range values such as 0 or 70000 are skipped silently rather than failing the query.
      if (port >= 1 && port <= 65535) rows.push_back({static_cast<uint16_t>(port), t});
    }
  } catch (const std::exception&) {
    return;  // a failing query adds no pair; its ports can still come by bind request
  }
  out.insert(out.end(), rows.begin(), rows.end());
}

}  // namespace

struct BindQueue::Impl {
  // Senders run on the management threads, the receiver on the manager's: the channel must lock.
  asio::experimental::concurrent_channel<void(boost::system::error_code, BindRequest)> ch;
  Impl(asio::any_io_executor ex, size_t cap) : ch(ex, cap) {}
};

BindQueue::BindQueue(asio::any_io_executor ex, size_t capacity) : impl_(std::make_unique<Impl>(ex, capacity)) {}
BindQueue::~BindQueue() = default;

asio::awaitable<bool> BindQueue::send(BindRequest r) {
  // With as_tuple a closed or cancelled channel comes back as an error code rather than an
  // exception, which becomes false.
  auto [ec] = co_await impl_->ch.async_send(boost::system::error_code{}, r, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<std::optional<BindRequest>> BindQueue::receive() {
  auto [ec, r] = co_await impl_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  // After close, a receive fails once the channel holds nothing more; the nullopt ends the
  // manager's loop.
  if (ec) co_return std::nullopt;
  co_return r;
}

void BindQueue::close() { impl_->ch.close(); }

std::vector<BindRequest> get_listen_ports_on(db::Connection& c) {
  std::vector<BindRequest> out;
  // Plain listen ports come first, then TLS ports of sites that have a certificate, then extra
  // ports, which are plain or have a certificate.
  run_query(c, "SELECT DISTINCT listen_port as \"listen_port!\" FROM sites WHERE enabled = 1", false, false, out);
  run_query(c,
            "SELECT DISTINCT tls_port as \"tls_port!\"\n"
            "         FROM sites\n"
            "         WHERE enabled = 1 AND tls_port IS NOT NULL AND cert_id IS NOT NULL",
            false, true, out);
  run_query(c,
            "SELECT DISTINCT sp.port as \"port!\", sp.tls as \"tls!: bool\"\n"
            "           FROM   site_ports sp\n"
            "           JOIN   sites s ON s.id = sp.site_id\n"
            "           WHERE  s.enabled = 1 AND (sp.tls = 0 OR s.cert_id IS NOT NULL)",
            true, false, out);
  // Sorting uses the defaulted ordering: by port, then plain before TLS. unique then merges pairs
  // that several queries returned. For example, a listen port 8080 and an extra plain port 8080
  // give one {8080, plain}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

asio::awaitable<std::vector<BindRequest>> get_listen_ports(db::PoolPtr pool) {
  auto job = [](db::Connection& c) { return get_listen_ports_on(c); };
  try {
    // If the pool job throws, the list is empty, and start then opens only the always-open plain
    // port.
    co_return co_await pool->run(std::move(job));
  } catch (const std::exception&) {
    co_return std::vector<BindRequest>{};
  }
}

bool is_listening_plain(uint16_t port) { return listening_has({port, false}); }
bool is_listening_tls(uint16_t port) { return listening_has({port, true}); }

asio::awaitable<void> start_on_port(ProxyState state, uint16_t port, ListenOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::string addr = fmt::format("{}:{}", options.address, port);
  auto acc = bind_port(ex, options.address, port);
  // A failed bind is only logged; the pair is not marked, and no other listener is affected. Port
  // 80 gets the longer message because certificate validation depends on it.
  if (!acc) {
    if (port == 80)
      diag::error(kTarget,
                  fmt::format("Failed to bind port {0}: {1}. Let's Encrypt validation always arrives on port {0}, so "
                              "certificates cannot be issued or renewed until whatever holds it is stopped, or port "
                              "{0} is forwarded to a port Morvane does listen on. Sites on other ports are unaffected.",
                              port, acc.error()),
                  {{"port", port}});
    else
      diag::error(kTarget, fmt::format("Failed to bind proxy port: {}", acc.error()), {{"port", port}});
    co_return;
  }
  // The pair is marked before serving, so it stays reported as listening after the server stops.
  mark_listening({port, false});
  diag::info(kTarget, fmt::format("Proxy listening on http://{}", addr));
  // The null TLS context makes server::serve speak plain HTTP.
  server::Config cfg{options.limits, options.table, options.header_limit, nullptr};
  auto ec = co_await server::serve(*acc, cfg, make_handler(std::move(state)));
  // operation_aborted is how the accept loop ends when the acceptor is closed, so it is not
  // logged.
  if (ec && ec != asio::error::operation_aborted)
    diag::error(kTarget, fmt::format("Proxy server error: {}", ec.message()), {{"port", port}});
}

asio::awaitable<void> start_tls_on_port(ProxyState state, uint16_t port, ListenOptions options) {
  // Only this listener's copy of the state is marked TLS; the handler built from it carries the
  // flag.
  state.tls = true;
  auto ex = co_await asio::this_coro::executor;
  std::string addr = fmt::format("{}:{}", options.address, port);
  auto stored = co_await settings::get(state.db, "tls_profile");
  // Any stored value other than the Modern profile, including a missing setting, is labelled
  // "compatible".
  auto chosen = tls::TlsProfile::from_setting(stored.value_or(""));
  std::string profile = chosen == tls::TlsProfile::Modern ? "modern" : "compatible";

  util::Result<std::shared_ptr<asio::ssl::context>> ctx = util::err("no TLS configuration is available");
  // A supplied factory replaces the built-in path, which builds the configuration from the stored
  // cipher suites.
  if (options.tls_context) {
    ctx = options.tls_context(state, profile);
  } else {
    auto suites = co_await routes::settings::get_tls_ciphers(state.db);
    auto config = tls::server_config(chosen, suites);
    if (config)
      ctx = tls::asio_context(*config);
    else
      ctx = util::err(config.error());
  }

  auto acc = bind_port(ex, options.address, port);
  if (!acc) {
    diag::error(kTarget, fmt::format("Failed to bind TLS proxy port: {}", acc.error()), {{"port", port}});
    co_return;
  }
  // The pair is marked as soon as the bind succeeds; the context is checked only afterwards.
  mark_listening({port, true});
  diag::info(kTarget, fmt::format("Proxy listening on https://{}", addr), {{"profile", profile}});
  // The Result can hold a null pointer. That case is logged as "no context", and the task ends,
  // closing the acceptor as it leaves scope.
  if (!ctx || !*ctx) {
    diag::error(kTarget, fmt::format("Cannot serve TLS on the bound port: {}", ctx ? "no context" : ctx.error()),
                {{"port", port}});
    co_return;
  }
  server::Config cfg{options.limits, options.table, options.header_limit, *ctx};
  auto ec = co_await server::serve(*acc, cfg, make_handler(std::move(state)));
  if (ec && ec != asio::error::operation_aborted)
    diag::error(kTarget, fmt::format("TLS proxy server error: {}", ec.message()), {{"port", port}});
}

asio::awaitable<void> spawn_listener(ProxyState state, BindRequest request, ListenOptions options) {
  if (request.tls)
    co_await start_tls_on_port(std::move(state), request.port, std::move(options));
  else
    co_await start_on_port(std::move(state), request.port, std::move(options));
}

asio::awaitable<void> start(ProxyState state, std::shared_ptr<BindQueue> requests, ListenOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto list = co_await get_listen_ports(state.db);
  if (list.empty())
    diag::warn(kTarget,
               "No enabled sites found at startup \u2014 no site is being proxied yet. Create a site in the GUI to "
               "begin proxying.");
  // The always-open plain port is added only if no site already produced that pair.
  BindRequest always{options.always_plain_port, false};
  if (std::find(list.begin(), list.end(), always) == list.end()) list.push_back(always);
  // `started` holds the pairs this manager has spawned. A bind request for one of them is logged
  // at debug level and dropped, so a pair never gets a second listener.
  std::unordered_set<BindRequest, BindRequestHash> started;
  for (const auto& r : list) {
    // Listeners are detached and get their own copies of state and options. They keep running
    // after this manager returns.
    if (started.insert(r).second) asio::co_spawn(ex, spawn_listener(state, r, options), asio::detached);
  }
  for (;;) {
    // The loop ends only when the queue is closed; a listener that failed to bind stays in
    // `started` and is not retried.
    auto r = co_await requests->receive();
    if (!r) break;
    if (!started.insert(*r).second) {
      diag::debug(kTarget, "Port already bound \u2014 ignoring signal", {{"port", r->port}, {"tls", r->tls ? "true" : "false"}});
      continue;
    }
    diag::info(kTarget, "Dynamically binding new proxy listener", {{"port", r->port}, {"tls", r->tls ? "true" : "false"}});
    asio::co_spawn(ex, spawn_listener(state, *r, options), asio::detached);
  }
}

}  // namespace proxy
