// The TLS library's process-wide set-up, done once before any TLS configuration is built.
#pragma once

#include "util/result.hpp"

namespace app {

// Initialises OpenSSL and loads its default cryptographic provider for the whole process.
// On failure returns a message naming the failed installation and OpenSSL's reason.
util::Status install_tls_provider();

}  // namespace app
