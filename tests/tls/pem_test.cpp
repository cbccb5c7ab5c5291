#include <gtest/gtest.h>

#include "tls/config.hpp"
#include "tls/pem.hpp"
#include "tls/test_fixtures.hpp"

namespace {

const std::string kExplicit =
    "this EC key spells its curve out in full instead of naming it. TLS clients, browsers included, accept "
    "only named curves such as P-256, and so does Morvane. OpenSSL and LibreSSL write keys this way unless "
    "told not to: generate a new key with -pkeyopt ec_param_enc:named_curve and issue the certificate again "
    "from it \xE2\x80\x94 the certificate carries the same spelled-out curve, so converting the key alone "
    "would leave the two not matching.";
const std::string kV1 =
    "this is an X.509 v1 certificate. TLS requires v3 \xE2\x80\x94 one generated with no extensions at all, "
    "which a real CA never issues. Regenerate it with a subjectAltName.";
const std::string kMismatch = "the private key does not belong to this certificate";

struct Case {
  const char* what;
  std::string cert;
  std::string key;
  std::string expected;  // "" = accepted
  bool prefix = false;   // expected is only the fixed start of the text
};

TEST(ValidatePem, GivesEveryRefusalTextForTheFixtureTable) {
  const auto& f = tlsfix::set();
  std::string garbage_b64 = "-----BEGIN CERTIFICATE-----\nMIIB$$$not*base64\n-----END CERTIFICATE-----\n";
  std::string no_end = "-----BEGIN CERTIFICATE-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n";
  std::string not_der = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  std::string bad_key = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
  std::vector<Case> cases = {
      {"RSA 2048", f.rsa2048.cert, f.rsa2048.key, ""},
      {"RSA 4096", f.rsa4096.cert, f.rsa4096.key, ""},
      {"EC P-256", f.ec256.cert, f.ec256.key, ""},
      {"EC P-384", f.ec384.cert, f.ec384.key, ""},
      {"Ed25519", f.ed25519.cert, f.ed25519.key, ""},
      {"EC P-521", f.ec521.cert, f.ec521.key, "unsupported key type: ", true},
      // Accepting it would store a certificate that no handshake can present.
      {"RSA 1024: too weak for the TLS library", f.rsa1024.cert, f.rsa1024.key, "unsupported key type: ", true},
      {"leaf signed with SHA-1", f.sha1_leaf.cert, f.sha1_leaf.key, "the certificate could not be read: ", true},
      {"expired: dates are not checked", f.expired.cert, f.expired.key, ""},
      {"not yet valid: dates are not checked", f.not_yet_valid.cert, f.not_yet_valid.key, ""},
      {"RSA key of another certificate", f.rsa2048.cert, f.rsa4096.key, kMismatch},
      {"EC key of another certificate", f.ec256.cert, f.ec384.key, kMismatch},
      {"EC key for an RSA certificate", f.rsa2048.cert, f.ec256.key, kMismatch},
      {"chain with the leaf's key", f.chain, f.leaf.key, ""},
      {"chain with the issuer's key", f.chain, f.ca.key, kMismatch},
      {"garbage certificate", "not a certificate at all\n", f.ec256.key, "no certificate found in PEM"},
      {"empty certificate", "", f.ec256.key, "no certificate found in PEM"},
      {"empty key", f.ec256.cert, "", "no private key found in PEM"},
      {"certificate given as key", f.ec256.cert, f.ec256.cert, "no private key found in PEM"},
      {"broken base64 in certificate", garbage_b64, f.ec256.key, "certificate PEM: ", true},
      {"certificate without END line", no_end, f.ec256.key, "certificate PEM: ", true},
      {"certificate block that is not DER", not_der, f.ec256.key, "the certificate could not be read: ", true},
      {"broken base64 in key", f.ec256.cert, bad_key, "private key PEM: ", true},
      {"both unusable: the certificate is reported", "junk", "junk", "no certificate found in PEM"},
      {"X.509 v1 certificate", f.v1.cert, f.v1.key, kV1},
      {"explicit curve, SEC 1", f.explicit_sec1.cert, f.explicit_sec1.key, kExplicit},
      {"explicit curve, PKCS #8", f.explicit_pkcs8.cert, f.explicit_pkcs8.key, kExplicit},
      {"certificate block before the key block", f.ec256.cert, f.ec256.cert + f.ec256.key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = tls::validate_pem(c.cert, c.key);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else if (r.ok()) {
      ADD_FAILURE() << "accepted, expected: " << c.expected;
    } else if (c.prefix) {
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.expected.size()) << "placeholder left empty";
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// What the check accepts must be servable: the management interface is built from a pair that
// passed it, and a refusal there stops the start instead of falling back to the default.
TEST(ValidatePem, EveryAcceptedPairBuildsAServerConfiguration) {
  const auto& f = tlsfix::set();
  const tlsfix::Pair pairs[] = {f.rsa1024, f.rsa2048, f.rsa4096, f.ec256, f.ec384, f.ed25519, f.expired,
                                f.not_yet_valid, {f.chain, f.leaf.key}, f.sha1_leaf};
  for (const auto& p : pairs) {
    if (!tls::validate_pem(p.cert, p.key).ok()) continue;
    auto config = tls::single_cert_config(tls::TlsProfile::Compatible, tls::all_suites(), p.cert, p.key);
    EXPECT_TRUE(config.ok()) << config.error() << "\n" << p.cert;
  }
}

TEST(ParsePem, KeepsChainOrderAndTellsTheKeyForm) {
  const auto& f = tlsfix::set();
  auto chain = tls::parse_pem(f.chain, f.leaf.key);
  ASSERT_TRUE(chain.ok()) << chain.error();
  ASSERT_EQ(chain->chain.size(), 2u);
  EXPECT_EQ(chain->chain[0], tls::parse_pem(f.leaf.cert, f.leaf.key)->chain[0]);
  EXPECT_EQ(chain->chain[1], tls::parse_pem(f.ca.cert, f.ca.key)->chain[0]);

  struct Form {
    std::string key;
    tls::KeyForm form;
  } forms[] = {{f.explicit_sec1.key, tls::KeyForm::Sec1}, {f.ec256.key, tls::KeyForm::Pkcs8}};
  for (const auto& k : forms) EXPECT_EQ(tls::parse_pem(f.ec256.cert, k.key)->key_form, k.form);

  // An RSA key in PKCS #1 form is read and can sign.
  tlsfix::Maker m;
  m.run("openssl genrsa -traditional -out p1.key 2048 && openssl req -x509 -key p1.key -out p1.crt -subj /CN=p1 -days 2");
  auto p1 = tls::parse_pem(m.read("p1.crt"), m.read("p1.key"));
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->key_form, tls::KeyForm::Pkcs1);
  EXPECT_TRUE(tls::validate_pem(m.read("p1.crt"), m.read("p1.key")).ok());
}

TEST(CertifiedKey, HoldsTheWholeChainLeafFirst) {
  const auto& f = tlsfix::set();
  auto ck = tls::certified_key(f.chain, f.leaf.key);
  ASSERT_TRUE(ck.ok()) << ck.error();
  EXPECT_EQ((*ck)->chain_der(), tls::parse_pem(f.chain, f.leaf.key)->chain);
}

}  // namespace
