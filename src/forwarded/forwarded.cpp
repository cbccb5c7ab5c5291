/*
 * Works out a request's client address behind reverse proxies. A process-wide list of trusted CIDR
 * blocks, guarded by a shared_mutex, is replaced by reload() from the trusted_proxies setting and
 * read by is_trusted_proxy() and client_ip(). client_ip() keeps the peer address unless the peer
 * is trusted; then it joins the acceptable X-Forwarded-For headers into one chain, and resolve()
 * walks it from the right, past trusted hops, to the first untrusted one. Helpers trim Unicode
 * white space, accept bare IPv4 and IPv6 text, and turn IPv4-mapped IPv6 hops back into IPv4.
 */
#include "forwarded/forwarded.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "logging/diag.hpp"
#include "settings/settings.hpp"

namespace forwarded {
namespace {

constexpr std::string_view kTarget = "morvane::forwarded";

// Length in bytes of a Unicode White_Space character starting at `s[i]`, or 0.
size_t white_space_at(std::string_view s, size_t i) {
  // Past the end b returns 0x100, a value no byte can have, so every multi-byte test fails on
  // truncated input.
  auto b = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character that ends at `s[end-1]`, or 0.
size_t white_space_before(std::string_view s, size_t end) {
  // Tries lengths 1 to 3 ending at end. Example: for bytes 'a', C2, A0 with end 3, length 1 finds
  // A0 alone and fails, length 2 finds C2 A0 and returns 2.
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_space_at(s, end - len) == len) return len;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = white_space_at(s, b);
    if (!n || b + n > e) break;
    b += n;
  }
  while (e > b) {
    size_t n = white_space_before(s, e);
    if (!n || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string_view trim_space_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Trusted {
  std::shared_mutex m;
  std::vector<Cidr> list;
};
Trusted& trusted() {
  static Trusted t;
  return t;
}

bool in_any(const std::vector<Cidr>& list, const Address& a) {
  for (const auto& c : list)
    if (c.contains(a)) return true;
  return false;
}

Address unmap(const Address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<Address> parse_hop(std::string_view elem) {
  std::string_view t = trim_unicode(elem);
  while (!t.empty() && t.front() == '[') t.remove_prefix(1);
  if (auto close = t.find(']'); close != std::string_view::npos) t = t.substr(0, close);
  auto a = parse_address(t);
  if (!a) {
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a = parse_address(t.substr(0, colon));
    if (!a) return std::nullopt;
  }
  return unmap(*a);
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  bool has_colon = false;
  for (char ch : text) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex && ch != '.' && ch != ':') return std::nullopt;  // no zone, bracket, port or space
    if (ch == ':') has_colon = true;
  }
  std::string s(text);
  if (has_colon) {
    boost::asio::ip::address_v6::bytes_type b{};
    if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
    return Address(boost::asio::ip::address_v6(b));
  }
  boost::asio::ip::address_v4::bytes_type b{};
  // glibc's inet_pton takes exactly four decimal octets and refuses leading zeros.
  if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
  return Address(boost::asio::ip::address_v4(b));
}

std::optional<Cidr> Cidr::parse(std::string_view text) {
  std::string_view t = trim_unicode(text);
  auto slash = t.find('/');
  auto addr = parse_address(t.substr(0, slash));
  if (!addr) return std::nullopt;
  const unsigned max = addr->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return Cidr::of(*addr, static_cast<uint8_t>(max));
  std::string_view p = trim_unicode(t.substr(slash + 1));
  if (p.empty()) return std::nullopt;
  if (p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  unsigned v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
    if (v > 255) return std::nullopt;
  }
  if (v > max) return std::nullopt;
  return Cidr::of(*addr, static_cast<uint8_t>(v));
}

Cidr Cidr::of(const Address& a, uint8_t prefix) {
  Cidr c;
  c.v4 = a.is_v4();
  c.prefix = prefix;
  if (c.v4) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), c.addr.begin());
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), c.addr.begin());
  }
  return c;
}

