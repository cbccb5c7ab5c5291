/*
 * Proxies an HTTP/1.1 protocol upgrade to a plain-TCP upstream and then relays raw bytes both
 * ways. forward_upgrade filters the client's headers, adds the forwarding headers and calls
 * proxy_upgrade, which resolves and connects, writes the request head by hand and reads the
 * upstream's answer head with Beast. A 101 answer comes back with an on_upgrade callback that,
 * once the connection code has sent the 101, runs splice: one coroutine per direction, sharing a
 * SpliceState whose timer serves only as a wake-up. Any other answer is passed on without its
 * body, and failures become a 502.
 */
#include "proxy/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "logging/diag.hpp"
#include "proxy/entry.hpp"

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "morvane::proxy";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Each upgraded connection holds one buffer of this size per direction.
constexpr size_t kSpliceBuffer = 8192;

// Removed from the upgrade request; "connection", "upgrade" and "host" stay.
constexpr std::string_view kUpgradeDropped[] = {"keep-alive", "proxy-authenticate", "proxy-authorization",
                                                "te",         "trailers",           "transfer-encoding"};

// Tab is the only control byte allowed and DEL is refused, so a CR or LF can never end a header
// line early in the hand-built head; bytes 0x80 and up pass.
bool valid_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// A name must be non-empty printable ASCII without space or colon; "x y" or "a:b" would corrupt
// the head.
bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  return true;
}

// Trims only spaces and tabs, the optional whitespace around list tokens, and returns a copy.
std::string trim_sp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool iequals_ascii(std::string_view a, std::string_view b) { return http::iequals(a, b); }

// What a 101 hands to splice: the connected upstream socket and the bytes already read past its
// head.
struct Splice {
  std::shared_ptr<tcp::socket> upstream;
  std::string ahead;  // bytes the upstream sent right after its 101 head
};

// Client to upstream; returns the error text, or "" when the client ended its stream.
asio::awaitable<std::string> client_to_upstream(std::shared_ptr<Tunnel> client, std::shared_ptr<tcp::socket> up,
                                                uint64_t& count) {
  std::vector<char> buf(kSpliceBuffer);
  for (;;) {
    auto n = co_await client->read_some(std::span<char>(buf.data(), buf.size()));
    // An empty error text is replaced, because splice reads an empty text as a clean end.
    if (!n) co_return n.error().empty() ? std::string("read failed") : n.error();
    if (*n == 0) {
      boost::system::error_code ignored;
      // Half-closes: the upstream sees the end of the client's input while its own bytes still
      // reach the client through the other direction.
      up->shutdown(tcp::socket::shutdown_send, ignored);
      co_return std::string();
    }
    // async_write sends all n bytes before the next read, so data reaches the upstream in the
    // order it arrived.
    auto [ec, w] = co_await asio::async_write(*up, asio::buffer(buf.data(), *n), tuple_awaitable);
    if (ec) co_return ec.message();
    count += *n;
  }
}

// Upstream to client; returns the error text, or "" when the upstream ended its stream.
asio::awaitable<std::string> upstream_to_client(std::shared_ptr<Tunnel> client, std::shared_ptr<tcp::socket> up,
                                                std::string ahead, uint64_t& count) {
  if (!ahead.empty()) {
    // Written before any new upstream read, so the client gets the tunnel bytes in the order the
    // upstream sent them.
    auto st = co_await client->write(ahead);
    if (!st) co_return st.error();
    count += ahead.size();
  }
  std::vector<char> buf(kSpliceBuffer);
  for (;;) {
    auto [ec, n] = co_await up->async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    // Only eof counts as a clean end; any other error, including a reset, is reported as text.
    if (ec == asio::error::eof) {
      co_await client->shutdown();
      co_return std::string();
    }
    if (ec) co_return ec.message();
    auto st = co_await client->write(std::string_view(buf.data(), n));
    if (!st) co_return st.error();
    count += n;
  }
}

// Shared by splice and the completion handler of the spawned direction: the handler sets finished
// and error, and upstream_to_client counts into from_upstream through a reference.
struct SpliceState {
  explicit SpliceState(asio::any_io_executor ex) : done(ex) {}
  asio::steady_timer done;
  bool finished = false;
  std::string error;
  uint64_t from_upstream = 0;
};

