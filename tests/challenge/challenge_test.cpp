#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <set>

#include "challenge/challenge.hpp"
#include "challenge/picture.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
using challenge::ChallengeStore;
using challenge::Instant;

// A monotonic clock the test moves by hand.
struct Mono {
  Instant t = Instant{} + 1000h;
  std::function<Instant()> fn() {
    return [this] { return t; };
  }
};

// Installs a manual wall clock at `unix_seconds` for the life of the object.
struct WallAt {
  std::shared_ptr<util::ManualClock> clock;
  explicit WallAt(int64_t unix_seconds)
      : clock(std::make_shared<util::ManualClock>(util::SysTime(std::chrono::seconds(unix_seconds)))) {
    util::Clock::set(clock);
  }
  ~WallAt() { util::Clock::set(nullptr); }
};

TEST(ChallengeStore, IssuedChallengeIsAnsweredOnceFromItsOwnAddress) {
  Mono mono;
  ChallengeStore store(mono.fn());
  auto c = store.issue("/shop?item=1", "192.0.2.7");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id.size(), 32u);
  EXPECT_EQ(c->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->image.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);  // PNG signature
  auto answer = store.answer_of(c->id);
  ASSERT_TRUE(answer);

  // Wrong answer, right answer from another address: refused, and the challenge stays.
  EXPECT_FALSE(store.verify(c->id, *answer + "X", "192.0.2.7"));
  EXPECT_FALSE(store.verify(c->id, *answer, "192.0.2.8"));
  EXPECT_EQ(store.dest_of(c->id), "/shop?item=1");

  // Lower case with white space around it (a tab and a no-break space) is accepted.
  std::string typed = " \t";
  for (char ch : *answer) typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  typed += "\xC2\xA0";
  EXPECT_EQ(store.verify(c->id, typed, "192.0.2.7"), "/shop?item=1");
  // Consumed: a second right answer fails, and the destination is gone.
  EXPECT_FALSE(store.verify(c->id, *answer, "192.0.2.7"));
  EXPECT_FALSE(store.dest_of(c->id));
}

TEST(ChallengeStore, ExpiresAfter180Seconds) {
  Mono mono;
  ChallengeStore store(mono.fn());
  auto c = store.issue("/a", "192.0.2.7");
  ASSERT_TRUE(c);
  auto answer = *store.answer_of(c->id);
  mono.t += 179s;
  EXPECT_EQ(store.dest_of(c->id), "/a");
  mono.t += 1s;
  EXPECT_FALSE(store.dest_of(c->id));
  EXPECT_FALSE(store.verify(c->id, answer, "192.0.2.7"));
}

TEST(ChallengeStore, IdsAreCaseSensitive) {
  ChallengeStore store;
  auto c = store.issue("/", "192.0.2.7");
  ASSERT_TRUE(c);
  std::string upper = c->id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == c->id) GTEST_SKIP() << "id without letters";
  EXPECT_FALSE(store.verify(upper, *store.answer_of(c->id), "192.0.2.7"));
}

TEST(ChallengeStore, FullStoreRefusesUntilEntriesExpire) {
  Mono mono;
  ChallengeStore store(mono.fn(), 3);
  ASSERT_TRUE(store.issue("/1", "a"));
  mono.t += 100s;
  ASSERT_TRUE(store.issue("/2", "a"));
  ASSERT_TRUE(store.issue("/3", "a"));
  EXPECT_FALSE(store.issue("/4", "a"));
  EXPECT_EQ(store.size(), 3u);
  mono.t += 80s;  // the first one is 180 s old now
  auto c = store.issue("/4", "a");
  ASSERT_TRUE(c);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.issue("/5", "a"));
}

TEST(NormalizeAnswer, TrimsUnicodeSpaceAndUpperCases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ab3k", "AB3K"},
      {"  aB 3k\n", "AB 3K"},
      {"\xE3\x80\x80x7\xE2\x80\x8A", "X7"},      // ideographic space, hair space
      {"\xEF\xAC\x81x", "FIX"},                 // the fi ligature upper-cases to two letters
      {"\xC4\xB1j", "IJ"},                      // dotless i
      {"\xC3\xA9", "\xC3\xA9"},                 // no ASCII upper case: kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(challenge::normalize_answer(c.in), c.want) << c.in;
}

TEST(Clearance, SignIsHmacSha256OverSubjectBarExpiry) {
  EXPECT_EQ(challenge::sign("k3y-text", "203.0.113.9", 1700001800),
            "88b8166a6e199c39e4d6793d1a1dee4e07936f43c66939ea4bc04e0e3702e49a");
  // A key longer than the hash block is hashed first, as HMAC prescribes.
  EXPECT_EQ(challenge::sign(std::string(100, 'x'), "2001:db8::1", 42),
            "233f38bcab84770357eca4e7f6fefef9a33c8a20898cee305c817ee0c306ddf8");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(challenge::hex(bytes), "000fa0ff");
}

