/*
 * Compiles rule patterns with RE2, keeping RE2's own error logging off so a bad pattern yields
 * only the returned error text.
 */
#include "regex/regex.hpp"

namespace regex {

re2::RE2::Options options() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

util::Result<std::shared_ptr<const re2::RE2>> compile(std::string_view pattern) {
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options());
  if (!re->ok()) return util::err(re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace regex
