// Forwarding a request that the gates let pass to one of the site's upstreams, and the request
// head and body prefix that the gates hand over for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "proxy/state.hpp"
#include "proxy/stream.hpp"
#include "proxy/visit.hpp"

namespace proxy {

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

// The answer for a request the gates let pass; never fails (failures become error answers).
// `can_upgrade` tells that the connection can be handed over after a 101.
boost::asio::awaitable<Answer> forward(const ProxyState& state, const SiteRow& site, const Incoming& incoming,
                                       const Visit& visit, const std::optional<PassNote>& note, Prefix prefix,
                                       bool can_upgrade);

}  // namespace proxy
