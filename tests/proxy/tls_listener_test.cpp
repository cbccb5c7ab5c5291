/*
 * Runs the proxy's TLS listener end to end against a test database. Each listener test writes a
 * self-signed certificate and sites, loads them with tls::reload, and spawns proxy::start on the
 * shared test io_context with a BindQueue that can bind more ports later. Blocking Boost.Asio SSL
 * clients then check certificate choice by SNI, HSTS, the plain-port redirect, the close of a
 * silent connection, and that cipher and profile settings are read when a port binds. The last
 * test checks that the site table and tls::name_owners agree on who owns each name. The listener
 * tests reset the global site table at start and end.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>

#include <fmt/format.h>

#include <set>

#include "logging/diag.hpp"
#include "modules/generation.hpp"
#include "proxy/fixture.hpp"
#include "proxy/listeners.hpp"
#include "proxy/loopback.hpp"
#include "tls/certs.hpp"
#include "tls/owners.hpp"
#include "tls/suites.hpp"
#include "tls/test_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// One request over TLS with `sni` as server name; the raw answer, or "" when the handshake failed.
std::string tls_exchange(unsigned short port, const std::string& sni, const std::string& req) {
  // Each call has its own io_context and blocks. Peer verification is off because the certificate
  // is self-signed.
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<asio::ip::tcp::socket> s(io, ctx);
  // The server picks a certificate by this SNI name, so it is set on the native handle before the
  // handshake.
  SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  // A 10 s receive timeout makes a hung server fail the test instead of blocking it forever.
  setsockopt(s.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  if (ec) return "";
  asio::write(s, asio::buffer(req), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    // The loop stops at the first error. With Connection: close, that is how the end of the reply
    // shows up, so the raw reply is everything read before it.
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// The site has both tls_redirect and hsts set, with one plain and one TLS port.
TEST(TlsListener, ServesSitesByTheirCertificateWithHstsAndNoRedirect) {
  proxy::reset_site_table();
  modules::generation::reset_seen();
  tlsfix::Maker maker;
  // Makes a P-256 key and a certificate for ec256.test. Its cert and key go into certs row 1,
  // which the site refers to by cert_id.
  auto ec = maker.self_signed("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "ec256.test");
  proxytest::Db d;
  // The two ports must differ, or the site would ask for the same port twice.
  unsigned short plain = testsupport::free_port(), secure = testsupport::free_port();
  while (secure == plain) secure = testsupport::free_port();
  {
    auto lease = d.pool->acquire();
    lease->execute("INSERT INTO certs (id, name, cert_pem, key_pem) VALUES (1, 'ec', ?, ?)", ec.cert, ec.key);
    lease->exec(fmt::format(
        "INSERT INTO sites (id, name, server_name, listen_port, tls_port, cert_id, tls_redirect, hsts) "
        "VALUES (1, 'secure', 'ec256.test', {}, {}, 1, 1, 1)",
        plain, secure));
  }
  // The certificate map must be loaded before the listeners start, or the TLS port has nothing to
  // serve.
  ASSERT_TRUE(testsupport::run_sync(tls::reload(d.pool)));
  proxy::ProxyState state;
  state.db = d.pool;
  proxy::ListenOptions options;
  options.address = "127.0.0.1";
  options.always_plain_port = plain;
  // A short first-read limit keeps the silent-connection check below quick.
  options.limits.first_read = 300ms;
  // The capture must exist before start, so the "listening" event is caught.
  diag::Capture cap;
  auto& io = proxytest::runtime().io;
  auto queue = std::make_shared<proxy::BindQueue>(io.get_executor());
  asio::co_spawn(io, proxy::start(state, queue, options), asio::detached);
  // Waiting for the port means the listening event has been logged before it is looked up.
  ASSERT_TRUE(testsupport::wait_for_port(secure, 5000ms));
  auto listening = cap.find(fmt::format("Proxy listening on https://127.0.0.1:{}", secure));
  ASSERT_EQ(listening.size(), 1u);
  // No tls_profile setting is stored, so the logged profile is "compatible".
  EXPECT_EQ(listening[0].field("profile"), "compatible");
  EXPECT_TRUE(proxy::is_listening_tls(secure));

  auto raw = tls_exchange(secure, "ec256.test", "GET /x HTTP/1.1\r\nHost: ec256.test\r\nConnection: close\r\n\r\n");
  auto reply = proxytest::parse_reply(raw);
  EXPECT_EQ(reply.status, 502);  // no redirect over TLS; forwarding answers
  // HSTS is sent on the TLS reply, even though the reply is a 502.
  EXPECT_EQ(reply.header("strict-transport-security"), "max-age=31536000; includeSubDomains");
  // A name without a certificate gets no handshake.
  EXPECT_EQ(tls_exchange(secure, "other.test", "GET / HTTP/1.1\r\nHost: other.test\r\n\r\n"), "");

  // A connection that completes its handshake and then sends nothing is closed.
  {
    asio::io_context cio;
    ssl::context cctx(ssl::context::tls_client);
    ssl::stream<asio::ip::tcp::socket> silent(cio, cctx);
    SSL_set_tlsext_host_name(silent.native_handle(), "ec256.test");
    silent.next_layer().connect({asio::ip::make_address("127.0.0.1"), secure});
    timeval tv{10, 0};
    setsockopt(silent.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // This handshake has no error_code, so a failure throws and fails the test.
    silent.handshake(ssl::stream_base::client);
    char b[16];
    boost::system::error_code ec;
    size_t n = silent.read_some(asio::buffer(b), ec);
    EXPECT_EQ(n, 0u);
    // Either a clean TLS close (eof) or a plain socket close (stream_truncated) counts. Either
    // way, zero bytes arrive.
    EXPECT_TRUE(ec == asio::error::eof || ec == ssl::error::stream_truncated) << ec.message();
  }

  // On the plain port the same request gets a 307 to the https URL with the TLS port. No HSTS
  // header is sent over plain HTTP.
  auto moved = proxytest::request(plain, "GET /x HTTP/1.1\r\nHost: ec256.test\r\n");
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.header("location"), fmt::format("https://ec256.test:{}/x", secure));
  EXPECT_EQ(moved.header("strict-transport-security"), "");
  // Closes the bind queue before the site table is reset for the next test.
  queue->close();
  proxy::reset_site_table();
}

// True when a client limited to `version` completes a handshake with `sni` on the port.
bool handshake_ok(unsigned short port, const std::string& sni, ssl::context::method version) {
  // Works like tls_exchange, but the client method limits the protocol version, and only the
  // handshake result is returned.
  asio::io_context io;
  ssl::context ctx(version);
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<asio::ip::tcp::socket> s(io, ctx);
  SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  setsockopt(s.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  return !ec;
}

// The stored cipher list cannot be parsed. The first TLS port binds at start; a later port is
// bound through the queue after tls_profile is stored.
TEST(TlsListener, TlsSettingsAreReadWhenAListenerBindsAndKeptAfterwards) {
  proxy::reset_site_table();
  modules::generation::reset_seen();
  tlsfix::Maker maker;
  auto ec = maker.self_signed("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "ec256.test");
  proxytest::Db d;
  std::set<unsigned short> distinct;
  while (distinct.size() < 3) distinct.insert(testsupport::free_port());
  auto it = distinct.begin();
  unsigned short plain = *it++, first = *it++, later = *it;
  {
    auto lease = d.pool->acquire();
    lease->execute("INSERT INTO certs (id, name, cert_pem, key_pem) VALUES (1, 'ec', ?, ?)", ec.cert, ec.key);
    lease->exec(fmt::format("INSERT INTO sites (id, name, server_name, listen_port, tls_port, cert_id) "
                            "VALUES (1, 'secure', 'ec256.test', {}, {}, 1)",
                            plain, first));
    lease->exec("INSERT INTO settings (key, value) VALUES ('tls_ciphers', 'NO_SUCH_SUITE')");
  }
  ASSERT_TRUE(testsupport::run_sync(tls::reload(d.pool)));
  proxy::ProxyState state;
  state.db = d.pool;
  proxy::ListenOptions options;
  options.address = "127.0.0.1";
  options.always_plain_port = plain;
  diag::Capture cap;
  auto& io = proxytest::runtime().io;
  auto queue = std::make_shared<proxy::BindQueue>(io.get_executor());
  asio::co_spawn(io, proxy::start(state, queue, options), asio::detached);
  ASSERT_TRUE(testsupport::wait_for_port(first, 5000ms));
  // An unusable stored list: one warning, and every suite is offered.
  auto refusal = tls::parse_suites("NO_SUCH_SUITE");
  ASSERT_FALSE(refusal.ok());
  auto warned =
      cap.find(fmt::format("Stored TLS cipher list is unusable ({}); offering all supported suites", refusal.error()));
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, diag::Level::warn);
  // With the fallback to every suite, both TLS 1.2 and 1.3 clients complete a handshake.
  EXPECT_TRUE(handshake_ok(first, "ec256.test", ssl::context::tlsv12_client));
  EXPECT_TRUE(handshake_ok(first, "ec256.test", ssl::context::tlsv13_client));

  // The profile changes: the open listener keeps its configuration, one bound later takes the new one.
  {
    auto lease = d.pool->acquire();
    // The value has spaces and a capital letter. The log below shows "modern", so it is trimmed
    // and lower-cased before use.
    lease->exec("INSERT INTO settings (key, value) VALUES ('tls_profile', ' Modern ')");
  }
  // The coroutine takes the queue and port as parameters, not captures, so its frame owns them
  // after the lambda temporary is gone. It sends {later, true} on the queue.
  asio::co_spawn(
      io, [](std::shared_ptr<proxy::BindQueue> q, unsigned short p) -> asio::awaitable<void> { co_await q->send({p, true}); }(queue, later),
      asio::detached);
  ASSERT_TRUE(testsupport::wait_for_port(later, 5000ms));
  auto bound = cap.find(fmt::format("Proxy listening on https://127.0.0.1:{}", later));
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].field("profile"), "modern");
  // The modern profile refuses TLS 1.2 on the newly bound port.
  EXPECT_FALSE(handshake_ok(later, "ec256.test", ssl::context::tlsv12_client));
  EXPECT_TRUE(handshake_ok(later, "ec256.test", ssl::context::tlsv13_client));
  // The first port still accepts TLS 1.2, because its settings were fixed when it bound.
  EXPECT_TRUE(handshake_ok(first, "ec256.test", ssl::context::tlsv12_client));
  queue->close();
  proxy::reset_site_table();
}

// Sites are inserted out of id order, and aliases claim other sites' server names. Site 4 is
// disabled, so its names must not appear in either map.
TEST(NameOwners, TheSiteTableAndTheCertificateMapPickTheSameSite) {
  proxytest::Db d;
  d.exec(R"(
    INSERT INTO sites (id, name, server_name) VALUES (3, 'three', 'c.test');
    INSERT INTO sites (id, name, server_name) VALUES (1, 'one', 'a.test');
    INSERT INTO sites (id, name, server_name) VALUES (2, 'two', 'b.test');
    INSERT INTO sites (id, name, server_name, enabled) VALUES (4, 'off', 'off.test', 0);
    INSERT INTO site_aliases (site_id, name) VALUES (3, 'a.test');
    INSERT INTO site_aliases (site_id, name) VALUES (2, 'c.test');
    INSERT INTO site_aliases (site_id, name) VALUES (3, 'b.test');
    INSERT INTO site_aliases (site_id, name) VALUES (4, 'b.test.off');
    INSERT INTO site_aliases (site_id, name) VALUES (1, 'shared.test');
  )");
  auto lease = d.pool->acquire();
  auto table = proxy::load_sites_on(*lease, 1);
  ASSERT_TRUE(table.ok());
  std::vector<tls::NameClaim> claims;
  // Builds the claims from the same rows as the table: server names and aliases of enabled sites
  // only.
  auto st = lease->prepare(
      "SELECT s.id, s.server_name FROM sites s WHERE s.enabled = 1 "
      "UNION ALL SELECT a.site_id, a.name FROM site_aliases a JOIN sites s ON s.id = a.site_id WHERE s.enabled = 1");
  while (st.step()) claims.push_back({st.i64(0), st.text(1)});
  auto owners = tls::name_owners(claims);
  // Equal sizes plus the per-name check below mean both maps hold the same names with the same
  // owners.
  ASSERT_EQ(owners.size(), table->by_name.size());
  for (const auto& [name, site] : table->by_name) EXPECT_EQ(owners.at(name), site->id) << name;
  EXPECT_EQ(table->by_name.at("c.test")->id, 2);  // site 2's alias beats site 3's own server name
}

}  // namespace
