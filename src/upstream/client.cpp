/*
 * Sends one HTTP/1.1 request to an absolute http or https URL and returns the answer head, with
 * the body streamed afterwards. send parses the URL, builds the head once, then takes a pooled
 * connection for the origin or opens a new one, and runs exchange on it, which writes the request
 * and reads the head. A Watchdog times each connect, handshake and read by cancelling the socket
 * and setting Conn::fired, which turns the resulting error into a time-out message. Connections go
 * back to the pool when their answer ends with keep-alive: at once for an empty body, or from
 * ReplyBody once its body is read out.
 */
#include "upstream/client.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <unordered_map>

namespace upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each await return its error code in a tuple instead of throwing, so every failure becomes
// a message here.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The size of each answer body piece read; a piece handed back is at most this long.
constexpr size_t kChunk = 16 * 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;

// One connection to an upstream, plain or TLS. Used by one request at a time.
struct Conn {
  // Exactly one of plain and tls is set; socket() reaches the TCP socket under either.
  explicit Conn(tcp::socket s) : plain(std::move(s)) {}
  Conn(tcp::socket s, asio::ssl::context& ctx) : tls(std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(s), ctx)) {}
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  std::optional<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  std::string origin;
  Clock::time_point idle_since;
  bool fired = false;  // a time-out cancelled the socket
};

// Cancels the connection's socket when a wait outlasts its limit. Its handler runs on the
// caller's executor, so it never races the task that uses the socket.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  // Rearming replaces any earlier expiry. The handler holds only a weak pointer, so a pending
  // timer does not keep a dropped connection open.
  void arm(const std::shared_ptr<Conn>& c, std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([w = std::weak_ptr<Conn>(c)](boost::system::error_code ec) {
      // Set when disarm or a new arm cancelled the wait; a cancelled wait never marks the
      // connection.
      if (ec) return;
      if (auto c = w.lock()) {
        c->fired = true;
        boost::system::error_code ignored;
        // Cancelling makes the pending read, write or connect end with an error; the caller checks
        // fired to tell a time-out from another failure.
        c->socket().cancel(ignored);
      }
    });
  }
  void disarm() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string request_target;
  std::string origin;
  std::string host_header;
};

