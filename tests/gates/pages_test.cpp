/*
 * Pins down the exact bytes of the three pages the proxy answers with: the block page, the
 * challenge page and the plain-text "too many challenges" reply. Each test builds the expected
 * document from string pieces and compares it whole, so any change to markup, wording or header
 * order fails here. The block page carries a timestamp from the wall clock, so its test fixes the
 * clock first through WallAt. The tests also check that text reaching a page, the reference and
 * the challenge id and image source, comes out HTML-escaped.
 */
#include <gtest/gtest.h>

#include "proxy/entry.hpp"
#include "proxy/pages.hpp"
#include "util/clock.hpp"

namespace {

// Pins the wall clock for one scope; the destructor clears the override so later tests are not
// left on the fixed time.
struct WallAt {
  explicit WallAt(int64_t unix_seconds) {
    util::Clock::set(std::make_shared<util::ManualClock>(util::SysTime(std::chrono::seconds(unix_seconds))));
  }
  ~WallAt() { util::Clock::set(nullptr); }
};

// The head and style are shared word for word by both block page variants; only the title and
// message differ.
const std::string kBlockHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
const std::string kBlockStyle =
    "<style>\n"
    "  body { margin:0; min-height:100vh; display:flex; align-items:center;\n"
    "         justify-content:center; background:#0f172a; color:#e2e8f0;\n"
    "         font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif; }\n"
    "  .card { max-width:34rem; padding:2.5rem; text-align:center; }\n"
    "  h1 { font-size:1.4rem; font-weight:600; margin:0 0 .75rem; }\n"
    "  p { margin:0 0 1rem; line-height:1.6; color:#94a3b8; }\n"
    "  code { color:#e2e8f0; }\n"
    "</style>\n</head>\n<body>\n";

TEST(BlockPage, BothVariantsAreTheExactDocumentWithTheReferenceEscaped) {
  // Fixes the time printed at the start of the reference line, so that line is the same on every
  // run.
  WallAt wall(1765791000);  // 2025-12-15 09:30:00 UTC
  struct Case {
    bool temporary;
    const char* title;
    const char* message;
  } cases[] = {
      {false, "Request blocked", "This request was blocked by the site's security rules."},
      {true, "Temporarily blocked",
       "Too many of your recent requests were blocked, so requests from your address are being refused for a "
       "while. Try again later."},
  };
  for (const auto& c : cases) {
    // The reference holds all five HTML-special characters; the expected text shows each one
    // escaped: &lt; &gt; &amp; &quot; &#39;.
    auto r = proxy::blocked_response(451, "<b>&\"x'", c.temporary);
    EXPECT_EQ(r.status, 451);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].name, "content-type");
    EXPECT_EQ(r.headers[0].value, "text/html; charset=utf-8");
    EXPECT_EQ(r.headers[1].name, "cache-control");
    EXPECT_EQ(r.headers[1].value, "no-store");
    // The title appears twice, in <title> and in <h1>, and the escaped reference follows the
    // timestamp after an em dash.
    const std::string want = kBlockHead + "<title>" + c.title + "</title>\n" + kBlockStyle +
                             "  <div class=\"card\">\n    <h1>" + c.title + "</h1>\n    <p>" + c.message +
                             "</p>\n"
                             "    <p>If you think this is a mistake, give the site's administrator this\n"
                             "    reference: <code>2025-12-15 09:30:00 UTC \u2014 &lt;b&gt;&amp;&quot;x&#39;</code></p>\n"
                             "  </div>\n</body>\n</html>\n";
    EXPECT_EQ(r.body, want);
  }
}

