/*
 * Wraps a server configuration's OpenSSL context in a Boost.Asio context that holds its own
 * reference to it.
 */
#include "tls/asio_context.hpp"

#include <openssl/ssl.h>

namespace tls {

std::shared_ptr<boost::asio::ssl::context> asio_context(const ServerConfig& config) {
  SSL_CTX_up_ref(config.get());
  return std::make_shared<boost::asio::ssl::context>(config.get());
}

}  // namespace tls
