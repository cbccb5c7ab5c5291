/*
 * Runs the HTTP/1.1 side of the server: Listener binds a socket and accepts connections. It gives
 * each admitted socket its own strand and hands it on with the guard's permit. Server::serve
 * spawns one detached task per connection, and that task runs the plain or TLS wrapper around
 * `session`. `session` parses one request head at a time, hands the body to the service as a
 * pull-based `StreamBody`, drains or abandons any unread body, then writes the buffered answer.
 * The TCP stream's single deadline is re-armed before every read and write, so each I/O step gets
 * its own timeout.
 */
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "logging/diag.hpp"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Rejects CR, LF and NUL; any of these in a name or value would break the header line apart, so
// such headers are dropped before writing.
bool header_text_ok(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

// The body of the request being served, read straight from the connection on demand.
template <class Stream>
class StreamBody final : public BodySource {
 public:
  StreamBody(Stream& s, beast::tcp_stream& lowest, beast::flat_buffer& buf,
             bhttp::request_parser<bhttp::buffer_body>& p, std::chrono::seconds timeout, bool expect_continue)
      : s_(s), lowest_(lowest), buf_(buf), p_(p), timeout_(timeout), expect_continue_(expect_continue) {}

  // Reads the body through the shared parser into the caller's buffer: buffer_body points at
  // `out`, and after a read its `size` holds what is still free, so `n - size` is the count
  // written. For example, with n = 4096 and size left at 1096, 3000 bytes arrived. The loop
  // repeats when a read only consumed framing, such as a chunk header, and delivered no body
  // bytes.
  asio::awaitable<size_t> read_some(char* out, size_t n) override {
    // After `detach`, a handler that kept the shared pointer can no longer touch a parser, buffer
    // or stream that now belong to the next request.
    if (!live_) throw boost::system::system_error(asio::error::operation_aborted);
    if (p_.is_done() || n == 0) co_return 0;
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      expect_continue_ = false;
      // Sent only on the first read, so a handler that never reads leaves the continue pending,
      // and `session` then closes the connection.
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest_.expires_after(timeout_);
      co_await asio::async_write(s_, asio::buffer(cont.data(), cont.size()), asio::use_awaitable);
    }
    for (;;) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      lowest_.expires_after(timeout_);
      auto [ec, used] = co_await bhttp::async_read_some(s_, buf_, p_, tuple_awaitable);
      // need_buffer only means the caller's buffer is full, so it is not an error.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      size_t got = n - p_.get().body().size;
      if (got > 0 || p_.is_done()) co_return got;
    }
  }

  bool done() const override { return p_.is_done(); }
  void detach() { live_ = false; }
  bool continue_pending() const { return expect_continue_; }

 private:
  Stream& s_;
  beast::tcp_stream& lowest_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
  std::chrono::seconds timeout_;
  bool expect_continue_;
  bool live_ = true;
};