util::Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return util::err(fmt::format("invalid upstream URL {}: {}", url, parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  // The scheme is compared without case, and the lowered form is what the origin carries.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https")
    t.tls = true;
  else if (scheme != "http")
    return util::err(fmt::format("invalid upstream URL {}: the scheme is not http or https", url));
  if (!u.has_authority() || u.encoded_host().empty())
    return util::err(fmt::format("invalid upstream URL {}: no host", url));
  // The host address drops the brackets of an IPv6 literal, so it can be parsed as an address or
  // resolved; the origin and host header keep the bracketed form.
  t.host = std::string(u.encoded_host_address());
  if (u.has_port()) {
    auto p = u.port_number();
    // An explicit port 0 is refused, while an absent port takes the scheme's default.
    if (p == 0) return util::err(fmt::format("invalid upstream URL {}: bad port", url));
    t.port = p;
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.request_target = std::string(u.encoded_path());
  if (t.request_target.empty()) t.request_target = "/";
  if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
  t.origin = fmt::format("{}://{}:{}", scheme, std::string(u.encoded_host()), t.port);
  t.host_header = std::string(u.encoded_host()) + (u.has_port() ? ":" + std::string(u.port()) : "");
  return t;
}

// True when a pooled socket still looks open and quiet: nothing to read and no end of stream.
bool looks_alive(Conn& c) {
  // Bytes already buffered from an earlier answer mean the stream is not at a message boundary, so
  // the connection is not reused.
  if (c.buffer.size() > 0) return false;
  char byte;
  const ssize_t n = ::recv(c.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "would block" means open and quiet; zero is the peer's end of stream, and a read byte is
  // unexpected data, so both discard the connection.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // With verify set the system's trusted roots are loaded and the peer must prove its certificate;
  // otherwise any certificate is accepted.
  explicit Impl(ClientOptions o) : options(o), ssl(asio::ssl::context::tls_client) {
    if (options.verify) {
      ssl.set_default_verify_paths();
      ssl.set_verify_mode(asio::ssl::verify_peer);
    } else {
      ssl.set_verify_mode(asio::ssl::verify_none);
    }
  }

  std::shared_ptr<Conn> take(const std::string& origin) {
    const auto now = Clock::now();
    std::lock_guard l(m);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      // Takes the most recently returned connection first; each stale or dead one popped is
      // dropped, which closes it.
      auto c = std::move(list.back());
      list.pop_back();
      if (now - c->idle_since <= options.idle_keep && looks_alive(*c)) return c;
    }
    return nullptr;
  }

  void give_back(std::shared_ptr<Conn> c) {
    // The time of return starts the idle age that take and later returns compare with idle_keep.
    c->idle_since = Clock::now();
    // Clears a mark left by the previous request so the next one's time-out check starts fresh.
    c->fired = false;
    std::lock_guard l(m);
    auto& list = idle[c->origin];
    // The oldest idle connections go first when the origin holds too many.
    std::erase_if(list, [&](const std::shared_ptr<Conn>& x) { return c->idle_since - x->idle_since > options.idle_keep; });
    // At the limit the front, the oldest entry, is removed before the push, so a full list of 256
    // stays at 256.
    if (list.size() >= options.max_idle_per_origin) list.erase(list.begin());
    list.push_back(std::move(c));
  }

  ClientOptions options;
  asio::ssl::context ssl;
  mutable std::mutex m;
  // Idle connections per origin, oldest at the front; every access holds m.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle;
};

namespace {

using ImplPtr = std::shared_ptr<Client::Impl>;

// The answer body, read through the connection's parser while the client takes it.
template <class Stream>
class ReplyBody final : public proxy::ByteStream {
 public:
  using Parser = bhttp::response_parser<bhttp::buffer_body>;
  ReplyBody(ImplPtr client, std::shared_ptr<Conn> conn, Stream& s, std::unique_ptr<Parser> p)
      : client_(std::move(client)), conn_(std::move(conn)), stream_(&s), parser_(std::move(p)) {}

  asio::awaitable<util::Result<std::optional<std::string>>> next() override {
    // A null connection means the body already ended or failed, so later calls report the end.
    if (!conn_) co_return std::optional<std::string>();
    // Made on the first call so its timer uses the executor of the task reading the body.
    if (!watchdog_) watchdog_.emplace(co_await asio::this_coro::executor);
    std::string chunk(kChunk, '\0');
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      watchdog_->arm(conn_, client_->options.read_timeout);
      auto [ec, n] = co_await bhttp::async_read(*stream_, conn_->buffer, *parser_, tuple_awaitable);
      watchdog_->disarm();
      // need_buffer only means the 16 KiB piece is full, so it is a piece to hand back, not an
      // error.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        const bool timed_out = conn_->fired;
        // A failed read leaves the stream in an unknown state, so the connection is dropped
        // instead of pooled.
        conn_.reset();
        if (timed_out) co_return util::err("the upstream sent nothing within the read time-out");
        co_return util::err(ec.message());
      }
      // The parser shrinks the body size by what it wrote, so a full read gives 16384 - 0 bytes.
      const size_t got = chunk.size() - parser_->get().body().size;
      // A read may consume only framing, such as a chunk size line, and write no body bytes; then
      // the loop reads again.
      if (got > 0) {
        chunk.resize(got);
        // Pools the connection as soon as the last piece arrives, so the caller need not ask once
        // more for the end.
        if (parser_->is_done()) finish();
        co_return std::optional<std::string>(std::move(chunk));
      }
    }
    finish();
    co_return std::optional<std::string>();
  }

 private:
  void finish() {
    if (!conn_) return;
    // Without keep-alive the connection is released and closes with its last owner.
    if (parser_->keep_alive()) client_->give_back(std::move(conn_));
    conn_.reset();
  }

  ImplPtr client_;
  std::shared_ptr<Conn> conn_;
  // Points into the connection, which conn_ keeps alive; it is read only while conn_ is set.
  Stream* stream_;
  std::unique_ptr<Parser> parser_;
  std::optional<Watchdog> watchdog_;
};

std::string build_head(const std::string& method, const Target& t, const std::vector<http::Header>& headers,
                       const Body& body) {
  std::string head;
  head.reserve(512);
  head += method;
  head += ' ';
  head += t.request_target;
  head += " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& h : headers) {
    // The caller's framing headers are dropped because the body's framing decides them below.
    if (http::iequals(h.name, "content-length") || http::iequals(h.name, "transfer-encoding")) continue;
    if (http::iequals(h.name, "host")) has_host = true;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  // A caller's Host header is kept as given; otherwise the URL's host and any explicit port are
  // used.
  if (!has_host) head += "host: " + t.host_header + "\r\n";
  if (body.framing == Body::Framing::Length) head += fmt::format("content-length: {}\r\n", body.length);
  if (body.framing == Body::Framing::Chunked) head += "transfer-encoding: chunked\r\n";
  head += "\r\n";
  return head;
}

void frame(std::string& out, std::string_view data, Body::Framing framing) {
  // An empty piece is skipped because a zero-size chunk would end a chunked body.
  if (data.empty()) return;
  if (framing == Body::Framing::Chunked) {
    // For 300 bytes the chunk opens with "12c\r\n".
    out += fmt::format("{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
  } else {
    out += data;
  }
}

// Writes the head and the body; sets `sent` once a byte may have reached the upstream.
template <class Stream>
asio::awaitable<util::Status> write_request(Stream& s, const std::string& head, const Body& body, bool& sent,
                                            bool& client_failed) {
  std::string out = head;
  if (body.first) frame(out, *body.first, body.framing);
  const bool more = static_cast<bool>(body.rest);
  // A body with no remainder ends in the same write as the head, so a chunked one gets its last
  // chunk here.
  if (!more && body.framing == Body::Framing::Chunked) out += "0\r\n\r\n";
  {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple_awaitable);
    // Any byte written, even when the write then fails, marks the request as possibly seen by the
    // upstream.
    if (n > 0) sent = true;
    if (ec) co_return util::err(ec.message());
  }
  // rest is read only after the first write, so a retry after a failure with nothing sent finds it
  // still unread.
  if (!more) co_return util::Status();
  uint64_t written = body.first ? body.first->size() : 0;
  for (;;) {
    // Each piece of the remainder is read from the client and written before the next one is read.
    auto chunk = co_await body.rest->next();
    if (!chunk.ok()) {
      client_failed = true;
      co_return util::err("reading the request body: " + chunk.error());
    }
    out.clear();
    if (!*chunk) {
      if (body.framing == Body::Framing::Chunked) out = "0\r\n\r\n";
      else if (body.framing == Body::Framing::Length && written != body.length) {
        client_failed = true;
        co_return util::err("the request body ended early");
      }
    } else {
      written += (*chunk)->size();
      if (body.framing == Body::Framing::Chunked) frame(out, **chunk, body.framing);
      else out = std::move(**chunk);
    }
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple_awaitable);
      if (ec) co_return util::err(ec.message());
    }
    // The end of the remainder has been written, including the last chunk for chunked framing.
    if (!*chunk) co_return util::Status();
  }
}