TEST(ChallengePage, IsTheExactDocumentWithAndWithoutTheWrongAnswerLine) {
  const std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Security check</title>\n<style>\n"
      "  body { font-family: -apple-system, Segoe UI, Roboto, sans-serif; background:#0f172a;\n"
      "         color:#f1f5f9; display:flex; min-height:100vh; margin:0; align-items:center;\n"
      "         justify-content:center; }\n"
      "  .card { background:#111827; border:1px solid rgba(255,255,255,0.08); border-radius:14px;\n"
      "          padding:32px 36px; max-width:380px; width:100%; box-shadow:0 8px 32px rgba(0,0,0,0.4);\n"
      "          text-align:center; }\n"
      "  h1 { font-size:18px; margin:0 0 6px; }\n"
      "  p.sub { color:#94a3b8; font-size:13px; margin:0 0 20px; }\n"
      "  img { border-radius:8px; background:#fff; padding:6px; margin-bottom:14px; }\n"
      "  input[type=text] { width:100%; box-sizing:border-box; padding:11px 14px; font-size:16px;\n"
      "                     letter-spacing:3px; text-align:center; text-transform:uppercase;\n"
      "                     background:#0b1120; border:1px solid rgba(255,255,255,0.12); border-radius:8px;\n"
      "                     color:#f1f5f9; margin-bottom:14px; }\n"
      "  button { width:100%; padding:11px; font-size:15px; font-weight:600; border:none;\n"
      "           border-radius:8px; background:linear-gradient(135deg,#0ea5e9,#0284c7); color:#fff;\n"
      "           cursor:pointer; }\n"
      "  button:hover { filter:brightness(1.08); }\n"
      "  .foot { color:#64748b; font-size:11px; margin-top:16px; }\n"
      "</style>\n</head>\n<body>\n  <div class=\"card\">\n"
      "    <h1>Verify you are human</h1>\n"
      "    <p class=\"sub\">This site is protected by Morvane. Enter the characters below to continue.</p>\n";
  const std::string form =
      "    <form method=\"post\" action=\"/__morvane/verify\">\n"
      "      <img src=\"data:image/png;base64,iVBO+/==\" alt=\"CAPTCHA\" width=\"220\" height=\"120\">\n"
      "      <input type=\"hidden\" name=\"id\" value=\"00ff\">\n"
      "      <input type=\"text\" name=\"answer\" autocomplete=\"off\" autocapitalize=\"characters\" autofocus "
      "placeholder=\"Enter code\" required>\n"
      "      <button type=\"submit\">Continue</button>\n"
      "    </form>\n"
      "    <div class=\"foot\">Protected by Morvane</div>\n"
      "  </div>\n</body>\n</html>\n";
  // The id and the image source are put into the form as given, as the expected form text shows.
  auto first = proxy::challenge_response("00ff", "data:image/png;base64,iVBO+/==", false);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, head + form);
  auto again = proxy::challenge_response("00ff", "data:image/png;base64,iVBO+/==", true);
  // Passing true inserts a single red paragraph between the intro text and the form; nothing else
  // changes.
  EXPECT_EQ(again.body,
            head + "    <p style=\"color:#dc2626;margin:0 0 12px\">Incorrect \u2014 please try again.</p>\n" + form);
  for (const auto* r : {&first, &again}) {
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers[0].value, "text/html; charset=utf-8");
    EXPECT_EQ(r->headers[1].name, "cache-control");
    EXPECT_EQ(r->headers[1].value, "no-store");
  }
  // Whatever reaches the page is escaped.
  auto odd = proxy::challenge_response("\"><script>", "x\"y", false);
  EXPECT_EQ(odd.body.find("<script>"), std::string::npos);
  EXPECT_NE(odd.body.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos);
}

TEST(TooManyChallenges, IsPlainTextWithRetryAfter) {
  auto r = proxy::too_many_challenges();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Too many visitors are being checked right now. Please try again in a minute.");
  // The three headers come in a fixed order, with the 60-second retry hint between the type and
  // the no-store header.
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].name, "content-type");
  EXPECT_EQ(r.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers[1].name, "retry-after");
  EXPECT_EQ(r.headers[1].value, "60");
  EXPECT_EQ(r.headers[2].name, "cache-control");
  EXPECT_EQ(r.headers[2].value, "no-store");
}

}  // namespace
