// AppError: the one error type of the management handlers, with its texts and its plain-text answer.
#pragma once

#include <string>
#include <system_error>

#include "http/message.hpp"

namespace db {
struct Error;
}

namespace error {

class AppError {
 public:
  // The variants, in declaration order.
  enum class Kind { Db, Template, Io, Internal, NotFound };

  // A failed pool or query call: "Database error: {}" with SQLite's text.
  AppError(const db::Error& e);  // NOLINT: converts implicitly, so handlers pass it on as it comes
  // An I/O failure: "IO error: {}" with the system's description.
  AppError(const std::system_error& e);  // NOLINT
  AppError(std::error_code ec);          // NOLINT

  // Builders for each variant. `code` is the driver's result code, kept for the debug form only.
  static AppError Db(std::string description, int code = 0);
  // A template-engine failure; `description` is the engine's own display text.
  static AppError Template(std::string description);
  static AppError Io(std::error_code ec);
  static AppError Internal(std::string text);
  // An object named in the request path that does not exist.
  static AppError NotFound(std::string text);

  Kind kind() const { return kind_; }
  // The carried value's own display text (the driver's, engine's or system's text, or the text).
  const std::string& detail() const { return detail_; }

  // "Database error: {}", "Template error: {}", "IO error: {}", "Internal error: {}", "Not found: {}".
  std::string display() const;
  // The variant name and the carried value's debug form in parentheses, e.g. NotFound("abc").
  std::string debug() const;

  // The answer: 404 for NotFound (not logged), else 500 after one error line "Internal error: {}"
  // (target morvane::error); body the display text, content type "text/plain; charset=utf-8".
  http::Response into_response() const;

 private:
  AppError(Kind k, std::string detail, int code) : kind_(k), detail_(std::move(detail)), code_(code) {}

  Kind kind_;
  std::string detail_;
  int code_ = 0;  // database result code or errno value, for the debug form
};

}  // namespace error
