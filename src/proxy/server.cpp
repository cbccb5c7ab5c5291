/*
 * Implements the HTTP/1.x server behind each listener. serve accepts connections and runs each one
 * in its own coroutine on its own strand. connection takes a slow-client slot, does the TLS
 * handshake when a context is set, and runs session, which reads one request head at a time.
 * session builds a Request whose body streams through ParserBody, calls the handler, and then
 * either writes the Answer or, on a 101 with an upgrade callback, hands the raw stream to a
 * StreamTunnel. The parser and buffer belong to session and are only borrowed by ParserBody and
 * StreamTunnel, so the body must be read before the handler returns; detach enforces this.
 */
#include "proxy/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "proxy/entry.hpp"
#include "slow_clients/first_read.hpp"

namespace proxy::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
// Errors come back as values rather than exceptions, so every await below checks its error code.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The request body, read through the connection's parser while the handler runs.
template <class Stream>
class ParserBody final : public ByteStream {
 public:
  // Holds pointers into the session's stream, buffer and parser. These stay valid only until
  // detach, which session calls as soon as the handler returns.
  ParserBody(Stream& s, beast::flat_buffer& b, Parser& p) : stream_(&s), buffer_(&b), parser_(&p) {}
  void detach() { stream_ = nullptr; }

  // Each call lends the parser a 16 KiB chunk to fill. The bytes written are the chunk size minus
  // what is left: if 5000 body bytes arrive, 11384 remain and 5000 are returned. A read that
  // yields only framing, such as chunk headers, loops for more. A finished parser, including a
  // request with no body, gives an empty optional, which means the end of the body.
  asio::awaitable<util::Result<std::optional<std::string>>> next() override {
    if (!stream_) co_return util::err("the request has already been answered");
    std::string chunk(16 * 1024, '\0');
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      // read_some: a chunk is handed on as soon as it arrives, not once the buffer is full.
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, *buffer_, *parser_, tuple_awaitable);
      // need_buffer only means the lent chunk is full, so it is not treated as a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return util::err(ec.message());
      size_t got = chunk.size() - parser_->get().body().size;
      if (got > 0) {
        chunk.resize(got);
        co_return std::optional<std::string>(std::move(chunk));
      }
    }
    co_return std::optional<std::string>();
  }

  // A timeout is reported only when the read failed after the timer fired; a read that completes
  // first returns its data even if the timer fires later.
  asio::awaitable<util::Result<std::optional<std::string>>> next_within(std::chrono::milliseconds wait,
                                                                        bool& timed_out) override {
    timed_out = false;
    if (!stream_) co_return util::err("the request has already been answered");
    // The wait cancels the read but keeps the connection open, so that an answer can still be sent.
    struct Watch {
      bool done = false;
      bool fired = false;
    };
    // The flags are shared with the timer handler. A handler that runs after the read finished
    // sees done and leaves the socket alone.
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(stream_->get_executor());
    timer.expires_after(wait);
    auto* lowest = &beast::get_lowest_layer(*stream_);
    timer.async_wait([watch, lowest](beast::error_code ec) {
      if (ec || watch->done) return;
      watch->fired = true;
      // Cancelling aborts only the pending read; the socket stays open, so an answer such as 408
      // can still be written.
      lowest->socket().cancel();
    });
    auto r = co_await next();
    watch->done = true;
    timer.cancel();
    if (!r.ok() && watch->fired) timed_out = true;
    co_return r;
  }

 private:
  Stream* stream_;
  beast::flat_buffer* buffer_;
  Parser* parser_;
};

// The raw connection after a 101: the parser's leftover bytes first, then the stream.
template <class Stream>
class StreamTunnel final : public Tunnel {
 public:
  // Bytes the parser already buffered after the head belong to the upgraded protocol, so read_some
  // hands them out before reading the stream.
  StreamTunnel(Stream& s, beast::flat_buffer& b) : stream_(s), buffer_(b) {}

  asio::awaitable<util::Result<size_t>> read_some(std::span<char> into) override {
    if (buffer_.size() > 0) {
      size_t n = asio::buffer_copy(asio::buffer(into.data(), into.size()), buffer_.data());
      buffer_.consume(n);
      co_return n;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()), tuple_awaitable);
    // A clean EOF and a TLS stream truncated without close_notify are both reported as 0, meaning
    // the end of the stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return util::err(ec.message());
    co_return n;
  }
  asio::awaitable<util::Status> write(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), tuple_awaitable);
    if (ec) co_return util::err(ec.message());
    co_return util::Status();
  }
  asio::awaitable<void> shutdown() override {
    beast::error_code ec;
    // Half-closes the sending side only, so the peer can still finish sending; any error is
    // ignored.
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.cancel(ec);
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
};

