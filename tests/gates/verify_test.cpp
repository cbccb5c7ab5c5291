// The answer post and the readers it uses: cookies and form components.
#include <gtest/gtest.h>


#include "challenge/challenge.hpp"
#include "proxy/gates.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;

// cookie_value reads only the first header named cookie in either letter case, trims tabs around
// each ";"-separated pair and matches the cookie name exactly and case-sensitively. The value is
// everything after the first "=", returned raw, and the first matching pair wins. A byte outside
// visible ASCII in the value gives nullopt, as does an empty header list.
TEST(CookieValue, FirstHeaderExactNameRawValue) {
  struct Case {
    std::vector<http::Header> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{{"Cookie", "a=1; morvane_clearance=v.1; b=2"}}, "v.1"},
      {{{"cookie", "morvane_clearance=\"q%20x\""}}, "\"q%20x\""},  // neither unquoted nor decoded
      {{{"cookie", "morvane_clearance= v"}}, " v"},               // inner space after "=" stays
      {{{"cookie", "morvane_clearance =v"}}, std::nullopt},       // a space before "=" changes the name
      {{{"cookie", "MORVANE_CLEARANCE=v"}}, std::nullopt},
      {{{"cookie", "x; morvane_clearance=a=b"}}, "a=b"},
      {{{"cookie", "morvane_clearance=1; morvane_clearance=2"}}, "1"},
      {{{"cookie", "a=1"}, {"cookie", "morvane_clearance=v"}}, std::nullopt},  // only the first header
      {{{"cookie", "morvane_clearance=v\xC3\xA9"}}, std::nullopt},  // a byte outside visible ASCII
      {{{"cookie", "\tmorvane_clearance=v\t"}}, "v"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::cookie_value(c.headers, "morvane_clearance"), c.want);
}

// Valid %XX escapes decode with either hex case, while malformed or cut-off ones such as "%zz%4"
// stay as written. A decoded "%2B" stays "+", so "+" becomes a space only where it appears
// literally in the input.
TEST(DecodeComponent, PlusPercentAndInvalidUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ab+cd", "ab cd"},
      {"a%20b", "a b"},
      {"%7e%7E", "~~"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%2B+", "+ "},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"bad%FF+x", "bad%FF x"},  // not UTF-8 once decoded: the spaced text, not decoded
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::decode_component(c.in), c.want) << c.in;
}

// Each test runs with the wall clock pinned at 1700000000 s, a fixed signing key and an empty
// challenge store, so the cookie's expiry and signature can be computed exactly.
struct Verify : ::testing::Test {
  std::shared_ptr<util::ManualClock> wall = std::make_shared<util::ManualClock>(util::SysTime(1700000000s));
  proxy::ProxyState state;
  void SetUp() override {
    util::Clock::set(wall);
    state.key = "signing-key";
    state.challenges = std::make_shared<challenge::ChallengeStore>();
  }
  // Clearing the override gives later tests in the binary the real clock again.
  void TearDown() override { util::Clock::set(nullptr); }

  std::string new_id(const std::string& dest, const std::string& who = "192.0.2.7") {
    return state.challenges->issue(dest, who)->id;
  }
  std::string answer(const std::string& id) { return *state.challenges->answer_of(id); }
  // The id of the new challenge on a picture-code page.
  static std::string id_on(const http::Response& r) {
    const std::string mark = "name=\"id\" value=\"";
    auto at = r.body.find(mark);
    // When the mark is missing, the expectation fails and an empty id is returned rather than
    // calling substr from npos, which would throw. Ids are read as 32 characters.
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? std::string() : r.body.substr(at + mark.size(), 32);
  }
};

// The cookie value is "<expiry>.<signature>". Its expiry is 1700000000 + 1800 = 1700001800,
// matching Max-Age=1800, and its signature covers key, client address and expiry. Secure appears
// only when state.tls is set, and the three headers come in a fixed order.
TEST_F(Verify, RightAnswerGives303WithTheClearanceCookie) {
  for (bool tls : {false, true}) {
    state.tls = tls;
    auto id = new_id("/cart?x=1");
    auto r = proxy::handle_verify(state, "192.0.2.7", "id=" + id + "&answer=" + answer(id));
    EXPECT_EQ(r.status, 303);
    // Asserting the size keeps the indexed reads below in range.
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0].name, "location");
    EXPECT_EQ(r.headers[0].value, "/cart?x=1");
    EXPECT_EQ(r.headers[1].name, "set-cookie");
    EXPECT_EQ(r.headers[1].value, "morvane_clearance=1700001800." + challenge::sign("signing-key", "192.0.2.7", 1700001800) +
                                      "; Path=/; Max-Age=1800; HttpOnly; SameSite=Lax" + (tls ? "; Secure" : ""));
    EXPECT_EQ(r.headers[2].name, "cache-control");
    EXPECT_EQ(r.headers[2].value, "no-store");
    EXPECT_TRUE(r.body.empty());
  }
}

