/*
 * Tests regex::compile: patterns a linear-time engine can run compile, while back-references,
 * look-ahead and an inverted repetition range are refused with the exact error text. The default
 * options are case-sensitive, match "." against a whole UTF-8 code point, and leave error logging
 * to the caller.
 */
#include <gtest/gtest.h>

#include "regex/regex.hpp"

namespace {

TEST(RegexCompile, RefusesWhatALinearTimeEngineCannotDoAndSaysWhy) {
  struct Case {
    std::string pattern;
    std::string error;  // "" when it compiles
  };
  const Case cases[] = {
      {"(?i)union\\s+select", ""},
      {"\\pL+", ""},
      {"(unclosed", "missing ): (unclosed"},
      {"(a)\\1", "invalid escape sequence: \\1"},       // back-references
      {"a(?=b)", "invalid perl operator: (?="},          // look-ahead
      {"x{2,1}", "invalid repetition size: {2,1}"},
  };
  // An empty expected error means the pattern must compile; otherwise compile must fail with
  // exactly that text.
  for (const auto& c : cases) {
    auto r = regex::compile(c.pattern);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.pattern << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.pattern;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RegexCompile, DefaultOptionsAreCaseSensitiveAndUnicodeAware) {
  auto re = regex::compile("^.caf\xC3\xA9$");
  ASSERT_TRUE(re.ok());
  // The compiled result is dereferenced twice to reach the RE2 object; the second subject differs
  // only in letter case, so a case-sensitive pattern rejects it.
  EXPECT_TRUE(re2::RE2::PartialMatch("xcaf\xC3\xA9", **re));  // "." is one code point
  EXPECT_FALSE(re2::RE2::PartialMatch("xCAF\xC3\x89", **re));
  // With log_errors off RE2 writes nothing itself, so failures reach the caller only through
  // error().
  EXPECT_FALSE(regex::options().log_errors());
}

}  // namespace
