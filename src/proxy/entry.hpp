// The request entry of every proxy listener: host check, ACME HTTP-01 answers on plain listeners,
// site lookup (maintenance page for disabled sites, 404 for unknown hosts), the per-site request
// path and the site's security headers. Also the small answer helpers every proxy page uses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.hpp"
#include "proxy/state.hpp"
#include "proxy/stream.hpp"

namespace proxy {

using Endpoint = boost::asio::ip::tcp::endpoint;
using Instant = std::chrono::steady_clock::time_point;

// The one handler of every proxy listener. Never fails: every outcome is an answer.
boost::asio::awaitable<Answer> handle_request(Endpoint peer, ProxyState state, Request request);

// The host text of a request: the first "host" value when all its bytes are printable ASCII,
// space or tab, cut before its first ":", lower-cased; "" otherwise.
std::string host_text(const http::Request& head);

// True when the request holds more than one "host" header, or an absolute-form target whose host
// differs from the "host" header's: such requests are refused so that routing and forwarding can
// never disagree about the site.
bool host_conflict(const http::Request& head);

// Splits a request target into path and query (absolute-form: the URL's path, "/" when empty).
void split_target(std::string_view target, std::string& path, std::string& query, bool& has_query);

// The 200 key-authorization answer for an ACME HTTP-01 token path, or nullopt.
std::optional<Answer> acme_answer(std::string_view host, std::string_view path);

// The site of `host`, or the answer for a disabled (503 maintenance page) or unknown (404) host.
boost::asio::awaitable<std::variant<std::shared_ptr<const SiteRow>, Answer>> find_site(db::PoolPtr pool,
                                                                                       std::string host);

// The maintenance page with `text` escaped into it.
std::string maintenance_page(std::string_view text);

// Sets the site's security headers on `answer`, replacing values it carries.
void apply_security_headers(const SiteRow& site, bool tls, http::Response& answer);

// The per-site request path: HTTPS redirect, then the gates and the inspection, then forwarding
// (defined with the gates). Never fails: every failure becomes an answer.
boost::asio::awaitable<Answer> serve_site(const ProxyState& state, const SiteRow& site, Endpoint peer,
                                          std::string host, Request request, Instant start);

// The 307 answer to HTTPS for a plain request to a site that redirects, or nullopt.
std::optional<Answer> https_redirect(const ProxyState& state, const SiteRow& site, std::string_view host,
                                     const http::Request& head);

// A plain-text answer: `status`, "content-type: text/plain; charset=utf-8" and `text`.
http::Response error_response(int status, std::string_view text);

// `text` with & < > " ' replaced by their HTML entities.
std::string escape_html(std::string_view text);

// The error's text followed by ": " and each cause's text, outermost first, leaving out causes
// whose text is empty or already contained in what is built so far.
std::string error_chain(const std::exception& e);

}  // namespace proxy