// Answering one challenge first makes its id a used one. Every failing post returns the error page
// with a fresh challenge. That challenge keeps the pending destination whenever the id names the
// pending challenge, even from another address, and gets "/" otherwise.
TEST_F(Verify, WrongAnswersGiveANewChallengeWithTheDestinationWhileTheOldOneIsPending) {
  auto pending = new_id("/kept");
  auto answered = new_id("/gone");
  ASSERT_EQ(proxy::handle_verify(state, "192.0.2.7", "id=" + answered + "&answer=" + answer(answered)).status, 303);
  struct Case {
    std::string body;
    std::string client;
    std::string dest;
  } cases[] = {
      {"id=" + pending + "&answer=WRONG1", "192.0.2.7", "/kept"},
      {"id=" + pending, "192.0.2.7", "/kept"},                                  // no answer field
      {"id=" + pending + "&answer=" + answer(pending), "192.0.2.99", "/kept"},  // another address
      {"id=" + answered + "&answer=" + answer(answered), "192.0.2.7", "/"},     // already answered
      {"answer=x", "192.0.2.7", "/"},
      {"", "192.0.2.7", "/"},
      {"id=" + pending + "\xFF&answer=x", "192.0.2.7", "/"},  // invalid UTF-8 is read, the id no longer matches
  };
  for (const auto& c : cases) {
    auto r = proxy::handle_verify(state, c.client, c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_NE(r.body.find("Incorrect \u2014 please try again."), std::string::npos);
    auto fresh = id_on(r);
    EXPECT_NE(fresh, pending);
    EXPECT_EQ(state.challenges->dest_of(fresh), c.dest) << c.body;
  }
  // The old challenge still takes its right answer, typed with spaces and in lower case.
  std::string typed = answer(pending);
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The "+" and "%20" decode to spaces around the answer, and the fields come in reverse order. A
  // pass therefore shows that case and surrounding spaces are ignored and that no failed attempt
  // above used up the pending challenge.
  auto r = proxy::handle_verify(state, "192.0.2.7", "answer=+" + typed + "%20&id=" + pending);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers[0].value, "/kept");
}

// The later id overrides "nope", the field with an empty name is dropped and the trailing "&" adds
// nothing.
TEST_F(Verify, LaterFieldWinsAndEmptyNamesAreDropped) {
  auto id = new_id("/x");
  auto r = proxy::handle_verify(state, "192.0.2.7", "id=nope&=zz&answer=bad&id=" + id + "&answer=" + answer(id) + "&");
  EXPECT_EQ(r.status, 303);
}

TEST_F(Verify, DestinationLeavingTheSiteRedirectsToRoot) {
  for (std::string dest : {"//evil.example/", "/\\evil.example", "/a\r\nx: y", "https://evil.example/"}) {
    auto id = new_id(dest);
    auto r = proxy::handle_verify(state, "192.0.2.7", "id=" + id + "&answer=" + answer(id));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers[0].value, "/") << dest;
  }
}

TEST_F(Verify, ExpiredChallengeGivesANewOneToRoot) {
  challenge::Instant mono = std::chrono::steady_clock::now();
  // The store reads its monotonic time through a lambda holding mono by reference, so "+= 180s"
  // below ages the challenge without waiting.
  state.challenges = std::make_shared<challenge::ChallengeStore>([&mono] { return mono; });
  auto id = new_id("/late");
  mono += 180s;
  // After 180 seconds even the right answer gets a new challenge, whose destination is "/" rather
  // than the expired one's.
  auto r = proxy::handle_verify(state, "192.0.2.7", "id=" + id + "&answer=" + answer(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(state.challenges->dest_of(id_on(r)), "/");
}

TEST_F(Verify, FullStoreGives429) {
  // With room for one challenge, the wrong answer cannot get a fresh one and receives 429 with a
  // 60-second retry instead.
  state.challenges = std::make_shared<challenge::ChallengeStore>(nullptr, 1);
  auto id = new_id("/a");
  auto r = proxy::handle_verify(state, "192.0.2.7", "id=" + id + "&answer=wrong");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("retry-after"), "60");
  // The failed challenge stays answerable.
  EXPECT_EQ(proxy::handle_verify(state, "192.0.2.7", "id=" + id + "&answer=" + answer(id)).status, 303);
}

}  // namespace
