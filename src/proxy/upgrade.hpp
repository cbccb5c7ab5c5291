// Protocol upgrades (WebSocket and any other "connection: upgrade" request): the request goes to a
// plain-TCP upstream over a connection of its own; after a 101 both raw connections are spliced
// until both sides have finished; any other answer passes on with an empty body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/message.hpp"
#include "proxy/forward.hpp"
#include "proxy/state.hpp"
#include "proxy/stream.hpp"
#include "proxy/visit.hpp"

namespace proxy {

// True when a "connection" value (printable ASCII and tab only) holds the token "upgrade" in any
// case and the request carries an "upgrade" header.
bool is_upgrade(const std::vector<http::Header>& headers);

// Sends the upgrade request to `upstream_url`, records the visit with the status the client gets
// (101, the upstream's other status, or 502) and gives the answer; a 101 answer carries the splice
// that runs once the client's connection is handed over. Never fails.
boost::asio::awaitable<Answer> forward_upgrade(const ProxyState& state, const Incoming& incoming, const Visit& visit,
                                               const std::optional<PassNote>& note, std::string upstream_url);

// The upstream exchange of an upgrade: the answer for the client, or the error text.
boost::asio::awaitable<std::variant<Answer, std::string>> proxy_upgrade(std::string target_url, std::string method,
                                                                        std::vector<http::Header> headers);

}  // namespace proxy
