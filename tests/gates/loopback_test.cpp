// The gates behind the real connection loop on a loopback port: the answer post and the clearance,
// the body-prefix failures, a full challenge store and a large body streamed past a small limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "challenge/challenge.hpp"
#include "gates/fakes.hpp"
#include "proxy/entry.hpp"
#include "proxy/server.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Challenges every request for /protected; passes the rest.
class ProtectPath final : public modules::InspectionModule {
 public:
  // Writes the size of every inspected body into a counter owned by the fixture, so tests can
  // check how much of a body the modules were given.
  explicit ProtectPath(size_t* seen_body) : seen_body_(seen_body) {}
  std::string_view name() const override { return "waf"; }
  asio::awaitable<modules::ModuleVerdict> inspect(const modules::RequestContext& ctx) override {
    *seen_body_ = ctx.body.size();
    if (ctx.path == "/protected") co_return modules::ModuleVerdict::Challenge{"challenge rule", {}};
    co_return modules::ModuleVerdict::Pass{};
  }

 private:
  size_t* seen_body_;
};

struct Reply {
  int status = 0;
  std::vector<http::Header> headers;
  std::string body;
  // Case-insensitive lookup that returns the first header with a matching name, or nullopt.
  std::optional<std::string> header(std::string_view n) const {
    for (const auto& h : headers)
      if (http::iequals(h.name, n)) return h.value;
    return std::nullopt;
  }
};

// Parses a whole HTTP/1.1 answer (content-length framed) read until the connection closed.
Reply parse(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  // No blank line means no head was received; the reply keeps status 0, which every status check
  // then rejects.
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  // The status code always sits at offset 9, after "HTTP/1.1 ": in "HTTP/1.1 303 See Other",
  // substr(9, 3) is "303".
  r.status = std::stoi(head.substr(9, 3));
  size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    size_t e = head.find("\r\n", at);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(at, e - at);
    auto colon = line.find(':');
    // Assumes each header line has a colon; the value starts at the first non-space after it, so
    // "location: /x" gives "/x".
    r.headers.push_back({line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1))});
    at = e + 2;
  }
  return r;
}

// Runs the real connection loop on a loopback port; the server threads and the test body share
// state, site, seen and inspected.
class Loopback : public ::testing::Test {
 protected:
  // A concurrency hint of 2 to match the two threads started in start().
  asio::io_context ioc{2};
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  unsigned short port = 0;
  gatestest::Seen seen;
  size_t inspected = 0;
  proxy::ProxyState state;
  proxy::SiteRow site;