template <class Stream>
asio::awaitable<Exchange> exchange(ImplPtr client, std::shared_ptr<Conn> conn, Stream& s, const std::string& head,
                                   const Body& body, bool head_request, bool& sent) {
  Exchange out;
  auto ex = co_await asio::this_coro::executor;
  Watchdog dog(ex);
  bool client_failed = false;
  auto wrote = co_await write_request(s, head, body, sent, client_failed);
  if (!wrote) {
    out.failure = {"sending the request: " + wrote.error(), sent, client_failed};
    co_return out;
  }
  using Parser = bhttp::response_parser<bhttp::buffer_body>;
  auto parser = std::make_unique<Parser>();
  for (;;) {
    // Set again on each fresh parser; the head may be at most 64 KiB and the body has no size cap.
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    dog.arm(conn, client->options.read_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(s, conn->buffer, *parser, tuple_awaitable);
    dog.disarm();
    if (ec) {
      out.failure = {conn->fired ? std::string("no answer within the read time-out")
                                 : "reading the answer: " + ec.message(),
                     true};
      co_return out;
    }
    const int status = static_cast<int>(parser->get().result_int());
    if (status >= 100 && status < 200 && status != 101) {
      // A parser cannot read a second message, so each 1xx answer other than 101 is dropped with
      // its parser.
      parser = std::make_unique<Parser>();  // an interim answer: the final one follows
      continue;
    }
    break;
  }
  auto& msg = parser->get();
  Reply r;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (head_request) {
    if (auto cl = msg.find(bhttp::field::content_length); cl != msg.end()) {
      uint64_t v = 0;
      auto sv = cl->value();
      auto [p, e] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
      // A Content-Length with any non-digit tail is ignored, so the reply carries no length.
      if (e == std::errc() && p == sv.data() + sv.size()) r.length = v;
    }
  }
  // The connection is not pooled and is released when this returns.
  if (r.status == 101) {
    // Not an upgrade request: the connection is no longer HTTP; nothing more is read from it.
    out.reply = std::move(r);
    co_return out;
  }
  // A HEAD answer or one with an empty body is complete once its head is read, so the connection
  // can go back at once.
  if (parser->is_done()) {
    if (parser->keep_alive()) client->give_back(std::move(conn));
    out.reply = std::move(r);
    co_return out;
  }
  // A chunked answer reports no length even if it also carried Content-Length.
  if (!parser->chunked() && parser->content_length()) r.length = *parser->content_length();
  // The body takes the connection and the parser; the pool gets the connection back only when the
  // body is read out.
  r.body = std::make_shared<ReplyBody<Stream>>(client, std::move(conn), s, std::move(parser));
  out.reply = std::move(r);
  co_return out;
}

asio::awaitable<util::Result<std::shared_ptr<Conn>>> connect(ImplPtr client, const Target& t) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code aec;
  // A literal address is used directly, with no resolving; aec set means the host is a name.
  auto addr = asio::ip::make_address(t.host, aec);
  if (!aec) {
    endpoints.emplace_back(addr, t.port);
  } else {
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(t.port);
    auto [rec, results] = co_await resolver.async_resolve(t.host, service, tuple_awaitable);
    if (rec) co_return util::err(fmt::format("resolving {}: {}", t.host, rec.message()));
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }
  // A TLS connection wraps the socket with the client's shared TLS context.
  auto conn = t.tls ? std::make_shared<Conn>(tcp::socket(ex), client->ssl) : std::make_shared<Conn>(tcp::socket(ex));
  conn->origin = t.origin;
  Watchdog dog(ex);
  // One limit covers both the TCP connect and the TLS handshake; it is disarmed only after both.
  dog.arm(conn, client->options.connect_timeout);
  auto [cec, ep] = co_await asio::async_connect(conn->socket(), endpoints, tuple_awaitable);
  if (cec) {
    dog.disarm();
    if (conn->fired) co_return util::err(fmt::format("connecting to {}:{}: connect time-out", t.host, t.port));
    co_return util::err(fmt::format("connecting to {}:{}: {}", t.host, t.port, cec.message()));
  }
  boost::system::error_code ignored;
  // Disables Nagle's delay; a failure to set it is ignored.
  conn->socket().set_option(tcp::no_delay(true), ignored);
  if (t.tls) {
    SSL* ssl = conn->tls->native_handle();
    // Names get SNI and host-name checking, and literal addresses get an IP-address check instead.
    if (aec) SSL_set_tlsext_host_name(ssl, t.host.c_str());  // SNI for names, not addresses
    if (client->options.verify) {
      if (aec)
        SSL_set1_host(ssl, t.host.c_str());
      else
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    }
    auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    dog.disarm();
    if (hec) {
      if (conn->fired) co_return util::err(fmt::format("TLS handshake with {}:{}: time-out", t.host, t.port));
      co_return util::err(fmt::format("TLS handshake with {}:{}: {}", t.host, t.port, hec.message()));
    }
  } else {
    dog.disarm();
  }
  co_return conn;
}

}  // namespace

