/*
 * Turns each incoming request into an answer or hands it to serve_site. handle_request checks for
 * one consistent Host and, on plain connections, answers ACME HTTP-01 challenges. It then looks
 * the host up with find_site, which gives either the site row or a finished answer (maintenance
 * page or 404), and adds the site's security headers to what serve_site returns. The other helpers
 * build error and redirect responses, escape HTML, flatten nested exceptions and split a request
 * target into path and query.
 */
#include "proxy/entry.hpp"

#include <fmt/format.h>

#include "acme/acme.hpp"
#include "logging/diag.hpp"
#include "settings/settings.hpp"

namespace proxy {
namespace {

constexpr std::string_view kTarget = "morvane::proxy";
constexpr std::string_view kAcmePrefix = "/.well-known/acme-challenge/";
// Used when the maintenance_message setting is missing or only whitespace.
constexpr std::string_view kDefaultMaintenance =
    "This site is temporarily unavailable for maintenance. Please check back shortly.";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// An empty string counts as blank.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The host text of one header value, by the same rule as host_text.
std::string host_of(std::string_view v) {
  // Any byte outside tab and printable ASCII makes the whole value empty, and handle_request then
  // answers "Missing Host header".
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  // The port is cut at the first ':' and case is lowered: "Example.COM:8080" gives "example.com".
  return lower(v.substr(0, v.find(':')));
}

// The authority of an absolute-form target ("http://host:port/..."), or nullopt for other forms.
std::optional<std::string_view> absolute_authority(std::string_view target) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    char c = target[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  auto rest = target.substr(sep + 3);
  // The view points into `target`; split_target relies on this to find where the authority ends.
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool valid_header_value(std::string_view v) {
  // Rejects controls other than tab, and DEL; bytes 0x80 and above are allowed.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

http::Response error_response(int status, std::string_view text) {
  http::Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::string(text);
  return r;
}

// Escaping the quote characters as well makes the text safe to place inside quoted attributes too.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Follows std::nested_exception links, adding each cause after ": " unless it is empty or already
// in the text. "connect failed: timeout" with the cause "timeout" stays as it is; a non-std cause
// ends the walk.
std::string error_chain(const std::exception& e) {
  std::string out = e.what();
  std::exception_ptr next;
  if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) next = n->nested_ptr();
  while (next) {
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& cause) {
      std::string t = cause.what();
      if (!t.empty() && out.find(t) == std::string::npos) out += ": " + t;
      auto* n = dynamic_cast<const std::nested_exception*>(&cause);
      next = n ? n->nested_ptr() : nullptr;
    } catch (...) {
      break;
    }
  }
  return out;
}

std::string host_text(const http::Request& head) {
  auto v = head.header("host");
  if (!v) return {};
  return host_of(*v);
}

bool host_conflict(const http::Request& head) {
  // Two Host headers are a conflict even if they agree.
  if (head.header_count("host") > 1) return true;
  auto auth = absolute_authority(head.target);
  if (!auth) return false;
  // User info before the last '@' is dropped.
  auto at = auth->rfind('@');
  std::string_view hostport = at == std::string_view::npos ? *auth : auth->substr(at + 1);
  auto v = head.header("host");
  return !v || host_of(hostport) != host_of(*v);
}

void split_target(std::string_view target, std::string& path, std::string& query, bool& has_query) {
  std::string_view t = target;
  if (auto auth = absolute_authority(target)) {
    // The offset comes from the authority view's position inside `target`, so t starts just after
    // the authority.
    t = target.substr(static_cast<size_t>(auth->data() + auth->size() - target.data()));
    if (t.empty() || t.front() == '?') path = "/";
  }
  auto hash = t.find('#');
  // The fragment goes before the query split, so "?" after "#" does not start a query.
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  auto q = t.find('?');
  std::string_view p = t.substr(0, q);
  if (!p.empty()) path = std::string(p);
  else if (path.empty()) path = "/";
  has_query = q != std::string_view::npos;
  query = has_query ? std::string(t.substr(q + 1)) : std::string();
}

std::optional<Answer> acme_answer(std::string_view host, std::string_view path) {
  if (path.substr(0, kAcmePrefix.size()) != kAcmePrefix) return std::nullopt;
  std::string_view token = path.substr(kAcmePrefix.size());
  // Only one non-empty segment after the prefix is a token; ".../abc/def" is not answered.
  if (token.empty() || token.find('/') != std::string_view::npos) return std::nullopt;
  auto key_auth = acme::answer(token);
  // When acme::answer has nothing for the token, the request goes on to the site lookup.
  if (!key_auth) return std::nullopt;
  diag::info(kTarget, "Answered an ACME HTTP-01 challenge", {{"host", host}});
  http::Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "text/plain"});
  r.body = std::move(*key_auth);
  return Answer(std::move(r));
}

