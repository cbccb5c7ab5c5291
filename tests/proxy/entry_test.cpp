/*
 * Tests the proxy entry. It first checks the pure helpers: HTML escaping, nested-exception text,
 * the maintenance page, Host extraction and conflict checks, target splitting, security headers
 * and HTTPS redirects. It then drives handle_request end to end against a seeded test database.
 * The Entry fixture resets the process-wide site table and generation state before each test, and
 * withdraws the published ACME token afterwards, so no cached state leaks between tests. The
 * end-to-end tests pin what each outcome returns: ACME tokens on plain listeners, 400 for a
 * missing or conflicting Host, 404 for an unknown site, 503 for a disabled one, and forwarding for
 * enabled sites.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "acme/acme.hpp"
#include "logging/diag.hpp"
#include "modules/generation.hpp"
#include "proxy/entry.hpp"
#include "proxy/fixture.hpp"
#include "settings/settings.hpp"

namespace {

using proxy::Answer;

// A request body that is empty.
class NoBody final : public proxy::ByteStream {
 public:
  // Ends the stream at once with an empty optional, so handlers see a request with no body chunks.
  boost::asio::awaitable<util::Result<std::optional<std::string>>> next() override {
    co_return std::optional<std::string>();
  }
};

// Builds a request the way the server would, deriving path and query from the target through
// split_target. The has-query flag is discarded, and each request gets a fresh empty body.
proxy::Request make(std::string target, std::vector<http::Header> headers, std::string method = "GET") {
  proxy::Request r;
  r.head.method = std::move(method);
  r.head.target = std::move(target);
  bool q = false;
  proxy::split_target(r.head.target, r.head.path, r.head.query, q);
  r.head.headers = std::move(headers);
  r.body = std::make_shared<NoBody>();
  return r;
}

// Exactly five characters are replaced. An existing entity is escaped again, and bytes above 0x7F
// pass through untouched.
TEST(EscapeHtml, ReplacesTheFiveCharacters) {
  EXPECT_EQ(proxy::escape_html("5 < 6 & 7 > 2"), "5 &lt; 6 &amp; 7 &gt; 2");
  EXPECT_EQ(proxy::escape_html("\"'"), "&quot;&#39;");
  EXPECT_EQ(proxy::escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(proxy::escape_html("caf\xC3\xA9"), "caf\xC3\xA9");
}

// Messages are joined outermost first with ": ". A cause is skipped when it is empty or when its
// text already appears in an outer message, as with "A (C)" hiding "C".
TEST(ErrorChain, JoinsCausesLeavingOutRepeats) {
  // Builds a three-level nested exception with c innermost and a outermost.
  auto chain = [](const char* a, const char* b, const char* c) -> std::string {
    try {
      try {
        try {
          throw std::runtime_error(c);
        } catch (...) {
          std::throw_with_nested(std::runtime_error(b));
        }
      } catch (...) {
        std::throw_with_nested(std::runtime_error(a));
      }
    } catch (const std::exception& e) {
      return proxy::error_chain(e);
    }
    // Not reached, because every path above throws; it only gives the lambda a return.
    return {};
  };
  EXPECT_EQ(chain("A", "B", "C"), "A: B: C");
  EXPECT_EQ(chain("A (C)", "B", "C"), "A (C): B");
  EXPECT_EQ(chain("A", "", "C"), "A: C");
  EXPECT_EQ(proxy::error_chain(std::runtime_error("alone")), "alone");
}

// The full document is compared byte for byte, so any change to the template must update this
// string. The message is HTML-escaped into the paragraph.
TEST(MaintenancePage, IsTheExactDocument) {
  const std::string want =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Temporarily unavailable</title>\n<style>\n"
      "  body { margin:0; min-height:100vh; display:flex; align-items:center;\n"
      "         justify-content:center; background:#0f172a; color:#e2e8f0;\n"
      "         font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif; }\n"
      "  .card { max-width:32rem; padding:2.5rem; text-align:center; }\n"
      "  h1 { font-size:1.4rem; font-weight:600; margin:0 0 .75rem; }\n"
      "  p  { margin:0; line-height:1.6; color:#94a3b8; }\n"
      "</style>\n</head>\n<body>\n  <div class=\"card\">\n    <h1>Temporarily unavailable</h1>\n"
      "    <p>Back at &lt;b&gt;noon&lt;/b&gt;</p>\n  </div>\n</body>\n</html>";
  EXPECT_EQ(proxy::maintenance_page("Back at <b>noon</b>"), want);
}

// The first Host header is matched case-insensitively and lowercased, then cut at its first colon,
// so "[::1]:8080" leaves only "[". A value with a non-printable byte other than tab, or a byte
// above 0x7E, gives an empty host. Spaces are not trimmed.
TEST(HostText, TakesTheFirstPrintableHostCutAtItsColon) {
  struct Case {
    std::vector<http::Header> headers;
    const char* host;
  } cases[] = {
      {{{"Host", "Example.COM:8080"}}, "example.com"},
      {{{"host", "caf\xC3\xA9.example"}}, ""},
      {{{"host", ":8080"}}, ""},
      {{{"host", "a.example :80"}}, "a.example "},
      {{{"host", "[::1]:8080"}}, "["},
      {{{"host", "tab\t.example"}}, "tab\t.example"},
      {{{"host", "a\x01.example"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.headers = c.headers;
    EXPECT_EQ(proxy::host_text(r), c.host);
  }
}

// Two Host headers conflict even when their values are equal. An absolute-form target conflicts
// when its host and port differ from the Host header, compared without case and ignoring userinfo.
// "*" never conflicts.
TEST(HostConflict, RefusesTwoHostsAndAnAbsoluteTargetForAnotherHost) {
  struct Case {
    const char* target;
    std::vector<http::Header> headers;
    bool conflict;
  } cases[] = {
      {"/", {{"host", "a.example"}}, false},
      {"/", {{"host", "a.example"}, {"Host", "b.example"}}, true},
      {"/", {{"host", "a.example"}, {"host", "a.example"}}, true},
      {"http://a.example/x", {{"host", "a.example"}}, false},
      {"http://A.example:8080/x", {{"host", "a.example:8080"}}, false},
      {"http://b.example/x", {{"host", "a.example"}}, true},
      {"https://user@b.example/", {{"host", "a.example"}}, true},
      {"*", {{"host", "a.example"}}, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.target = c.target;
    r.headers = c.headers;
    EXPECT_EQ(proxy::host_conflict(r), c.conflict) << c.target;
  }
}

// An absolute URL without a path gets "/". A bare "?" still sets has_query, but with an empty
// query.
TEST(SplitTarget, PathAndQueryOfEachForm) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    bool has_query;
  } cases[] = {
      {"/a?b=1", "/a", "b=1", true}, {"/a?", "/a", "", true},       {"/a", "/a", "", false},
      {"http://h.example", "/", "", false}, {"http://h.example?x", "/", "x", true},
      {"http://h.example/p/q?r", "/p/q", "r", true},
  };
  for (const auto& c : cases) {
    std::string p, q;
    bool has = false;
    proxy::split_target(c.target, p, q, has);
    EXPECT_EQ(p, c.path) << c.target;
    EXPECT_EQ(q, c.query) << c.target;
    EXPECT_EQ(has, c.has_query) << c.target;
  }
}

// HSTS replaces the upstream value only on TLS. The frame option is trimmed and uppercased, and
// any value other than DENY or SAMEORIGIN becomes SAMEORIGIN. Added headers follow the existing
// ones, in the order frame, nosniff, XSS.
TEST(SecurityHeaders, FollowTheSiteAndTheListener) {
  struct Case {
    bool hsts, x_frame, nosniff, xss;
    const char* frame_value;
    bool tls;
    std::vector<http::Header> want;
  } cases[] = {
      {true, false, false, false, "", false, {{"x-upstream", "1"}, {"strict-transport-security", "old"}}},
      {true, false, false, false, "", true, {{"x-upstream", "1"}, {"strict-transport-security", "max-age=31536000; includeSubDomains"}}},
      {false, true, false, false, " deny ", false, {{"x-upstream", "1"}, {"strict-transport-security", "old"}, {"x-frame-options", "DENY"}}},
      {false, true, false, false, "sameorigin", false, {{"x-upstream", "1"}, {"strict-transport-security", "old"}, {"x-frame-options", "SAMEORIGIN"}}},
      {false, true, false, false, "ALLOW-FROM https://x", false, {{"x-upstream", "1"}, {"strict-transport-security", "old"}, {"x-frame-options", "SAMEORIGIN"}}},
      {false, true, true, true, "", false, {{"x-upstream", "1"}, {"strict-transport-security", "old"}, {"x-frame-options", "SAMEORIGIN"}, {"x-content-type-options", "nosniff"}, {"x-xss-protection", "1; mode=block"}}},
  };
  for (const auto& c : cases) {
    proxy::SiteRow s;
    s.hsts = c.hsts;
    s.x_frame = c.x_frame;
    s.x_content_type = c.nosniff;
    s.xss_protection = c.xss;
    s.x_frame_value = c.frame_value;
    http::Response r;
    r.headers = {{"x-upstream", "1"}, {"strict-transport-security", "old"}, {"X-Frame-Options", "ALLOWALL"}};
    proxy::apply_security_headers(s, c.tls, r);
    // When x_frame is off, the upstream X-Frame-Options header is left in place, so it is removed
    // here before the lists are compared.
    if (!c.x_frame) r.erase("x-frame-options");  // untouched when off
    ASSERT_EQ(r.headers.size(), c.want.size()) << c.frame_value;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r.headers[i].name, c.want[i].name);
      EXPECT_EQ(r.headers[i].value, c.want[i].value);
    }
  }
}

// A 307 with only a location header is returned only when redirect is on, a certificate exists, a
// TLS port is set and the request arrived in plain. Port 443 is left out of the authority, and the
// target is copied verbatim, including an empty "?".
TEST(HttpsRedirect, OnlyPlainRequestsToSitesThatCanServeHttps) {
  struct Case {
    bool redirect, cert;
    std::optional<int64_t> port;
    bool tls;
    const char* target;
    std::optional<std::string> location;
  } cases[] = {
      {true, true, 443, false, "/a?b=1", "https://a.example/a?b=1"},
      {true, true, 8443, false, "/a?b=1", "https://a.example:8443/a?b=1"},
      {true, true, 443, false, "/", "https://a.example/"},
      {true, true, 443, false, "/x?", "https://a.example/x?"},
      {true, true, 443, true, "/", std::nullopt},
      {true, false, 443, false, "/", std::nullopt},
      {true, true, std::nullopt, false, "/", std::nullopt},
      {false, true, 443, false, "/", std::nullopt},
  };
  for (const auto& c : cases) {
    proxy::SiteRow s;
    s.tls_redirect = c.redirect;
    s.has_cert = c.cert;
    s.tls_port = c.port;
    proxy::ProxyState st;
    st.tls = c.tls;
    http::Request h;
    h.target = c.target;
    auto a = proxy::https_redirect(st, s, "a.example", h);
    ASSERT_EQ(a.has_value(), c.location.has_value()) << c.target;
    if (!a) continue;
    EXPECT_EQ(a->head.status, 307);
    EXPECT_EQ(a->head.body, "");
    ASSERT_EQ(a->head.headers.size(), 1u);
    EXPECT_EQ(a->head.header("location"), *c.location);
  }
}

class Entry : public ::testing::Test {
 protected:
  // Site 1 has an upstream on loopback port 1, which these tests expect to be unreachable (502).
  // Site 2 is disabled. Site 3 has no upstream.
  void SetUp() override {
    proxy::reset_site_table();
    modules::generation::reset_seen();
    d.exec(R"(
      INSERT INTO sites (id, name, server_name, x_content_type) VALUES (1, 'shop', 'shop.example', 1);
      INSERT INTO upstreams (site_id, url) VALUES (1, 'http://127.0.0.1:1');
      INSERT INTO sites (id, name, server_name, enabled) VALUES (2, 'closed', 'closed.example', 0);
      INSERT INTO sites (id, name, server_name) VALUES (3, 'empty', 'empty.example');
    )");
    state.db = d.pool;
  }
  void TearDown() override {
    proxy::reset_site_table();
    // Withdraws the token published by the ACME test so that later tests find no answer for it.
    acme::publish("tok-1", std::nullopt);
  }
  // Copies the shared state so that the tls flag applies to this request only, then runs the
  // coroutine to completion from a fixed loopback peer.
  Answer ask(proxy::Request r, bool tls = false) {
    proxy::ProxyState s = state;
    s.tls = tls;
    proxy::Endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 40000);
    return testsupport::run_sync(proxy::handle_request(peer, s, std::move(r)));
  }
  proxytest::Db d;
  proxy::ProxyState state;
};

TEST_F(Entry, RefusesRequestsWithoutAUsableHost) {
  // A missing Host, a port-only Host and a non-ASCII Host all give the same 400 text.
  for (auto headers : std::vector<std::vector<http::Header>>{{}, {{"host", ":80"}}, {{"host", "x\x80"}}}) {
    auto a = ask(make("/", headers));
    EXPECT_EQ(a.head.status, 400);
    EXPECT_EQ(a.head.body, "Missing Host header");
    EXPECT_EQ(a.head.header("content-type"), "text/plain; charset=utf-8");
  }
  auto two = ask(make("/", {{"host", "shop.example"}, {"host", "other.example"}}));
  EXPECT_EQ(two.head.status, 400);
  EXPECT_EQ(two.head.body, "Conflicting Host header");
  auto absolute = ask(make("http://other.example/", {{"host", "shop.example"}}));
  EXPECT_EQ(absolute.head.status, 400);
}

// The log records the host lowercased with its port cut. A maintenance_message of only whitespace
// falls back to the default text, while any other value is escaped into the page.
TEST_F(Entry, UnknownAndDisabledHosts) {
  diag::Capture cap;
  auto unknown = ask(make("/", {{"host", "nobody.example"}}));
  EXPECT_EQ(unknown.head.status, 404);
  EXPECT_EQ(unknown.head.body, "No site configured for this host");
  EXPECT_EQ(cap.find("no site matched").at(0).field("host"), "nobody.example");

  auto closed = ask(make("/", {{"host", "Closed.Example:8080"}}));
  EXPECT_EQ(closed.head.status, 503);
  EXPECT_EQ(closed.head.header("retry-after"), "3600");
  EXPECT_EQ(closed.head.header("cache-control"), "no-store");
  EXPECT_EQ(closed.head.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(closed.head.body, proxy::maintenance_page(
                                  "This site is temporarily unavailable for maintenance. Please check back shortly."));
  EXPECT_EQ(cap.find("site is disabled \xE2\x80\x94 serving maintenance page").at(0).field("host"), "closed.example");

  ASSERT_TRUE(testsupport::run_sync(settings::set(d.pool, "maintenance_message", "  \t")).ok());
  EXPECT_EQ(ask(make("/", {{"host", "closed.example"}})).head.body, closed.head.body);
  ASSERT_TRUE(testsupport::run_sync(settings::set(d.pool, "maintenance_message", "Back <soon>")).ok());
  EXPECT_EQ(ask(make("/", {{"host", "closed.example"}})).head.body, proxy::maintenance_page("Back <soon>"));
}

// Site 1's x_content_type adds nosniff even to the 502 that forwarding returns, because the
// upstream is unreachable.
TEST_F(Entry, EnabledSitesGoToForwardingWithTheirSecurityHeaders) {
  diag::Capture cap;
  auto a = ask(make("/x", {{"host", "shop.example"}}));
  EXPECT_EQ(a.head.status, 502);
  EXPECT_EQ(a.head.body, "Upstream unreachable");
  EXPECT_EQ(a.head.header("x-content-type-options"), "nosniff");
  auto empty = ask(make("/x", {{"host", "empty.example"}}));
  EXPECT_EQ(empty.head.status, 502);
  EXPECT_EQ(empty.head.body, "No upstream is configured for this site");
  EXPECT_EQ(cap.find("no upstream is configured for this site").at(0).field("site"), "empty");
  // The entry's own answers carry no security headers.
  EXPECT_FALSE(ask(make("/", {})).head.header("x-content-type-options"));
}

// On a plain listener a published token is answered for any host, even unknown or disabled ones,
// and the query is ignored. Over TLS, or with an unknown token, an extra segment or an empty
// token, the request falls through to the site lookup: 404 for the unknown host and 502 for shop.
TEST_F(Entry, AcmeTokensAreAnsweredOnPlainListenersForAnyHost) {
  acme::publish("tok-1", "tok-1.thumbprint");
  diag::Capture cap;
  for (const char* host : {"nobody.example", "closed.example", "shop.example"}) {
    auto a = ask(make("/.well-known/acme-challenge/tok-1?x=1", {{"host", host}}));
    EXPECT_EQ(a.head.status, 200) << host;
    EXPECT_EQ(a.head.body, "tok-1.thumbprint");
    EXPECT_EQ(a.head.header("content-type"), "text/plain");
    EXPECT_FALSE(a.head.header("x-content-type-options"));
  }
  EXPECT_EQ(cap.count("Answered an ACME HTTP-01 challenge"), 3u);
  EXPECT_EQ(cap.find("Answered an ACME HTTP-01 challenge").at(0).field("host"), "nobody.example");
  // Over TLS, with an unknown token, a longer path or an empty token: the site lookup answers.
  EXPECT_EQ(ask(make("/.well-known/acme-challenge/tok-1", {{"host", "nobody.example"}}), true).head.status, 404);
  EXPECT_EQ(ask(make("/.well-known/acme-challenge/tok-2", {{"host", "nobody.example"}})).head.status, 404);
  EXPECT_EQ(ask(make("/.well-known/acme-challenge/tok-1/x", {{"host", "nobody.example"}})).head.status, 404);
  EXPECT_EQ(ask(make("/.well-known/acme-challenge/", {{"host", "shop.example"}})).head.status, 502);
}

}  // namespace