template <class Stream>
asio::awaitable<void> write_simple(Stream& stream, int status, std::string_view text, unsigned version) {
  // Used for protocol errors before a handler exists. It always sets connection: close, and the
  // 10-second deadline stops a client that does not read from holding the task.
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  co_await bhttp::async_write(stream, res, tuple_awaitable);
}

// Framing headers are dropped because Beast sets content-length, chunked and keep-alive itself
// from the response, and a copied value could contradict them.
void copy_headers(const http::Response& from, bhttp::fields& to) {
  for (const auto& h : from.headers) {
    if (http::iequals(h.name, "content-length") || http::iequals(h.name, "transfer-encoding") ||
        http::iequals(h.name, "connection"))
      continue;
    to.insert(h.name, h.value);
  }
}

// Writes `a`; false when the connection must end (write failure or a body cut short).
template <class Stream>
asio::awaitable<bool> write_answer(Stream& stream, Answer& a, unsigned version, bool keep, bool head_only) {
  auto status = static_cast<bhttp::status>(a.head.status);
  if (!a.stream) {
    bhttp::response<bhttp::string_body> res{status, version};
    copy_headers(a.head, res.base());
    res.keep_alive(keep);
    // The length is taken before the body is moved, so a HEAD answer still reports the full body
    // length without sending it: a 1200-byte page gives content-length 1200 and no body.
    size_t len = a.head.body.size();
    if (!head_only) res.body() = std::move(a.head.body);
    // 1xx, 204 and 304 answers carry no content-length.
    if (a.head.status >= 200 && a.head.status != 204 && a.head.status != 304) res.content_length(len);
    auto [ec, n] = co_await bhttp::async_write(stream, res, tuple_awaitable);
    co_return !ec;
  }
  bhttp::response<bhttp::buffer_body> res{status, version};
  copy_headers(a.head, res.base());
  // A known length is sent as content-length. HTTP/1.1 streams without one use chunked encoding.
  // HTTP/1.0 has neither, so the closing connection marks the body's end.
  if (a.stream_length)
    res.content_length(*a.stream_length);
  else if (version >= 11)
    res.chunked(true);
  else
    keep = false;  // the body ends with the connection
  res.keep_alive(keep);
  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  // A first chunk already in memory leaves with the head in one write; otherwise the head goes
  // out at once and the body follows as it arrives.
  std::optional<util::Result<std::optional<std::string>>> first;
  // The first chunk is taken only when the stream says it is ready, so writing the head never
  // waits on the upstream.
  if (!head_only && a.stream->ready()) {
    auto got = co_await a.stream->next();
    first.emplace(std::move(got));
  }
  // The head goes out alone when no first chunk was taken, or the first read failed, or it was
  // already the end; otherwise the first serializer write below carries head and chunk together.
  if (!first || !first->ok() || !**first) {
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, tuple_awaitable);
    if (ec) co_return false;
  }
  // For HEAD the body stream is never read, and the connection is kept only when a content-length
  // was declared.
  if (head_only) co_return keep && a.stream_length.has_value();
  for (;;) {
    if (!first) {
      auto got = co_await a.stream->next();
      first.emplace(std::move(got));
    }
    auto chunk = std::move(*first);
    first.reset();
    if (!chunk.ok()) co_return false;  // the answer is cut short; the client sees the connection end
    // An empty optional ends the body; clearing `more` makes the serializer finish, which writes
    // the chunked terminator where one is used.
    if (!*chunk) {
      res.body().data = nullptr;
      res.body().more = false;
    } else {
      res.body().data = (*chunk)->data();
      res.body().size = (*chunk)->size();
      res.body().more = true;
    }
    auto [ec, n] = co_await bhttp::async_write(stream, sr, tuple_awaitable);
    // need_buffer means the serializer consumed this chunk and wants the next one.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (!*chunk) break;
  }
  co_return keep;
}

