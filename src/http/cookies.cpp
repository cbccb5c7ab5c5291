/*
 * Formats Set-Cookie header values and reads and signs request cookies. CookieJar parses every
 * cookie header once at construction into name and value pairs in order, duplicates kept; get
 * returns the first match and get_signed the first that verifies. A signed value is the base64url
 * HMAC-SHA256 of "name=value", a dot, then the value. add_signed builds that and formats it
 * through set_cookie_value, and remove sends the same name and path with Max-Age=0.
 */
#include "http/cookies.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "http/extract.hpp"

namespace http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 6265 cookie-octet: visible ASCII but DQUOTE, comma, semicolon and backslash.
bool cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

bool token_ok(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                      std::string_view::npos)
      return false;
  return true;
}

bool attr_ok(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F || c == ';') return false;
  return true;
}

// Percent-encodes every byte that is not a cookie-octet, and '%' itself so decoding is
// unambiguous: "a b%" becomes "a%20b%25".
std::string encode_value(std::string_view v) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (cookie_octet(c) && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Sized for padded standard base64, 4 characters per 3 bytes rounded up. A 32-byte SHA-256 MAC
// gives 44 characters, 43 once the '=' is stripped. '+' and '/' are then mapped to the URL-safe
// '-' and '_'.
std::string base64url(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::optional<std::string> set_cookie_value(const Cookie& c) {
  // An empty SameSite is tested as "x" so it passes, and it is then left out. The value needs no
  // check, because encode_value leaves only cookie-octets and percent escapes.
  if (!token_ok(c.name) || !attr_ok(c.path) || !token_ok(c.same_site.empty() ? "x" : c.same_site)) return std::nullopt;
  std::string out = c.name + "=" + encode_value(c.value);
  if (!c.path.empty()) out += "; Path=" + c.path;
  // A present Max-Age of 0 is still written, which remove relies on.
  if (c.max_age) out += "; Max-Age=" + std::to_string(*c.max_age);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

CookieJar::CookieJar(const Request& req, const CookieKey& key) : key_(key) {
  for (const auto& h : req.headers) {
    if (!iequals(h.name, "cookie")) continue;
    std::string_view rest = h.value;
    // Pieces split at ';' are trimmed. A piece with no '=' or with an empty name before it is
    // skipped, one surrounding pair of quotes is dropped, and a value percent_decode rejects skips
    // that cookie.
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = trim(piece.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      auto decoded = percent_decode(value, false);
      if (!decoded) continue;
      cookies_.emplace_back(std::string(trim(piece.substr(0, eq))), std::move(*decoded));
    }
  }
}

std::optional<std::string> CookieJar::get(std::string_view name) const {
  for (const auto& [k, v] : cookies_)
    if (k == name) return v;
  return std::nullopt;
}

std::string CookieJar::sign(std::string_view name, std::string_view value) const {
  // The name is part of the MAC, so a value signed for one cookie does not verify under another
  // name.
  std::string msg = std::string(name) + "=" + std::string(value);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return base64url(mac, len) + "." + std::string(value);
}

std::optional<std::string> CookieJar::verify(std::string_view name, std::string_view signed_value) const {
  // The MAC text has no dots, so the first dot ends it and the value may hold more.
  size_t dot = signed_value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view value = signed_value.substr(dot + 1);
  std::string expect = sign(name, value);
  // Sizes are compared first because CRYPTO_memcmp compares a fixed length. The content comparison
  // takes the same time wherever the bytes differ.
  if (expect.size() != signed_value.size() ||
      CRYPTO_memcmp(expect.data(), signed_value.data(), expect.size()) != 0)
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> CookieJar::get_signed(std::string_view name) const {
  // Any of several same-named cookies may be ours (a stale one for another path may come first).
  for (const auto& [k, v] : cookies_)
    if (k == name)
      if (auto ok = verify(name, v)) return ok;
  return std::nullopt;
}

bool CookieJar::add_signed(Response& res, Cookie c) const {
  c.value = sign(c.name, c.value);
  auto v = set_cookie_value(c);
  // Fails only when the name, path or SameSite is rejected; no header is added then.
  if (!v) return false;
  res.add("set-cookie", *v);
  return true;
}

void CookieJar::remove(Response& res, std::string_view name, std::string_view path) const {
  Cookie c;
  c.name = std::string(name);
  c.path = std::string(path);
  c.max_age = 0;
  if (auto v = set_cookie_value(c)) res.add("set-cookie", *v);
}

}  // namespace http
