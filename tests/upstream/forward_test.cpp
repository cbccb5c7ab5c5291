/*
 * Tests how the proxy forwards requests to a site's upstreams. It covers choice by weighted
 * rotation or an affinity cookie, retries after refused connections but never after a request may
 * have reached an upstream, setting an upstream aside after three failures, rewriting forwarded
 * and hop-by-hop headers, reframing and streaming bodies, and HTTPS upstreams. Each test builds a
 * site in the Forwarding fixture's database and starts scripted Upstream servers and a Proxy on
 * the fixture's runtime. It then checks answers from fetch or a kept-alive Client, logs through
 * diag::Capture, and stored rows through rows_when.
 */
#include <gtest/gtest.h>

#include "logging/diag.hpp"
#include "support/support.hpp"
#include "upstream/fixture.hpp"

namespace fwdtest {
namespace {

// A script that answers with this body and these headers, with its other fields left at their
// defaults.
Script answer(std::string body, std::vector<http::Header> headers = {}) {
  Script s;
  s.body = std::move(body);
  s.headers = std::move(headers);
  return s;
}

// Answers with the name of the upstream, so a client can tell who served it.
Upstream::Handler named(std::string name) {
  return [name](const Seen&) { return answer(name); };
}

std::string url_of(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST_F(Forwarding, ThreeRefusingUpstreamsGiveThreeAttemptsAndAllDown) {
  // All three ports refuse connections, so every attempt fails before the request is sent and the
  // proxy is free to try another upstream.
  const auto a = url_of(refusing_port()), b = url_of(refusing_port()), c = url_of(refusing_port());
  site({{1, a, 1}, {2, b, 1}, {3, c, 1}});
  Proxy p(rt, state);
  diag::Capture cap;
  auto got = fetch(p.port(), "POST", "/form?x=1", {}, "small body");
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "All upstreams for this site are down");
  auto retries = cap.find("upstream unreachable, trying another backend");
  ASSERT_EQ(retries.size(), 2u);
  // The rotation's counter moves on each choice: A first, then C of the two left, then B.
  EXPECT_EQ(retries[0].field("upstream"), a + "/form?x=1");
  EXPECT_EQ(retries[0].field("next"), c);
  EXPECT_NE(retries[0].field("error").find("Connection refused"), std::string::npos);
  EXPECT_EQ(retries[1].field("upstream"), c + "/form?x=1");
  EXPECT_EQ(retries[1].field("next"), b);
  // find matches the whole message, so this counts only the final failure after the last upstream,
  // which names the upstream without the path.
  auto last = cap.find("upstream unreachable");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].field("upstream"), b);
  // Each upstream was tried once, so each has one failure, below the three that set an upstream
  // aside.
  for (int id : {1, 2, 3}) EXPECT_EQ(upstream::state_of(id).failures, 1u);
  // One row is stored for the request, naming the last upstream tried. Its path is stored without
  // the query, and no WAF fields are set.
  auto r = rows_when(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 502);
  EXPECT_EQ(r[0].upstream, b);
  EXPECT_EQ(r[0].path, "/form");
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].host, "shop.example");
  EXPECT_EQ(r[0].client, "127.0.0.1");
  EXPECT_FALSE(r[0].detection || r[0].reason || r[0].score);
}

TEST_F(Forwarding, ALoneRefusingUpstreamIsSetAsideAfterThreeFailures) {
  site({{7, url_of(refusing_port()), 1}});
  Proxy p(rt, state);
  for (int i = 1; i <= 3; ++i) {
    auto got = fetch(p.port(), "GET", "/");
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, "Upstream unreachable") << i;
  }
  // Three failures set the lone upstream aside: it no longer takes requests and down_for reads 30.
  EXPECT_FALSE(upstream::taking_requests(7, upstream::now()));
  EXPECT_EQ(upstream::state_of(7).down_for, 30);
  // Still tried (nothing else is left), and now worded as a site that is down.
  auto got = fetch(p.port(), "GET", "/");
  EXPECT_EQ(got.body, "All upstreams for this site are down");
  EXPECT_EQ(upstream::state_of(7).failures, 4u);
  // Every answered request is stored, including the one sent to the set-aside upstream: four rows.
  EXPECT_EQ(rows_when(4).size(), 4u);
}

