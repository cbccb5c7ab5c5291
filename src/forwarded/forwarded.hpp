// Address blocks, trusted proxies and the client address of a request.
// Only a peer inside a trusted block is believed about "x-forwarded-for".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "http/message.hpp"

namespace forwarded {

using Address = boost::asio::ip::address;

// An IP address with a prefix length. The bits behind the prefix are kept as written:
// 10.1.2.3/8 holds 10.1.2.3 and contains what 10.0.0.0/8 contains.
struct Cidr {
  bool v4 = true;
  std::array<uint8_t, 16> addr{};  // an IPv4 address in the first 4 bytes
  uint8_t prefix = 0;              // 0..32 for IPv4, 0..128 for IPv6

  // A block of `a` with `prefix` (the caller keeps the prefix within the family's length).
  static Cidr of(const Address& a, uint8_t prefix);
  // The block's address as written.
  Address address() const;

  // Parses "addr" or "addr/prefix" (surrounding white space allowed); nullopt when invalid.
  static std::optional<Cidr> parse(std::string_view text);
  // True when `a` is of the block's family and its first `prefix` bits equal the block's.
  bool contains(const Address& a) const;
  // "addr/prefix" with the address in its standard text form.
  std::string to_string() const;
  bool operator==(const Cidr& o) const = default;
};

// True when the first `prefix` bits of `a` and `b` are equal. The caller keeps `prefix` within
// the bit length of both.
bool bits_match(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t prefix);

// Parses an IP address written without brackets, zone or port (no leading zeros in IPv4 octets).
std::optional<Address> parse_address(std::string_view text);

// The entries of a list text split at commas and white space: accepted blocks and rejected entries,
// each in order of appearance, empty entries skipped.
struct ParsedList {
  std::vector<Cidr> accepted;
  std::vector<std::string> rejected;
};
ParsedList parse_list(std::string_view text);

// Replaces the trusted-proxy list from the setting "trusted_proxies" (missing or unreadable: empty);
// logs a warning naming rejected entries and an info line with the count.
boost::asio::awaitable<void> reload(db::PoolPtr pool);

// Replaces the trusted-proxy list whole (what reload does after parsing).
void replace_trusted(std::vector<Cidr> blocks);

// True when `a` (compared as given, no IPv4-mapped conversion) lies in a trusted block.
bool is_trusted_proxy(const Address& a);

// The "x-forwarded-for" values joined with ", " (values with bytes outside tab and 0x20-0x7E
// dropped, the rest trimmed of spaces and tabs, empty ones dropped); nullopt when none remains.
std::optional<std::string> forwarded_for(const std::vector<http::Header>& headers);

// The client address: the peer unless it is trusted and sends a usable chain.
Address client_ip(const Address& peer, const std::vector<http::Header>& headers);

// The chain walk: the rightmost hop that is not trusted, else the leftmost hop; the peer when no
// hop parses.
Address resolve(const Address& peer, std::string_view chain, const std::vector<Cidr>& trusted);

}  // namespace forwarded
