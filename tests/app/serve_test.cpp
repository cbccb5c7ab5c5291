/*
 * Checks the management server in three layers: the plain-HTTP redirect answer from
 * app::redirect_answer, the restart Notification that ends serving, and the whole serve_management
 * coroutine on real ports. The Served fixture builds ServeInputs from a temporary database, a
 * certificate made with openssl and a two-route router. It spawns serve_management on an
 * io_context run by one std::thread and exposes the coroutine's int result as a future. Tests send
 * requests with curl and read the log through diag::Capture. They end the server by notifying
 * backup::restart(), which gives 75; a failed HTTPS bind gives 1.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "app/serve.hpp"
#include "backup/backup.hpp"
#include "fixture.hpp"
#include "logging/diag.hpp"
#include "routes/router.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// With host as nullopt the request has no Host header at all, which is how the table reaches the
// 400 path. An empty string still adds a Host header whose value is empty.
http::Request with_host(std::optional<std::string> host, std::string target, std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (host) r.headers.push_back({"Host", *host});
  return r;
}

TEST(Redirect, LocationTable) {
  struct Case {
    std::optional<std::string> host;
    const char* target;
    uint16_t tls_port;
    int status;
    const char* location;
  };
  // The rows trace the rule. The Host's own port is dropped and tls_port is put in its place, or
  // left out when it is 443 (waf.example:80 with 443 gives no port). An empty target becomes "/".
  // An absolute-form target keeps only its path and query, and an authority-form target becomes
  // "/". A bracketed IPv6 host keeps its brackets, and an unclosed bracket passes through as text.
  // An unbracketed IPv6 literal is cut at its first colon. A missing, empty or port-only Host, or
  // one with bytes above 0x7F or a control byte, gets 400.
  const Case cases[] = {
      {"192.0.2.10:8080", "/sites?view=all", 8443, 307, "https://192.0.2.10:8443/sites?view=all"},
      {"[2001:db8::1]:8080", "/x", 8443, 307, "https://[2001:db8::1]:8443/x"},
      {"[2001:db8::1]", "/", 8443, 307, "https://[2001:db8::1]:8443/"},
      {"waf.example", "/login?next=%2F", 443, 307, "https://waf.example/login?next=%2F"},
      {"waf.example:80", "", 443, 307, "https://waf.example/"},
      {"waf.example", "http://other.example/p?q=1", 8443, 307, "https://waf.example:8443/p?q=1"},
      {"waf.example", "waf.example:80", 8443, 307, "https://waf.example:8443/"},
      {"[::1", "/a", 8443, 307, "https://[::1:8443/a"},
      {std::nullopt, "/", 8443, 400, nullptr},
      {":8080", "/", 8443, 400, nullptr},
      {"", "/", 8443, 400, nullptr},
      {"2001:db8::1", "/", 8443, 307, "https://2001:8443/"},
      {"caf\xC3\xA9.example", "/", 8443, 400, nullptr},
      {"a\x01" "b", "/", 8443, 400, nullptr},
  };
  for (const auto& c : cases) {
    auto res = app::redirect_answer(with_host(c.host, c.target), c.tls_port);
    EXPECT_EQ(res.status, c.status) << c.host.value_or("<none>");
    // A redirect has an empty body. Every refusal carries the same fixed text and no location
    // header, whatever made the host unusable.
    if (c.location) {
      EXPECT_EQ(res.header("location").value_or(""), c.location) << c.host.value_or("<none>");
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_EQ(res.body, "Missing Host header");
      EXPECT_FALSE(res.header("location"));
    }
  }
  // Every method is redirected alike; 307 keeps the method.
  auto post = app::redirect_answer(with_host("h", "/backup/take?x=1", "POST"), 8443);
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.header("location").value_or(""), "https://h:8443/backup/take?x=1");
}

TEST(RestartNotification, StoredWhenNobodyWaitsAndNotLostToACancelledWait) {
  asio::io_context io;
  backup::Notification n;
  // With no waiter yet, the notification must be stored. Otherwise the first wait below would not
  // complete and io.run() would not return.
  n.notify_one();
  // A stored notification ends the next wait at once.
  auto first = asio::co_spawn(io, n.wait(), asio::use_future);
  io.run();
  first.get();

  // A wait that loses a race is dropped; the next notification reaches the next waiter.
  io.restart();
  auto race = [&n]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    // The || operator cancels whichever operation loses. Index 1 means the 10 ms timer won and the
    // wait was cancelled.
    auto r = co_await (n.wait() || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  auto lost = asio::co_spawn(io, race(), asio::use_future);
  io.run();
  EXPECT_EQ(lost.get(), 1);
  io.restart();
  // Even though a wait was cancelled, this notification must still reach the next waiter.
  n.notify_one();
  auto second = asio::co_spawn(io, n.wait(), asio::use_future);
  io.run();
  second.get();
}

// A TLS server configuration for a certificate made on the spot.
std::shared_ptr<asio::ssl::context> throwaway_tls(const testsupport::TempDir& dir) {
  // Shells out to openssl for a self-signed RSA-2048 certificate, valid one day, with an
  // unencrypted key (-nodes). The context can then load the key without a passphrase.
  auto gen = testsupport::run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                                      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string());
  EXPECT_EQ(gen.status, 0) << gen.out;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file((dir / "cert.pem").string());
  ctx->use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
  return ctx;
}

std::vector<routes::RouteDef> test_table() {
  // The unary + turns each captureless lambda into a plain function pointer for RouteDef. hello
  // echoes the matched path, so a test can tell which route answered and with what path.
  static auto hello = [](app::AppState, http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, "hello from " + req.path);
  };
  // framed sets its own x-frame-options. The test can then check that the server keeps a route's
  // value instead of adding its default beside it.
  static auto framed = [](app::AppState, http::Request&) -> asio::awaitable<http::Response> {
    http::Response r = http::text(200, "framed");
    r.set("x-frame-options", "SAMEORIGIN");
    co_return r;
  };
  // The catch-all {*path} segment matches anything under /static/, so /static/app.css and
  // /static/x both reach hello. Other paths get the router's own answer.
  return {{"GET", "/static/{*path}", +hello, std::nullopt}, {"GET", "/framed", +framed, std::nullopt}};
}

// Members are initialised in declaration order. The database and certificate directory therefore
// exist before start() reads them, and both ports are taken from apptest::listen_port() at
// construction.
struct Served {
  apptest::Db db;
  testsupport::TempDir certs;
  uint16_t http_port = apptest::listen_port();
  uint16_t tls_port = apptest::listen_port();
  // The 2 is only a concurrency hint: the single thread started in start() runs this context.
  asio::io_context io{2};
  std::thread thread;
  std::future<int> status;

  void start() {
    app::ServeInputs in;
    in.pool = db.pool;
    in.gui_port = http_port;
    in.gui_tls_port = tls_port;
    in.host = "127.0.0.1";
    in.router = routes::build(app::AppState{.db = db.pool}, test_table());
    in.tls = throwaway_tls(certs);
    in.cert_name = "test";
    // serve_management's int result arrives through this future when the coroutine returns. This
    // is how the tests read 75 or 1.
    status = asio::co_spawn(io, app::serve_management(in), asio::use_future);
    // Runs the context off the test thread, so the test can block on curl or on the future while
    // the server answers.
    thread = std::thread([this] { io.run(); });
  }
  // io.stop() makes run() return even while listeners still wait, so the join cannot hang. The
  // thread is joined in the destructor body, before any member is destroyed, so the context
  // outlives its runner.
  ~Served() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  std::string curl(const std::string& args) {
    // -k accepts the self-signed certificate, -s hides progress output, and --max-time 5 bounds
    // each call.
    return testsupport::run_command("curl -sk --max-time 5 " + args).out;
  }
};

TEST(ServeManagement, ServesHttpsWithHeadersRedirectsPlainHttpAndEndsWith75OnRestart) {
  diag::Capture cap;
  Served s;
  s.start();
  // start() only spawns the coroutine and returns, so both ports must accept connections before
  // the first request.
  ASSERT_TRUE(testsupport::wait_for_port(s.tls_port, 10s));
  ASSERT_TRUE(testsupport::wait_for_port(s.http_port, 10s));
  const std::string base = "https://127.0.0.1:" + std::to_string(s.tls_port);
  EXPECT_EQ(s.curl(base + "/static/app.css"), "hello from /static/app.css");

  // Every answer, the router's own included, carries the four headers once each.
  for (const char* path : {"/static/x", "/missing", "/framed"}) {
    // -D - writes the response headers to standard output and -o /dev/null drops the body, so head
    // holds only the status line and headers.
    std::string head = s.curl("-D - -o /dev/null " + base + path);
    EXPECT_NE(head.find("content-security-policy: default-src 'self'; script-src"), std::string::npos) << head;
    for (const char* h : {"x-frame-options:", "content-security-policy:", "x-content-type-options: nosniff",
                          "referrer-policy: same-origin"}) {
      // Searching again from first + 1 finds a duplicate. An example is a second x-frame-options
      // added next to the route's own.
      size_t first = head.find(h);
      EXPECT_NE(first, std::string::npos) << path << " " << h;
      EXPECT_EQ(head.find(h, first + 1), std::string::npos) << path << " " << h;
    }
    // Routes that set no frame policy get DENY, while /framed keeps its own SAMEORIGIN.
    EXPECT_NE(head.find(std::string("x-frame-options: ") + (std::string(path) == "/framed" ? "SAMEORIGIN" : "DENY")),
              std::string::npos)
        << head;
  }
  // A POST to a GET-only route gets 405, with an allow header naming GET and HEAD.
  std::string post = s.curl("-D - -o /dev/null -X POST " + base + "/static/x");
  EXPECT_NE(post.find("HTTP/1.1 405"), std::string::npos);
  EXPECT_NE(post.find("allow: GET,HEAD"), std::string::npos) << post;

  // The location is built from the Host header the client sent, not from the address the request
  // reached. The Host's 8080 is replaced by the server's TLS port. POST is used because 307 keeps
  // the method.
  std::string redirect = s.curl("-D - -o /dev/null -X POST -H 'Host: 192.0.2.10:8080' 'http://127.0.0.1:" +
                                std::to_string(s.http_port) + "/sites?view=all'");
  EXPECT_NE(redirect.find("HTTP/1.1 307"), std::string::npos) << redirect;
  EXPECT_NE(redirect.find("location: https://192.0.2.10:" + std::to_string(s.tls_port) + "/sites?view=all"),
            std::string::npos)
      << redirect;

  EXPECT_TRUE(cap.contains("Management GUI listening on https://127.0.0.1:" + std::to_string(s.tls_port) +
                           " (certificate 'test')"));
  // A count of exactly 1 shows the redirect listener logs its start once.
  EXPECT_EQ(cap.count("Management HTTP redirect listening on http://127.0.0.1:" + std::to_string(s.http_port)), 1u);

  // Notifying the process-wide restart Notification ends serve_management. It returns 75 after
  // logging the stop and closing the database once.
  backup::restart().notify_one();
  ASSERT_EQ(s.status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(s.status.get(), 75);
  EXPECT_EQ(cap.count("Stopping to apply a restore — the service manager starts Morvane again"), 1u);
  EXPECT_EQ(cap.count("Database closed"), 1u);
}

TEST(ServeManagement, ABusyHttpsPortEndsWith1WithoutClosingTheDatabase) {
  diag::Capture cap;
  Served s;
  asio::io_context other;
  // The blocker is bound on a second io_context that never runs. It only holds the port, so the
  // server's HTTPS bind fails.
  auto blocker = http::Listener::bind(other.get_executor(),
                                      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.tls_port));
  ASSERT_TRUE(blocker);
  s.start();
  ASSERT_EQ(s.status.wait_for(10s), std::future_status::ready);
  // A failed HTTPS bind ends serving with 1 and never logs Database closed. The log line names the
  // address and a shell command to find the process holding the port.
  EXPECT_EQ(s.status.get(), 1);
  const std::string addr = "127.0.0.1:" + std::to_string(s.tls_port);
  EXPECT_EQ(cap.count("Cannot bind the management GUI to " + addr +
                      ": Address already in use. Another process is probably using the port — check with: ss -lntp | "
                      "grep " +
                      std::to_string(s.tls_port)),
            1u);
  EXPECT_EQ(cap.count("Database closed"), 0u);
}

TEST(ServeManagement, ABusyRedirectPortIsLoggedAndHttpsRunsOn) {
  diag::Capture cap;
  Served s;
  asio::io_context other;
  // This time the redirect port is held. That failure is only logged: HTTPS still serves and still
  // stops with 75 on restart.
  auto blocker = http::Listener::bind(other.get_executor(),
                                      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.http_port));
  ASSERT_TRUE(blocker);
  s.start();
  ASSERT_TRUE(testsupport::wait_for_port(s.tls_port, 10s));
  EXPECT_EQ(s.curl("https://127.0.0.1:" + std::to_string(s.tls_port) + "/static/a"), "hello from /static/a");
  auto events = cap.find("Could not bind the management HTTP redirect port: Address already in use");
  ASSERT_EQ(events.size(), 1u);
  // The address is checked as the structured field addr, apart from the message text.
  EXPECT_EQ(events[0].field("addr"), "127.0.0.1:" + std::to_string(s.http_port));
  backup::restart().notify_one();
  ASSERT_EQ(s.status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(s.status.get(), 75);
}

TEST(ContentSecurityPolicy, IsOneLineOf207Bytes) {
  // Pins the policy's exact length and that it holds no line break, since a header value cannot
  // contain one.
  EXPECT_EQ(routes::kContentSecurityPolicy.size(), 207u);
  EXPECT_EQ(routes::kContentSecurityPolicy.find('\n'), std::string_view::npos);
}

}  // namespace

namespace {

TEST(ManagementRouter, UploadEndpointsCarryTheirOwnBodyLimits) {
  // report echoes the request's body_limit, so each answer shows the limit the router set for that
  // route, or none.
  auto report = [](app::AppState, http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, req.body_limit ? std::to_string(*req.body_limit) : "none");
  };
  std::vector<routes::RouteDef> table = {
      {"POST", "/backup/import/upload", +report, std::nullopt},
      {"POST", "/updates/{kind}/upload", +report, std::nullopt},
      {"POST", "/backup/restore/upload", +report, std::nullopt},
      {"POST", "/settings/update", +report, std::nullopt},
      {"POST", "/updates/{kind}/fetch", +report, std::nullopt},
  };
  // Every RouteDef here passes nullopt as its last member, so the limits seen come from
  // routes::build matching the paths. Import upload gets 16777216 (16 MiB). Update uploads get
  // 67108864 (64 MiB) whatever {kind} is. Restore upload gets none, and the other POSTs get
  // 2097152 (2 MiB).
  auto router = routes::build(app::AppState{}, table);
  struct Case {
    const char* path;
    const char* limit;
  };
  for (const Case c : {Case{"/backup/import/upload", "16777216"}, Case{"/updates/rules/upload", "67108864"},
                       Case{"/backup/restore/upload", "none"}, Case{"/settings/update", "2097152"},
                       Case{"/updates/rules/fetch", "2097152"}}) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = c.path;
    EXPECT_EQ(testsupport::run_sync(router->handle(req)).body, c.limit) << c.path;
  }
}

}  // namespace
