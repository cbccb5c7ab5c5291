/*
 * Implements AppError's constructors, its two text forms and its HTTP answer. Each constructor or
 * builder stores a kind, a detail text and a code; display() puts a label per kind before the
 * detail, debug() wraps the detail, escaped by quoted(), in a form named after the variant, and
 * into_response() sends display() as a 404 or as a logged 500.
 */
#include "error/app_error.hpp"

#include <fmt/format.h>

#include "db/db.hpp"
#include "logging/diag.hpp"

namespace error {
namespace {

// The text in double quotes with backslash escapes, as a debug form shows a string.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace

AppError::AppError(const db::Error& e) : AppError(Kind::Db, e.what(), e.code) {}
// Both I/O forms keep the numeric error value as the code and the category's message as the
// detail.
AppError::AppError(const std::system_error& e) : AppError(Kind::Io, e.code().message(), e.code().value()) {}
AppError::AppError(std::error_code ec) : AppError(Kind::Io, ec.message(), ec.value()) {}

AppError AppError::Db(std::string description, int code) { return {Kind::Db, std::move(description), code}; }
AppError AppError::Template(std::string description) { return {Kind::Template, std::move(description), 0}; }
AppError AppError::Io(std::error_code ec) { return AppError(ec); }
AppError AppError::Internal(std::string text) { return {Kind::Internal, std::move(text), 0}; }
AppError AppError::NotFound(std::string text) { return {Kind::NotFound, std::move(text), 0}; }

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Db: return "Database error: " + detail_;
    case Kind::Template: return "Template error: " + detail_;
    case Kind::Io: return "IO error: " + detail_;
    case Kind::Internal: return "Internal error: " + detail_;
    case Kind::NotFound: return "Not found: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators, since every listed kind returns
  // inside the switch.
  return detail_;
}

std::string AppError::debug() const {
  switch (kind_) {
    case Kind::Db: return fmt::format("Db(Error {{ code: {}, message: {} }})", code_, quoted(detail_));
    case Kind::Template: return fmt::format("Template(Error {{ message: {} }})", quoted(detail_));
    case Kind::Io: return fmt::format("Io(Error {{ code: {}, message: {} }})", code_, quoted(detail_));
    case Kind::Internal: return "Internal(" + quoted(detail_) + ")";
    case Kind::NotFound: return "NotFound(" + quoted(detail_) + ")";
  }
  return detail_;
}

http::Response AppError::into_response() const {
  std::string body = display();
  if (kind_ == Kind::NotFound) return http::text(404, std::move(body));
  diag::error("morvane::error", "Internal error: " + body);
  return http::text(500, std::move(body));
}

}  // namespace error
