/*
 * Forwards a request that has passed the gates: it picks an upstream (a pinned one when the site
 * has affinity and the pin is usable, else the rotation), strips hop-by-hop headers and sets the
 * forwarded headers, then frames the body for the upstream. The attempt loop sends the request and
 * may move to other upstreams, but only while the body can be sent again and the failed attempt
 * never sent it. Each outcome that reached an upstream, or failed trying, is recorded on the
 * visit, and each upstream result feeds its health. The reply head is copied back and its body
 * streams through unchanged, with a new pin cookie when the answering upstream differs from the
 * pinned one.
 */
#include "proxy/forward.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "logging/diag.hpp"
#include "proxy/entry.hpp"
#include "proxy/upgrade.hpp"
#include "upstream/upstream.hpp"
#include "forwarded/forwarded.hpp"

namespace proxy {
namespace {

constexpr std::string_view kTarget = "morvane::proxy";
// Name of the affinity cookie: its value is read with upstream::read_pin and written with
// upstream::make_pin, both keyed by state.key.
constexpr std::string_view kPinCookie = "morvane_upstream";

// Compared case-insensitively; these names are dropped from the request headers before forwarding
// and from the upstream's response headers.
constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                          "te",         "trailers",   "transfer-encoding",  "upgrade"};

// Any byte below 0x20 other than tab, or DEL, counts as control; bytes 0x80 and above pass. A
// value that fails here is kept out of the upstream request.
bool has_control(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// Stricter than has_control: only tab and 0x20..0x7E pass, so non-ASCII bytes fail too.
bool printable(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Removes every header of this name, compared case-insensitively, and appends the single new value
// at the end.
void set_header(std::vector<http::Header>& headers, std::string_view name, std::string value) {
  if (has_control(value)) return;  // the old values stay
  std::erase_if(headers, [&](const http::Header& h) { return http::iequals(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

// Returns a view into the vector's own string, valid only while `headers` is unchanged.
std::optional<std::string_view> first_header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (http::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// The value of the first cookie called `name` in the request's "cookie" headers.
std::optional<std::string> cookie(const std::vector<http::Header>& headers, std::string_view name) {
  // Each "cookie" header is split on ';' and every part is trimmed of spaces and tabs. The name
  // must match exactly, case included, and the value is returned as-is with no unquoting. Example:
  // "a=1; morvane_upstream=xyz" gives "xyz", while a part with no '=' is skipped.
  for (const auto& h : headers) {
    if (!http::iequals(h.name, "cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      // With no ';' left, the rest becomes empty and the loop ends after this part.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      return std::string(part.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// An empty body whose length is announced (the answer to HEAD).
class EmptyStream final : public ByteStream {
 public:
  // Ends at once with no bytes; the announced length travels separately in Answer::stream_length.
  boost::asio::awaitable<util::Result<std::optional<std::string>>> next() override {
    co_return std::optional<std::string>();
  }
};

// Only the first content-length counts, and the whole value must be decimal digits: "", "12 ",
// "-1" or a value too large for uint64_t give nullopt.
std::optional<uint64_t> content_length(const std::vector<http::Header>& headers) {
  auto v = first_header(headers, "content-length");
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

std::shared_ptr<UpstreamClient> make_upstream_client(bool verify) {
  upstream::ClientOptions o;
  o.verify = verify;
  return std::make_shared<UpstreamClient>(o);
}

namespace {

// A state built without its clients (tests, tools) still forwards, through one shared pair.
std::shared_ptr<UpstreamClient> default_client(bool verify) {
  // Both clients are built on the first call, whichever is asked for, and shared by every later
  // call.
  static const auto verifying = make_upstream_client(true);
  static const auto accepting = make_upstream_client(false);
  return verify ? verifying : accepting;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
  for (auto h : kHopByHop)
    if (http::iequals(h, name)) return true;
  return false;
}

std::string target_url(std::string_view base, std::string_view path, const std::optional<std::string>& query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

void apply_forwarded_headers(std::vector<http::Header>& headers, const boost::asio::ip::address& peer,
                             const boost::asio::ip::address& client, std::optional<std::string_view> host,
                             bool tls) {
  const std::string client_text = client.to_string();
  auto chain = forwarded::forwarded_for(headers);
  if (!chain || peer == client)
    set_header(headers, "x-forwarded-for", client_text);
  else
    set_header(headers, "x-forwarded-for", fmt::format("{}, {}", *chain, peer.to_string()));
  set_header(headers, "x-real-ip", client_text);
  set_header(headers, "x-forwarded-proto", tls ? "https" : "http");
  // With no host, or a non-printable one, x-forwarded-host is left as the request carried it.
  if (host && printable(*host)) set_header(headers, "x-forwarded-host", std::string(*host));
}

void copy_response_headers(std::vector<http::Header>& into, const std::vector<http::Header>& upstream) {
  for (const auto& h : upstream)
    if (!is_hop_by_hop(h.name)) into.push_back(h);
}

boost::asio::awaitable<Answer> forward(const ProxyState& state, const SiteRow& site, const Incoming& incoming,
                                       const Visit& visit, const std::optional<PassNote>& note, Prefix prefix,
                                       bool can_upgrade) {
  const auto& pool = site.upstreams;
  // 1-2. The pinned upstream while it takes requests, else the rotation.
  std::optional<int64_t> pin;
  // The pin cookie is only read for sites with affinity; a value that read_pin rejects leaves no
  // pin.
  if (site.affinity)
    if (auto value = cookie(incoming.headers, kPinCookie)) pin = upstream::read_pin(state.key, *value);
  std::optional<upstream::Upstream> current;
  bool fell_back = false;
  if (pin) {
    auto it = std::find_if(pool.begin(), pool.end(), [&](const upstream::Upstream& u) { return u.id == *pin; });
    // The pinned upstream is used only when it is still in the pool and taking requests now;
    // otherwise the rotation chooses.
    if (it != pool.end() && upstream::taking_requests(it->id, upstream::now())) current = *it;
  }
  if (!current) {
    // `fell_back` is the rotation's own flag; later it turns a single failure into the "all down"
    // message.
    if (auto choice = upstream::choose_except(site.id, pool, {})) {
      current = choice->upstream;
      fell_back = choice->fell_back;
    }
  }
  // An empty pool, or no choice, answers 502 without recording the visit.
  if (!current) {
    diag::warn(kTarget, "no upstream is configured for this site", {{"site", site.name}});
    co_return Answer(error_response(502, "No upstream is configured for this site"));
  }
  // 4. Upgrades leave the ordinary road here.
  if (can_upgrade && is_upgrade(incoming.headers)) {
    std::string url = current->url;
    // Upgrades go out once to the chosen upstream, with no retry and none of the header
    // preparation below.
    co_return co_await forward_upgrade(state, incoming, visit, note, std::move(url));
  }
  // 5. The upstream request headers, prepared once for every attempt.
  std::vector<http::Header> headers;
  headers.reserve(incoming.headers.size() + 4);
  for (const auto& h : incoming.headers)
    if (!is_hop_by_hop(h.name)) headers.push_back(h);
  apply_forwarded_headers(headers, incoming.peer, incoming.client, first_header(incoming.headers, "host"), state.tls);
  // Runs after the forwarded headers are set, so any header with control bytes is dropped whole,
  // including ones the client sent.
  std::erase_if(headers, [](const http::Header& h) { return has_control(h.value); });
  // 6. The body: a complete one is held once and may go out again; otherwise it streams once.
  upstream::Body body;
  const bool chunked_in = first_header(incoming.headers, "transfer-encoding").has_value();
  const auto length_in = content_length(incoming.headers);
  const bool replayable = prefix.complete;
  // A complete body always goes out with a length, even when the client sent it chunked. Example:
  // a 10-byte chunked body read in full is sent with length 10.
  if (prefix.complete) {
    if (chunked_in || length_in || !prefix.bytes.empty()) {
      body.framing = upstream::Body::Framing::Length;
      body.length = prefix.bytes.size();
    }
    if (!prefix.bytes.empty()) body.first = std::make_shared<const std::string>(std::move(prefix.bytes));
  } else {
    // An incomplete body streams once: chunked when the client chunked it or declared no length,
    // else with the client's declared length.
    if (chunked_in || !length_in) {
      body.framing = upstream::Body::Framing::Chunked;
    } else {
      body.framing = upstream::Body::Framing::Length;
      body.length = *length_in;
    }
    body.first = std::make_shared<const std::string>(std::move(prefix.bytes));
    body.rest = std::move(prefix.rest);
  }
  const bool head_request = incoming.method == "HEAD";
  // A state without its own clients falls back to the shared pair; certificate checks are skipped
  // only for sites set to backend_tls_insecure.
  auto client = site.backend_tls_insecure ? state.insecure_client : state.client;
  if (!client) client = default_client(!site.backend_tls_insecure);
  // 7-9. Attempts: another upstream only when this one never got the request and it can go again.
  std::vector<int64_t> tried;
  std::optional<upstream::Reply> reply;
  for (;;) {
    std::string url = target_url(current->url, incoming.path, incoming.query);
    std::string method = incoming.method;
    // Copied for each attempt because send takes its arguments by move; the body copy shares the
    // same `first` buffer.
    auto attempt_headers = headers;
    auto attempt_body = body;
    std::string attempt_url = url;
    auto exchange = co_await client->send(std::move(method), std::move(attempt_url), std::move(attempt_headers),
                                          std::move(attempt_body), head_request);
    if (exchange.reply) {
      reply = std::move(exchange.reply);
      break;
    }
    // A failure flagged as `client` does not count against the upstream's health, but the upstream
    // is still excluded from the next choice.
    if (!exchange.failure.client) upstream::failed(current->id);
    tried.push_back(current->id);
    // Attempts stop once three upstreams have failed: tried sizes 1 and 2 may retry, size 3 may
    // not. A streamed body, or a request the upstream already received, is never sent again.
    if (replayable && !exchange.failure.sent && tried.size() <= 2) {
      if (auto next = upstream::choose_except(site.id, pool, tried)) {
        diag::warn(kTarget, "upstream unreachable, trying another backend",
                   {{"upstream", url}, {"error", exchange.failure.message}, {"next", next->upstream.url}});
        current = next->upstream;
        continue;
      }
    }
    diag::warn(kTarget, "upstream unreachable", {{"upstream", current->url}, {"error", exchange.failure.message}});
    visit.record(state.traffic, state.dropped, Outcome::forwarded(note, 502, current->url));
    // Example: one attempt failing on a normal choice gives "Upstream unreachable"; two failures,
    // or a first choice that was itself a fallback, give "All upstreams for this site are down".
    const bool all_down = tried.size() >= 2 || fell_back;
    co_return Answer(error_response(502, all_down ? "All upstreams for this site are down" : "Upstream unreachable"));
  }
  // 10. Recorded as soon as the head is in, before any of the body streams.
  if (reply->status == 101) {
    // A switch nobody asked for: the connection cannot carry on as HTTP.
    upstream::failed(current->id);
    // Recorded as 502, the status the client receives, not as the upstream's 101.
    visit.record(state.traffic, state.dropped, Outcome::forwarded(note, 502, current->url));
    co_return Answer(error_response(502, "Upstream unreachable"));
  }
  visit.record(state.traffic, state.dropped, Outcome::forwarded(note, reply->status, current->url));
  // Only 5xx counts as an upstream failure; 4xx and others count as success.
  if (reply->status >= 500 && reply->status <= 599)
    upstream::failed(current->id);
  else
    upstream::succeeded(current->id);
  // 11-12. The answer streams back; a pin follows the upstream that answered.
  Answer answer;
  answer.head.status = reply->status;
  copy_response_headers(answer.head.headers, reply->headers);
  if (reply->body) {
    answer.stream = std::move(reply->body);
    answer.stream_length = reply->length;
  } else if (head_request && reply->length) {
    answer.stream = std::make_shared<EmptyStream>();
    answer.stream_length = reply->length;
  }
  // A cookie is sent only when the answering upstream differs from the pin, or there was none.
  // Example: pinned 3 is down and 5 answers, so the cookie now points to 5. Secure is added only
  // on TLS listeners.
  if (site.affinity && (!pin || *pin != current->id)) {
    answer.head.headers.push_back(
        {"set-cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax{}", kPinCookie,
                                   upstream::make_pin(state.key, current->id), state.tls ? "; Secure" : "")});
  }
  co_return answer;
}

}  // namespace proxy
