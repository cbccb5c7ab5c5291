/*
 * Implements the loopback fixtures that the forwarding tests share: a two-thread Runtime whose
 * io_context every server here runs on, a coroutine Upstream, a Proxy and a blocking Client. The
 * Upstream parses each request with Beast, records it as a Seen, asks the handler for a Script and
 * writes the answer by hand. Upstream state lives in a Shared object held by shared_ptr, so the
 * accept loop and every connection coroutine keep it alive after the Upstream object is gone.
 * Upstream and Proxy destructors only post an acceptor close to the runtime. Stored bodies keep at
 * most kKeep bytes, while the byte counts take everything.
 */
#include "upstream/harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "proxy/entry.hpp"
#include "proxy/server.hpp"
#include "support/support.hpp"

namespace fwdtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
// Awaited operations hand back their error code in a tuple instead of throwing, so each coroutine
// checks it and ends quietly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Caps stored body text at 65536 bytes: a 100000-byte body stores 65536 and counts 100000 in
// body_bytes.
constexpr size_t kKeep = 64 * 1024;

namespace {

// Returns the value of the first header whose name matches without regard to case; count_header is
// what reveals duplicates.
std::optional<std::string> find_header(const std::vector<http::Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (http::iequals(h.name, name)) return h.value;
  return std::nullopt;
}
size_t count_header(const std::vector<http::Header>& hs, std::string_view name) {
  size_t n = 0;
  for (const auto& h : hs)
    if (http::iequals(h.name, name)) ++n;
  return n;
}

}  // namespace

std::optional<std::string> Seen::header(std::string_view name) const { return find_header(headers, name); }
size_t Seen::count(std::string_view name) const { return count_header(headers, name); }
std::optional<std::string> Got::header(std::string_view name) const { return find_header(headers, name); }
size_t Got::count(std::string_view name) const { return count_header(headers, name); }

// The work guard stops io_.run() from returning while no task is pending; each of the two threads
// bumps finished_ once run returns.
Runtime::Runtime() {
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] {
    io_.run();
    ++finished_;
  });
}

// Dropping the guard lets run return once all work drains; waits up to 500 × 10 ms = 5 s for both
// threads, then stop ends run for tasks still pending (such as accept loops), so the joins return.
Runtime::~Runtime() {
  work_.reset();
  for (int i = 0; i < 500 && finished_.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Counters are separate shared_ptrs also held by Upstream, so its getters read them without
// touching Shared.
struct Upstream::Shared {
  tcp::acceptor acceptor;
  Handler handler;
  // Guards seen, which connection coroutines on either runtime thread append to and Upstream::seen
  // copies.
  mutable std::mutex m;
  std::vector<Seen> seen;
  std::shared_ptr<std::atomic<int>> accepted;
  std::shared_ptr<std::atomic<uint64_t>> echoed;
  std::shared_ptr<asio::ssl::context> tls;
  explicit Shared(asio::io_context& io) : acceptor(io) {}
};

namespace {

// First returns the bytes the HTTP parser had already buffered past the request head, since the
// loop below reads the stream directly and would lose them. At end of stream it writes "bye" and
// half-closes the TCP socket under any TLS layer. echoed counts bytes received, not the "bye".
template <class S>
asio::awaitable<void> serve_echo(S& s, beast::flat_buffer& buffer, std::atomic<uint64_t>& echoed) {
  std::vector<char> buf(8192);
  if (buffer.size() > 0) {
    std::string ahead(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    echoed += ahead.size();
    co_await asio::async_write(s, asio::buffer(ahead), tuple_awaitable);
  }
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec == asio::error::eof) {
      std::string bye = "bye";
      co_await asio::async_write(s, asio::buffer(bye), tuple_awaitable);
      boost::system::error_code ignored;
      beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) co_return;
    echoed += n;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple_awaitable);
    if (wec) co_return;
  }
}

// Serves requests one after another on one connection with one shared buffer, numbering them with
// the connection's accept index; any read error ends the connection silently.
template <class S>
asio::awaitable<void> serve_on(std::shared_ptr<Upstream::Shared> sh, S& s, int index) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> p;
    // No body limit, so large uploads are not rejected by the parser.
    p.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(s, buffer, p, tuple_awaitable);
    if (ec) co_return;
    Seen seen;
    seen.method = std::string(p.get().method_string());
    seen.target = std::string(p.get().target());
    for (const auto& f : p.get()) seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    seen.connection = index;
    std::vector<char> chunk(64 * 1024);
    // With buffer_body the parser fills chunk and lowers body().size by what it wrote; need_buffer
    // only means chunk is full, so it is cleared and the loop goes on.
    while (!p.is_done()) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto [bec, bn] = co_await bhttp::async_read(s, buffer, p, tuple_awaitable);
      if (bec == bhttp::error::need_buffer) bec = {};
      if (bec) co_return;
      size_t got = chunk.size() - p.get().body().size;
      if (seen.body.size() < kKeep) seen.body.append(chunk.data(), std::min(got, kKeep - seen.body.size()));
      seen.body_bytes += got;
    }
    // The handler runs outside the lock, and the request is recorded even when the script sends no
    // answer.
    Script sc = sh->handler(seen);
    {
      std::lock_guard l(sh->m);
      sh->seen.push_back(seen);
    }
    if (sc.no_answer) co_return;
    const bool head = seen.method == "HEAD";
    // The reason phrase is always "X".
    std::string out = fmt::format("HTTP/1.1 {} X\r\n", sc.status);
    for (const auto& h : sc.headers) out += h.name + ": " + h.value + "\r\n";
    // A nonzero generated count overrides body.
    const uint64_t size = sc.generated ? sc.generated : sc.body.size();
    // 1xx, 204 and 304 get neither a framing header nor a body; a HEAD answer gets the framing
    // header but no body.
    const bool bodyless = sc.status == 101 || sc.status == 204 || sc.status == 304 || sc.status < 200;
    // A content-length the script set itself suppresses the added framing header.
    if (!bodyless && !find_header(sc.headers, "content-length")) {
      if (sc.chunked) out += "transfer-encoding: chunked\r\n";
      else out += fmt::format("content-length: {}\r\n", size);
    }
    out += "\r\n";
    // after_head goes out in the same write as the head, before any body.
    out += sc.after_head;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), tuple_awaitable);
    if (wec) co_return;
    // After a 101 the connection stops being HTTP: it either echoes or closes.
    if (sc.status == 101) {
      if (sc.echo_after_101) co_await serve_echo(s, buffer, *sh->echoed);
      co_return;
    }
    if (!head && !bodyless) {
      uint64_t left = size;
      std::string piece;
      // Sends the body in pieces of at most 64 KiB; a script body is sliced at offset size − left.
      // Chunked pieces carry their size in hex, so 65536 bytes become "10000\r\n…\r\n".
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, 64 * 1024));
        piece = sc.generated ? std::string(n, 'x') : sc.body.substr(size - left, n);
        std::string framed = sc.chunked ? fmt::format("{:x}\r\n", n) + piece + "\r\n" : piece;
        auto [bec, bn] = co_await asio::async_write(s, asio::buffer(framed), tuple_awaitable);
        if (bec) co_return;
        left -= n;
      }
      if (sc.chunked) {
        std::string end = "0\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(end), tuple_awaitable);
      }
    }
    // Otherwise the loop reads the next request on the same connection.
    if (sc.close_after) co_return;
  }
}

