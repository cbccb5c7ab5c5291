/*
 * Fetches a URL into memory over HTTP or HTTPS with libcurl, capping the body size and turning
 * every failure into a one-line error that names the URL. create initialises libcurl once per
 * process and wraps one easy handle in a Client. get resets that handle, sets its options and lets
 * two callbacks fill a Transfer: one collects the body, the other tracks the status line of the
 * latest response. The outcome is then classified in order: too large, transport failure, non-2xx
 * status, then success.
 */
#include "iplist_feeds/fetch.hpp"

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <string_view>

namespace iplist_feeds::fetch {
namespace {

struct Transfer {
  std::string body;
  std::string reason;  // reason phrase of the last status line
  bool too_big = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The cap is checked before appending, so the body never exceeds kMaxBytes. Returning a count
  // other than len makes curl abort.
  if (t->body.size() + len > kMaxBytes) {
    t->too_big = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found\r\n": the reason follows the second blank. Redirects start anew.
    t->reason.clear();
    // Each new status line, such as one after a redirect, discards what the previous response
    // delivered.
    t->body.clear();
    auto sp = line.find(' ');
    // A line like "HTTP/2 200" with no second blank leaves the reason empty.
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) {
      auto r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.remove_suffix(1);
      t->reason = std::string(r);
    }
  }
  return size * n;
}

// The standard phrase of the status; for a code without one, the server's words when they are
// plain printable ASCII (they end up in a setting shown on a page), else nothing.
std::string reason_of(long code, const std::string& said) {
  namespace http = boost::beast::http;
  const auto st = http::int_to_status(static_cast<unsigned>(code));
  // A known code always gets the standard phrase, whatever the server sent.
  if (st != http::status::unknown) return std::string(http::obsolete_reason(st));
  for (unsigned char c : said)
    if (c < 0x20 || c > 0x7E) return {};
  return said;
}

}  // namespace

util::Result<std::unique_ptr<Client>> Client::create(long timeout_secs) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // Run once per process; every create after that checks the stored result.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return util::err(curl_easy_strerror(global));
  CURL* h = curl_easy_init();
  if (!h) return util::err("the HTTP client could not be created");
  return std::unique_ptr<Client>(new Client(h, timeout_secs));
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

util::Result<std::string> Client::get(const std::string& url) {
  CURL* h = static_cast<CURL*>(curl_);
  // Clears options left by an earlier get, so each request starts from the same settings.
  curl_easy_reset(h);
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The channel speaks HTTP or HTTPS only, also after a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Lets curl refuse up front when the server announces a larger length; on_body covers bodies of
  // unannounced length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  // code stays 0 when no response arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  const std::string too_big =
      fmt::format("{}: the file is larger than {} MiB, more than the list channel accepts", url, kMaxBytes >> 20);
  const bool ok_status = code >= 200 && code <= 299;
  // Oversize is reported only for a 2xx status or for no status at all. A 404 with a huge body
  // reports "HTTP 404 Not Found" instead.
  if ((rc == CURLE_FILESIZE_EXCEEDED || t.too_big) && (ok_status || code == 0)) return util::err(too_big);
  // The write error that on_body causes is excluded, because oversize was already handled above.
  if (rc != CURLE_OK && !t.too_big && rc != CURLE_FILESIZE_EXCEEDED) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return util::err(fmt::format("{}: {}", url, why));
  }
  if (!ok_status) {
    std::string reason = reason_of(code, t.reason);
    return util::err(reason.empty() ? fmt::format("{}: HTTP {}", url, code)
                                    : fmt::format("{}: HTTP {} {}", url, code, reason));
  }
  return std::move(t.body);
}

}  // namespace iplist_feeds::fetch