template <class Stream>
asio::awaitable<bool> write_simple(Stream& s, beast::tcp_stream& lowest, std::chrono::seconds timeout, int status,
                                   std::string body) {
  // Version 11 is HTTP/1.1. keep_alive(false) adds "Connection: close", and every caller ends the
  // session right after.
  bhttp::response<bhttp::string_body> r{static_cast<bhttp::status>(status), 11};
  r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(body);
  r.keep_alive(false);
  r.prepare_payload();
  lowest.expires_after(timeout);
  auto [ec, n] = co_await bhttp::async_write(s, r, tuple_awaitable);
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> session(Stream& stream, beast::tcp_stream& lowest, tcp::endpoint peer, bool tls,
                              const Service& service, const ServerLimits& lim) {
  beast::flat_buffer buf;
  for (;;) {
    // A fresh parser is needed for each request, because one parser holds exactly one message.
    // `buf` outlives it, so bytes the client pipelined after the last request are kept.
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(lim.header_bytes));
    // Bodies are limited per route by the readers, not by the parser.
    parser.body_limit(boost::none);
    // This timeout also bounds how long an idle keep-alive connection waits for its next request.
    lowest.expires_after(lim.header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, tuple_awaitable);
    if (ec) {
      // Malformed requests get a 400 or 431 before closing. Network errors, time-outs and a client
      // that closed between or inside a message end silently.
      if (ec == bhttp::error::header_limit)
        co_await write_simple(stream, lowest, lim.io_timeout, 431, "Request header fields too large");
      else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        co_await write_simple(stream, lowest, lim.io_timeout, 400, "Bad request");
      co_return;
    }
    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    std::string_view path_query = req.target;
    bool absolute = false;
    if (!path_query.empty() && path_query.front() != '/') {
      // The absolute form ("http://host/path?query") is routed by its path and query too.
      if (auto scheme = path_query.find("://"); scheme != std::string_view::npos) {
        absolute = true;
        auto start = path_query.find_first_of("/?", scheme + 3);
        path_query = start == std::string_view::npos ? std::string_view() : path_query.substr(start);
      }
    }
    auto q = path_query.find('?');
    req.path = std::string(path_query.substr(0, q));
    if (absolute && req.path.empty()) req.path = "/";
    if (q != std::string_view::npos) req.query = std::string(path_query.substr(q + 1));
    for (const auto& f : head) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.peer = peer;
    req.tls = tls;
    const unsigned version = head.version();
    bool keep = head.keep_alive();
    const bool is_head = req.method == "HEAD";
    bool expect_continue = false;
    if (auto e = req.header("expect"); e && iequals(*e, "100-continue")) expect_continue = true;

    // The body source refers to objects on this coroutine's frame. It is attached only when a body
    // follows the head, because for a bodiless request the parser is already done after the
    // header.
    auto body = std::make_shared<StreamBody<Stream>>(stream, lowest, buf, parser, lim.io_timeout, expect_continue);
    if (!parser.is_done()) req.body_source = body;

    Response res;
    try {
      res = co_await service(req);
    } catch (const std::exception& e) {
      diag::error("morvane::http", "Request handler failed", {{"error", e.what()}, {"path", req.path}});
      res = text(500, "Internal server error");
      keep = false;
    }
    // Cutting the body off here means nothing the service still holds can read past this request.
    body->detach();
    req.body_source.reset();

    if (!parser.is_done()) {
      auto remaining = parser.content_length_remaining();
      // Only a body of known length no larger than drain_bytes is read away. With the default 64
      // KiB, 10 KiB left unread is discarded, but 100 KiB, a chunked body or an unanswered
      // 100-continue closes the connection instead.
      if (body->continue_pending() || !remaining || *remaining > lim.drain_bytes) {
        // Waiting for a large or unsized body nobody reads would stall the answer: close instead.
        keep = false;
      } else {
        // Discard a small unread body so the connection can carry the next request.
        size_t left = lim.drain_bytes;
        std::string scratch(8192, '\0');
        while (!parser.is_done() && left > 0) {
          const size_t chunk = std::min(scratch.size(), left);
          parser.get().body().data = scratch.data();
          parser.get().body().size = chunk;
          lowest.expires_after(lim.io_timeout);
          auto [dec, used] = co_await bhttp::async_read_some(stream, buf, parser, tuple_awaitable);
          if (dec && dec != bhttp::error::need_buffer) co_return;
          left -= chunk - parser.get().body().size;
        }
        if (!parser.is_done()) keep = false;
      }
    }

    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    // Framing headers are left out because keep_alive, content_length and prepare_payload set them
    // from the real body and connection state.
    for (const auto& h : res.headers) {
      if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding") || iequals(h.name, "connection"))
        continue;
      if (h.name.empty() || !header_text_ok(h.name) || !header_text_ok(h.value)) {
        diag::error("morvane::http", "Dropped a response header holding control bytes", {{"header", h.name}});
        continue;
      }
      out.insert(h.name, h.value);
    }
    out.keep_alive(keep);
    lowest.expires_after(lim.io_timeout);
    if (is_head) {
      // The answer to HEAD is GET's without its body, the length kept.
      out.content_length(res.body.size());
      bhttp::response_serializer<bhttp::string_body> sr{out};
      auto [wec, w] = co_await bhttp::async_write_header(stream, sr, tuple_awaitable);
      if (wec) co_return;
    } else {
      out.body() = std::move(res.body);
      out.prepare_payload();
      auto [wec, w] = co_await bhttp::async_write(stream, out, tuple_awaitable);
      if (wec) co_return;
    }
    if (!keep) co_return;
  }
}

}  // namespace

Listener::Listener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
Listener::~Listener() = default;

