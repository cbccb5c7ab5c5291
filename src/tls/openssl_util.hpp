// Small helpers around OpenSSL's error queue, for the TLS module's own .cpp files.
#pragma once

#include <string>

namespace tls::detail {

// The reason of the most recent OpenSSL error, or `fallback` when the queue is empty. Clears the queue.
std::string openssl_error(const std::string& fallback);

}  // namespace tls::detail
