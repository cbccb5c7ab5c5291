/*
 * Parses PEM certificate chains and private keys with its own strict scanner and base64 decoder,
 * then uses OpenSSL to turn them into a CertifiedKey that owns a leaf, an extra chain and a key.
 * parse_pem only finds blocks. certified_key decodes the key, applies the signing-key and
 * security-level rules, decodes each certificate and checks that a fresh server context would
 * accept the leaf. validate_pem adds version and key-match checks on top. Refusals become readable
 * messages, with a dedicated one when a DER look at the key shows explicit curve parameters.
 */
#include "tls/pem.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "tls/openssl_util.hpp"

namespace tls {
namespace {

// label is the text between "BEGIN " and the closing dashes, and der is the decoded body.
struct Block {
  std::string label;
  std::string der;
};

// One step of the PEM scan: the next block, nothing at the end of the text, or a broken block.
struct Scan {
  // Both fields empty means the text has no further BEGIN line.
  std::optional<Block> block;
  std::optional<std::string> error;  // description of a broken block
};

// Uses the standard alphabet: A-Z give 0-25, a-z give 26-51, digits give 52-61, '+' gives 62 and
// '/' gives 63. Anything else, '=' included, gives -1.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64: white space ignored, padding only at the end, length a multiple of four.
std::optional<std::string> b64_decode(std::string_view in) {
  // Only the four white-space characters are dropped; any other stray character stays and fails
  // later in b64_value.
  std::string chars;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    chars += c;
  }
  // For example, "QUJD" passes this check, while "QUJ" is refused before any decoding.
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < chars.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = chars[i + k];
      if (c == '=') {
        // '=' may appear only in the last quartet and only in its third or fourth position, so
        // "QQ==" is accepted and "Q===" is refused.
        if (i + 4 != chars.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // A data character after padding, as in "QQ=A", is refused.
        if (pad) return std::nullopt;
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Packs four 6-bit values into 24 bits. For example, "QUJD" gives 16, 20, 9 and 3, so n is
    // 0x414243, which yields the bytes 'A', 'B' and 'C'.
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    // One padding character drops the last byte and two drop the last two, so "QQ==" yields a
    // single byte.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Reads the next block from `pos` on and moves `pos` past it.
Scan next_block(std::string_view text, size_t& pos) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  size_t b = text.find(kBegin, pos);
  if (b == std::string_view::npos) {
    // pos moves to the end on every terminal outcome, so the callers' while loops stop.
    pos = text.size();
    return {};
  }
  size_t label_start = b + kBegin.size();
  size_t label_end = text.find(kDashes, label_start);
  size_t eol = text.find('\n', label_start);
  // The label must close with dashes on the BEGIN line itself; a newline before the dashes is a
  // broken block.
  if (label_end == std::string_view::npos || (eol != std::string_view::npos && eol < label_end)) {
    pos = text.size();
    return {std::nullopt, "a BEGIN line is not closed with dashes"};
  }
  std::string label(text.substr(label_start, label_end - label_start));
  // The END line must repeat the BEGIN label exactly, so a BEGIN CERTIFICATE paired with END X509
  // CERTIFICATE finds no end.
  std::string end_line = "-----END " + label + "-----";
  size_t body_start = label_end + kDashes.size();
  size_t e = text.find(end_line, body_start);
  if (e == std::string_view::npos) {
    pos = text.size();
    return {std::nullopt, "the " + label + " block has no END line"};
  }
  // pos is advanced before the body checks, so the body errors below still leave pos after the
  // block.
  pos = e + end_line.size();
  auto body = text.substr(body_start, e - body_start);
  // Any colon in the body counts as a header line, such as the ones that mark an encrypted key.
  if (body.find(':') != std::string_view::npos) {
    return {std::nullopt, "the " + label + " block carries headers (an encrypted key?), which are not supported"};
  }
  auto der = b64_decode(body);
  if (!der) return {std::nullopt, "the " + label + " block holds invalid base64"};
  return {Block{std::move(label), std::move(*der)}, std::nullopt};
}

// A tiny DER reader for the explicit-curve look: short lengths and long lengths of one or two bytes.
struct Der {
  // n bounds every read; narrower copies confine reads to an enclosing element's content.
  const unsigned char* p;
  size_t n;

  // Reads one element at offset `off`: its tag, content offset and content length.
  bool element(size_t off, unsigned char& tag, size_t& content, size_t& len) const {
    // The tag byte and the first length byte must both be present.
    if (off + 2 > n) return false;
    tag = p[off];
    unsigned char l = p[off + 1];
    size_t hdr = 2;
    // Example: the length bytes 0x82 0x01 0x2C give a length of 300 and a 4-byte header. Lengths
    // above 0xFFFF, and the indefinite form 0x80, are refused.
    if (l < 0x80) {
      len = l;
    } else if (l == 0x81) {
      if (off + 3 > n) return false;
      len = p[off + 2];
      hdr = 3;
    } else if (l == 0x82) {
      if (off + 4 > n) return false;
      len = (size_t(p[off + 2]) << 8) | p[off + 3];
      hdr = 4;
    } else {
      return false;
    }
    content = off + hdr;
    // The content must also end within n.
    return content + len <= n;
  }
};

// True when the key is an EC key (SEC 1 or PKCS #8) that spells its curve parameters out.
bool spells_curve_out(KeyForm form, const std::string& der) {
  // A PKCS #1 block is an RSA key and cannot carry a curve.
  if (form == KeyForm::Pkcs1) return false;
  Der d{reinterpret_cast<const unsigned char*>(der.data()), der.size()};
  unsigned char tag;
  size_t c, len;
  if (!d.element(0, tag, c, len) || tag != 0x30) return false;
  size_t end = c + len;
  // Reads after this point stay inside the outer SEQUENCE.
  Der in{d.p, end};
  size_t off = c;
  // version INTEGER
  if (!in.element(off, tag, c, len) || tag != 0x02) return false;
  off = c + len;
  // SEC 1 layout: version, an OCTET STRING holding the private key, then the [0] parameters.
  // Explicit parameters are a SEQUENCE, whereas a named curve would be an OID. When [0] is absent
  // this returns false.
  if (form == KeyForm::Sec1) {
    if (!in.element(off, tag, c, len) || tag != 0x04) return false;
    off = c + len;
    if (!in.element(off, tag, c, len) || tag != 0xA0) return false;
    unsigned char inner;
    size_t c2, l2;
    // c is the content offset of the [0] element, so this reads the parameters inside it.
    return in.element(c, inner, c2, l2) && inner == 0x30;
  }
  // PKCS #8: the algorithm SEQUENCE starting with id-ecPublicKey, then the parameters.
  if (!in.element(off, tag, c, len) || tag != 0x30) return false;
  // The PKCS #8 AlgorithmIdentifier holds the algorithm OID followed by its parameters; alg bounds
  // reads to it.
  Der alg{d.p, c + len};
  size_t oid_c, oid_len;
  if (!alg.element(c, tag, oid_c, oid_len) || tag != 0x06 || oid_len != 7) return false;
  static const unsigned char kEcPublicKey[7] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  if (!std::equal(kEcPublicKey, kEcPublicKey + 7, d.p + oid_c)) return false;
  size_t pc, pl;
  // A SEQUENCE here means spelled-out parameters; a named curve would be an OID with tag 0x06.
  return alg.element(oid_c + oid_len, tag, pc, pl) && tag == 0x30;
}

// Decodes the key block as the form its label names.
EVP_PKEY* decode_key(KeyForm form, const std::string& der) {
  // The d2i calls advance p; its end position is not checked here.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long n = static_cast<long>(der.size());
  switch (form) {
    case KeyForm::Pkcs1:
      return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
    case KeyForm::Sec1:
      return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
    case KeyForm::Pkcs8: {
      // The intermediate info is freed after conversion; the returned key is what the caller owns.
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
      if (!info) return nullptr;
      EVP_PKEY* k = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      return k;
    }
  }
  // Reached only for a KeyForm outside the three cases.
  return nullptr;
}

// The fewest bits of security the TLS library accepts in a served key, at the security level its
// configuration sets (the system default). A weaker key would pass here and then fail every
// handshake, or stop the start when it is the management certificate.
int min_security_bits() {
  // Computed once on first use; a static local's initialiser runs only once even with concurrent
  // callers. If no probe context can be made, level 1 (80 bits) is assumed. Example: the default
  // level 2 gives 112 bits.
  static const int bits = [] {
    static constexpr int kByLevel[] = {0, 80, 112, 128, 192, 256};
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    int level = ctx ? SSL_CTX_get_security_level(ctx) : 1;
    SSL_CTX_free(ctx);
    // Clears any errors left by the probe so they do not reach later openssl_error calls.
    ERR_clear_error();
    return kByLevel[std::clamp(level, 0, 5)];
  }();
  return bits;
}

// Why the TLS library would refuse to present `leaf`, or nothing when it would present it.
std::optional<std::string> unservable(X509* leaf) {
  // The throwaway context carries the default security level, and use_certificate applies that
  // level's checks to the leaf.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    ERR_clear_error();
    // When no probe context can be made, no refusal is reported.
    return std::nullopt;
  }
  if (SSL_CTX_use_certificate(ctx.get(), leaf) == 1) return std::nullopt;
  return detail::openssl_error("refused");
}

// Morvane signs only with RSA, ECDSA on named P-256 or P-384, and Ed25519 (PKCS #8); OpenSSL
// itself would take more. Returns nothing when the key is allowed, else why not.
std::optional<std::string> key_refusal(EVP_PKEY* k, KeyForm form) {
  int id = EVP_PKEY_get_base_id(k);
  // RSA is accepted at any size here; the size is checked afterwards against min_security_bits.
  if (id == EVP_PKEY_RSA) return std::nullopt;
  if (id == EVP_PKEY_EC) {
    char enc[64] = {0};
    size_t enc_len = 0;
    // The encoding parameter tells explicit parameters from a named curve.
    if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_EC_ENCODING, enc, sizeof enc, &enc_len) == 1 &&
        std::string_view(enc) == OSSL_PKEY_EC_ENCODING_EXPLICIT) {
      return "EC key with explicit curve parameters";
    }
    char group[80] = {0};
    size_t glen = 0;
    if (EVP_PKEY_get_group_name(k, group, sizeof group, &glen) != 1) return "EC key without a named curve";
    std::string_view g(group);
    // Accepts both OpenSSL's and NIST's spellings of the two curves.
    if (g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384") return std::nullopt;
    return "EC key on curve " + std::string(g) + " (only P-256 and P-384 are supported)";
  }
  if (id == EVP_PKEY_ED25519) {
    if (form == KeyForm::Pkcs8) return std::nullopt;
    return "Ed25519 key outside PKCS #8";
  }
  // Any other key type is refused, with its OpenSSL type name in the message.
  const char* name = EVP_PKEY_get0_type_name(k);
  return std::string(name ? name : "unknown") + " key";
}

}  // namespace

