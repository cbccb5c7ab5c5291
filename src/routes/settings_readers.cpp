/*
 * Reads three stored settings for start-up: the management certificate name, the TLS cipher
 * selection and the syslog collector address. Each reader falls back to a default instead of
 * failing. Values are trimmed of Unicode white space before they are judged.
 */
#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

#include <fmt/format.h>

#include "logging/diag.hpp"
#include "routes/settings.hpp"
#include "settings/settings.hpp"
#include "util/utf8.hpp"

namespace routes::settings {
namespace {

// Settings are trimmed of Unicode white space, as the other settings readers do.
std::string trim(std::string_view s) { return std::string(util::utf8::trim(s)); }

}  // namespace

boost::asio::awaitable<std::string> get_management_cert(db::PoolPtr pool) {
  auto v = co_await ::settings::get(pool, "management_cert");
  // Unset and blank values both end in "morvane".
  std::string t = v ? trim(*v) : std::string();
  co_return t.empty() ? std::string("morvane") : t;
}

boost::asio::awaitable<tls::SuiteSelection> get_tls_ciphers(db::PoolPtr pool) {
  auto text = co_await ::settings::get(pool, "tls_ciphers");
  // An unset setting is parsed as the empty text.
  auto parsed = tls::parse_suites(text.value_or(""));
  if (parsed) co_return *parsed;
  diag::warn("morvane::settings",
             fmt::format("Stored TLS cipher list is unusable ({}); offering all supported suites", parsed.error()));
  co_return tls::all_suites();
}

boost::asio::awaitable<std::optional<std::string>> syslog_target(db::PoolPtr pool) {
  auto enabled = co_await ::settings::get(pool, "syslog_enabled");
  // Only an exact "1" after trimming enables syslog; values such as "true" leave it off.
  if (!enabled || trim(*enabled) != "1") co_return std::nullopt;
  auto host_v = co_await ::settings::get(pool, "syslog_host");
  std::string host = host_v ? trim(*host_v) : std::string();
  if (host.empty()) co_return std::nullopt;
  unsigned port = 514;
  if (auto p = co_await ::settings::get(pool, "syslog_port")) {
    std::string t = trim(*p);
    std::string_view s = t;
    // from_chars rejects a leading '+', so it is stripped first: "+514" gives 514.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    uint16_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Parsing into uint16_t keeps the range: "70000" is out of range and "514x" fails the end
    // check, and both keep 514. "0" is accepted.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) port = n;
  }
  boost::system::error_code ec;
  // An IPv6 literal gets brackets, "::1" becomes "[::1]:514". A name or an IPv4 address does not
  // parse, so "host:port" is used.
  boost::asio::ip::make_address_v6(host, ec);
  if (!ec) co_return "[" + host + "]:" + std::to_string(port);
  co_return host + ":" + std::to_string(port);
}

}  // namespace routes::settings
