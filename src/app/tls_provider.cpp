/*
 * Prepares OpenSSL for the whole process by loading its error strings and then its default
 * provider. Either failure becomes an error Status that carries OpenSSL's own reason.
 */
#include "app/tls_provider.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <string>

namespace app {
namespace {

// Takes the oldest queued OpenSSL error and formats it into a 256-byte buffer. It then clears the
// rest of the queue so stale entries cannot attach to a later failure.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "no reason given";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

util::Status install_tls_provider() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return util::err("Failed installing the TLS library's default crypto provider: " + openssl_reason());
  // Kept loaded for the life of the process.
  if (OSSL_PROVIDER_load(nullptr, "default") == nullptr)
    return util::err("Failed installing the TLS library's default crypto provider: " + openssl_reason());
  return {};
}

}  // namespace app
