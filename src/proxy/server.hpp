// The proxy's HTTP/1 server on Beast: accept loop, connection guard, request heads read with
// explicit limits, streamed bodies both ways and upgrades handed over after a 101.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

#include "proxy/stream.hpp"
#include "slow_clients/guard.hpp"

namespace boost::asio::ssl {
class context;
}

namespace proxy::server {

using Endpoint = boost::asio::ip::tcp::endpoint;

// Answers one request of a connection from `peer`.
using Handler = std::function<boost::asio::awaitable<Answer>(Endpoint peer, Request request)>;

struct Config {
  slow_clients::Limits limits;
  slow_clients::Table* table = &slow_clients::proxy_table();
  size_t header_limit = 32 * 1024;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
};

// Accepts connections until the acceptor fails or is closed, serving each in a task of its own on
// a strand. Returns the acceptor's error (operation_aborted when it was closed).
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& acceptor, Config config,
                                                        Handler handler);

}  // namespace proxy::server