template <class Stream>
asio::awaitable<void> session(Stream& stream, Endpoint peer, bool tls, const Config& cfg, const Handler& handler) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  // The first-read gate from slow_clients runs once per connection, before any head is parsed.
  if (co_await slow_clients::first_read(stream, buffer, cfg.limits) != slow_clients::FirstReadResult::ok) co_return;
  for (;;) {
    // The head deadline covers only reading the head; expires_never below lifts it so body reads
    // and the handler are not cut off by it.
    lowest.expires_after(cfg.limits.header_read);
    Parser parser;
    parser.header_limit(static_cast<uint32_t>(cfg.header_limit));
    // No body limit is set, so large bodies stream in pieces rather than being refused by the
    // parser.
    parser.body_limit(boost::none);  // bodies stream; the handler reads what it needs
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      // An oversized head gets 431. Other parser errors get 400, except end_of_stream and
      // partial_message, where the client closed the connection and is sent nothing.
      if (ec == bhttp::error::header_limit)
        co_await write_simple(stream, 431, "Request header fields too large", 11);
      else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message)
        co_await write_simple(stream, 400, "Bad request", 11);
      co_return;
    }
    lowest.expires_never();
    auto& msg = parser.get();
    const unsigned version = msg.version();
    if (version != 10 && version != 11) {
      co_await write_simple(stream, 505, "HTTP version not supported", 11);
      co_return;
    }
    Request req;
    req.head.method = std::string(msg.method_string());
    req.head.target = std::string(msg.target());
    bool has_query = false;
    split_target(req.head.target, req.head.path, req.head.query, has_query);
    for (const auto& f : msg) req.head.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.head.peer = peer;
    req.head.tls = tls;
    // The upgrade flag needs both an Upgrade header and an "upgrade" token in Connection.
    if (msg.count(bhttp::field::upgrade))
      for (auto t : bhttp::token_list{msg[bhttp::field::connection]})
        if (beast::iequals(t, "upgrade")) req.upgrade = true;
    bool keep = msg.keep_alive();
    const bool head_only = msg.method() == bhttp::verb::head;
    auto body = std::make_shared<ParserBody<Stream>>(stream, buffer, parser);
    req.body = body;

    Answer answer = co_await handler(peer, std::move(req));
    // After this, a body stream the handler kept returns an error instead of touching the next
    // request's parser.
    body->detach();

    // A 101 without an on_upgrade callback is written as an ordinary answer. With one, the headers
    // go out as given, the tunnel owns the connection until the callback ends, and then the
    // session ends.
    if (answer.head.status == 101 && answer.on_upgrade) {
      bhttp::response<bhttp::empty_body> res{bhttp::status::switching_protocols, version};
      for (const auto& h : answer.head.headers) res.insert(h.name, h.value);
      auto [wec, wn] = co_await bhttp::async_write(stream, res, tuple_awaitable);
      if (wec) co_return;
      auto tunnel = std::make_shared<StreamTunnel<Stream>>(stream, buffer);
      co_await answer.on_upgrade(tunnel);
      co_return;
    }
    // A body the handler left unread would be taken for the next request: end the connection.
    keep = keep && parser.is_done();
    if (!co_await write_answer(stream, answer, version, keep, head_only)) co_return;
    if (!keep) co_return;
  }
}

asio::awaitable<void> connection(tcp::socket socket, Config cfg, Handler handler) {
  boost::system::error_code ec;
  // When the peer address cannot be read, the connection takes an uncounted slot instead of
  // failing. The slot is held until this coroutine returns.
  auto peer = socket.remote_endpoint(ec);
  std::optional<slow_clients::Slot> slot;
  if (ec)
    slot = slow_clients::Slot::uncounted();
  else
    slot = slow_clients::Slot::take(*cfg.table, peer.address(), cfg.limits.per_address);
  if (!slot) co_return;  // refused: closed without a byte, before any handshake
  // Heads and bodies go out in separate writes: without this, each answer would wait for the
  // client's delayed acknowledgement of the head before its body leaves.
  socket.set_option(tcp::no_delay(true), ec);
  if (!cfg.tls) {
    beast::tcp_stream stream(std::move(socket));
    co_await session(stream, peer, false, cfg, handler);
    beast::error_code ignored;
    // Only the sending side is shut down; the socket closes when the stream leaves scope.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *cfg.tls);
  // The handshake has its own deadline from the limits, and a failed handshake ends the connection
  // without a reply.
  beast::get_lowest_layer(stream).expires_after(cfg.limits.tls_handshake);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (hec) co_return;
  co_await session(stream, peer, true, cfg, handler);
  // The TLS close exchange gets at most 2 seconds, and its result is ignored.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(tuple_awaitable);
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& acceptor, Config config, Handler handler) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each connection gets its own strand, so its handlers never run at the same time, while
    // connections still run in parallel.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), tuple_awaitable);
    // Aborted or bad-descriptor errors mean the acceptor was closed; the code is returned to the
    // listener, which logs anything other than operation_aborted.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a moment and go on.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    auto sex = socket.get_executor();
    // The config and handler are copied into every connection, so a connection does not depend on
    // this loop staying alive.
    asio::co_spawn(sex, connection(std::move(socket), config, handler), asio::detached);
  }
}

}  // namespace proxy::server