asio::awaitable<void> splice(std::shared_ptr<Tunnel> client, Splice s) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<SpliceState>(ex);
  // With expiry at the maximum, a wait ends only when the handler cancels the timer.
  st->done.expires_at(asio::steady_timer::time_point::max());
  auto up = s.upstream;
  // The other direction runs beside this one on the same executor.
  asio::co_spawn(ex, upstream_to_client(client, up, std::move(s.ahead), st->from_upstream),
                 [st, client, up](std::exception_ptr, std::string err) {
                   st->finished = true;
                   if (!err.empty()) {
                     // An error ends both directions at once.
                     st->error = std::move(err);
                     boost::system::error_code ignored;
                     up->close(ignored);
                     client->close();
                   }
                   st->done.cancel();
                 });
  uint64_t from_client = 0;
  // Copies are moved into the call because client and up are still needed afterwards.
  auto client_copy = client;
  auto up_copy = up;
  std::string err = co_await client_to_upstream(std::move(client_copy), std::move(up_copy), from_client);
  // Closing both makes the other direction's pending read or write fail, so its handler runs;
  // without it the wait below would last until the upstream itself ended.
  if (!err.empty()) {
    boost::system::error_code ignored;
    up->close(ignored);
    client->close();
  }
  while (!st->finished) co_await st->done.async_wait(tuple_awaitable);
  // The client-to-upstream error wins when both directions failed.
  if (err.empty()) err = st->error;
  if (err.empty())
    diag::debug(kTarget, "upgraded connection closed", {{"from_client", from_client}, {"from_upstream", st->from_upstream}});
  else
    diag::debug(kTarget, fmt::format("upgraded connection ended: {}", err));
  boost::system::error_code ignored;
  // Also closes after a clean end of both directions, so neither side stays half-open.
  up->close(ignored);
  client->close();
}

}  // namespace

// Needs both an "upgrade" header and "upgrade" as one comma-separated token of some Connection
// header, compared case-insensitively: "Connection: keep-alive, Upgrade" counts, "Connection:
// upgraded" does not.
bool is_upgrade(const std::vector<http::Header>& headers) {
  bool token = false;
  bool has_upgrade = false;
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, "upgrade")) has_upgrade = true;
    if (!iequals_ascii(h.name, "connection")) continue;
    bool usable = true;
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) usable = false;
    // A Connection header with control or non-ASCII bytes is skipped, while the other Connection
    // headers still count.
    if (!usable) continue;
    std::string_view rest = h.value;
    for (;;) {
      auto comma = rest.find(',');
      if (iequals_ascii(trim_sp(rest.substr(0, comma)), "upgrade")) token = true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return token && has_upgrade;
}

