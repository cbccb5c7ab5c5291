// Checking a detached OpenPGP signature against one public key.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace pgp_verify {

// Verifies the armoured detached `signature` over exactly `data` with the armoured `public_key`
// (its first key, primary and subkeys). A signature that names its issuer verifies only against that
// key or subkey; no signature or key time, and no revocation, is looked at. Returns the signer: the
// key's first user id (invalid UTF-8 replaced by U+FFFD), or "an unnamed key". Fails with exactly one of
// "the trusted key could not be read: {}", "the signature could not be read: {}" and
// "the signature does not match this key".
util::Result<std::string> verify_detached(std::string_view public_key, std::string_view data,
                                          std::string_view signature);

}  // namespace pgp_verify
