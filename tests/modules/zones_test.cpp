/*
 * Checks the text decoders in modules::waf one table at a time, then zone_text, which chains them
 * into an ordered list of distinct variants of at most seven, and then header_text, zone_texts and
 * normalised_path. Each decoder table runs through expect_table, so any decoder taking a
 * string_view and returning a string can be tested by adding one more table. The zone_text cases
 * fix both which variants appear and their order. The path cases match the pathname a WHATWG URL
 * parser gives, so a change to path normalisation shows up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/zones.hpp"

namespace {

using modules::waf::VariantList;
using namespace std::string_literals;

// One input and the exact bytes expected; both are std::string so that cases built with the s
// suffix keep their embedded NUL bytes.
struct Case {
  std::string in;
  std::string out;
};

// EXPECT_EQ does not stop the loop, so every case is checked even after a failure, and
// PrintToString escapes control and high bytes so the failing input can be read in the message.
void expect_table(std::string (*fn)(std::string_view), const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(fn(c.in), c.out) << "input: " << testing::PrintToString(c.in);
}

// Each maximal invalid subpart becomes one replacement character. For example, "\xE2\x89x" starts
// a three-byte sequence that "x" breaks, so it gives one replacement and then "x". In "\xC0\xAF"
// and "\xED\xA0\x80", each byte after the lead is out of range for that lead, so each byte gets
// its own replacement.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  expect_table(modules::waf::lossy_utf8, {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                     // truncated at the end
      {"\xE2\x89", "\xEF\xBF\xBD"},                    // one replacement for a truncated sequence
      {"\xE2\x89x", "\xEF\xBF\xBDx"},                  // the breaking byte is kept
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong lead byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xA0", "\xEF\xBF\xBD"},
  });
}

// Only a "%" followed by two hex digits is decoded, and only in one pass. A "+" is left alone. The
// decoded bytes are then read as UTF-8, so "%C3%A9" joins into one character while a lone "%FF"
// becomes a replacement character.
TEST(PercentDecode, DecodesTwoHexDigitsAndLeavesTheRest) {
  expect_table(modules::waf::percent_decode, {
      {"no percent+here", "no percent+here"},
      {"%3Cscript%3e", "<script>"},
      {"%253C", "%3C"},  // once only
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},    // decoding goes on right after a lone "%"
      {"a+b", "a+b"},
      {"%00x", "\0x"s},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},  // the byte read as UTF-8
  });
}

// Traced numbers: "%uFF1C" takes the fullwidth branch, 0x1C + 0x20 = 0x3C, which is "<". "%u4E2D"
// keeps only its low byte 0x2D. Plain "%XX" escapes are decoded in the same pass, and the "u" may
// be either case.
TEST(PercentUDecode, TakesTheLowByteAndFoldsFullwidthForms) {
  expect_table(modules::waf::percent_u_decode, {
      {"%u003Cscript%u003E", "<script>"},
      {"%uFF1C", "<"},          // 0x1C + 0x20
      {"%Uff1c", "<"},
      {"%uFFE0", "\x00"s},      // 0xE0 + 0x20 wraps to 0x00
      {"%u0041%42", "AB"},
      {"%u004", "%u004"},       // too short: neither form applies
      {"%u00zz", "%u00zz"},
      {"%u12", "%u12"},
      {"%41%u", "A%u"},
      {"%u4E2D", "-"},          // only the low byte survives
  });
}

// Numeric entities keep their value modulo 256, so 0x13C gives 0x3C. A decimal value past 32 bits
// saturates instead of wrapping. The five names match in any case, and the semicolon is optional.
// Output is never rescanned, so "&amp;lt;" stops at "&lt;", and an incomplete prefix such as "&qu"
// stays literal.
TEST(HtmlEntityDecode, NumericAndTheFiveNames) {
  expect_table(modules::waf::html_entity_decode, {
      {"no entity", "no entity"},
      {"&lt;script&gt;", "<script>"},
      {"&#x3c;script&#62;", "<script>"},
      {"&#60;&#x3c;&#x13c;", "<<<"},  // value modulo 256
      {"&LT", "<"},
      {"&Lt;x", "<x"},
      {"&foo;", "&foo;"},
      {"&amp;lt;", "&lt;"},           // never scanned again
      {"&quot;&QUOT&amp&gt", "\"\"&>"},
      {"&nbsp;", "\xEF\xBF\xBD"},     // a lone 0xA0 byte read as UTF-8
      {"&", "&"},
      {"&#", "&#"},
      {"&#x", "&#x"},
      {"&#xg", "&#xg"},
      {"&#;", "&#;"},
      {"&#65", "A"},
      {"&#65x", "Ax"},
      {"&#4294967361;", "\xEF\xBF\xBD"},  // 2^32+65 saturates at 2^32-1 (low byte 0xFF), not wraps to "A"
      {"&#x41;;", "A;"},
      {"&qu", "&qu"},
      {"&am", "&am"},
      {"&g", "&g"},
  });
}

// Octal takes at most three digits, and the value is cut to a byte: \777 is 511, whose low byte is
// 0xFF, which is then read as UTF-8. In "\\3c script", "\3" is octal 3 and "c" is ordinary text.
// An escape too short to be hex keeps only its letter, and a trailing backslash stays.
TEST(JsDecode, EscapesOfEveryKind) {
  expect_table(modules::waf::js_decode, {
      {"no escape", "no escape"},
      {"\\x3cscript\\x3e", "<script>"},
      {"\\u003cscript\\u003e", "<script>"},
      {"\\74script\\76", "<script>"},
      {"\\101", "A"},
      {"\\777", "\xEF\xBF\xBD"},       // 0xFF, then read as UTF-8
      {"\\0", "\0"s},
      {"\\1234", "S4"},                 // at most three octal digits
      {"\\q", "q"},
      {"\\x4", "x4"},                   // not enough hex digits: the letter itself
      {"\\u12", "u12"},
      {"\\uFF1C", "<"},
      {"\\a\\b\\f\\n\\r\\t\\v", "\x07\x08\x0C\x0A\x0D\x09\x0B"},
      {"end\\", "end\\"},
      {"\\\\", "\\"},
      {"\\3c script", "\x03" "c script"},
  });
}

// A hex escape takes one to six digits and keeps the low byte. For example, "\\3cab12x" reads
// 0x3CAB12, which gives 0x12, and then "x". One following space, tab or newline is consumed with
// it. A backslash before LF, CRLF or LF CR drops both, but in LF LF the second LF is a separate
// line end and remains.
TEST(CssUnescape, HexLineContinuationsAndLiterals) {
  expect_table(modules::waf::css_unescape, {
      {"plain", "plain"},
      {"\\3c script", "<script"},       // one white space after the escape belongs to it
      {"\\3cscript", "<script"},        // the run of hex digits stops at "s"
      {"\\3cab12x", "\x12x"},          // six digits, the last two kept
      {"\\00003c\\00003e", "<>"},
      {"\\0000003c", "\x00" "3c"s},     // six digits at most
      {"\\3c\tx", "<x"},
      {"\\3c\nx", "<x"},
      {"\\3c  x", "< x"},
      {"a\\\nb", "ab"},
      {"a\\\r\nb", "ab"},
      {"a\\\n\rb", "ab"},
      {"a\\\n\nb", "a\nb"},             // LF LF is two line ends
      {"\\g", "g"},
      {"end\\", "end\\"},
  });
}

TEST(RemoveNulls, DropsEveryNul) {
  expect_table(modules::waf::remove_nulls, {{"ja\0va\0"s, "java"}, {"none", "none"}});
}

// The raw text, whether form decoding (plus to space) applies, and the full expected variant list
// in order.
struct ZoneCase {
  std::string raw;
  bool form;
  VariantList variants;
};

// Each list starts with the raw text and gains a decoded text only when it differs from every
// earlier one, so an input with nothing to decode yields a single entry. The order in each
// expected list is part of the contract.
TEST(ZoneText, VariantListsInOrder) {
  const std::vector<ZoneCase> cases = {
      {"", true, {""}},
      {"plain text", true, {"plain text"}},
      {"a+b", true, {"a+b", "a b"}},
      {"a+b", false, {"a+b"}},
      {"%253Cscript", true, {"%253Cscript", "%3Cscript", "<script"}},
      {"%u003Cscript%u003E", true, {"%u003Cscript%u003E", "<script>"}},
      {"%uFF1C", true, {"%uFF1C", "<"}},
      {"&lt;script&gt;", true, {"&lt;script&gt;", "<script>"}},
      {"&#x3c;script&#62;", false, {"&#x3c;script&#62;", "<script>"}},
      {"\\x3cscript\\x3e", false, {"\\x3cscript\\x3e", "<script>"}},
      {"\\u003cscript\\u003e", true, {"\\u003cscript\\u003e", "<script>"}},
      {"\\74script\\76", true, {"\\74script\\76", "<script>"}},
      {"\\3c script", false, {"\\3c script", "\x03" "c script"}},
      {"\\\\3c script", false, {"\\\\3c script", "<script", "\\3c script"}},
      {"ja%00vascript", true, {"ja%00vascript", "ja\0vascript"s, "javascript"}},
      // Every step gives a new text: the list is full at seven.
      {"+%253C%u0026lt;\\x41\\\\3c ", true,
       {"+%253C%u0026lt;\\x41\\\\3c ", " %253C%u0026lt;\\x41\\\\3c ", " %3C%u0026lt;\\x41\\\\3c ",
        " <%u0026lt;\\x41\\\\3c ", " %3C&lt;\\x41\\\\3c ", " %3C<A<", " %3C<A\\3c "}},
      {"%26amp;lt;", true, {"%26amp;lt;", "&amp;lt;", "&lt;"}},
  };
  for (const auto& c : cases) {
    auto got = modules::waf::zone_text(c.raw, c.form);
    EXPECT_EQ(got, c.variants) << "raw: " << testing::PrintToString(c.raw) << " form " << c.form;
    // The cap is checked separately so that a case with a wrong list still reports whether it
    // stayed within seven.
    EXPECT_LE(got.size(), 7u);
  }
}

// These inputs have no percent, ampersand or backslash. With form off, the plus in "a+b" adds no
// variant either.
TEST(ZoneText, QuickPathGivesOneTextForTextsWithoutSpecialBytes) {
  for (std::string raw : {"", "GET /index.html", "<script>alert(1)</script>", "a+b"}) {
    auto got = modules::waf::zone_text(raw, false);
    ASSERT_EQ(got.size(), 1u) << raw;
    EXPECT_EQ(got[0], raw);
  }
}

// push_unique appends only a text not yet in the list, so the first occurrence keeps its position.
TEST(ZoneText, PushUniqueKeepsTheFirstOfEqualTexts) {
  VariantList l{"a"};
  modules::waf::push_unique(l, "b");
  modules::waf::push_unique(l, "a");
  modules::waf::push_unique(l, "b");
  EXPECT_EQ(l, (VariantList{"a", "b"}));
}

// Values are grouped under the first spelling of each name, matched case-insensitively, in order
// of first arrival: Host, Accept (a/b, c/d), X-Tag (one, two), X-Tab. Each value is joined with
// one space. A value with a control byte other than tab, or a byte above 0x7E, is dropped
// entirely.
TEST(HeaderText, GroupsByFirstArrivalAndSkipsNonPrintableValues) {
  std::vector<http::Header> h = {
      {"Host", "example.test"}, {"Accept", "a/b"}, {"X-Tag", "one"}, {"accept", "c/d"},
      {"X-Bin", "caf\xC3\xA9"},  // a byte above 0x7E: left out entirely
      {"X-Ctl", "a\x01" "b"},    // a control byte: left out
      {"X-Tab", "a\tb"},         // a tab is kept
      {"X-Tag", "two"},
  };
  EXPECT_EQ(modules::waf::header_text(h), "example.test a/b c/d one two a\tb");
  EXPECT_EQ(modules::waf::header_text({}), "");
}

// The url zone appends "?query" only for a non-null, non-empty query. args falls back to a single
// empty text. The body and query get form decoding, while the header "v+w" keeps its plus.
TEST(ZoneTexts, UrlJoinsAQueryOnlyWhenItIsNotEmpty) {
  const std::string empty, q = "a=1+2";
  auto z = modules::waf::zone_texts("/p", &empty, "", {});
  EXPECT_EQ(z.url, (VariantList{"/p"}));
  EXPECT_EQ(z.args, (VariantList{""}));
  z = modules::waf::zone_texts("/p", nullptr, "", {});
  EXPECT_EQ(z.url, (VariantList{"/p"}));
  EXPECT_EQ(z.args, (VariantList{""}));
  z = modules::waf::zone_texts("/p", &q, "x=%41", {{"H", "v+w"}});
  EXPECT_EQ(z.url, (VariantList{"/p?a=1+2", "/p?a=1 2"}));
  EXPECT_EQ(z.args, (VariantList{"a=1+2", "a=1 2"}));
  EXPECT_EQ(z.body, (VariantList{"x=%41", "x=A"}));
  EXPECT_EQ(z.headers, (VariantList{"v+w"}));
  // The body is read as UTF-8 first.
  z = modules::waf::zone_texts("/p", nullptr, "\xFF", {});
  EXPECT_EQ(z.body, (VariantList{"\xEF\xBF\xBD"}));
}

struct PathCase {
  std::string path;
  // Holds nullopt when the full URL fails to parse, in which case the raw path is expected back
  // unchanged.
  std::optional<std::string> normalised;  // nullopt: the URL does not parse, the raw path stays
};

// Expected values are the pathname a WHATWG URL parser gives for "http://host.invalid" + path.
const PathCase kPathCases[] = {
    {std::string("", 0), "/"},
    {std::string("/", 1), "/"},
    {std::string("/api", 4), "/api"},
    {std::string("/api/", 5), "/api/"},
    {std::string("/apiary", 7), "/apiary"},
    {std::string("/x/../upload/a", 14), "/upload/a"},
    {std::string("/x/./y", 6), "/x/y"},
    {std::string("/./a", 4), "/a"},
    {std::string("/..", 3), "/"},
    {std::string("/../..", 6), "/"},
    {std::string("/a/..", 5), "/"},
    {std::string("/a/.", 4), "/a/"},
    {std::string("/a/b/../../c", 12), "/c"},
    {std::string("/a/%2e%2E/b", 11), "/b"},
    {std::string("/a/%2E/b", 8), "/a/b"},
    {std::string("/a/.%2e/b", 9), "/b"},
    {std::string("/a/%2e./b", 9), "/b"},
    {std::string("/a/..%2f/b", 10), "/a/..%2f/b"},
    {std::string("/a/...", 6), "/a/..."},
    {std::string("/\\a\\..\\b", 8), "//b"},
    {std::string("\\upload\\a", 9), "/upload/a"},
    {std::string("/a//b", 5), "/a//b"},
    {std::string("//a/../b", 8), "//b"},
    {std::string("/a b", 4), "/a%20b"},
    {std::string("/a\"b", 4), "/a%22b"},
    {std::string("/a<b>c", 6), "/a%3Cb%3Ec"},
    {std::string("/a`b", 4), "/a%60b"},
    {std::string("/a{b}", 5), "/a%7Bb%7D"},
    {std::string("/a^b", 4), "/a^b"},
    {std::string("/a|b", 4), "/a|b"},
    {std::string("/a[b]", 5), "/a[b]"},
    {std::string("/a'b", 4), "/a'b"},
    {std::string("/a%20b", 6), "/a%20b"},
    {std::string("/a%zz", 5), "/a%zz"},
    {std::string("/a%", 3), "/a%"},
    {std::string("/\xc3""\xa9""", 3), "/%C3%A9"},
    {std::string("/a\x00""b", 4), "/a%00b"},
    {std::string("/a\x01""b", 4), "/a%01b"},
    {std::string("/a\x7f""b", 4), "/a%7Fb"},
    {std::string("/a\x09""b", 4), "/ab"},
    {std::string("/a\x0a""b", 4), "/ab"},
    {std::string("/a\x0d""b", 4), "/ab"},
    {std::string("/a ", 3), "/a"},
    {std::string("/a\x01""", 3), "/a"},
    {std::string(" /a", 3), std::nullopt},
    {std::string("/a#frag", 7), "/a"},
    {std::string("/a#", 3), "/a"},
    {std::string("/%23", 4), "/%23"},
    {std::string("/~user/;x=1", 11), "/~user/;x=1"},
    {std::string("/a:b@c", 6), "/a:b@c"},
    {std::string("/a$&+,=", 7), "/a$&+,="},
    {std::string("/a%2F..%2Fb", 11), "/a%2F..%2Fb"},
    {std::string("/upload", 7), "/upload"},
    {std::string("/UPLOAD/a", 9), "/UPLOAD/a"},
    {std::string("/a/b/./../c/", 12), "/a/c/"},
    {std::string("x", 1), "/"},
    {std::string("x/y", 3), "/y"},
    {std::string(":80/x", 5), "/x"},
    {std::string(":abc/x", 6), std::nullopt},
    {std::string("@h/x", 4), "/x"},
    {std::string(".5", 2), std::nullopt},
    {std::string("/\xc3""\xbf""", 3), "/%C3%BF"},
    {std::string("/\xe4""\xb8""\xad""", 4), "/%E4%B8%AD"},
    {std::string("/\xf0""\x9f""\x98""\x80""", 5), "/%F0%9F%98%80"},
    // Bytes that are not UTF-8 are read as U+FFFD first.
    {std::string("/a\xFF", 3), "/a%EF%BF%BD"},
    {std::string(" /\xFF", 3), std::nullopt},  // kept byte for byte when it does not parse
};

// For example, backslashes count as slashes, so "/\\a\\..\\b" gives "//b". A leading space makes
// the URL fail, so the raw bytes, even invalid UTF-8, come back as they were.
TEST(NormalisedPath, FollowsTheWhatwgPathRules) {
  for (const auto& c : kPathCases) {
    EXPECT_EQ(modules::waf::normalised_path(c.path), c.normalised.value_or(c.path))
        << "path: " << testing::PrintToString(c.path);
  }
}

}  // namespace
