/*
 * Tests proxy::server::serve on its own, without any site logic. Each test gets a loopback
 * acceptor on a port chosen by the system in the shared runtime, plus a connection table of its
 * own. It serves the handler below and speaks raw HTTP/1.1 through proxytest::Client. Depending on
 * the path, the handler streams the request body back, switches to an upper-casing tunnel with a
 * 101, or answers a fixed body without reading the request body. This lets the tests check chunked
 * and length-delimited streaming, closing the connection after an unread body, and handing the raw
 * connection to a tunnel together with bytes sent before the switch.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxy/loopback.hpp"
#include "proxy/server.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// An answer body given in fixed chunks.
class Chunks final : public proxy::ByteStream {
 public:
  // Hands out the chunks in order, one per next() call, then an empty optional to mark the end of
  // the body.
  explicit Chunks(std::vector<std::string> p) : chunks_(std::move(p)) {}
  asio::awaitable<util::Result<std::optional<std::string>>> next() override {
    if (i_ == chunks_.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(chunks_[i_++]);
  }

 private:
  std::vector<std::string> chunks_;
  size_t i_ = 0;
};

// Echoes in upper case until a read fails or returns zero bytes, which happens when the client
// shuts down its sending side; the final shutdown lets the client's read_all see the end of the
// stream.
asio::awaitable<void> echo_tunnel(std::shared_ptr<proxy::Tunnel> t) {
  char buf[256];
  for (;;) {
    auto n = co_await t->read_some(std::span<char>(buf, sizeof buf));
    if (!n.ok() || *n == 0) break;
    std::string data(buf, *n);
    for (auto& c : data) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!(co_await t->write(data)).ok()) break;
  }
  co_await t->shutdown();
}

// Test handler: /echo streams the request body back in chunks (chunked encoding), /sized with a length,
// /upgrade switches to an upper-casing tunnel, anything else answers without reading the body.
asio::awaitable<proxy::Answer> handle(proxy::server::Endpoint, proxy::Request req) {
  proxy::Answer a;
  a.head.status = 200;
  // Both paths drain the whole request body before answering, stopping on an error or on the empty
  // end marker.
  if (req.head.path == "/echo" || req.head.path == "/sized") {
    std::vector<std::string> got;
    for (;;) {
      auto chunk = co_await req.body->next();
      if (!chunk.ok() || !*chunk) break;
      got.push_back(std::move(**chunk));
    }
    std::string all;
    for (auto& g : got) all += g;
    // The brackets go out as separate chunks around the body's own chunks.
    got.insert(got.begin(), "[");
    got.push_back("]");
    // A set stream_length makes the answer length-delimited instead of chunked: "abc" plus two
    // brackets gives the Content-Length of 5 that the first test expects.
    if (req.head.path == "/sized") a.stream_length = all.size() + 2;
    a.stream = std::make_shared<Chunks>(std::move(got));
    co_return a;
  }
  // The tunnel is offered only when the path matches and the server marked the request as an
  // upgrade; any other request on /upgrade falls through to the plain answer.
  if (req.head.path == "/upgrade" && req.upgrade) {
    a.head.status = 101;
    a.head.headers = {{"connection", "upgrade"}, {"upgrade", "shout"}};
    a.on_upgrade = [](std::shared_ptr<proxy::Tunnel> t) { return echo_tunnel(std::move(t)); };
    co_return a;
  }
  // The request body is never read on this path, which the unread-body test relies on.
  a.head.body = "ignored";
  co_return a;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& io = proxytest::runtime().io;
    // Port 0 lets the system choose a free port, which is read back on the next line.
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    proxy::server::Config cfg;
    cfg.table = &table;
    asio::co_spawn(io, proxy::server::serve(*acceptor, cfg, [](proxy::server::Endpoint p, proxy::Request r) {
                     return handle(p, std::move(r));
                   }), asio::detached);
  }
  void TearDown() override {
    // The close is posted to the acceptor's executor so that it runs on the runtime's threads
    // rather than racing the accept loop from the test thread.
    asio::post(acceptor->get_executor(), [a = acceptor.get()] { a->close(); });
    std::this_thread::sleep_for(20ms);
    leaked.push_back(std::move(acceptor));  // the accept loop may still touch it while it ends
  }
  // Static, so the closed acceptors stay alive until the process ends.
  static inline std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> leaked;
  slow_clients::Table table;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  unsigned short port = 0;
};

TEST_F(Server, RequestBodiesAndAnswerBodiesStream) {
  proxytest::Client c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
         "POST /sized HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  auto all = c.read_all();
  // The search starts at offset 5 to skip the first answer's status line at offset 0 and find
  // where the second answer begins.
  auto second = all.find("HTTP/1.1 200", 5);
  ASSERT_NE(second, std::string::npos) << all;
  auto first = proxytest::parse_reply(all.substr(0, second));
  EXPECT_EQ(first.header("transfer-encoding"), "chunked");
  EXPECT_NE(first.body.find("hello"), std::string::npos);
  EXPECT_NE(first.body.find(" world"), std::string::npos);
  auto sized = proxytest::parse_reply(all.substr(second));
  EXPECT_EQ(sized.header("content-length"), "5");
  EXPECT_EQ(sized.body, "[abc]");
}

// Content-Length 5 covers only the first five bytes of the text that follows; since the handler
// never reads the body, the server has to close after the answer rather than parse the rest as a
// new request.
TEST_F(Server, AnUnreadBodyEndsTheConnectionAfterTheAnswer) {
  proxytest::Client c(port);
  c.send("POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto all = c.read_all();  // returns: the server closed the connection
  auto r = proxytest::parse_reply(all);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.body, "ignored");  // the unread body was not taken for a second request
}

// "early " arrives in the same write as the upgrade head, before the tunnel exists, and must still
// reach it ahead of "late".
TEST_F(Server, AnUpgradeHandsTheRawConnectionOverWithBytesSentEarly) {
  proxytest::Client c(port);
  c.send("GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: shout\r\n\r\nearly ");
  std::this_thread::sleep_for(50ms);
  c.send("late");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(table.count(asio::ip::make_address("127.0.0.1")), 1u);  // the tunnel keeps its slot
  // Shutting down the sending side makes the tunnel's read return zero, so it shuts down and
  // read_all returns.
  c.shutdown_send();
  auto all = c.read_all();
  auto r = proxytest::parse_reply(all);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.header("upgrade"), "shout");
  EXPECT_EQ(r.body, "EARLY LATE");
  // The slot is released asynchronously once the tunnel ends, so it is polled for up to about a
  // second.
  for (int i = 0; i < 200 && table.count(asio::ip::make_address("127.0.0.1")) != 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(table.count(asio::ip::make_address("127.0.0.1")), 0u);  // released with the tunnel
}

}  // namespace