TEST_F(Forwarding, EmptyPoolAnswersWithoutARecord) {
  // A site with no upstreams is refused before any attempt and leaves no row.
  site({});
  Proxy p(rt, state);
  auto got = fetch(p.port(), "GET", "/");
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "No upstream is configured for this site");
  // A later forwarded request is the first row: nothing was recorded for the refusal.
  Upstream u(rt, named("u"));
  d.exec(fmt::format("INSERT INTO upstreams (id, site_id, url) VALUES (9, 1, '{}')", u.url()));
  // Polls until the proxy picks up the new upstream; any 502 answers during the wait store
  // nothing, so the first row is /late.
  ASSERT_TRUE(eventually([&] { return fetch(p.port(), "GET", "/late").status == 200; }));
  auto r = rows_when(1);
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0].path, "/late");
}

TEST_F(Forwarding, RotationFollowsTheWeights) {
  Upstream a(rt, named("A")), b(rt, named("B"));
  // Weights 2 and 1: the rotation gives A twice and then B once, so six requests read AABAAB.
  site({{1, a.url(), 2}, {2, b.url(), 1}});
  Proxy p(rt, state);
  std::string order;
  // All six requests use one kept-alive client connection, and the proxy likewise reuses one
  // connection to each upstream.
  Client c(p.port());
  for (int i = 0; i < 6; ++i) {
    c.send("GET", "/");
    order += c.read().body;
  }
  EXPECT_EQ(order, "AABAAB");
  // Kept-alive connections on both sides: each upstream saw one connection.
  EXPECT_EQ(a.connections(), 1);
  EXPECT_EQ(b.connections(), 1);
}

TEST_F(Forwarding, TheAffinityCookiePinsUntilItsUpstreamIsSetAside) {
  Upstream a(rt, named("A")), b(rt, named("B"));
  // With affinity on, the first answer sets a cookie naming its upstream, signed with state.key
  // through make_pin.
  site({{1, a.url(), 1}, {2, b.url(), 1}}, true);
  Proxy p(rt, state);
  auto first = fetch(p.port(), "GET", "/");
  const auto cookie = first.header("set-cookie");
  ASSERT_TRUE(cookie);
  // Whichever upstream answered first is read from the body, and the test follows it from there.
  const int64_t first_id = first.body == "A" ? 1 : 2;
  EXPECT_EQ(*cookie, "morvane_upstream=" + upstream::make_pin(state.key, first_id) + "; Path=/; HttpOnly; SameSite=Lax");
  // The cookie text up to the first ';' is the name=value pair a browser would send back.
  const std::string pin = cookie->substr(0, cookie->find(';'));
  for (int i = 0; i < 3; ++i) {
    // Sent next to another cookie, the pin still holds the request to the same upstream, and no
    // new cookie is set while the pin is valid.
    auto again = fetch(p.port(), "GET", "/", {{"cookie", "theme=dark; " + pin}});
    EXPECT_EQ(again.body, first.body);
    EXPECT_FALSE(again.header("set-cookie"));
  }
  // A forged pin is ignored and replaced.
  auto forged = fetch(p.port(), "GET", "/", {{"cookie", "morvane_upstream=1." + std::string(64, '0')}});
  EXPECT_TRUE(forged.header("set-cookie"));
  // Its upstream set aside: the request goes elsewhere and is pinned anew.
  for (int i = 0; i < 3; ++i) upstream::failed(first_id);
  auto moved = fetch(p.port(), "GET", "/", {{"cookie", pin}});
  EXPECT_NE(moved.body, first.body);
  EXPECT_EQ(moved.header("set-cookie"),
            "morvane_upstream=" + upstream::make_pin(state.key, 3 - first_id) + "; Path=/; HttpOnly; SameSite=Lax");
}

