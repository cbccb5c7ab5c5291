/*
 * These tests cover error::AppError from the outside: the HTTP answer each variant gives, together
 * with the single error line it logs, the kind and text chosen when a database or system error is
 * converted, and the debug form. Logging is captured by a diag::Capture created for each case.
 * Only events raised during into_response are compared, and each one by level, target and message.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "db/db.hpp"
#include "error/app_error.hpp"
#include "logging/diag.hpp"

namespace {

using error::AppError;

TEST(AppError, AnswersWithStatusPlainTextBodyAndLogLine) {
  struct Case {
    const char* name;
    AppError err;
    int status;
    std::string body;
    std::optional<std::string> logged;  // the one error line, when there is one
  };
  // NotFound logs nothing. Every 500 answer logs one error line under the "morvane::error" target,
  // made of "Internal error: " followed by the body, so for Internal that prefix shows up twice.
  // An empty NotFound text still keeps "Not found: ".
  const std::vector<Case> cases = {
      {"not found", AppError::NotFound("policy strict"), 404, "Not found: policy strict", std::nullopt},
      {"not found, empty text", AppError::NotFound(""), 404, "Not found: ", std::nullopt},
      {"internal", AppError::Internal("hash failed"), 500, "Internal error: hash failed",
       "Internal error: Internal error: hash failed"},
      {"database", AppError(db::Error(SQLITE_BUSY, "database is locked")), 500,
       "Database error: database is locked", "Internal error: Database error: database is locked"},
      {"template", AppError::Template("unknown template 'x.html'"), 500,
       "Template error: unknown template 'x.html'", "Internal error: Template error: unknown template 'x.html'"},
      {"io", AppError(std::error_code(ENOENT, std::generic_category())), 500, "IO error: No such file or directory",
       "Internal error: IO error: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diag::Capture cap;
    const http::Response r = c.err.into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The only header is content-type, so no other header may be added to these answers.
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
    const auto events = cap.events();
    if (c.logged) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, diag::Level::error);
      EXPECT_EQ(events[0].target, "morvane::error");
      EXPECT_EQ(events[0].message, *c.logged);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(AppError, ConversionsPickTheVariantAndKeepTheCarriedText) {
  const AppError from_db = db::Error(SQLITE_CORRUPT, "database disk image is malformed");
  EXPECT_EQ(from_db.kind(), AppError::Kind::Db);
  EXPECT_EQ(from_db.display(), "Database error: database disk image is malformed");

  // A std::system_error carrying EACCES is converted into the Io kind. Its "open" context is
  // dropped from display().
  const AppError from_sys = std::system_error(std::error_code(EACCES, std::generic_category()), "open");
  EXPECT_EQ(from_sys.kind(), AppError::Kind::Io);
  // Only the top-level description: the context text of the exception is not shown.
  EXPECT_EQ(from_sys.display(), "IO error: Permission denied");
}

TEST(AppError, DebugFormNamesTheVariant) {
  EXPECT_EQ(AppError::NotFound("abc").debug(), "NotFound(\"abc\")");
  // Quotes and newlines in the carried text are escaped as in a string literal, so say "hi"
  // followed by a newline shows up as "say \"hi\"\n" inside Internal(…).
  EXPECT_EQ(AppError::Internal("say \"hi\"\n").debug(), "Internal(\"say \\\"hi\\\"\\n\")");
  // For Db and Io only the variant name is checked. rfind(…, 0) == 0 means the text starts with
  // that name.
  EXPECT_EQ(AppError::Db("locked", 5).debug().rfind("Db(", 0), 0u);
  EXPECT_EQ(AppError::Io(std::error_code(ENOENT, std::generic_category())).debug().rfind("Io(", 0), 0u);
}

}  // namespace