// The state is shared so that streaming bodies and running tasks keep the pool alive through their
// own handles.
Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(options)) {}
Client::~Client() = default;

size_t Client::idle_count(const std::string& origin) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->idle.find(origin);
  return it == impl_->idle.end() ? 0 : it->second.size();
}

asio::awaitable<Exchange> Client::send(std::string method, std::string url, std::vector<http::Header> headers,
                                       Body body, bool head_request) {
  Exchange out;
  auto target = parse_target(url);
  if (!target) {
    out.failure = {target.error(), false};
    co_return out;
  }
  const std::string head = build_head(method, *target, headers, body);
  // A pooled connection may have been closed by the upstream while idle; such a failure before a
  // byte went out moves on to another pooled or a fresh connection.
  for (int round = 0;; ++round) {
    // Up to four pooled connections are tried; from the fifth round only a fresh connection is
    // used.
    std::shared_ptr<Conn> conn = round < 4 ? impl_->take(target->origin) : nullptr;
    const bool reused = static_cast<bool>(conn);
    if (!conn) {
      auto impl = impl_;
      auto made = co_await connect(std::move(impl), *target);
      if (!made) {
        out.failure = {made.error(), false};
        co_return out;
      }
      conn = std::move(*made);
    }
    bool sent = false;
    // Keeps the connection alive for this call while conn is moved into exchange, whose stream
    // reference points into it.
    auto c = conn;
    auto impl = impl_;
    if (c->tls)
      out = co_await exchange(std::move(impl), std::move(conn), *c->tls, head, body, head_request, sent);
    else
      out = co_await exchange(std::move(impl), std::move(conn), *c->plain, head, body, head_request, sent);
    // A retry happens only on a pooled connection that failed before any byte went out; a fresh
    // connection's failure is returned as it is.
    if (out.reply || out.failure.sent || !reused) co_return out;
  }
}

}  // namespace upstream