// Gives the answer, or an error text that forward_upgrade turns into a 502; the request body is
// never sent upstream.
asio::awaitable<std::variant<Answer, std::string>> proxy_upgrade(std::string target_url, std::string method,
                                                                 std::vector<http::Header> headers) {
  using Out = std::variant<Answer, std::string>;
  auto parsed = boost::urls::parse_uri_reference(target_url);
  if (!parsed) co_return Out(fmt::format("upstream URL: {}", parsed.error().message()));
  const auto& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) co_return Out(std::string("upstream URL has no host"));
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const uint16_t port = u.has_port() ? u.port_number() : (scheme == "https" ? 443 : 80);
  if (scheme == "https") co_return Out(std::string("upgrades to an https:// upstream are not supported yet"));
  const std::string host(u.encoded_host_address());

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::string service = std::to_string(port);
  auto [rec, results] = co_await resolver.async_resolve(host, service, tuple_awaitable);
  if (rec) co_return Out(fmt::format("connecting to {}:{}: {}", host, port, rec.message()));
  auto sock = std::make_shared<tcp::socket>(ex);
  // Starts as host_not_found so an empty result list still has a reason to report.
  boost::system::error_code last = asio::error::host_not_found;
  bool connected = false;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    // Each attempt starts on a closed socket; async_connect opens it again for that endpoint's
    // protocol.
    sock->close(ignored);
    auto [cec] = co_await sock->async_connect(entry.endpoint(), tuple_awaitable);
    if (!cec) {
      connected = true;
      break;
    }
    // Only the last endpoint's failure is reported when none connects.
    last = cec;
  }
  if (!connected) co_return Out(fmt::format("connecting to {}:{}: {}", host, port, last.message()));
  boost::system::error_code ignored;
  // Small tunnel frames go out without waiting to be combined; a failure to set it is ignored.
  sock->set_option(tcp::no_delay(true), ignored);

  std::string request_target = std::string(u.encoded_path());
  if (u.has_query()) request_target += "?" + std::string(u.encoded_query());
  if (request_target.empty()) request_target = "/";
  std::string head = method + " " + request_target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& h : headers) {
    // The body is not forwarded, so no length may promise one.
    if (http::iequals(h.name, "content-length")) continue;
    // One bad name or value fails the whole upgrade rather than dropping that header.
    if (!valid_name(h.name) || !valid_value(h.value))
      co_return Out(fmt::format("building upstream request: invalid header {}", h.name));
    if (http::iequals(h.name, "host")) has_host = true;
    head += h.name + ": " + h.value + "\r\n";
  }
  if (!has_host) {
    std::string value = fmt::format("{}:{}", std::string(u.encoded_host()), port);
    if (valid_value(value)) head += "host: " + value + "\r\n";
  }
  head += "\r\n";
  {
    auto [wec, n] = co_await asio::async_write(*sock, asio::buffer(head), tuple_awaitable);
    if (wec) co_return Out(fmt::format("upstream request: {}", wec.message()));
  }
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::empty_body>> parser;
  for (;;) {
    // A parser reads one message, so each head gets a fresh one; the buffer is kept because it may
    // already hold the next head.
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->skip(true);  // only the head is read here; what follows is tunnel data or not relayed
    auto [rec2, n] = co_await bhttp::async_read_header(*sock, buffer, *parser, tuple_awaitable);
    if (rec2) co_return Out(fmt::format("upstream request: {}", rec2.message()));
    const int status = static_cast<int>(parser->get().result_int());
    // 100 or 103 is skipped; 101 and any status of 200 or more end the loop.
    if (status >= 100 && status < 200 && status != 101) continue;  // interim: the final answer follows
    break;
  }
  const auto& msg = parser->get();
  Answer answer;
  answer.head.status = static_cast<int>(msg.result_int());
  std::vector<http::Header> upstream_headers;
  for (const auto& f : msg) upstream_headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (answer.head.status == 101) {
    answer.head.headers = std::move(upstream_headers);
    // Bytes Beast read past the head stay in the buffer; they belong to the tunnel and reach the
    // client before anything else.
    Splice s{sock, std::string(static_cast<const char*>(buffer.data().data()), buffer.size())};
    // The callback keeps its own copy of s and the socket pointer, so the upstream connection
    // stays open until on_upgrade runs or the answer is dropped.
    answer.on_upgrade = [s](std::shared_ptr<Tunnel> client) -> asio::awaitable<void> { return splice(std::move(client), s); };
    co_return Out(std::move(answer));
  }
  // Any other answer: its body is not relayed, so its own framing headers must not be either; the
  // client gets an empty body framed as such and its connection stays HTTP.
  sock->close(ignored);
  copy_response_headers(answer.head.headers, upstream_headers);
  std::erase_if(answer.head.headers, [](const http::Header& h) { return http::iequals(h.name, "content-length"); });
  co_return Out(std::move(answer));
}

// Never fails: a connect or handshake failure is logged with the upstream URL and becomes a 502,
// and every outcome is recorded with its status.
asio::awaitable<Answer> forward_upgrade(const ProxyState& state, const Incoming& incoming, const Visit& visit,
                                        const std::optional<PassNote>& note, std::string upstream_url) {
  const std::string url = target_url(upstream_url, incoming.path, incoming.query);
  diag::debug(kTarget, "proxying a protocol upgrade", {{"path", incoming.path}});
  std::vector<http::Header> headers;
  headers.reserve(incoming.headers.size() + 4);
  for (const auto& h : incoming.headers) {
    bool drop = false;
    for (auto d : kUpgradeDropped)
      if (http::iequals(h.name, d)) drop = true;
    // Kept headers stay in the client's order, Connection and Upgrade included.
    if (!drop) headers.push_back(h);
  }
  std::optional<std::string_view> host;
  // The first Host header is the one passed on to apply_forwarded_headers.
  for (const auto& h : incoming.headers)
    if (http::iequals(h.name, "host")) {
      host = h.value;
      break;
    }
  apply_forwarded_headers(headers, incoming.peer, incoming.client, host, state.tls);
  std::string method = incoming.method;
  std::string target = url;
  auto result = co_await proxy_upgrade(std::move(target), std::move(method), std::move(headers));
  Answer answer;
  if (auto* text = std::get_if<std::string>(&result)) {
    diag::warn(kTarget, fmt::format("upgrade failed: {}", *text), {{"upstream", url}});
    answer = Answer(error_response(502, "Upgrade failed"));
  } else {
    answer = std::move(std::get<Answer>(result));
  }
  // Recorded as soon as the head is known, before any tunnel bytes flow, so the status is the 101,
  // the upstream's other status or the 502.
  visit.record(state.traffic, state.dropped, Outcome::forwarded(note, answer.head.status, std::move(upstream_url)));
  co_return answer;
}

}  // namespace proxy
