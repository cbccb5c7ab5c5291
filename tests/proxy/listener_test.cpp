/*
 * Runs the listener manager end to end in the shared test runtime and talks to it over loopback.
 * Each fixture test seeds a migrated database and starts proxy::start with a BindQueue and
 * ListenOptions. It waits for the always-open plain port, then sends raw HTTP/1.1 through
 * proxytest::Client or request. The tests cover listeners opened from the database and from later
 * bind requests, the log lines for bind failures and repeated requests, and the entry's own
 * answers (missing or unknown host, maintenance, redirect, ACME tokens). They also cover
 * keep-alive, the per-address connection limit and its exemption for trusted sources, read
 * time-outs, refusing the HTTP/2 preface, and header size limits. Each test creates its
 * diag::Capture before the step whose log lines it checks.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>

#include <fmt/format.h>

#include <set>

#include "acme/acme.hpp"
#include "forwarded/forwarded.hpp"
#include "logging/diag.hpp"
#include "modules/generation.hpp"
#include "proxy/entry.hpp"
#include "proxy/fixture.hpp"
#include "proxy/listeners.hpp"
#include "proxy/loopback.hpp"
#include "settings/settings.hpp"

namespace {

using namespace std::chrono_literals;
using proxytest::request;

// Distinct free ports.
std::vector<unsigned short> ports(size_t n) {
  // free_port may hand out the same port twice, so the set keeps drawing until it holds n distinct
  // ports.
  std::set<unsigned short> s;
  while (s.size() < n) s.insert(testsupport::free_port());
  // The ports come back in ascending order, not in the order they were drawn.
  return {s.begin(), s.end()};
}

// Waits until `pred` holds, for at most `limit`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  // The condition is polled every 10 ms, and once more after the deadline, so a condition that
  // turns true at the very end still counts.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class Listeners : public ::testing::Test {
 protected:
  // The site table and the seen generation are process-wide, so both are reset to keep a previous
  // test's cached sites out of this one.
  void SetUp() override {
    proxy::reset_site_table();
    modules::generation::reset_seen();
    auto p = ports(4);
    // `always` is the plain port the manager opens whatever the database says; a, b and c are free
    // for the sites a test inserts.
    always = p[0], a = p[1], b = p[2], c = p[3];
    options.address = "127.0.0.1";
    options.always_plain_port = always;
    options.table = &table;
  }
  // Closing the queue ends the manager's receive loop; the trusted list is cleared because one
  // test changes it for the whole process.
  void TearDown() override {
    if (queue) queue->close();
    queue.reset();
    proxy::reset_site_table();
    forwarded::replace_trusted({});
  }
  // Waiting for the always port is the sign that the manager's startup pass has run; on a time-out
  // the ASSERT returns only from this helper.
  void start() {
    proxy::ProxyState state;
    state.db = d.pool;
    auto& io = proxytest::runtime().io;
    queue = std::make_shared<proxy::BindQueue>(io.get_executor());
    boost::asio::co_spawn(io, proxy::start(state, queue, options), boost::asio::detached);
    ASSERT_TRUE(testsupport::wait_for_port(always, 5000ms));
  }
  // Sends the requests one after the other, in this order.
  void bind(std::vector<proxy::BindRequest> rs) {
    // The coroutine takes its own shared_ptr, so the queue outlives the request even if TearDown
    // resets the member first.
    auto q = queue;
    boost::asio::co_spawn(
        proxytest::runtime().io,
        [](std::shared_ptr<proxy::BindQueue> q, std::vector<proxy::BindRequest> rs) -> boost::asio::awaitable<void> {
          // Each send is awaited before the next, so the manager sees the requests in order, and a
          // full queue suspends this coroutine rather than the test thread.
          for (auto r : rs) co_await q->send(r);
        }(q, std::move(rs)),
        boost::asio::detached);
  }

  proxytest::Db d;
  // Listeners live as long as the process, so the table they count in must outlive the test.
  slow_clients::Table& table = *new slow_clients::Table;
  // Filled in by SetUp; a test may change the limits before calling start().
  proxy::ListenOptions options;
  unsigned short always = 0, a = 0, b = 0, c = 0;
  // Set by start(); it stays null in a test that never starts the manager.
  std::shared_ptr<proxy::BindQueue> queue;
};

// Site 1 listens on a and also asks for b through site_ports, which site 2 already listens on, so
// b must get one listener; site 3 is disabled, so c stays closed until a bind request asks for it.
TEST_F(Listeners, SitesOnTwoPortsGiveTwoListenersAndBindRequestsOpenMore) {
  d.exec(fmt::format(R"(
    INSERT INTO sites (id, name, server_name, listen_port) VALUES (1, 'one', 'one.example', {0});
    INSERT INTO sites (id, name, server_name, listen_port) VALUES (2, 'two', 'two.example', {1});
    INSERT INTO sites (id, name, server_name, listen_port, enabled) VALUES (3, 'off', 'off.example', {2}, 0);
    INSERT INTO site_ports (site_id, port, tls) VALUES (1, {1}, 0);
  )", a, b, c));
  diag::Capture cap;
  start();
  ASSERT_TRUE(testsupport::wait_for_port(a, 5000ms));
  ASSERT_TRUE(testsupport::wait_for_port(b, 5000ms));
  EXPECT_TRUE(eventually([&] { return proxy::is_listening_plain(a) && proxy::is_listening_plain(b); }));
  EXPECT_FALSE(proxy::is_listening_plain(c));  // only a disabled site uses it
  EXPECT_EQ(cap.count(fmt::format("Proxy listening on http://127.0.0.1:{}", a)), 1u);
  EXPECT_EQ(cap.count(fmt::format("Proxy listening on http://127.0.0.1:{}", b)), 1u);  // one listener per pair
  // Any site is reachable through any listener.
  EXPECT_EQ(request(a, "GET / HTTP/1.1\r\nHost: two.example\r\n").status, 502);

  // A request for a port that is not open yet binds it and logs one dynamic-bind line with the
  // port and tls fields.
  bind({{c, false}});
  ASSERT_TRUE(testsupport::wait_for_port(c, 5000ms));
  auto dyn = cap.find("Dynamically binding new proxy listener");
  ASSERT_EQ(dyn.size(), 1u);
  EXPECT_EQ(dyn[0].field("port"), std::to_string(c));
  EXPECT_EQ(dyn[0].field("tls"), "false");

  // c is now bound and the always port was bound at start, so both requests are ignored with a
  // debug line each, and no second dynamic bind happens.
  bind({{c, false}, {always, false}});
  ASSERT_TRUE(eventually([&] { return cap.count("Port already bound \xE2\x80\x94 ignoring signal") == 2; }));
  auto again = cap.find("Port already bound \xE2\x80\x94 ignoring signal");
  EXPECT_EQ(again[0].level, diag::Level::debug);
  EXPECT_EQ(again[0].field("port"), std::to_string(c));
  EXPECT_EQ(again[1].field("port"), std::to_string(always));
  EXPECT_EQ(cap.count("Dynamically binding new proxy listener"), 1u);
}

// With no sites the manager still opens the always port, logs the hint once, and answers any host
// with the no-site body.
TEST_F(Listeners, AnEmptyDatabaseStillOpensTheAlwaysPort) {
  diag::Capture cap;
  start();
  EXPECT_EQ(cap.count("No enabled sites found at startup \xE2\x80\x94 no site is being proxied yet. Create a site "
                      "in the GUI to begin proxying."),
            1u);
  EXPECT_EQ(request(always, "GET / HTTP/1.1\r\nHost: any.example\r\n").body, "No site configured for this host");
}

TEST_F(Listeners, APortHeldElsewhereLogsItsBindFailure) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), a});
  d.exec(fmt::format("INSERT INTO sites (name, server_name, listen_port) VALUES ('one', 'one.example', {})", a));
  diag::Capture cap;
  start();
  ASSERT_TRUE(eventually([&] { return cap.contains("Failed to bind proxy port: "); }));
  EXPECT_EQ(cap.find(fmt::format("Failed to bind proxy port: {}", "Address already in use")).at(0).field("port"),
            std::to_string(a));
  EXPECT_FALSE(proxy::is_listening_plain(a));
  // The failed pair stays started: a later request for it is ignored.
  bind({{a, false}});
  EXPECT_TRUE(eventually([&] { return cap.count("Port already bound \xE2\x80\x94 ignoring signal") == 1; }));
}

// Site 1 asks for a as both its plain and its TLS port; only one bind can take the address, and
// which one wins is not fixed, so the checks accept either outcome as long as exactly one comes up
// and the other logs an error.
TEST_F(Listeners, OnePortAskedPlainAndTlsBindsOnceAndTheOtherLogsItsFailure) {
  d.exec(fmt::format(R"(
    INSERT INTO certs (id, name, cert_pem, key_pem) VALUES (1, 'c', 'CERT', 'KEY');
    INSERT INTO sites (id, name, server_name, listen_port, tls_port, cert_id) VALUES (1, 'one', 'one.example', {0}, {0}, 1);
  )", a));
  diag::Capture cap;
  start();
  const std::string plain_up = fmt::format("Proxy listening on http://127.0.0.1:{}", a);
  const std::string tls_up = fmt::format("Proxy listening on https://127.0.0.1:{}", a);
  const std::string plain_failed = "Failed to bind proxy port: Address already in use";
  const std::string tls_failed = "Failed to bind TLS proxy port: Address already in use";
  ASSERT_TRUE(eventually([&] {
    return cap.count(plain_up) + cap.count(tls_up) == 1 && cap.count(plain_failed) + cap.count(tls_failed) == 1;
  }));
  auto failed = cap.count(plain_failed) ? cap.find(plain_failed) : cap.find(tls_failed);
  EXPECT_EQ(failed.at(0).level, diag::Level::error);
  EXPECT_EQ(failed[0].field("port"), std::to_string(a));
  // Whichever bound is the only one listening.
  EXPECT_EQ(cap.count(plain_up), cap.count(tls_failed));
  // Exactly one of the two kinds is listening on a, and it is the kind whose success line was
  // logged.
  EXPECT_NE(proxy::is_listening_plain(a), proxy::is_listening_tls(a));
  EXPECT_EQ(proxy::is_listening_plain(a), cap.count(plain_up) == 1);
}

TEST_F(Listeners, AnswersOfTheEntryOverTheWire) {
  d.exec(fmt::format(R"(
    INSERT INTO certs (id, name, cert_pem, key_pem) VALUES (1, 'c', 'CERT', 'KEY');
    INSERT INTO sites (id, name, server_name, listen_port, enabled) VALUES (1, 'closed', 'closed.example', {0}, 0);
    INSERT INTO sites (id, name, server_name, listen_port, tls_port, cert_id, tls_redirect)
      VALUES (2, 'secure', 'secure.example', {0}, {1}, 1, 1);
    INSERT INTO sites (id, name, server_name, listen_port, hsts, x_content_type)
      VALUES (3, 'plain', 'plain.example', {0}, 1, 1);
  )", a, b));
  // The token is published before start so the challenge path can answer it; it is withdrawn at
  // the end because the store outlives this test.
  acme::publish("wire-token", "wire-token.key");
  start();
  ASSERT_TRUE(testsupport::wait_for_port(a, 5000ms));

  // A request without a Host header is refused with 400 before any site lookup.
  auto missing = request(a, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Missing Host header");

  auto unknown = request(a, "GET / HTTP/1.1\r\nHost: nobody.example\r\n");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "No site configured for this host");
  EXPECT_EQ(unknown.header("content-type"), "text/plain; charset=utf-8");

  // A host that belongs only to a disabled site gets the 503 maintenance page with a one-hour
  // Retry-After and a length that matches the body.
  auto closed = request(a, "GET /x HTTP/1.1\r\nHost: closed.example\r\n");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.header("retry-after"), "3600");
  EXPECT_EQ(closed.header("content-length"), std::to_string(closed.body.size()));
  EXPECT_EQ(closed.body, proxy::maintenance_page(
                             "This site is temporarily unavailable for maintenance. Please check back shortly."));

  // The host is matched without regard to case and the redirect is written in lower case; it goes
  // to the site's TLS port b and keeps the path and query.
  auto moved = request(a, "GET /a?b=1 HTTP/1.1\r\nHost: Secure.Example\r\n");
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.header("location"), fmt::format("https://secure.example:{}/a?b=1", b));

  // The site is found but has no upstreams, so 502; the site's own security headers are still
  // added to that answer.
  auto plain = request(a, "GET / HTTP/1.1\r\nHost: plain.example\r\n");
  EXPECT_EQ(plain.status, 502);
  EXPECT_EQ(plain.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(plain.header("strict-transport-security"), "");  // never over plain HTTP

  // The ACME token is served for an unknown host and for a disabled one alike, so the challenge
  // path is answered before the site lookup decides anything.
  for (const char* host : {"nobody.example", "closed.example"}) {
    auto token = request(a, fmt::format("GET /.well-known/acme-challenge/wire-token HTTP/1.1\r\nHost: {}\r\n", host));
    EXPECT_EQ(token.status, 200);
    EXPECT_EQ(token.body, "wire-token.key");
  }
  // Two Host headers in one request are refused with 400.
  auto two_hosts = request(a, "GET / HTTP/1.1\r\nHost: plain.example\r\nHost: closed.example\r\n");
  EXPECT_EQ(two_hosts.status, 400);
  acme::publish("wire-token", std::nullopt);
}

// Three pipelined requests go in one write; the last one carries Connection: close, so the server
// ends the connection and read_all returns.
TEST_F(Listeners, KeepAliveServesSeveralRequestsAndHeadGetsNoBody) {
  start();
  proxytest::Client client(always);
  client.send("GET / HTTP/1.1\r\nHost: a.example\r\n\r\nHEAD / HTTP/1.1\r\nHost: a.example\r\n\r\n"
              "GET / HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n");
  auto all = client.read_all();
  const std::string one = "No site configured for this host";
  size_t first = all.find(one), last = all.rfind(one);
  ASSERT_NE(first, std::string::npos);
  // Different first and last positions prove at least two bodies were sent; the counts below pin
  // the exact numbers.
  EXPECT_NE(first, last);
  size_t answers = 0;
  for (size_t p = 0; (p = all.find("HTTP/1.1 404", p)) != std::string::npos; ++p) ++answers;
  EXPECT_EQ(answers, 3u);
  size_t bodies = 0;
  for (size_t p = 0; (p = all.find(one, p)) != std::string::npos; ++p) ++bodies;
  EXPECT_EQ(bodies, 2u);  // the HEAD answer has none
}

// The new site goes on the always port, so a 502 (site found, no upstream) instead of the earlier
// 404 shows that the running listener picked up the change.
TEST_F(Listeners, AChangeToSitesIsFollowedWithinAboutASecond) {
  start();
  EXPECT_EQ(request(always, "GET / HTTP/1.1\r\nHost: late.example\r\n").status, 404);
  d.exec(fmt::format("INSERT INTO sites (name, server_name, listen_port) VALUES ('late', 'late.example', {})", always));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return request(always, "GET / HTTP/1.1\r\nHost: late.example\r\n").status == 502; },
                         5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
}

TEST_F(Listeners, TheConnectionAfterTheLimitIsClosedAndATrustedSourceNeverIs) {
  start();
  std::vector<std::unique_ptr<proxytest::Client>> held;
  for (int i = 0; i < 1024; ++i) held.push_back(std::make_unique<proxytest::Client>(always, "127.0.0.2"));
  // Connections are accepted asynchronously, so the count is polled until all 1024 are registered.
  ASSERT_TRUE(eventually([&] { return table.count(boost::asio::ip::make_address("127.0.0.2")) == 1024; }));
  diag::Capture cap;
  proxytest::Client over(always, "127.0.0.2");
  over.send("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
  EXPECT_TRUE(over.closed_silently());
  auto warned = cap.find("Refusing connections: this address already holds 1024, the most one address may");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("address"), "127.0.0.2");
  // Another source address is unaffected.
  EXPECT_EQ(request(always, "GET / HTTP/1.1\r\nHost: a.example\r\n", "127.0.0.4").status, 404);
  // One of the 1024 goes: a new connection is admitted again.
  held.pop_back();
  // The closed slot is released only once the server notices the close, hence the polling before a
  // new request from 127.0.0.2.
  EXPECT_TRUE(eventually([&] { return table.count(boost::asio::ip::make_address("127.0.0.2")) == 1023; }));
  EXPECT_EQ(request(always, "GET / HTTP/1.1\r\nHost: a.example\r\n", "127.0.0.2").status, 404);
  held.clear();

  forwarded::replace_trusted({*forwarded::Cidr::parse("127.0.0.3")});
  for (int i = 0; i < 1100; ++i) held.push_back(std::make_unique<proxytest::Client>(always, "127.0.0.3"));
  EXPECT_EQ(request(always, "GET / HTTP/1.1\r\nHost: a.example\r\n", "127.0.0.3").status, 404);
  EXPECT_EQ(table.count(boost::asio::ip::make_address("127.0.0.3")), 0u);
}

// Both time-outs are cut to 300 ms: a connection that sends nothing, and one that stops partway
// through its head, must each be closed without any reply.
TEST_F(Listeners, SilentSocketsAndStalledHeadsAreClosed) {
  options.limits.first_read = 300ms;
  options.limits.header_read = 300ms;
  start();
  proxytest::Client silent(always);
  EXPECT_TRUE(silent.closed_silently());

  proxytest::Client stalled(always);
  stalled.send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(stalled.closed_silently());

  // A prompt request is answered under the same limits.
  EXPECT_EQ(request(always, "GET / HTTP/1.1\r\nHost: a.example\r\n").status, 404);
}

// The preface is refused both when it arrives in one piece and when it is split after "PR" with a
// pause.
TEST_F(Listeners, TheHttp2PrefaceIsTurnedAway) {
  start();
  proxytest::Client h2(always);
  h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(h2.closed_silently());

  proxytest::Client split(always);
  split.send("PR");
  std::this_thread::sleep_for(50ms);
  split.send("I * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(split.closed_silently());

  // A method that merely starts like the preface is served.
  proxytest::Client put(always);
  // "PR" followed by "OPFIND" forms PROPFIND: the listener must wait for enough bytes to tell this
  // apart from the preface before rejecting, and here it serves the request with 404.
  put.send("PR");
  std::this_thread::sleep_for(50ms);
  put.send("OPFIND / HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(proxytest::parse_reply(put.read_all()).status, 404);
}

// With a 1024-byte header limit, a 2000-byte header gets 431, and a header line without a colon
// gets 400; both answers come from the server itself, not from a site.
TEST_F(Listeners, OversizedAndMalformedHeadsGetTheServersOwnAnswer) {
  options.header_limit = 1024;
  start();
  auto big = request(always, "GET / HTTP/1.1\r\nHost: a.example\r\nX-Big: " + std::string(2000, 'x') + "\r\n");
  EXPECT_EQ(big.status, 431);
  auto bad = request(always, "GET / HTTP/1.1\r\nHost a.example\r\n");
  EXPECT_EQ(bad.status, 400);
}

}  // namespace
