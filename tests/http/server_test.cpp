/*
 * Runs a real Server on a loopback port and talks raw HTTP/1.1 to it over a socket, or HTTPS
 * through curl. Running owns an io_context, binds port 0 to get a free port, spawns serve and runs
 * the context on a thread of its own. exchange writes one byte string and reads until the server
 * closes, so each test ends its pipeline with Connection: close or with a request the server
 * closes on. echo_service has routes that report the peer address, TLS flag and query, echo a form
 * value, or answer without reading the body.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/support.hpp"

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

// A server on a loopback port run by a thread of its own; stopped and joined on destruction.
class Running {
 public:
  // The TLS context and the guard are applied before serving starts. The port is read back from
  // the bound endpoint because binding port 0 lets the system choose one. serve is spawned before
  // the thread starts io_.run, so the accept loop runs on that thread.
  explicit Running(http::Service svc, std::shared_ptr<asio::ssl::context> tls = nullptr,
                   http::ConnectionGuard guard = nullptr) {
    auto s = http::Server::bind(io_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!s) throw std::runtime_error(s.error());
    server_ = std::move(*s);
    if (tls) server_->set_tls(tls);
    if (guard) server_->set_guard(guard);
    port_ = server_->local_endpoint().port();
    asio::co_spawn(io_, serve(server_.get(), svc), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server is stopped, then the context, then the thread is joined. The join must happen here
  // because members are destroyed in reverse order, and io_ and server_ must still exist while the
  // thread runs work on them.
  ~Running() {
    server_->stop();
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  // The raw pointer stays valid for the whole coroutine because the destructor stops and joins
  // before server_ is destroyed.
  static asio::awaitable<void> serve(http::Server* server, http::Service svc) { co_await server->serve(svc); }
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Sends `bytes` on a fresh connection and reads until the server closes it (or 5 s pass).
std::string exchange(unsigned short port, const std::string& bytes) {
  // The 5-second receive timeout makes read_some fail instead of blocking forever if the server
  // keeps the connection open. The loop stops on the first error, including end of stream, after
  // keeping any bytes read in the same call.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code wec;
  asio::write(s, asio::buffer(bytes), wec);  // a server may answer and close before all is sent
  std::string out;
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (n) out.append(buf, n);
    if (ec) break;
  }
  return out;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search restarts one past each hit, so overlapping occurrences are counted.
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

http::Service echo_service() {
  auto router = std::make_shared<http::Router>();
  router->route("GET", "/peer", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, "peer=" + req.peer.address().to_string() + " tls=" + (req.tls ? "1" : "0") +
                                  " q=" + req.query);
  });
  router->route("POST", "/form", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto f = co_await http::read_free_form(req);
    if (!f) co_return f.rejection().response();
    co_return http::text(200, "a=" + (*f)["a"]);
  });
  // /ignore answers 303 without reading the body, which is what the draining test relies on.
  router->route("POST", "/ignore", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text(303, "");
  });
  return http::Router::service(router);
}

// Three requests go out in one write. The form body is exactly 7 bytes, so the next request starts
// right after it. Connection: close on the last request makes the server close, which ends
// exchange.
TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Running srv(echo_service());
  std::string out = exchange(srv.port(),
                             "GET /peer?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"
                             "POST /form HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 7\r\n\r\na=hello"
                             "GET /peer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 3u) << out;
  EXPECT_NE(out.find("peer=127.0.0.1 tls=0 q=x=1"), std::string::npos);
  EXPECT_NE(out.find("a=hello"), std::string::npos);
}

TEST(Server, AnAbsoluteFormTargetIsRoutedByItsPathAndQuery) {
  Running srv(echo_service());
  std::string out = exchange(srv.port(),
                             "GET http://a:8443/peer?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"
                             "GET https://a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("peer=127.0.0.1 tls=0 q=x=1"), std::string::npos) << out;
  // No path at all is the root, which this router does not serve.
  EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos) << out;
}

TEST(Server, HeadGivesTheHeadersAndLengthWithoutTheBody) {
  Running srv(echo_service());
  std::string out = exchange(srv.port(), "HEAD /peer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 23"), std::string::npos) << out;
  EXPECT_EQ(out.find("peer="), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
}

// The chunks a=x and yz join into a=xyz. A declared length of 3145728 (3 MiB) exceeds the 2 MiB
// default and gets 413 although only three body bytes are sent. A 20000-byte header line gets 431,
// and a malformed request line gets 400. None of these error requests asks for close, so exchange
// can only finish if the server closes the connection itself.
TEST(Server, ChunkedBodiesAreReadAndLimitsAnsweredWithTheirStatus) {
  Running srv(echo_service());
  std::string chunked = exchange(srv.port(),
                                 "POST /form HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\na=x\r\n2\r\nyz\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("a=xyz"), std::string::npos) << chunked;

  std::string big = exchange(srv.port(), "POST /form HTTP/1.1\r\nHost: a\r\n"
                                         "Content-Type: application/x-www-form-urlencoded\r\n"
                                         "Content-Length: 3145728\r\n\r\na=1");
  EXPECT_NE(big.find("HTTP/1.1 413"), std::string::npos) << big;

  std::string huge_header = exchange(srv.port(), "GET /peer HTTP/1.1\r\nHost: a\r\nX-Big: " +
                                                     std::string(20000, 'x') + "\r\n\r\n");
  EXPECT_NE(huge_header.find("HTTP/1.1 431"), std::string::npos) << huge_header.substr(0, 100);

  std::string garbage = exchange(srv.port(), "NOT HTTP\r\n\r\n");
  EXPECT_NE(garbage.find("HTTP/1.1 400"), std::string::npos) << garbage;
}

// A 5-byte body that /ignore never reads is drained, so the next request on the connection is
// still parsed and served. A declared 50000000-byte body is not drained: the 303 carries
// Connection: close and the connection ends, although only 100000 bytes were sent.
TEST(Server, AnUnreadBodyIsDrainedWhenSmallAndClosesTheConnectionWhenLarge) {
  Running srv(echo_service());
  std::string small = exchange(srv.port(),
                               "POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                               "GET /peer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(small.find("HTTP/1.1 303"), std::string::npos);
  EXPECT_NE(small.find("HTTP/1.1 200"), std::string::npos) << small;

  // A big body the handler never reads ends the connection after the answer.
  std::string large = exchange(srv.port(), "POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 50000000\r\n\r\n" +
                                               std::string(100000, 'x'));
  EXPECT_NE(large.find("HTTP/1.1 303"), std::string::npos);
  EXPECT_NE(large.find("Connection: close"), std::string::npos) << large;
}

// The guard is called with the peer endpoint. Returning nullptr refuses the connection before any
// byte is served, so the client reads nothing, and the guard is asked once.
TEST(Server, GuardRefusesConnectionsBeforeAnyByteIsServed) {
  std::atomic<int> asked{0};
  Running srv(
      echo_service(), nullptr, [&asked](const tcp::endpoint& peer) -> std::shared_ptr<void> {
        ++asked;
        return nullptr;
      });
  std::string out = exchange(srv.port(), "GET /peer HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(asked.load(), 1);
}

// openssl writes a self-signed certificate valid for one day into a temporary directory, and curl
// -k skips verification. One curl call fetches two URLs and prints both bodies with nothing
// between them, hence the joined expectation. A plain-HTTP client on the TLS port must get no echo
// back.
TEST(Server, ServesTlsWithAThrowawayCertificate) {
  testsupport::TempDir dir;
  auto gen = testsupport::run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                                      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string());
  ASSERT_EQ(gen.status, 0) << gen.out;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file((dir / "cert.pem").string());
  ctx->use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
  Running srv(echo_service(), ctx);
  auto r = testsupport::run_command("curl -sk --max-time 5 https://127.0.0.1:" + std::to_string(srv.port()) +
                                    "/peer https://127.0.0.1:" + std::to_string(srv.port()) + "/peer?again");
  EXPECT_EQ(r.out, "peer=127.0.0.1 tls=1 q=peer=127.0.0.1 tls=1 q=again");
  // A plain-text client on the TLS port gets nothing served.
  auto plain = testsupport::run_command("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(srv.port()) + "/peer");
  EXPECT_EQ(plain.out.find("peer="), std::string::npos);
}

// Binding a second listener to the endpoint the first already holds must fail, and its error is
// the system's message text.
TEST(Server, BindFailsWithTheSystemTextOnABusyPort) {
  asio::io_context io;
  auto first = http::Listener::bind(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first);
  auto second = http::Listener::bind(io.get_executor(), (*first)->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
}

}  // namespace