  // Tests change the clock, INSPECTION_LIMIT and BODY_WAIT_MS before calling this, so those values
  // are in place before any request arrives.
  void start(size_t store_capacity = challenge::MAX_PENDING) {
    gatestest::install(seen, std::nullopt, false, true);
    auto pipeline = std::make_shared<modules::Pipeline>();
    pipeline->add(std::make_unique<ProtectPath>(&inspected));
    state.pipeline = pipeline;
    state.key = "loopback-signing-key";
    // A capacity of 0 leaves no room for any pending challenge;
    // FullChallengeStoreGives429WithRetryAfter relies on this.
    state.challenges = std::make_shared<challenge::ChallengeStore>(nullptr, store_capacity);
    site.id = 1;
    site.name = "shop";
    site.waf_policy_id = 2;
    site.rule_engine = "On";
    port = testsupport::free_port();
    acceptor.emplace(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    proxy::server::Config cfg;
    cfg.limits.first_read = 5s;
    cfg.limits.header_read = 5s;
    auto handler = [this](proxy::server::Endpoint peer, proxy::Request req) {
      return proxy::serve_site(state, site, peer, "shop.example", std::move(req), std::chrono::steady_clock::now());
    };
    asio::co_spawn(ioc, proxy::server::serve(*acceptor, cfg, handler), asio::detached);
    // Two threads run the context until TearDown stops it.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  // Server threads are joined before the globals are put back, so none can read a value while it
  // is being restored.
  void TearDown() override {
    ioc.stop();
    for (auto& t : threads) t.join();
    proxy::set_gate_services(std::nullopt);
    // Restores the default limit of 131072 bytes (128 KiB) and the default body wait, since tests
    // lower both.
    proxy::INSPECTION_LIMIT = 131072;
    proxy::BODY_WAIT_MS = proxy::BODY_CHUNK_WAIT.count();
    util::Clock::set(nullptr);
  }

  // Sends `head` (and `body`) on a new connection and reads the answer until the server closes.
  Reply exchange(const std::string& head, const std::string& body = {}) {
    // Each exchange uses its own context and blocking calls on a fresh connection, separate from
    // the server's threads.
    asio::io_context client;
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(head));
    if (!body.empty()) {
      boost::system::error_code ec;
      // The write error is ignored because the server may answer and close before taking the whole
      // body, as the 413 test expects.
      asio::write(s, asio::buffer(body), ec);
    }
    std::string raw;
    boost::system::error_code ec;
    // Reads until the server closes the connection; the end-of-file error that ends the read is
    // expected, so ec is not checked.
    asio::read(s, asio::dynamic_buffer(raw), ec);
    return parse(raw);
  }

  Reply get(const std::string& target, const std::string& extra = {}) {
    // "connection: close" makes the server close after one answer, which is what ends the read in
    // exchange().
    return exchange("GET " + target + " HTTP/1.1\r\nhost: shop.example\r\nconnection: close\r\n" + extra + "\r\n");
  }
  Reply post(const std::string& target, const std::string& body, const std::string& extra = {}) {
    return exchange("POST " + target + " HTTP/1.1\r\nhost: shop.example\r\nconnection: close\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\n" + extra + "\r\n",
                    body);
  }
  // Takes the 32 characters after the hidden id field's value attribute, or returns empty when the
  // page has no such field.
  static std::string id_on(const Reply& r) {
    const std::string mark = "name=\"id\" value=\"";
    auto at = r.body.find(mark);
    return at == std::string::npos ? std::string() : r.body.substr(at + mark.size(), 32);
  }
};

TEST_F(Loopback, ChallengeWrongAnswerRightAnswerAndClearance) {
  // With the wall clock pinned at 1700000000, the clearance expiry is 1700000000 + 1800 =
  // 1700001800, matching Max-Age=1800.
  auto wall = std::make_shared<util::ManualClock>(util::SysTime(1700000000s));
  util::Clock::set(wall);
  start();

  Reply first = get("/protected?q=1");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("cache-control"), "no-store");
  auto id = id_on(first);
  ASSERT_EQ(id.size(), 32u);
  // The expected answer is read straight from the store, since the page shows it only as an image.
  auto answer = state.challenges->answer_of(id);
  ASSERT_TRUE(answer);

  Reply wrong = post("/__morvane/verify", "id=" + id + "&answer=nope");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Incorrect \u2014 please try again."), std::string::npos);
  // A wrong answer issues a new challenge with a new id, not the same one again.
  EXPECT_NE(id_on(wrong), id);

  // The verify path is answered whatever the query, and is never inspected or recorded.
  size_t records_before = seen.records.size();
  Reply right = post("/__morvane/verify?from=page", "id=" + id + "&answer=" + *answer);
  ASSERT_EQ(right.status, 303);
  // The redirect goes to the target of the first challenged request, not to the verify path or its
  // query.
  EXPECT_EQ(right.header("location"), "/protected?q=1");
  // Cookie value is the expiry, a dot, then a signature over the key, client address and expiry.
  const std::string value = "1700001800." + challenge::sign("loopback-signing-key", "127.0.0.1", 1700001800);
  EXPECT_EQ(right.header("set-cookie"),
            "morvane_clearance=" + value + "; Path=/; Max-Age=1800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(right.header("cache-control"), "no-store");
  EXPECT_EQ(seen.records.size(), records_before);

  Reply cleared = get("/protected?q=1", "cookie: morvane_clearance=" + value + "\r\n");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "from upstream");
  ASSERT_TRUE(seen.forwarded);
  EXPECT_FALSE(seen.note);  // forwarded with nothing noted

