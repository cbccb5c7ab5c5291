/*
 * Pins down by example how parse_manifest turns manifest text into OfferedList entries, which keys
 * and values it keeps and which blocks it drops. It also covers how parse_list_file splits list
 * lines into address blocks plus an unreadable count, and how quote_path escapes a path. Manifest
 * cases are built with block() and compared on ids or fields, so each expectation is the rule it
 * covers.
 */
#include <gtest/gtest.h>

#include "iplist/ranges.hpp"
#include "iplist_feeds/iplist_feeds.hpp"

namespace {

using iplist_feeds::OfferedList;
using iplist_feeds::parse_manifest;

// A well-formed digest for blocks whose sha256 is not under test; the second test shows uppercase
// hex coming back lowercased.
const std::string kSha = std::string(64, 'a');

// Starts a block with its marker and ends it with a line feed, so blocks joined together never run
// into each other.
std::string block(const std::string& body) { return "[[lists]]\n" + body + "\n"; }

TEST(Manifest, BlocksNeedAWellFormedIdAFileAndADigest) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  const std::string ok = "file = \"x.txt\"\nsha256 = \"" + kSha + "\"\n";
  // Only text after a [[lists]] marker counts. An id must be non-empty and at most 64 characters,
  // and uppercase or underscores reject it. Only the exact key id with = is read. Surrounding
  // quotes, even doubled ones, and a trailing carriage return are stripped. A block lacking file
  // or sha256 is dropped whole.
  const std::vector<Case> cases = {
      {"", {}},
      {"id = \"a\"\n" + ok, {}},  // no [[lists]] at all
      {"# header\n[meta]\nid = \"pre\"\n" + block("id = \"spam\"\n" + ok), {"spam"}},
      {block("id = \"Spam-List\"\n" + ok) + block("id = \"spam_list\"\n" + ok), {}},
      {block("id = \"" + std::string(65, 'a') + "\"\n" + ok) + block("id = \"" + std::string(64, 'a') + "\"\n" + ok),
       {std::string(64, 'a')}},
      {block("id = \"a\"\n" + ok), {"a"}},
      {block("id = \"no-file\"\nsha256 = \"" + kSha + "\"") + block("id = \"no-sha\"\nfile = \"x\""), {}},
      {block("id = \"\"\n" + ok), {}},  // present but empty: breaks the id rule
      {block("identity = \"x\"\nids = \"y\"\nid: z\nid = \"real-1\"\n" + ok), {"real-1"}},
      {block("id = \"\"two\"\"\n" + ok), {"two"}},
      {block("id = a9-b\r\n" + ok) + block("id = \"later\"\n" + ok), {"a9-b", "later"}},
      // the marker counts wherever it stands, even inside a value
      {block("id = \"one\"\n" + ok + "description = \"see [[lists]]\"\nid = \"two\"\n" + ok), {"one", "two"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // Ids are compared in order, so a dropped block shows up as a missing id.
    for (const auto& l : parse_manifest(c.text)) ids.push_back(l.id);
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

// The first name wins, unquoted values and keys written without spaces around = are read, and an
// empty value stays empty.
TEST(Manifest, OptionalKeysDefaultsAndValueRules) {
  const std::string text = "title = \"ignored\"\n" +
                           block("id = \"spam\"\nname = \"First\"\nname = \"Second\"\nfile = lists/spam.txt\n"
                                 "sha256 = \"" + std::string(64, 'A') + "\"\nentries = 12,000\nresponse = \"Block\"\n"
                                 "licence = \"CC0\"\nattribution=\"Someone\"\nversion = \"2024.1\"\ndescription =\n") +
                           block("id = \"bots\"\nfile = \"b.txt\"\nsha256 = \"" + kSha +
                                 "\"\nentries = +7\nresponse = \" block \"") +
                           block("id = \"low\"\nfile = \"c.txt\"\nsha256 = \"" + kSha + "\"\nentries = -9223372036854775808") +
                           block("id = \"wide\"\nfile = \"d.txt\"\nsha256 = \"" + kSha +
                                 "\"\nresponse = \"\xe3\x80\x80" "block" "\xc2\xa0\"");
  auto got = parse_manifest(text);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "First");
  EXPECT_EQ(got[0].file, "lists/spam.txt");
  EXPECT_EQ(got[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(got[0].entries, 0);
  // Block with a capital letter is not kept and falls back to challenge, the same default got[2]
  // gets with no response at all.
  EXPECT_EQ(got[0].response, "challenge");
  EXPECT_EQ(got[0].licence, "CC0");
  EXPECT_EQ(got[0].attribution, "Someone");
  EXPECT_EQ(got[0].version, "2024.1");
  EXPECT_EQ(got[0].description, "");

  EXPECT_EQ(got[1].name, "bots");  // defaults to the id
  EXPECT_EQ(got[1].entries, 7);
  EXPECT_EQ(got[1].response, " block ");  // kept as written, and it acts as block
  ASSERT_TRUE(iplist::Response::parse(got[1].response));
  EXPECT_EQ(iplist::Response::Value(*iplist::Response::parse(got[1].response)), iplist::Response::Block);
  EXPECT_EQ(got[1].licence, "");
  EXPECT_EQ(got[1].version, "");

  EXPECT_EQ(got[2].entries, INT64_MIN);
  EXPECT_EQ(got[2].response, "challenge");

  // Unicode blanks around block: kept as written, and it acts as block.
  EXPECT_EQ(got[3].response, "\xe3\x80\x80" "block" "\xc2\xa0");
  ASSERT_TRUE(iplist::Response::parse(got[3].response));
  EXPECT_EQ(iplist::Response::Value(*iplist::Response::parse(got[3].response)), iplist::Response::Block);
}

TEST(Manifest, EntriesReadAsSignedSixtyFourBitNumbers) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // A leading sign is accepted and surrounding quotes are stripped. Commas, exponents, a bare
  // sign, empty text and anything past INT64_MAX all give 0.
  const std::vector<Case> cases = {{"42", 42},   {"+7", 7},      {"-3", -3},  {"12,000", 0},
                                   {"1e3", 0},   {"", 0},        {"+", 0},    {"9223372036854775807", INT64_MAX},
                                   {"9223372036854775808", 0},   {"\"15\"", 15}};
  for (const auto& c : cases) {
    auto got = parse_manifest(block("id = \"x\"\nfile = \"f\"\nsha256 = \"" + kSha + "\"\nentries = " + c.value));
    ASSERT_EQ(got.size(), 1u) << c.value;
    EXPECT_EQ(got[0].entries, c.want) << c.value;
  }
}

// Text after # or ; is a comment, and blank lines are skipped uncounted. A bad octet, non-UTF-8
// bytes or junk before the address each count as unreadable: 3 of the 10 lines are unreadable and
// 4 give blocks.
TEST(ListFile, CommentsBlanksAndUnreadableLines) {
  const std::string bytes =
      "# a header\n"
      "203.0.113.7 ; spam source\r\n"
      "\n"
      "   \t\n"
      "300.1.2.3\n"
      "198.51.100.0/24# trailing\n"
      "2001:db8::/32\n"
      "10.0.0.\xff\xfe\n"   // not UTF-8 and no address
      "\xc3\x28 192.0.2.1\n"  // an invalid sequence in front of an address
      "192.0.2.200";
  auto got = iplist_feeds::parse_list_file(bytes);
  EXPECT_EQ(got.unreadable, 3u);
  auto r = iplist::Ranges::build(got.blocks);
  auto in = [&](const char* a) { return r.contains(*iplist::Addr::parse(a)); };
  EXPECT_TRUE(in("203.0.113.7"));
  EXPECT_FALSE(in("203.0.113.8"));
  EXPECT_TRUE(in("198.51.100.9"));
  EXPECT_TRUE(in("2001:db8:1::1"));
  EXPECT_TRUE(in("192.0.2.200"));  // last line without a line feed
  EXPECT_FALSE(in("192.0.2.1"));
  EXPECT_EQ(got.blocks.size(), 4u);
}

TEST(QuotePath, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(iplist_feeds::quote_path("../x.txt"), "\"../x.txt\"");
  EXPECT_EQ(iplist_feeds::quote_path("a\"b\\c\td\re\nf\x01g\x7f"), "\"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}\"");
  EXPECT_EQ(iplist_feeds::quote_path("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
