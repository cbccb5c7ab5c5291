/*
 * Turns raw request parts into typed values or Rejections. The query and form readers
 * percent-decode urlencoded text into ordered name/value pairs and wrap them in Fields, which
 * carries the status that its later lookups reject with: 400 for a query, 422 for a form.
 * read_body pulls a streamed body in 64 KiB chunks under req.body_limit and stores it back in the
 * request. Both form readers check the content type and then go through read_body. Every decoded
 * name and value must be valid UTF-8.
 */
#include "http/extract.hpp"

#include <boost/system/system_error.hpp>

#include <charconv>
#include <unordered_set>

#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace http {
namespace {

// The optional leading '+' is stripped because from_chars refuses it, and the whole text must be
// consumed. So "12a", "", "+" and values outside the int64_t range all give nullopt.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only the media type before any ';' is compared, trimmed and in any case, so
// "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches.
bool is_form_content_type(const Request& req) {
  auto ct = req.header("content-type");
  if (!ct) return false;
  std::string_view v = *ct;
  auto semi = v.find(';');
  v = v.substr(0, semi);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return iequals(v, "application/x-www-form-urlencoded");
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The check i + 2 < s.size() makes sure both hex digits exist. A '%' too near the end, or one
    // followed by a non-hex digit, is copied as a literal '%'. For example, "%4" stays "%4" and
    // "%41" becomes "A".
    if (c == '%' && i + 2 < s.size()) {
      int hi = util::hex_value(s[i + 1]), lo = util::hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      out.push_back(c);
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // UTF-8 is checked only after decoding, so an escape such as "%FF" that yields an invalid
  // sequence rejects the whole text.
  if (!util::utf8::valid(out)) return std::nullopt;
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each byte outside the unreserved set becomes three characters, high nibble first, so a
      // space (0x20) gives "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_urlencoded(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The <= allows one last pass for the text after the final '&'. An empty input makes a single
  // pass over an empty piece and returns an empty vector.
  while (pos <= s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view piece = s.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto name = percent_decode(piece.substr(0, eq), true);
    // Only the first '=' splits a piece, so "a=b=c" gives name "a" and value "b=c".
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percent_decode(piece.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Scanning backwards makes the last of a repeated name win: "a=1&a=2" gives "2".
std::optional<std::string> Fields::get(std::string_view name) const {
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

std::vector<std::string> Fields::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == name) out.push_back(v);
  return out;
}

Outcome<std::string> Fields::required(std::string_view name) const {
  if (auto v = get(name)) return *v;
  return Rejection{status_, "missing field `" + std::string(name) + "`"};
}

Outcome<std::optional<int64_t>> Fields::opt_i64(std::string_view name) const {
  auto v = get(name);
  if (!v) return std::optional<int64_t>();
  if (auto n = parse_i64(*v)) return std::optional<int64_t>(*n);
  return Rejection{status_, "field `" + std::string(name) + "` is not a whole number"};
}

Outcome<int64_t> Fields::i64(std::string_view name) const {
  // When the field is present but is not a number, opt_i64's rejection is kept. Only an absent
  // field becomes the missing-field rejection.
  auto v = opt_i64(name);
  if (!v) return v.rejection();
  if (!v.value()) return Rejection{status_, "missing field `" + std::string(name) + "`"};
  return *v.value();
}

std::map<std::string, std::string> Fields::last_values() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : pairs_) out[k] = v;
  return out;
}

Outcome<Fields> query(const Request& req) {
  auto pairs = parse_urlencoded(req.query);
  if (!pairs) return Rejection{400, "Query string is not valid UTF-8"};
  return Fields(std::move(*pairs), 400);
}

std::string path_text(const Request& req, const std::string& name) { return req.param(name); }

Outcome<int64_t> path_i64(const Request& req, const std::string& name) {
  const std::string& v = req.param(name);
  // Only plain digits with an optional minus sign are integers in a path.
  std::string_view s = v;
  // parse_i64 would accept a leading '+', so it is refused here first. An empty parameter, which
  // is what a route without it gives, also rejects.
  if (!s.empty() && s.front() != '+')
    if (auto n = parse_i64(s)) return *n;
  return Rejection{400, "Path parameter `" + name + "` is not a whole number"};
}

boost::asio::awaitable<Outcome<std::string>> read_body(Request& req) {
  auto too_large = [] { return Rejection{413, "Request body too large"}; };
  if (!req.body_source) {
    if (req.body_limit && req.body.size() > *req.body_limit) co_return too_large();
    co_return req.body;
  }
  // A declared length over the limit is refused before a byte is read.
  if (auto cl = req.header("content-length"); cl && req.body_limit) {
    // Only a well-formed, non-negative Content-Length is used for this early refusal. Otherwise
    // the running count in the loop enforces the limit.
    if (auto n = parse_i64(*cl); n && *n >= 0 && static_cast<uint64_t>(*n) > *req.body_limit) co_return too_large();
  }
  std::string body;
  // One reusable 64 KiB buffer is used. The limit is checked after each append, so at most one
  // chunk past the limit is held before refusing.
  std::string chunk(64 * 1024, '\0');
  try {
    for (;;) {
      size_t n = co_await req.body_source->read_some(chunk.data(), chunk.size());
      if (n == 0) break;
      body.append(chunk.data(), n);
      if (req.body_limit && body.size() > *req.body_limit) co_return too_large();
    }
  } catch (const boost::system::system_error& e) {
    co_return Rejection{400, std::string("Could not read the request body: ") + e.what()};
  }
  // Dropping the source and storing the body makes a later call, or another reader, take the
  // buffered branch and get the same bytes.
  req.body_source.reset();
  req.body = body;
  co_return body;
}

boost::asio::awaitable<Outcome<Fields>> read_form(Request& req) {
  if (!is_form_content_type(req))
    co_return Rejection{415, "Expected a form body (Content-Type: application/x-www-form-urlencoded)"};
  auto body = co_await read_body(req);
  if (!body) co_return body.rejection();
  auto pairs = parse_urlencoded(*body);
  if (!pairs) co_return Rejection{422, "Form body is not valid UTF-8"};
  // A set, not a pairwise scan: a 2 MiB body can hold hundreds of thousands of names, and this form
  // is read before any sign-in.
  std::unordered_set<std::string_view> seen;
  // The set holds views into the strings inside *pairs, which stay in place until the loop ends.
  for (const auto& [name, value] : *pairs)
    if (!seen.insert(name).second) co_return Rejection{422, "Form body names a field twice: `" + name + "`"};
  co_return Fields(std::move(*pairs), 422);
}

boost::asio::awaitable<Outcome<std::map<std::string, std::string>>> read_free_form(Request& req) {
  if (!is_form_content_type(req))
    co_return Rejection{415, "Expected a form body (Content-Type: application/x-www-form-urlencoded)"};
  auto body = co_await read_body(req);
  if (!body) co_return body.rejection();
  auto pairs = parse_urlencoded(*body);
  if (!pairs) co_return Rejection{422, "Form body is not valid UTF-8"};
  co_return Fields(std::move(*pairs), 422).last_values();
}

}  // namespace http
