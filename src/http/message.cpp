/*
 * Provides case-insensitive header lookup for requests and responses, path-parameter access,
 * header replacement and the plain-text and HTML response builders.
 */
#include "http/message.hpp"

#include <algorithm>

namespace http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII A-Z is folded, by adding 32 ('A' is 65, 'a' is 97). Bytes of 128 and up are
    // compared unchanged.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

size_t Request::header_count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); }));
}

const std::string& Request::param(const std::string& name) const {
  // The static empty string keeps the returned reference valid after the call when the parameter
  // is absent.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

Response& Response::set(std::string_view name, std::string_view value) {
  // Because the old headers are erased first, the new header ends up last in the list rather than
  // in the old one's place.
  erase(name);
  headers.push_back({std::string(name), std::string(value)});
  return *this;
}

Response& Response::add(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

void Response::erase(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response html(int status, std::string body) {
  Response r;
  r.status = status;
  r.set("content-type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace http
