/*
 * Makes values fit to stand after key= in a line: a first pass over the scalar values decides
 * whether quoting is needed, and a second writes the quoted, escaped form; clip shortens text by
 * scalar values.
 */
#include "logging/field.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace logging {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string field(std::string_view value) {
  bool quote = value.empty();
  for (std::size_t pos = 0; !quote && pos < value.size();) {
    bool ok = true;
    const char32_t c = util::utf8::next(value, pos, &ok);
    // Malformed bytes never force quoting; they are copied raw in either form.
    if (!ok) continue;
    quote = c == '"' || c == '=' || c == '\\' || util::utf8::is_space(c) || is_control(c);
  }
  if (!quote) return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  out.push_back('"');
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    bool ok = true;
    const char32_t c = util::utf8::next(value, pos, &ok);
    if (!ok) {
      out.push_back(value[start]);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (is_control(c)) {
      // Tab lands here as \x09, as do DEL and C1 controls.
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else {
      out.append(value.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string clip(std::string_view value, std::size_t max) {
  std::size_t pos = 0;
  // For example "héllo" with max 3 stops after é and becomes "hél…"; with max 5 or more it is
  // returned whole.
  for (std::size_t n = 0; n < max && pos < value.size(); ++n) util::utf8::next(value, pos);
  if (pos >= value.size()) return std::string(value);
  std::string out(value.substr(0, pos));
  out += "\u2026";
  return out;
}

}  // namespace logging
