// Forwarding a request that the gates let pass: the upstream is chosen (affinity pin, weighted
// rotation, health), the request goes out with the hop-by-hop headers removed and the forwarded
// headers set, an attempt that never reached its upstream moves on to another one, the visit is
// recorded, and the answer streams back with a pin cookie when the site has affinity.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "proxy/state.hpp"
#include "proxy/stream.hpp"
#include "proxy/visit.hpp"
#include "upstream/client.hpp"

namespace proxy {

// The two upstream clients of the proxy state: one verifies upstream certificates, one does not.
class UpstreamClient : public upstream::Client {
 public:
  using upstream::Client::Client;
};

// The upstream clients production uses: 10 s to connect, 600 s for each read.
std::shared_ptr<UpstreamClient> make_upstream_client(bool verify);

// The request head kept for forwarding.
struct Incoming {
  std::vector<http::Header> headers;
  std::string path;
  std::optional<std::string> query;
  std::string method;
  boost::asio::ip::address peer;
  boost::asio::ip::address client;  // after the trusted-proxy rules
};

// The body read ahead for the inspection: `bytes`, then `rest` for the remainder. `complete`
// when `bytes` is the whole body (then it may be sent again).
struct Prefix {
  std::string bytes;
  std::shared_ptr<ByteStream> rest;
  bool complete = true;
};

// The eight header names removed in both directions, lower case.
bool is_hop_by_hop(std::string_view name);

// The upstream's URL without trailing "/", the path, and "?query" when there is one.
std::string target_url(std::string_view base, std::string_view path, const std::optional<std::string>& query);

// Sets x-forwarded-for, x-real-ip, x-forwarded-proto and x-forwarded-host on `headers`.
void apply_forwarded_headers(std::vector<http::Header>& headers, const boost::asio::ip::address& peer,
                             const boost::asio::ip::address& client, std::optional<std::string_view> host,
                             bool tls);

// Appends every header of `upstream` but the hop-by-hop ones to `into`, repeats and order kept.
void copy_response_headers(std::vector<http::Header>& into, const std::vector<http::Header>& upstream);

// The answer for a request the gates let pass; never fails (failures become error answers).
// `can_upgrade` tells that the connection can be handed over after a 101.
boost::asio::awaitable<Answer> forward(const ProxyState& state, const SiteRow& site, const Incoming& incoming,
                                       const Visit& visit, const std::optional<PassNote>& note, Prefix prefix,
                                       bool can_upgrade);

}  // namespace proxy
