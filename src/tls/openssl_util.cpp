/*
 * Turns OpenSSL's newest queued error into a message, preferring the bare reason string over the
 * full formatted code, and then empties the queue.
 */
#include "tls/openssl_util.hpp"

#include <openssl/err.h>

namespace tls::detail {

std::string openssl_error(const std::string& fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string out = fallback;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      out = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out = buf;
    }
  }
  ERR_clear_error();
  return out;
}

}  // namespace tls::detail
