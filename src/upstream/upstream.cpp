#include "upstream/upstream.hpp"

#include <charconv>
#include <optional>

namespace upstream {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> read_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<Upstream> parse_pool(std::string_view text) {
  std::vector<Upstream> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    auto id = read_i64(line.substr(0, sp));
    if (!id) continue;
    std::string_view rest = line.substr(sp + 1);
    std::string_view url = trim(rest);
    int64_t weight = 1;
    if (auto last = rest.rfind(' '); last != std::string_view::npos) {
      url = trim(rest.substr(0, last));
      weight = read_i64(trim(rest.substr(last + 1))).value_or(1);
    }
    if (weight < 1) weight = 1;
    if (url.empty()) continue;
    out.push_back({*id, std::string(url), weight});
  }
  return out;
}

}  // namespace upstream
