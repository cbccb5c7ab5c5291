/*
 * Checks by example the logging text helpers: field() quoting values so one event cannot be split
 * or forged, clip() cutting by characters, and hostname_from() reading a file with a fallback. It
 * also covers the diagnostic log's level parsing and its one-line-per-event output. The last test
 * relies on stdout_of redirecting descriptor 1 into a temporary file and flushing the diagnostic
 * log and stdio before reading it back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "logging/diag.hpp"
#include "logging/field.hpp"
#include "logging/logger.hpp"
#include "support/support.hpp"

namespace {

TEST(Field, QuotesAndEscapesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A value stays bare unless it is empty or holds whitespace (Unicode blanks included), =, a
  // quote, a backslash or a control character. Backslashes and quotes are escaped, and line feed
  // and carriage return become \n and \r. Other controls, C1 included, become \x plus two
  // uppercase hex digits.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"200", "200"},
      {"GET", "GET"},
      {"/a/b?c&d", "/a/b?c&d"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                       // non-ASCII letters need nothing
      {"a b", "\"a b\""},
      {"a\xc2\xa0" "b", "\"a\xc2\xa0" "b\""},               // no-break space
      {"a\xe3\x80\x80" "b", "\"a\xe3\x80\x80" "b\""},       // ideographic space
      {"a\xe2\x80\xa8" "b", "\"a\xe2\x80\xa8" "b\""},       // line separator: quoted, kept
      {"k=v", "\"k=v\""},
      {"x\"y", "\"x\\\"y\""},
      {"\\", "\"\\\\\""},
      {"\\\"", "\"\\\\\\\"\""},                               // backslashes doubled first
      // Line breaks and other control characters cannot forge a second line.
      {"a\nb", "\"a\\nb\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"ok\nuser=admin action=delete", "\"ok\\nuser=admin action=delete\""},
      {"a\tb", "\"a\\x09b\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"a\x1b[31m", "\"a\\x1B[31m\""},
      {"a\x7f", "\"a\\x7F\""},
      {"a\xc2\x85" "b", "\"a\\x85b\""},                     // next line (C1 control)
      {"\\n", "\"\\\\n\""},                                   // a typed backslash-n stays distinguishable
      {"bad\xff", "bad\xff"},                                 // malformed bytes pass through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(logging::field(c.in), c.out);
  }
}

TEST(Clip, CutsByCharactersAndAddsAnEllipsis) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // max counts code points, not bytes; a longer input is cut to max of them and U+2026 is
  // appended, so max 0 on non-empty text leaves only the ellipsis.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"", 0, ""},
      {"a", 0, "\u2026"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},  // é counts as one
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9\u2026"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80\u2026"},           // outside the BMP: one character
      {"ab", 10, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " / " + std::to_string(c.max));
    EXPECT_EQ(logging::clip(c.in, c.max), c.out);
  }
}

TEST(Hostname, TrimmedFileOrTheDefault) {
  testsupport::TempDir dir;
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string expected;
  };
  // Surrounding whitespace is trimmed; an empty, blank or missing file gives morvane.
  const std::vector<Case> cases = {
      {"host1\n", "host1"},
      {"  web-02 \r\n", "web-02"},
      {"", "morvane"},
      {" \n\t\n", "morvane"},
      {std::nullopt, "morvane"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir / ("hostname" + std::to_string(n++));
    if (c.content) dir.write(path.filename().string(), *c.content);
    EXPECT_EQ(logging::hostname_from(path), c.expected);
  }
}

TEST(DiagnosticLog, LevelFilterFromTheEnvironment) {
  struct Case {
    const char* text;
    diag::Level level;
  };
  // Names match case-insensitively after trimming; anything unrecognised, including empty text or
  // a target=level form, gives info.
  const std::vector<Case> cases = {
      {"trace", diag::Level::trace}, {"debug", diag::Level::debug}, {"info", diag::Level::info},
      {"warn", diag::Level::warn},   {"error", diag::Level::error}, {"off", diag::Level::off},
      {"DEBUG", diag::Level::debug}, {" warn ", diag::Level::warn}, {"", diag::Level::info},
      {"verbose", diag::Level::info}, {"morvane=debug", diag::Level::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(diag::parse_level(c.text), c.level);
  }
  ::setenv("MORVANE_LOG", "nonsense", 1);
  diag::init();
  EXPECT_EQ(diag::level(), diag::Level::info);
  ::setenv("MORVANE_LOG", "error", 1);
  diag::init();
  EXPECT_EQ(diag::level(), diag::Level::error);
  ::unsetenv("MORVANE_LOG");
  // With MORVANE_LOG unset, init gives info again, the level later tests see.
  diag::init();
  EXPECT_EQ(diag::level(), diag::Level::info);
}

}  // namespace

namespace {

// Everything the diagnostic log writes to standard output while `f` runs.
template <class F>
std::string stdout_of(F f) {
  testsupport::TempDir dir;
  const auto path = dir / "out";
  // Flushes pending stdio first so nothing written before f lands in the captured file.
  std::fflush(stdout);
  // Keeps a copy of descriptor 1 so the real standard output can be restored afterwards.
  const int saved = ::dup(1);
  FILE* file = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(file), 1);
  f();
  // Flushed while descriptor 1 still points at the file, so lines the diagnostic log held back are
  // captured.
  diag::flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(file);
  return testsupport::read_file(path);
}

TEST(DiagnosticLog, OneLinePerEventWithTimeLevelTargetMessageAndFields) {
  // Set explicitly so the debug event below is filtered whatever earlier tests left.
  diag::set_level(diag::Level::info);
  const std::string out = stdout_of([] {
    diag::info("morvane::test", "first\nforged line", {{"host", "a\r\nb"}, {"n", 3}, {"plain", "x"}});
    diag::debug("morvane::test", "below the filter");
    diag::warn("morvane::test", "second");
  });
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  const std::string first = out.substr(0, out.find('\n'));
  // The message's line feed and the field's CR LF are escaped, keeping the event on one line;
  // fields follow in the order given, numbers unquoted.
  EXPECT_NE(first.find(" info  morvane::test: first\\nforged line host=\"a\\r\\nb\" n=3 plain=x"), std::string::npos)
      << first;
  // The time comes first, in UTC.
  EXPECT_EQ(first.size() > 24 && first[4] == '-' && first[10] == 'T' && first[23] == 'Z', true) << first;
  // A warn event prints its level as warning.
  EXPECT_NE(out.find(" warning morvane::test: second\n"), std::string::npos) << out;
}

}  // namespace