TEST_F(Forwarding, ForwardedAndHopByHopHeaders) {
  Upstream u(rt, [](const Seen&) {
    // The upstream names x-private in its connection header and also sends keep-alive, two
    // set-cookie headers and chunked framing.
    Script s = answer("ok", {{"connection", "x-private"}, {"keep-alive", "timeout=5"}, {"set-cookie", "a=1"},
                             {"set-cookie", "b=2"}, {"x-private", "stays"}});
    s.chunked = true;
    return s;
  });
  // The upstream frames its body chunked; the proxy removes its own framing header and re-frames.
  site({{1, u.url() + "/app/", 1}});
  Proxy p(rt, state);
  // The client forges x-forwarded-for and x-forwarded-host, sends a mixed-case host with a port,
  // and adds several hop-by-hop headers.
  auto got = fetch(p.port(), "GET", "/a?b=1",
                   {{"host", "Shop.Example:8080"}, {"x-forwarded-for", "6.6.6.6"}, {"te", "trailers"},
                    {"connection", "keep-alive, x-private"}, {"x-private", "secret"}, {"proxy-authorization", "x"},
                    {"x-forwarded-host", "evil.example"}});
  ASSERT_EQ(got.status, 200);
  // Both set-cookie headers reach the client and keep-alive does not; x-private passes even though
  // connection names it.
  EXPECT_EQ(got.count("set-cookie"), 2u);
  EXPECT_FALSE(got.header("keep-alive"));
  EXPECT_EQ(got.header("x-private"), "stays");
  auto seen = u.seen().at(0);
  // The upstream URL's /app/ prefix is joined to the request target, and the client's host header
  // goes on unchanged.
  EXPECT_EQ(seen.target, "/app/a?b=1");
  EXPECT_EQ(seen.header("host"), "Shop.Example:8080");
  // Not a trusted proxy: its forged chain is replaced by its own address.
  EXPECT_EQ(seen.header("x-forwarded-for"), "127.0.0.1");
  EXPECT_EQ(seen.count("x-forwarded-for"), 1u);
  EXPECT_EQ(seen.header("x-real-ip"), "127.0.0.1");
  EXPECT_EQ(seen.header("x-forwarded-proto"), "http");
  // x-forwarded-host is rebuilt from the host header, so the forged value is gone.
  EXPECT_EQ(seen.header("x-forwarded-host"), "Shop.Example:8080");
  EXPECT_FALSE(seen.header("te"));
  EXPECT_FALSE(seen.header("proxy-authorization"));
  // Only the eight names go: a header that "connection" lists stays.
  EXPECT_EQ(seen.header("x-private"), "secret");
  EXPECT_FALSE(seen.header("connection"));
  EXPECT_TRUE(got.chunked);  // the upstream's "transfer-encoding" went; the proxy framed the body itself
}

TEST_F(Forwarding, ATrustedProxysChainIsExtendedByItsAddress) {
  // Trusting the loopback /32 makes the test client count as a proxy, so the chain it sends is
  // kept and the connecting address is appended.
  forwarded::replace_trusted({*forwarded::Cidr::parse("127.0.0.1/32")});
  Upstream u(rt, named("u"));
  site({{1, u.url(), 1}});
  Proxy p(rt, state);
  ASSERT_EQ(fetch(p.port(), "GET", "/", {{"x-forwarded-for", "203.0.113.7"}}).status, 200);
  auto seen = u.seen().at(0);
  EXPECT_EQ(seen.header("x-forwarded-for"), "203.0.113.7, 127.0.0.1");
  // x-real-ip and the stored client both take the first address of the chain, not the connecting
  // one.
  EXPECT_EQ(seen.header("x-real-ip"), "203.0.113.7");
  EXPECT_EQ(rows_when(1).at(0).client, "203.0.113.7");
}

TEST_F(Forwarding, UpstreamAnswersPassUnchangedAndCountTowardsHealth) {
  Upstream bad(rt, [](const Seen&) { Script s = answer("busy"); s.status = 503; return s; });
  Upstream moved(rt, [](const Seen&) {
    Script s = answer("");
    s.status = 302;
    s.headers = {{"location", "https://elsewhere.example/x"}};
    return s;
  });
  site({{1, bad.url(), 1}});
  d.exec(fmt::format(
      "INSERT INTO sites (id, name, server_name) VALUES (2, 'moved', 'moved.example');"
      "INSERT INTO upstreams (id, site_id, url) VALUES (2, 2, '{}'), (3, 1, '{}');",
      moved.url(), url_of(refusing_port())));
  Proxy p(rt, state);
  upstream::failed(3);
  upstream::failed(3);
  upstream::failed(3);  // the refusing one is set aside, so the 503 upstream takes every request
  auto got = fetch(p.port(), "GET", "/");
  // The upstream's 503 reaches the client unchanged, body included, and also counts as one failure
  // against upstream 1.
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "busy");
  EXPECT_EQ(upstream::state_of(1).failures, 1u);
  EXPECT_EQ(bad.seen().size(), 1u);
  // Site 2 is chosen by host; its 302 and location are passed to the client without being
  // followed.
  auto redirect = fetch(p.port(), "GET", "/", {{"host", "moved.example"}});
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "https://elsewhere.example/x");
  // Rows are ordered by id, so the 503 comes first.
  auto r = rows_when(2);
  EXPECT_EQ(r.at(0).status, 503);
  EXPECT_EQ(r.at(1).status, 302);
}