TEST(Clearance, MadeValueIsExpiryDotSignatureAndValidThroughItsExpirySecond) {
  WallAt wall(1700000000);
  const std::string key = "k3y-text";
  std::string v = challenge::make_clearance(key, "203.0.113.9");
  EXPECT_EQ(v, "1700001800." + challenge::sign(key, "203.0.113.9", 1700001800));
  wall.clock->advance(1800s);
  EXPECT_TRUE(challenge::check_clearance(key, "203.0.113.9", v));
  wall.clock->advance(999ms);
  EXPECT_TRUE(challenge::check_clearance(key, "203.0.113.9", v));
  wall.clock->advance(1ms);
  EXPECT_FALSE(challenge::check_clearance(key, "203.0.113.9", v));
}

TEST(Clearance, RefusesMalformedForeignAndTamperedValues) {
  WallAt wall(1700000000);
  const std::string key = "k3y-text";
  const std::string sig = challenge::sign(key, "203.0.113.9", 1700001800);
  std::string upper = sig;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string value;
    std::string subject;
    std::string key;
    bool ok;
  } cases[] = {
      {"1700001800." + sig, "203.0.113.9", key, true},
      {"+1700001800." + sig, "203.0.113.9", key, true},
      {"01700001800." + sig, "203.0.113.9", key, true},  // same number, same signature
      {"1700001800." + sig, "203.0.113.10", key, false},  // another address
      {"1700001800." + sig, "203.0.113.9", "other", false},  // another key
      {"1700001800." + upper, "203.0.113.9", key, false},
      {"1700001801." + sig, "203.0.113.9", key, false},
      {"1700001800." + sig.substr(1), "203.0.113.9", key, false},
      {"1700001800." + sig + "0", "203.0.113.9", key, false},
      {"1700001800" + sig, "203.0.113.9", key, false},
      {"." + sig, "203.0.113.9", key, false},
      {"+." + sig, "203.0.113.9", key, false},
      {"-1." + sig, "203.0.113.9", key, false},
      {"99999999999999999999." + sig, "203.0.113.9", key, false},
      {"17000018 0." + sig, "203.0.113.9", key, false},
      {"", "203.0.113.9", key, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(challenge::check_clearance(c.key, c.subject, c.value), c.ok) << c.value << " " << c.subject;
}

TEST(StaysOnSite, AcceptsOnlyLocalPathsWithoutControls) {
  struct Case {
    std::string dest;
    bool ok;
  } cases[] = {
      {"/", true},
      {"/a/b?c=d", true},
      {"/caf\xC3\xA9", true},
      {"", false},
      {"a/b", false},
      {"https://evil.example/", false},
      {"//evil.example/", false},
      {"/\\evil.example", false},
      {"/a\r\nSet-Cookie: x", false},
      {"/a\tb", false},
      {std::string("/a\0b", 4), false},
      {"/a\x7F", false},
      {"/a\xC2\x85", false},  // U+0085
      {"/a\xC2\x9F", false},  // U+009F
      {"/a\xC2\xA0", true},   // U+00A0 is no control
  };
  for (const auto& c : cases) EXPECT_EQ(challenge::stays_on_site(c.dest), c.ok) << c.dest;
}

// Reads a PNG back and gives its size, or {0, 0}.
std::pair<int, int> png_size(const std::string& png) {
  struct Reader {
    const std::string* data;
    size_t at = 0;
  } reader{&png};
  auto read = [](void* closure, unsigned char* out, unsigned int n) -> cairo_status_t {
    auto* r = static_cast<Reader*>(closure);
    if (r->at + n > r->data->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data->data() + r->at, n);
    r->at += n;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &reader);
  std::pair<int, int> out{0, 0};
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
    out = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  cairo_surface_destroy(s);
  return out;
}

TEST(Picture, CodesAreFourToSixGlyphsOfTheAlphabetOnA220By120Png) {
  EXPECT_EQ(challenge::ALPHABET.size(), 57u);
  std::set<size_t> lengths;
  for (int i = 0; i < 40; ++i) {
    auto p = challenge::make_picture();
    ASSERT_GE(p.text.size(), 4u);
    ASSERT_LE(p.text.size(), 6u);
    lengths.insert(p.text.size());
    EXPECT_EQ(p.text.find_first_not_of(challenge::ALPHABET), std::string::npos) << p.text;
    ASSERT_EQ(png_size(p.png), std::make_pair(220, 120));
  }
  EXPECT_EQ(lengths.size(), 3u);
}

TEST(Picture, EveryGlyphOfTheAlphabetIsDrawnInEveryStyle) {
  for (int style = 0; style < 3; ++style)
    for (size_t at = 0; at < challenge::ALPHABET.size(); at += 6) {
      auto part = challenge::ALPHABET.substr(at, 6);
      auto p = challenge::draw_picture(part, style, challenge::Difficulty::Hard);
      EXPECT_EQ(p.text, part);  // a glyph without strokes would be left out
      EXPECT_EQ(png_size(p.png), std::make_pair(220, 120));
    }
  // Letters left out of the alphabet are not drawn.
  EXPECT_EQ(challenge::draw_picture("IL0Oo1", 0, challenge::Difficulty::Easy).text, "1");
}

TEST(Base64, StandardAlphabetPaddedWithoutLineBreaks) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) EXPECT_EQ(challenge::base64(c.in), c.out);
  auto longer = challenge::base64(std::string(100, 'a'));
  EXPECT_EQ(longer.size(), 136u);
  EXPECT_EQ(longer.find('\n'), std::string::npos);
}

}  // namespace