  // A tampered cookie is no clearance.
  std::string bad = value;
  // Flips only the last signature character, so the expiry part still parses but the check fails.
  bad.back() = bad.back() == '0' ? '1' : '0';
  Reply again = get("/protected", "cookie: morvane_clearance=" + bad + "\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("Verify you are human"), std::string::npos);
}

TEST_F(Loopback, FullChallengeStoreGives429WithRetryAfter) {
  // Capacity 0: the very first challenge cannot be stored.
  start(0);
  Reply r = get("/protected");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("retry-after"), "60");
  EXPECT_EQ(r.body, "Too many visitors are being checked right now. Please try again in a minute.");
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(seen.records[0].status_code, 429);
}

TEST_F(Loopback, VerifyPostLargerThanTheInspectionLimitGives413) {
  proxy::INSPECTION_LIMIT = 16;
  start();
  // Issued directly so the id and answer are known without fetching a page.
  auto id = state.challenges->issue("/", "127.0.0.1")->id;
  // Exactly the limit still is not known to be the whole body: 413 as well.
  for (std::string body : {"id=" + id + "&answer=" + *state.challenges->answer_of(id), std::string(16, 'a')}) {
    Reply r = post("/__morvane/verify", body);
    EXPECT_EQ(r.status, 413) << body.size();
    EXPECT_EQ(r.body, "Verification submission too large");
  }
}

TEST_F(Loopback, BodyThatStopsArrivingGives408) {
  proxy::BODY_WAIT_MS = 300;
  start();
  asio::io_context client;
  tcp::socket s(client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Announces 100 bytes but sends only 15, then stays silent with the socket open.
  asio::write(s, asio::buffer(std::string(
                     "POST /form HTTP/1.1\r\nhost: shop.example\r\ncontent-length: 100\r\n\r\nonly-part-of-it")));
  std::string raw;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(raw), ec);  // the server answers, then closes
  Reply r = parse(raw);
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "The request body stopped arriving");
  // A body timeout is answered without writing a record.
  EXPECT_TRUE(seen.records.empty());
}

TEST_F(Loopback, SlowBodyInChunksWithinTheWaitIsReadWhole) {
  proxy::BODY_WAIT_MS = 300;
  start();
  asio::io_context client;
  tcp::socket s(client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(std::string(
                     "POST /form HTTP/1.1\r\nhost: shop.example\r\nconnection: close\r\ncontent-length: 50\r\n\r\n")));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(150ms);  // longer in total than one wait, shorter than it per chunk
    asio::write(s, asio::buffer(std::string(10, static_cast<char>('a' + i))));
  }
  std::string raw;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(raw), ec);
  EXPECT_EQ(parse(raw).status, 200);
  // All 50 bytes arrive in order, though the five 150 ms gaps add up to 750 ms, more than the 300
  // ms wait.
  EXPECT_EQ(seen.forwarded_body, "aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeee");
}

TEST_F(Loopback, BodyThatFailsToParseGives400) {
  start();
  Reply r = exchange(
      "POST /form HTTP/1.1\r\nhost: shop.example\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
      "zz\r\nnot a chunk\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to read request body");
  EXPECT_TRUE(seen.records.empty());
}

TEST_F(Loopback, LargeBodyStreamsPastTheInspectionLimitUnchanged) {
  proxy::INSPECTION_LIMIT = 1024;
  start();
  // 10 MiB, about ten thousand times the 1024-byte inspection limit.
  std::string body(10 * 1024 * 1024, '\0');
  uint32_t x = 12345;
  for (auto& c : body) {
    // Each byte is the top 8 bits of a 32-bit multiply-add recurrence, so the body has no
    // repeating pattern that could hide a dropped or shuffled chunk.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  Reply r = post("/upload", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from upstream");
  EXPECT_EQ(inspected, 1024u);  // the modules saw the limit only
  EXPECT_FALSE(seen.forwarded_read_failed);
  ASSERT_EQ(seen.forwarded_body.size(), body.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing both 10 MiB strings.
  EXPECT_TRUE(seen.forwarded_body == body);
}

TEST_F(Loopback, SmallBodyIsReadWholeAndInspected) {
  start();
  Reply r = post("/form", "a=1&b=2");
  EXPECT_EQ(r.status, 200);
  // 7 is the full length of "a=1&b=2": under the limit, the modules see the whole body.
  EXPECT_EQ(inspected, 7u);
  EXPECT_EQ(seen.forwarded_body, "a=1&b=2");
}

}  // namespace