// Takes ownership of all three pointers, which the destructor frees.
CertifiedKey::CertifiedKey(X509* leaf, STACK_OF(X509) * extra, EVP_PKEY* key)
    : leaf_(leaf), extra_(extra), key_(key) {}

CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  // Frees each extra certificate and then the stack itself.
  sk_X509_pop_free(extra_, X509_free);
  EVP_PKEY_free(key_);
}

// Returns the leaf first, then the extra certificates in stored order; a certificate whose
// encoding fails is left out.
std::vector<std::string> CertifiedKey::chain_der() const {
  std::vector<std::string> out;
  auto one = [&](X509* x) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(buf), n);
    OPENSSL_free(buf);
  };
  one(leaf_);
  for (int i = 0; i < sk_X509_num(extra_); ++i) one(sk_X509_value(extra_, i));
  return out;
}

util::Result<PemPair> parse_pem(std::string_view cert_pem, std::string_view key_pem) {
  PemPair out;
  size_t pos = 0;
  // Only CERTIFICATE blocks are kept, in order, so the first becomes the leaf; blocks with other
  // labels, such as a key pasted into the same text, are skipped.
  while (pos < cert_pem.size()) {
    auto s = next_block(cert_pem, pos);
    if (s.error) return util::err("certificate PEM: " + *s.error);
    if (!s.block) break;
    if (s.block->label == "CERTIFICATE") out.chain.push_back(std::move(s.block->der));
  }
  if (out.chain.empty()) return util::err("no certificate found in PEM");

  pos = 0;
  // The first block with a recognised key label wins. Unrecognised blocks before it are skipped,
  // and text after it is never scanned, so a broken block there goes unnoticed.
  while (pos < key_pem.size()) {
    auto s = next_block(key_pem, pos);
    if (s.error) return util::err("private key PEM: " + *s.error);
    if (!s.block) break;
    const auto& l = s.block->label;
    std::optional<KeyForm> form;
    if (l == "RSA PRIVATE KEY") form = KeyForm::Pkcs1;
    else if (l == "EC PRIVATE KEY") form = KeyForm::Sec1;
    else if (l == "PRIVATE KEY") form = KeyForm::Pkcs8;
    if (form) {
      out.key_form = *form;
      out.key_der = std::move(s.block->der);
      return out;
    }
  }
  return util::err("no private key found in PEM");
}

