// Address blocks of the trusted-proxy and exclusion settings.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace forwarded {

// An IPv4 or IPv6 address block. Host bits beyond the prefix stay as written.
struct Cidr {
  bool v4 = true;
  std::array<uint8_t, 16> addr{};  // an IPv4 address in the first 4 bytes
  uint8_t prefix = 0;              // 0..32 for IPv4, 0..128 for IPv6

  // Not yet built: returns a block for "address" or "address/prefix" (trimmed, optional "+"), else nullopt.
  static std::optional<Cidr> parse(std::string_view text) {
    auto trim = [](std::string_view s) {
      const char* ws = " \t\r\n\f\v";
      auto b = s.find_first_not_of(ws);
      if (b == std::string_view::npos) return std::string_view();
      return s.substr(b, s.find_last_not_of(ws) - b + 1);
    };
    text = trim(text);
    if (text.empty()) return std::nullopt;
    auto slash = text.find('/');
    std::string_view host = slash == std::string_view::npos ? text : text.substr(0, slash);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    Cidr c;
    c.v4 = a.is_v4();
    unsigned max = c.v4 ? 32 : 128;
    if (c.v4) {
      auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), c.addr.begin());
    } else {
      if (a.to_v6().scope_id() != 0) return std::nullopt;
      auto b = a.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), c.addr.begin());
    }
    unsigned prefix = max;
    if (slash != std::string_view::npos) {
      auto p = trim(text.substr(slash + 1));
      if (!p.empty() && p[0] == '+') p.remove_prefix(1);
      if (p.empty() || p.size() > 3) return std::nullopt;
      prefix = 0;
      for (char ch : p) {
        if (ch < '0' || ch > '9') return std::nullopt;
        prefix = prefix * 10 + static_cast<unsigned>(ch - '0');
      }
      if (prefix > max) return std::nullopt;
    }
    c.prefix = static_cast<uint8_t>(prefix);
    return c;
  }
};

// True when the first `prefix` bits of `a` and `b` are equal (both of one family: 4 or 16 bytes).
inline bool bits_match(std::span<const uint8_t> a, std::span<const uint8_t> b, unsigned prefix) {
  size_t whole = prefix / 8;
  if (whole > a.size() || whole > b.size()) return false;
  for (size_t i = 0; i < whole; ++i)
    if (a[i] != b[i]) return false;
  unsigned rest = prefix % 8;
  if (rest == 0) return true;
  if (whole >= a.size() || whole >= b.size()) return false;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace forwarded
