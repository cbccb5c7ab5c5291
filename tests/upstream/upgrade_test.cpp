/*
 * Tests protocol upgrades through the proxy: how is_upgrade reads Connection and Upgrade headers,
 * a WebSocket tunnel to an echoing upstream, an upgrade the upstream declines, and upgrades that
 * fail with 502. The Forwarding tests use the fixture's rt, state, d, site and rows_when, build an
 * Upstream and a Proxy on rt, and drive them with Client or fetch. Traffic rows and diag captures
 * are checked next to what the upstream recorded.
 */
#include <gtest/gtest.h>

#include "logging/diag.hpp"
#include "proxy/upgrade.hpp"
#include "upstream/fixture.hpp"

namespace fwdtest {
namespace {

// The token is matched without regard to case, with spaces and tabs trimmed, across repeated
// Connection headers, and an empty Upgrade value still counts. Partial tokens like "upgrades" or
// "x-upgrade", or a value holding byte 0x80 or a control byte, do not match, even next to another
// Connection header.
TEST(IsUpgrade, NeedsTheTokenInAUsableConnectionValueAndAnUpgradeHeader) {
  struct Case {
    std::vector<http::Header> headers;
    bool want;
  } cases[] = {
      {{{"connection", "keep-alive, Upgrade"}, {"upgrade", "websocket"}}, true},
      {{{"connection", "keep-alive"}, {"connection", " \tUPGRADE\t "}, {"upgrade", ""}}, true},
      {{{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, true},
      {{{"connection", "upgrade"}}, false},
      {{{"upgrade", "websocket"}}, false},
      {{{"connection", "upgrades, x-upgrade"}, {"upgrade", "websocket"}}, false},
      {{{"connection", "upgrade\x80"}, {"upgrade", "websocket"}}, false},
      {{{"connection", "close"}, {"connection", "upgrade\x01"}, {"upgrade", "websocket"}}, false},
  };
  // A failing case is labelled with its first header's value.
  for (const auto& c : cases) EXPECT_EQ(proxy::is_upgrade(c.headers), c.want) << c.headers.front().value;
}

const std::vector<http::Header> kWebSocket = {{"connection", "Upgrade"},
                                              {"upgrade", "websocket"},
                                              {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                              {"sec-websocket-version", "13"}};

// Byte counts: the upstream sends "hi!" (3), echoes "hello" (5) and sends "bye" (3), 11 in all,
// while the client sends 5. The 4-byte request body must not enter the tunnel.
TEST_F(Forwarding, AWebSocketTunnelCarriesBytesBothWaysAndHonoursHalfClose) {
  Upstream u(rt, [](const Seen&) {
    Script s;
    s.status = 101;
    s.headers = {{"upgrade", "websocket"}, {"connection", "Upgrade"},
                 {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}};
    s.after_head = "hi!";
    s.echo_after_101 = true;
    return s;
  });
  // The upstream URL carries the path "/app//", which the request target joins as
  // "/app/ws?room=4".
  site({{1, u.url() + "/app//", 1}}, true);
  Proxy p(rt, state);
  diag::Capture cap;
  Client c(p.port());
  auto headers = kWebSocket;
  headers.push_back({"content-length", "4"});
  c.send("GET", "/ws?room=4", headers, "body");
  auto head = c.read();
  ASSERT_EQ(head.status, 101);
  EXPECT_EQ(head.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(head.header("upgrade"), "websocket");
  EXPECT_FALSE(head.header("set-cookie"));  // no pin on an upgrade
  // Recorded before a byte passed the tunnel.
  auto r = rows_when(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 101);
  EXPECT_EQ(r[0].upstream, u.url() + "/app//");
  EXPECT_EQ(r[0].path, "/ws");

  // "hi!" was written together with the 101 head; read took the head, so the raw read gets those 3
  // bytes.
  EXPECT_EQ(c.read_raw(3), "hi!");
  c.write("hello");
  EXPECT_EQ(c.read_raw(5), "hello");
  // The half-close reaches the upstream as end of stream, so it answers "bye" and closes, which
  // ends read_to_end.
  c.shutdown_send();
  EXPECT_EQ(c.read_to_end(), "bye");
  ASSERT_TRUE(eventually([&] { return cap.count("upgraded connection closed") == 1; }));
  auto closed = cap.find("upgraded connection closed").at(0);
  // 5 is "hello"; 11 is 3 + 5 + 3 from the upstream.
  EXPECT_EQ(closed.field("from_client"), "5");
  EXPECT_EQ(closed.field("from_upstream"), "11");
  EXPECT_EQ(cap.find("proxying a protocol upgrade").at(0).field("path"), "/ws");

  auto seen = u.seen().at(0);
  EXPECT_EQ(seen.target, "/app/ws?room=4");
  EXPECT_EQ(seen.header("host"), "shop.example");
  EXPECT_EQ(seen.header("connection"), "Upgrade");
  EXPECT_EQ(seen.header("upgrade"), "websocket");
  EXPECT_EQ(seen.header("x-forwarded-for"), "127.0.0.1");
  // The client's body is not forwarded, and nothing announces one.
  EXPECT_EQ(seen.body_bytes, 0u);
  EXPECT_FALSE(seen.header("content-length"));
  // Only "hello" was echoed: 5 bytes, not 9, so "body" never passed the tunnel.
  EXPECT_EQ(u.echoed(), 5u);
}

// An upgrade the upstream declines passes on with an empty body framed as empty, and the client's
// connection goes on as HTTP.
TEST_F(Forwarding, AnUpgradeAnsweredWithoutASwitchKeepsTheConnectionHttp) {
  // The upstream answers "not here" to the upgrade and "plain" otherwise, so an empty body on the
  // first answer shows the proxy dropped it.
  Upstream u(rt, [](const Seen& s) {
    Script x;
    x.body = s.header("upgrade") ? "not here" : "plain";
    x.headers = {{"x-reason", "no websockets"}, {"keep-alive", "timeout=5"}};
    return x;
  });
  site({{1, u.url(), 1}});
  Proxy p(rt, state);
  Client c(p.port());
  c.send("GET", "/ws", kWebSocket);
  auto declined = c.read();
  EXPECT_EQ(declined.status, 200);
  EXPECT_EQ(declined.header("content-length"), "0");
  EXPECT_EQ(declined.body, "");
  EXPECT_EQ(declined.header("x-reason"), "no websockets");
  EXPECT_FALSE(declined.header("keep-alive"));
  // Same connection, plain HTTP now.
  c.send("GET", "/next");
  auto next = c.read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "plain");
  auto r = rows_when(2);
  EXPECT_EQ(r.at(0).status, 200);
  EXPECT_EQ(r.at(0).path, "/ws");
}

// One case is an https upstream, the other a port that refuses connections. A second upstream sits
// next to each as a fallback, and the checks show the proxy tried neither it nor recorded a health
// failure.
TEST_F(Forwarding, FailedUpgradesAnswer502AndLeaveHealthAlone) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing_port());
  struct Case {
    std::string url;
    std::string error_start;
  } cases[] = {
      {"https://127.0.0.1:1", "upgrade failed: upgrades to an https:// upstream are not supported yet"},
      {refused, "upgrade failed: connecting to 127.0.0.1:"},
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    // Each case resets the fixture and clears the tables; ids step by 2 so the two cases share no
    // upstream id.
    SetUp();
    d.exec("DELETE FROM upstreams; DELETE FROM sites; DELETE FROM traffic_events;");
    site({{static_cast<int>(id), c.url, 1}, {static_cast<int>(id + 1), "http://127.0.0.1:2", 1}});
    Proxy p(rt, state);
    diag::Capture cap;
    auto got = fetch(p.port(), "GET", "/ws", kWebSocket);
    EXPECT_EQ(got.status, 502) << c.url;
    EXPECT_EQ(got.body, "Upgrade failed");
    auto events = cap.events();
    auto it = std::find_if(events.begin(), events.end(),
                           [](const diag::Event& e) { return e.message.rfind("upgrade failed: ", 0) == 0; });
    ASSERT_NE(it, events.end());
    // rfind at 0 is a prefix check: the message must start with error_start.
    EXPECT_EQ(it->message.rfind(c.error_start, 0), 0u) << it->message;
    EXPECT_EQ(it->field("upstream"), c.url + "/ws");
    EXPECT_EQ(cap.count("upstream unreachable, trying another backend"), 0u);
    EXPECT_EQ(upstream::state_of(id).failures, 0u);
    auto r = rows_when(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 502);
    id += 2;
  }
}

}  // namespace
}  // namespace fwdtest