// A request that may have reached its upstream is never sent again, even when others are up.
TEST_F(Forwarding, APostThatReachedItsUpstreamIsNotReplayed) {
  // This upstream accepts the request and never answers.
  Upstream silent(rt, [](const Seen&) { Script s; s.no_answer = true; return s; });
  Upstream fine(rt, named("fine"));
  site({{1, silent.url(), 1}, {2, fine.url(), 1}});
  Proxy p(rt, state);
  diag::Capture cap;
  std::string order;
  for (int i = 0; i < 2; ++i) {
    auto got = fetch(p.port(), "POST", "/pay", {}, "amount=5");
    // The rotation sends the first POST to the silent upstream, which gives a 502 with no retry,
    // and the second to fine, so the order reads xfine.
    order += got.status == 502 ? "x" : got.body;
    if (got.status == 502) EXPECT_EQ(got.body, "Upstream unreachable");
  }
  EXPECT_EQ(order, "xfine");
  // The silent upstream saw the POST once, the failure is counted once against it, and no retry
  // was logged.
  EXPECT_EQ(silent.seen().size(), 1u);
  EXPECT_EQ(fine.seen().size(), 1u);
  EXPECT_EQ(cap.count("upstream unreachable, trying another backend"), 0u);
  EXPECT_EQ(upstream::state_of(1).failures, 1u);
}