util::Result<std::shared_ptr<const CertifiedKey>> certified_key(std::string_view cert_pem,
                                                                std::string_view key_pem) {
  auto pair = parse_pem(cert_pem, key_pem);
  if (!pair) return util::err(pair.error());
  // Clears stale errors so a decode failure reports its own reason.
  ERR_clear_error();

  EVP_PKEY* key = decode_key(pair->key_form, pair->key_der);
  std::optional<std::string> refusal;
  if (!key) {
    refusal = detail::openssl_error("the key could not be decoded");
  } else {
    refusal = key_refusal(key, pair->key_form);
    // Example: an RSA key of 1024 bits rates 80 security bits and is refused under the default
    // level of 112.
    if (!refusal && EVP_PKEY_get_security_bits(key) < min_security_bits()) {
      const char* name = EVP_PKEY_get0_type_name(key);
      refusal = std::string(name ? name : "the") + " key of " + std::to_string(EVP_PKEY_get_bits(key)) +
                " bits is too weak for the TLS library";
    }
  }
  if (refusal) {
    // key may be null here when decoding failed; EVP_PKEY_free accepts null.
    EVP_PKEY_free(key);
    ERR_clear_error();
    // The DER look runs on every refusal, so an explicit-curve key gets the dedicated message
    // whether decoding failed or key_refusal refused it.
    if (spells_curve_out(pair->key_form, pair->key_der)) {
      return util::err(
          "this EC key spells its curve out in full instead of naming it. TLS clients, browsers "
          "included, accept only named curves such as P-256, and so does Morvane. OpenSSL and "
          "LibreSSL write keys this way unless told not to: generate a new key with -pkeyopt "
          "ec_param_enc:named_curve and issue the certificate again from it \xE2\x80\x94 the "
          "certificate carries the same spelled-out curve, so converting the key alone would leave "
          "the two not matching.");
    }
    return util::err("unsupported key type: " + *refusal);
  }

  std::vector<X509*> certs;
  for (const auto& der : pair->chain) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // The DER must be used up entirely; extra bytes after a valid certificate are refused.
    if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      std::string why = x ? "trailing bytes after the certificate" : detail::openssl_error("malformed DER");
      X509_free(x);
      for (auto* c : certs) X509_free(c);
      EVP_PKEY_free(key);
      ERR_clear_error();
      return util::err("the certificate could not be read: " + why);
    }
    certs.push_back(x);
  }
  // The TLS library refuses to present a certificate its security level rejects (a SHA-1 signature
  // from an issuer, for one); such a pair must be refused here, not at the first handshake.
  if (auto why = unservable(certs[0])) {
    for (auto* c : certs) X509_free(c);
    EVP_PKEY_free(key);
    return util::err("the certificate could not be read: the TLS library will not present it (" + *why + ")");
  }
  // The stack takes ownership of certs[1] onward and stays empty for a one-certificate chain.
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(extra, certs[i]);
  // Ownership of every certificate and of the key passes to the CertifiedKey.
  return std::shared_ptr<const CertifiedKey>(std::make_shared<CertifiedKey>(certs[0], extra, key));
}

