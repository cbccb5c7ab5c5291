// Keys and detached signatures made in the test with RNP, for the signature check.
#pragma once

#include <cstdint>
#include <string>

namespace pgpfixture {

// A freshly generated key pair kept in memory.
class KeyPair {
 public:
  // `userid` empty: a key with no user id. `signing_subkey`: the primary only certifies and a subkey
  // signs; otherwise the primary signs and the subkey only encrypts.
  // `made_at` (seconds since 1970, 0 = now) is the clock for the key and every signature it makes;
  // `expires_after` (seconds, 0 = never) limits the key and its subkey.
  KeyPair(const std::string& userid, bool signing_subkey, uint64_t made_at = 0, uint32_t expires_after = 0);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // The armoured public key block (primary, user ids, subkeys).
  std::string public_armoured() const;
  // An armoured detached signature over `data`, made by the key that signs.
  // `expires_after` (seconds, 0 = never) limits the signature itself.
  std::string sign(const std::string& data, uint32_t expires_after = 0) const;
  // Adds a user id given as raw bytes (which need not be UTF-8) after those the key has.
  void add_user_id(const std::string& uid);
  // Revokes the key that signs (the primary, or the signing subkey) with a revocation signature
  // that public_armoured() then carries.
  void revoke();
  // The fingerprint of the key that made the signatures.
  std::string signing_fingerprint() const;

 private:
  void* ffi_;
  std::string primary_;
  std::string signer_;
};

}  // namespace pgpfixture
