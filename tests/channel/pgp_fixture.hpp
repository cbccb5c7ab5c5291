// Keys and detached signatures made in the test with RNP, for the signature check.
#pragma once

#include <string>

namespace pgpfixture {

// A freshly generated key pair kept in memory.
class KeyPair {
 public:
  // `userid` empty: a key with no user id. `signing_subkey`: the primary only certifies and a subkey
  // signs; otherwise the primary signs and the subkey only encrypts.
  KeyPair(const std::string& userid, bool signing_subkey);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // The armoured public key block (primary, user ids, subkeys).
  std::string public_armoured() const;
  // An armoured detached signature over `data`, made by the key that signs.
  std::string sign(const std::string& data) const;
  // The fingerprint of the key that made the signatures.
  std::string signing_fingerprint() const;

 private:
  void* ffi_;
  std::string primary_;
  std::string signer_;
};

}  // namespace pgpfixture