std::string maintenance_page(std::string_view text) {
  // CSS braces are doubled for fmt, and the message is HTML-escaped before it goes into the
  // paragraph.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Temporarily unavailable</title>\n"
      "<style>\n"
      "  body {{ margin:0; min-height:100vh; display:flex; align-items:center;\n"
      "         justify-content:center; background:#0f172a; color:#e2e8f0;\n"
      "         font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif; }}\n"
      "  .card {{ max-width:32rem; padding:2.5rem; text-align:center; }}\n"
      "  h1 {{ font-size:1.4rem; font-weight:600; margin:0 0 .75rem; }}\n"
      "  p  {{ margin:0; line-height:1.6; color:#94a3b8; }}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "  <div class=\"card\">\n"
      "    <h1>Temporarily unavailable</h1>\n"
      "    <p>{}</p>\n"
      "  </div>\n"
      "</body>\n"
      "</html>",
      escape_html(text));
}

boost::asio::awaitable<std::variant<std::shared_ptr<const SiteRow>, Answer>> find_site(db::PoolPtr pool,
                                                                                       std::string host) {
  auto table = co_await site_table(pool);
  // Matches exactly on the lowercased host that host_text produced.
  if (auto it = table->by_name.find(host); it != table->by_name.end()) co_return it->second;
  if (table->disabled.count(host)) {
    auto stored = co_await settings::get(pool, "maintenance_message");
    std::string text = stored && !blank(*stored) ? *stored : std::string(kDefaultMaintenance);
    diag::debug(kTarget, "site is disabled \u2014 serving maintenance page", {{"host", host}});
    http::Response r;
    r.status = 503;
    r.headers.push_back({"content-type", "text/html; charset=utf-8"});
    r.headers.push_back({"cache-control", "no-store"});
    // Clients are told to retry after an hour, and no-store keeps caches from holding the page.
    r.headers.push_back({"retry-after", "3600"});
    r.body = maintenance_page(text);
    co_return Answer(std::move(r));
  }
  diag::debug(kTarget, "no site matched", {{"host", host}});
  co_return Answer(error_response(404, "No site configured for this host"));
}

void apply_security_headers(const SiteRow& site, bool tls, http::Response& answer) {
  // HSTS is sent only over TLS.
  if (site.hsts && tls) answer.set("strict-transport-security", "max-age=31536000; includeSubDomains");
  if (site.x_frame) {
    std::string v = site.x_frame_value;
    auto b = v.find_first_not_of(" \t\r\n\f\v");
    // Trims surrounding whitespace, then uppercases: " deny " gives DENY, and any other value,
    // such as "ALLOW-FROM x", gives SAMEORIGIN.
    v = b == std::string::npos ? std::string() : v.substr(b, v.find_last_not_of(" \t\r\n\f\v") - b + 1);
    for (auto& c : v)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    answer.set("x-frame-options", v == "DENY" ? "DENY" : "SAMEORIGIN");
  }
  if (site.x_content_type) answer.set("x-content-type-options", "nosniff");
  if (site.xss_protection) answer.set("x-xss-protection", "1; mode=block");
}

std::optional<Answer> https_redirect(const ProxyState& state, const SiteRow& site, std::string_view host,
                                     const http::Request& head) {
  // Redirects only plain requests to sites that ask for it and have both a certificate and a TLS
  // port.
  if (state.tls || !site.tls_redirect || !site.has_cert || !site.tls_port) return std::nullopt;
  std::string path, query;
  bool has_query = false;
  split_target(head.target, path, query, has_query);
  std::string pq = has_query ? path + "?" + query : path;
  std::string location = *site.tls_port == 443 ? fmt::format("https://{}{}", host, pq)
                                               : fmt::format("https://{}:{}{}", host, *site.tls_port, pq);
  // The target can carry control bytes into the location, so the whole value is checked before it
  // is used as a header.
  if (!valid_header_value(location)) return Answer(error_response(500, "Redirect build error"));
  http::Response r;
  r.status = 307;
  r.headers.push_back({"location", std::move(location)});
  return Answer(std::move(r));
}

boost::asio::awaitable<Answer> handle_request(Endpoint peer, ProxyState state, Request request) {
  // Taken before the host checks and the lookup, so the time passed to serve_site includes them.
  const Instant start = std::chrono::steady_clock::now();
  std::string host = host_text(request.head);
  if (host.empty()) co_return Answer(error_response(400, "Missing Host header"));
  if (host_conflict(request.head)) co_return Answer(error_response(400, "Conflicting Host header"));
  if (!state.tls) {
    // Challenges are answered only on plain connections, before any site lookup, so a host with no
    // configured site can still pass one.
    if (auto acme = acme_answer(host, request.head.path)) co_return std::move(*acme);
  }
  auto found = co_await find_site(state.db, host);
  if (auto* answer = std::get_if<Answer>(&found)) co_return std::move(*answer);
  auto site = std::get<std::shared_ptr<const SiteRow>>(std::move(found));
  Answer answer = co_await serve_site(state, *site, peer, std::move(host), std::move(request), start);
  // Security headers go only on answers from serve_site; early errors, challenge answers and
  // maintenance pages do not get them.
  apply_security_headers(*site, state.tls, answer.head);
  co_return answer;
}

}  // namespace proxy
