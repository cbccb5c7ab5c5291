// Hands a server configuration to Boost.Asio's TLS streams. Include only where a listener needs it.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "tls/config.hpp"

namespace tls {

// An Asio context sharing `config` (its own reference; `config` may be released afterwards).
std::shared_ptr<boost::asio::ssl::context> asio_context(const ServerConfig& config);

}  // namespace tls