// An idle kept-alive connection that the upstream closed is noticed before the request goes out.
TEST_F(Forwarding, APooledConnectionClosedByTheUpstreamIsReplacedQuietly) {
  // After each answer the upstream closes its side, so the connection the proxy keeps is dead
  // before the next request.
  Upstream u(rt, [](const Seen&) { Script s = answer("ok"); s.close_after = true; return s; });
  site({{1, u.url(), 1}});
  Proxy p(rt, state);
  for (int i = 0; i < 4; ++i) {
    auto got = fetch(p.port(), "POST", "/", {}, "body");
    ASSERT_EQ(got.status, 200) << i;
    // A new upstream connection is counted for each request, all four return 200, and no failure
    // is counted, so the closed connection is dropped before sending rather than retried after.
    ASSERT_TRUE(eventually([&] { return u.connections() == i + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the close arrive
  }
  EXPECT_EQ(upstream::state_of(1).failures, 0u);
}

TEST_F(Forwarding, BodiesAreReframedForHeadEmptyAndChunkedAnswers) {
  Upstream u(rt, [](const Seen& s) {
    if (s.target == "/none") { Script x; x.status = 204; return x; }
    if (s.target == "/same") { Script x; x.status = 304; x.headers = {{"etag", "\"v1\""}}; return x; }
    if (s.target == "/chunked") { Script x = answer("piece by piece"); x.chunked = true; return x; }
    return answer("0123456789");
  });
  site({{1, u.url(), 1}});
  Proxy p(rt, state);
  Client c(p.port());
  c.send("HEAD", "/file");
  // read(true) reads headers only, yet content-length still gives the 10 bytes a GET would carry.
  auto head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10");
  c.send("GET", "/none");
  auto none = c.read();
  EXPECT_EQ(none.status, 204);
  // The 204 arrives with no content-length.
  EXPECT_FALSE(none.header("content-length"));
  c.send("GET", "/same");
  auto same = c.read();
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.header("etag"), "\"v1\"");
  c.send("GET", "/chunked");
  auto chunked = c.read();
  EXPECT_TRUE(chunked.chunked);
  EXPECT_EQ(chunked.body, "piece by piece");
  c.send("GET", "/file");
  auto file = c.read();
  EXPECT_EQ(file.header("content-length"), "10");
  EXPECT_EQ(file.body, "0123456789");
  // All five went over the one client connection and the one upstream connection.
  EXPECT_EQ(u.connections(), 1);
  // A chunked request body: one 4-byte chunk, then the end chunk.
  c.send("POST", "/file", {{"transfer-encoding", "chunked"}}, "4\r\nwiki\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
  auto posted = u.seen().back();
  EXPECT_EQ(posted.body, "wiki");
  EXPECT_FALSE(posted.header("transfer-encoding"));  // read whole, so sent with its length
  EXPECT_EQ(posted.header("content-length"), "4");
}

TEST_F(Forwarding, LargeBodiesStreamBothWaysWithFlatMemory) {
  // 192 MiB, which is 201326592 bytes.
  constexpr uint64_t kSize = 192ull << 20;
  Upstream u(rt, [](const Seen& s) {
    Script x;
    // A GET gets generated bytes of that size; any other method gets the byte count of the body it
    // sent.
    if (s.method == "GET") x.generated = kSize;
    else x.body = std::to_string(s.body_bytes);
    x.chunked = s.target == "/chunked";
    return x;
  });
  site({{1, u.url(), 1}});
  Proxy p(rt, state);
  const long before = rss_kib();
  {
    Client c(p.port());
    // The headers are written by hand with the full length, then the body follows in 192 writes of
    // 1 MiB each.
    c.write(fmt::format("POST /up HTTP/1.1\r\nhost: shop.example\r\ncontent-length: {}\r\n\r\n", kSize));
    const std::string block(1 << 20, 'y');
    for (uint64_t sent = 0; sent < kSize; sent += block.size()) c.write(block);
    auto up = c.read();
    EXPECT_EQ(up.body, std::to_string(kSize));
    c.send("GET", "/down");
    auto down = c.read();
    EXPECT_EQ(down.body_bytes, kSize);
    EXPECT_EQ(down.header("content-length"), std::to_string(kSize));
    c.send("GET", "/chunked");
    EXPECT_EQ(c.read().body_bytes, kSize);
  }
  // Three times the body passed; the process grew by a small fraction of one body.
  EXPECT_LT(rss_kib() - before, 32 * 1024);
  // The upstream received every byte of the uploaded body.
  EXPECT_EQ(u.seen().at(0).body_bytes, kSize);
}

}  // namespace
}  // namespace fwdtest

namespace fwdtest {
namespace {

TEST_F(Forwarding, AFullTrafficQueueDropsAndCountsWhileAnswersStayTheSame) {
  Upstream u(rt, named("served"));
  site({{1, u.url(), 1}});
  // Never run, so its writer never takes a record; never destroyed, since the queue's last handle
  // may go with a proxy task after this test.
  static auto* idle = new boost::asio::io_context;
  // Capacity 1, filled at once with an empty record, so the queue refuses every record the proxy
  // sends.
  auto w = modules::traffic::TrafficWriter::start(idle->get_executor(), d.pool, logging::Logger(), {.capacity = 1});
  ASSERT_TRUE(w.sender->try_send({}));
  // A copy of the fixture's state in which only the traffic sender and the drop counter are
  // replaced.
  auto full = state;
  full.traffic = w.sender;
  full.dropped = w.dropped;
  Proxy p(rt, full);
  Client c(p.port());
  for (int i = 0; i < 200; ++i) {
    c.send("GET", "/");
    auto got = c.read();
    ASSERT_EQ(got.status, 200);
    ASSERT_EQ(got.body, "served");
  }
  // All 200 answers were served as usual while each record was dropped and counted.
  EXPECT_EQ(w.dropped->load(), 200u);
}

}  // namespace
}  // namespace fwdtest

namespace fwdtest {
namespace {

TEST_F(Forwarding, SelfSignedHttpsUpstreamsAreReachedOnlyWhenTheSiteSaysSo) {
  testsupport::TempDir dir;
  // Makes a self-signed P-256 certificate for the loopback address in a temporary folder.
  auto made = testsupport::run_command(
      "cd '" + dir.path().string() +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem"
      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -days 2 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  // The upstream serves HTTPS with that certificate and key.
  Upstream u(rt, named("secure"), (dir / "c.pem").string(), (dir / "k.pem").string());
  site({{1, u.url(), 1}});
  // Site 2 points at the same upstream with backend_tls_insecure set, while site 1 keeps
  // verification on.
  d.exec(fmt::format(
      "INSERT INTO sites (id, name, server_name, backend_tls_insecure) VALUES (2, 'lab', 'lab.example', 1);"
      "INSERT INTO upstreams (id, site_id, url) VALUES (2, 2, '{}');",
      u.url()));
  Proxy p(rt, state);
  diag::Capture cap;
  // For site 1 verification fails on the self-signed certificate, and the logged error names the
  // failure.
  auto verified = fetch(p.port(), "GET", "/");
  EXPECT_EQ(verified.status, 502);
  EXPECT_EQ(verified.body, "Upstream unreachable");
  auto warned = cap.find("upstream unreachable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("error").find("certificate verify failed"), std::string::npos) << warned[0].field("error");
  auto accepted = fetch(p.port(), "GET", "/", {{"host", "lab.example"}});
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "secure");
  // x-forwarded-proto gives the scheme between the client and the proxy, plain http here, and not
  // the HTTPS used toward the upstream.
  EXPECT_EQ(u.seen().at(0).header("x-forwarded-proto"), "http");
}

}  // namespace
}  // namespace fwdtest