// Each step runs only if the previous one succeeded, so the error returned is the first one met.
util::Result<std::shared_ptr<Listener>> Listener::bind(asio::any_io_executor ex, const tcp::endpoint& address) {
  boost::system::error_code ec;
  tcp::acceptor a(ex);
  a.open(address.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(address, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) return util::err(ec.message());
  return std::shared_ptr<Listener>(new Listener(std::move(a)));
}

void Listener::set_guard(ConnectionGuard guard) { guard_ = std::move(guard); }

tcp::endpoint Listener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Listener::stop() {
  stopped_ = true;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

asio::awaitable<util::Status> Listener::accept_loop(ConnectionHandler on_connection) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (!stopped_) {
    // A strand per socket serializes every handler of that connection, even when the executor runs
    // on several threads.
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ex), tuple_awaitable);
    if (stopped_) break;
    if (ec) {
      // A closed acceptor that was not stopped cannot recover, so the loop ends with the error.
      // Any other failure is waited out and retried.
      if (!acceptor_.is_open()) co_return util::err(ec.message());
      // Running out of descriptors and the like pass; try again shortly.
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) continue;
    // The permit goes on with the socket and lives in the connection task, so the guard's slot is
    // held until that task ends.
    std::shared_ptr<void> permit;
    if (guard_) {
      permit = guard_(peer);
      if (!permit) {
        boost::system::error_code cec;
        sock.close(cec);
        continue;
      }
    }
    on_connection(std::move(sock), peer, std::move(permit));
  }
  co_return util::Status{};
}

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer, Service service, ServerLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  co_await session(stream, stream, peer, false, service, limits);
  boost::system::error_code ec;
  // Half-closing tells the client the answer is complete while still letting it finish sending.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Read away what the client still sends for a short while, so that closing with unread bytes does
  // not reset the connection before the client has read the answer.
  std::array<char, 16384> sink;
  // The drain is bounded to 1 MiB and 2 seconds. When the deadline passes or the peer closes, the
  // read fails and the loop ends. The min keeps `left` from wrapping below zero.
  size_t left = 1024 * 1024;
  stream.expires_after(std::chrono::seconds(2));
  while (left > 0) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
    left -= std::min(left, n);
  }
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, tcp::endpoint peer,
                                           std::shared_ptr<asio::ssl::context> tls, Service service,
                                           ServerLimits limits) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(limits.io_timeout);
  // The handshake shares io_timeout through the lowest layer's deadline. If it fails, the
  // connection ends without any HTTP exchange.
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (ec) co_return;
  co_await session(stream, lowest, peer, true, service, limits);
  lowest.expires_after(std::chrono::seconds(2));
  // The TLS close_notify gets 2 seconds, and its outcome does not matter because the connection
  // ends either way.
  auto [sec] = co_await stream.async_shutdown(tuple_awaitable);
  (void)sec;
}

util::Result<std::unique_ptr<Server>> Server::bind(asio::any_io_executor ex, const tcp::endpoint& address) {
  auto l = Listener::bind(std::move(ex), address);
  if (!l) return util::err(l.error());
  return std::unique_ptr<Server>(new Server(std::move(*l)));
}

void Server::set_tls(std::shared_ptr<asio::ssl::context> tls) { tls_ = std::move(tls); }

namespace {

asio::awaitable<void> run_connection(tcp::socket s, tcp::endpoint peer, std::shared_ptr<const Service> service,
                                     std::shared_ptr<asio::ssl::context> tls, ServerLimits limits,
                                     std::shared_ptr<void> permit) {
  // Exceptions thrown by a connection stop at this point, which matters because the task is
  // spawned detached.
  try {
    if (tls)
      co_await serve_tls_connection(std::move(s), peer, tls, *service, limits);
    else
      co_await serve_connection(std::move(s), peer, *service, limits);
  } catch (const std::exception& e) {
    diag::debug("morvane::http", "Connection ended", {{"error", e.what()}});
  }
}

}  // namespace

asio::awaitable<util::Status> Server::serve(Service service) {
  // The service is shared by every connection task, so it outlives `serve` for as long as any
  // connection still runs.
  auto shared = std::make_shared<const Service>(std::move(service));
  // TLS and limits are copied when serving starts, so later calls to set_tls or limits() do not
  // change connections this call accepts.
  auto tls = tls_;
  auto limits = limits_;
  ConnectionHandler on_connection = [shared, tls, limits](tcp::socket s, tcp::endpoint peer,
                                                          std::shared_ptr<void> permit) {
    auto ex = s.get_executor();
    // Runs on the socket's own strand from accept_loop.
    asio::co_spawn(ex, run_connection(std::move(s), peer, shared, tls, limits, std::move(permit)), asio::detached);
  };
  co_return co_await listener_->accept_loop(std::move(on_connection));
}

}  // namespace http
