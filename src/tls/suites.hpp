// TLS profiles and the cipher suites Morvane offers: reading the two settings texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tls {

// Which protocol versions a listener enables.
class TlsProfile {
 public:
  enum Value : std::uint8_t {
    Compatible,  // TLS 1.3 and TLS 1.2
    Modern,      // TLS 1.3 only
  };
  constexpr TlsProfile(Value v = Compatible) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // "modern" (any case, white space around it ignored) gives Modern; every other text Compatible.
  static TlsProfile from_setting(std::string_view text);

 private:
  Value v_;
};

// The nine supported suites, in the order every selection keeps.
enum class Suite : std::uint8_t {
  Tls13Aes256GcmSha384,
  Tls13Aes128GcmSha256,
  Tls13Chacha20Poly1305Sha256,
  EcdheEcdsaAes256GcmSha384,
  EcdheEcdsaAes128GcmSha256,
  EcdheEcdsaChacha20Poly1305Sha256,
  EcdheRsaAes256GcmSha384,
  EcdheRsaAes128GcmSha256,
  EcdheRsaChacha20Poly1305Sha256,
};

// An ordered list of distinct suites, in table order.
using SuiteSelection = std::vector<Suite>;

// The suite's Morvane name, e.g. "TLS13_AES_256_GCM_SHA384".
std::string_view suite_name(Suite s);

// OpenSSL's name for the suite (the TLS 1.3 ciphersuite name or the TLS 1.2 cipher name).
std::string_view openssl_name(Suite s);

// True for the three TLS 1.3 suites.
bool is_tls13(Suite s);

// All nine suites in table order.
const SuiteSelection& all_suites();

// The names of all nine suites in table order, joined by one space.
std::string all_suite_names();

// Reads a `tls_ciphers` text: names split at commas and white space, matched without regard to
// case; blank text means all nine. Returns the selection in table order, or
// "not supported by this build: {unknown}. Available: {all names}" when any name is unknown.
util::Result<SuiteSelection> parse_suites(std::string_view text);

}  // namespace tls
