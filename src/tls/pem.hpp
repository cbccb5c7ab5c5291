// Reading and checking PEM certificate and private-key texts. Every refusal is a text meant for an
// administrator; nothing here logs or keeps state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

// OpenSSL's types, declared here so this header stays light.
struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace tls {

// The encoding of a private-key block.
enum class KeyForm { Pkcs1, Sec1, Pkcs8 };

// The DER content of a certificate text and a key text.
struct PemPair {
  std::vector<std::string> chain;  // every "CERTIFICATE" block in text order, leaf first
  KeyForm key_form = KeyForm::Pkcs8;
  std::string key_der;  // the first private-key block
};

// What a TLS server needs to present one certificate: the chain and its signing key.
// Immutable; shared by the certificate map and the handshakes that took it. Not copyable.
class CertifiedKey {
 public:
  CertifiedKey(x509_st* leaf, stack_st_X509* extra, evp_pkey_st* key);  // takes ownership
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  // Borrowed handles, valid while this object lives.
  x509_st* leaf() const { return leaf_; }
  stack_st_X509* extra_chain() const { return extra_; }  // the certificates after the leaf
  evp_pkey_st* key() const { return key_; }

  // The whole chain as DER, leaf first.
  std::vector<std::string> chain_der() const;

 private:
  x509_st* leaf_;
  stack_st_X509* extra_;
  evp_pkey_st* key_;
};

// Reads the certificate blocks and the first private-key block. Refusals: "certificate PEM: {}",
// "no certificate found in PEM", "no private key found in PEM", "private key PEM: {}"; the
// certificate text is read first.
util::Result<PemPair> parse_pem(std::string_view cert_pem, std::string_view key_pem);

// parse_pem, then makes the signing key (RSA, ECDSA on P-256 or P-384, Ed25519; none weaker than
// the TLS library's security level lets a server present) and reads the chain. Refusals: those of parse_pem, the explicit-curve text, "unsupported key type: {}",
// "the certificate could not be read: {}".
util::Result<std::shared_ptr<const CertifiedKey>> certified_key(std::string_view cert_pem,
                                                                std::string_view key_pem);

// The administrator's check of a pair: certified_key, then the leaf must be X.509 v3 and carry the
// key's public half. Returns success or the refusal text.
util::Status validate_pem(std::string_view cert_pem, std::string_view key_pem);

}  // namespace tls