Address Cidr::address() const {
  if (v4) return boost::asio::ip::address_v4({addr[0], addr[1], addr[2], addr[3]});
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(addr.begin(), addr.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

bool Cidr::contains(const Address& a) const {
  if (a.is_v4() != v4) return false;
  if (v4) {
    auto y = a.to_v4().to_bytes();
    return bits_match(std::span<const uint8_t>(addr.data(), 4), y, prefix);
  }
  auto y = a.to_v6().to_bytes();
  return bits_match(std::span<const uint8_t>(addr.data(), 16), y, prefix);
}

std::string Cidr::to_string() const { return fmt::format("{}/{}", address().to_string(), prefix); }

// Example: prefix 20 compares bytes 0 and 1 whole, then shifts the XOR of byte 2 right by 4 so
// only its top 4 bits count; prefix 0 matches everything.
bool bits_match(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t prefix) {
  size_t n = prefix / 8, r = prefix % 8;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  if (r == 0) return true;
  return ((a[n] ^ b[n]) >> (8 - r)) == 0;
}

ParsedList parse_list(std::string_view text) {
  ParsedList out;
  size_t i = 0, start = 0;
  auto take = [&](size_t end) {
    if (end > start) {
      std::string_view p = text.substr(start, end - start);
      if (auto c = Cidr::parse(p))
        out.accepted.push_back(*c);
      else
        out.rejected.emplace_back(p);
    }
  };
  while (i < text.size()) {
    size_t n = text[i] == ',' ? 1 : white_space_at(text, i);
    if (n) {
      take(i);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  take(text.size());
  return out;
}

void replace_trusted(std::vector<Cidr> blocks) {
  auto& t = trusted();
  std::unique_lock lock(t.m);
  t.list.swap(blocks);
}

boost::asio::awaitable<void> reload(db::PoolPtr pool) {
  // When the setting has no value the list becomes empty, which trusts no peer, so client_ip()
  // then returns the peer unchanged.
  auto text = (co_await settings::get(pool, "trusted_proxies")).value_or("");
  auto parsed = parse_list(text);
  if (!parsed.rejected.empty())
    diag::warn(kTarget,
               fmt::format("Ignoring unparseable trusted-proxy entries: {}", fmt::join(parsed.rejected, ", ")));
  size_t n = parsed.accepted.size();
  replace_trusted(std::move(parsed.accepted));
  // Example: 1 gives 'Trusted proxies: 1 entry', 3 gives 'Trusted proxies: 3 entries'.
  diag::info(kTarget, fmt::format("Trusted proxies: {} entr{}", n, n == 1 ? "y" : "ies"));
}

bool is_trusted_proxy(const Address& a) {
  auto& t = trusted();
  std::shared_lock lock(t.m);
  return in_any(t.list, a);
}

// Matches the header name without regard to case and joins values in arrival order with ', '. A
// header with any byte outside printable ASCII other than tab is skipped whole, as is one empty
// after trimming. Example: 'a, b' then 'c' give 'a, b, c'.
std::optional<std::string> forwarded_for(const std::vector<http::Header>& headers) {
  std::string out;
  bool any = false;
  for (const auto& h : headers) {
    if (!http::iequals(h.name, "x-forwarded-for")) continue;
    bool clean = true;
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) clean = false;
    if (!clean) continue;
    auto v = trim_space_tab(h.value);
    if (v.empty()) continue;
    if (any) out += ", ";
    out += v;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

Address resolve(const Address& peer, std::string_view chain, const std::vector<Cidr>& list) {
  std::vector<Address> hops;
  size_t start = 0;
  while (start <= chain.size()) {
    size_t comma = chain.find(',', start);
    size_t end = comma == std::string_view::npos ? chain.size() : comma;
    if (auto a = parse_hop(chain.substr(start, end - start))) hops.push_back(*a);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (hops.empty()) return peer;
  for (size_t i = hops.size(); i-- > 1;)
    if (!in_any(list, hops[i])) return hops[i];
  return hops.front();
}

Address client_ip(const Address& peer, const std::vector<http::Header>& headers) {
  auto& t = trusted();
  std::shared_lock lock(t.m);
  // The shared lock is held through resolve(), so the list cannot be swapped midway; an untrusted
  // peer's X-Forwarded-For is never read.
  if (!in_any(t.list, peer)) return peer;
  auto chain = forwarded_for(headers);
  if (!chain) return peer;
  return resolve(peer, *chain, t.list);
}

}  // namespace forwarded