// A failed TLS handshake drops the connection before any request is recorded.
asio::awaitable<void> upstream_connection(std::shared_ptr<Upstream::Shared> sh, tcp::socket s, int index) {
  if (!sh->tls) {
    co_await serve_on(sh, s, index);
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(s), *sh->tls);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (ec) co_return;
  co_await serve_on(sh, tls, index);
}

// Ends once async_accept fails, which happens after the destructor closes the acceptor.
asio::awaitable<void> upstream_accept(std::shared_ptr<Upstream::Shared> sh) {
  for (;;) {
    auto [ec, s] = co_await sh->acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    // Connections are numbered from 1 in accept order; the number ends up in Seen::connection.
    int index = ++*sh->accepted;
    // Each connection runs detached with its own copy of the shared state.
    asio::co_spawn(sh->acceptor.get_executor(), upstream_connection(sh, std::move(s), index), asio::detached);
  }
}

}  // namespace

// A non-empty cert_pem turns TLS on; then key_pem must name the key file too. Binding port 0 lets
// the system pick a free port, read back afterwards.
Upstream::Upstream(Runtime& rt, Handler handler, std::string cert_pem, std::string key_pem)
    : tls_(!cert_pem.empty()),
      shared_(std::make_shared<Shared>(rt.io())),
      accepted_(std::make_shared<std::atomic<int>>(0)),
      echoed_(std::make_shared<std::atomic<uint64_t>>(0)) {
  shared_->handler = std::move(handler);
  shared_->accepted = accepted_;
  shared_->echoed = echoed_;
  // The throwing overloads are used, so a file that fails to load throws from the constructor.
  if (tls_) {
    shared_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    shared_->tls->use_certificate_chain_file(cert_pem);
    shared_->tls->use_private_key_file(key_pem, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  shared_->acceptor.open(ep.protocol());
  shared_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  shared_->acceptor.bind(ep);
  shared_->acceptor.listen();
  port_ = shared_->acceptor.local_endpoint().port();
  asio::co_spawn(rt.io(), upstream_accept(shared_), asio::detached);
}

// The close runs on the runtime, not on the caller's thread; the captured copy keeps Shared alive
// until it has run. Connections already accepted keep serving.
Upstream::~Upstream() {
  asio::post(shared_->acceptor.get_executor(), [sh = shared_] {
    boost::system::error_code ignored;
    sh->acceptor.close(ignored);
  });
}

// Returns a copy taken under the lock, so callers can read it while connections still record.
std::vector<Seen> Upstream::seen() const {
  std::lock_guard l(shared_->m);
  return shared_->seen;
}

// Binds the same way as Upstream; state is copied into the handler, which every request goes
// through.
Proxy::Proxy(Runtime& rt, proxy::ProxyState state) {
  acceptor_ = std::make_shared<tcp::acceptor>(rt.io());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_->open(ep.protocol());
  acceptor_->set_option(tcp::acceptor::reuse_address(true));
  acceptor_->bind(ep);
  acceptor_->listen();
  port_ = acceptor_->local_endpoint().port();
  proxy::server::Config cfg;
  proxy::server::Handler handler = [state](proxy::server::Endpoint peer, proxy::Request r) {
    return proxy::handle_request(peer, state, std::move(r));
  };
  auto acc = acceptor_;
  // serve takes the acceptor by reference, so the completion handler captures acc to keep the
  // acceptor alive until serve has finished; its exception and error are dropped.
  asio::co_spawn(rt.io(), proxy::server::serve(*acc, cfg, handler), [acc](std::exception_ptr, boost::system::error_code) {});
}

Proxy::~Proxy() {
  asio::post(acceptor_->get_executor(), [a = acceptor_] {
    boost::system::error_code ignored;
    a->close(ignored);
  });
}

// This io_context is never run: every client call is synchronous. buffer holds bytes read past one
// answer for the next read or raw read.
struct Client::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

// connect and set_option throw on failure, for example a refused port.
Client::Client(uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->socket.set_option(tcp::no_delay(true));
}
Client::~Client() = default;
tcp::socket& Client::socket() { return impl_->socket; }

void Client::write(const std::string& bytes) { asio::write(impl_->socket, asio::buffer(bytes)); }

// The default host comes first, ahead of the caller's headers. content-length is added only for a
// non-empty body with no framing header, so "body" gets "content-length: 4".
void Client::send(const std::string& method, const std::string& target, std::vector<http::Header> headers,
                  const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  if (!find_header(headers, "host")) out += "host: shop.example\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  if (!body.empty() && !find_header(headers, "content-length") && !find_header(headers, "transfer-encoding"))
    out += fmt::format("content-length: {}\r\n", body.size());
  out += "\r\n" + body;
  write(out);
}

// skip(true) tells the parser that no body follows the head of a HEAD answer, whatever
// content-length says. Read errors throw.
Got Client::read(bool head) {
  bhttp::response_parser<bhttp::buffer_body> p;
  p.body_limit(boost::none);
  if (head) p.skip(true);
  bhttp::read_header(impl_->socket, impl_->buffer, p);
  Got g;
  g.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) g.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  g.chunked = p.chunked();
  std::vector<char> chunk(64 * 1024);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    beast::error_code ec;
    bhttp::read(impl_->socket, impl_->buffer, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw beast::system_error(ec);
    size_t got = chunk.size() - p.get().body().size;
    if (g.body.size() < kKeep) g.body.append(chunk.data(), std::min(got, kKeep - g.body.size()));
    g.body_bytes += got;
  }
  return g;
}

// Takes leftover buffered bytes first, then reads the socket for at most the rest; any error, end
// of stream included, stops it, so fewer than n bytes may come back.
std::string Client::read_raw(size_t n) {
  std::string out;
  if (impl_->buffer.size() > 0) {
    size_t take = std::min(n, impl_->buffer.size());
    out.append(static_cast<const char*>(impl_->buffer.data().data()), take);
    impl_->buffer.consume(take);
  }
  std::vector<char> buf(8192);
  while (out.size() < n) {
    beast::error_code ec;
    size_t got = impl_->socket.read_some(asio::buffer(buf.data(), std::min(buf.size(), n - out.size())), ec);
    if (ec) break;
    out.append(buf.data(), got);
  }
  return out;
}

// Includes leftover buffered bytes and stops at the first error, normally end of stream.
std::string Client::read_to_end() {
  std::string out(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
  impl_->buffer.consume(impl_->buffer.size());
  std::vector<char> buf(8192);
  for (;;) {
    beast::error_code ec;
    size_t got = impl_->socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf.data(), got);
  }
  return out;
}

void Client::shutdown_send() { impl_->socket.shutdown(tcp::socket::shutdown_send); }

// Blocks until one byte or an error arrives; a received byte yields false and is lost.
bool Client::closed_by_peer() {
  char c;
  beast::error_code ec;
  impl_->socket.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Each call opens its own connection, which closes when c goes out of scope.
Got fetch(uint16_t port, const std::string& method, const std::string& target, std::vector<http::Header> headers,
          const std::string& body) {
  Client c(port);
  c.send(method, target, std::move(headers), body);
  return c.read(method == "HEAD");
}

// Tries 1000 times at 10 ms apart, then once more after the last sleep.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Reads the Linux VmRSS line; stol skips the leading blanks and stops before " kB". Returns 0 when
// the line or the file is missing.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

uint16_t refusing_port() { return testsupport::free_port(); }

}  // namespace fwdtest