util::Status validate_pem(std::string_view cert_pem, std::string_view key_pem) {
  auto ck = certified_key(cert_pem, key_pem);
  if (!ck) return util::err(ck.error());
  const CertifiedKey& k = **ck;
  if (EVP_PKEY_get_base_id(k.key()) == EVP_PKEY_NONE) {
    return util::err("the key type could not be checked against the certificate");
  }
  // X509_get_version counts from zero, so 0 means v1 and 2 means v3.
  long version = X509_get_version(k.leaf());
  if (version == 0) {
    return util::err(
        "this is an X.509 v1 certificate. TLS requires v3 \xE2\x80\x94 one generated with no "
        "extensions at all, which a real CA never issues. Regenerate it with a subjectAltName.");
  }
  if (version != 2) return util::err("the certificate could not be read: unsupported certificate version");
  // The public key is borrowed from the leaf and must not be freed.
  EVP_PKEY* pub = X509_get0_pubkey(k.leaf());
  if (!pub) {
    std::string why = detail::openssl_error("unreadable public key");
    ERR_clear_error();
    return util::err("the certificate could not be read: " + why);
  }
  // EVP_PKEY_eq returns 1 only when the private key's public half is the leaf's key; any other
  // result is treated as a mismatch.
  if (EVP_PKEY_eq(pub, k.key()) != 1) {
    ERR_clear_error();
    return util::err("the private key does not belong to this certificate");
  }
  return {};
}

}  // namespace tls
