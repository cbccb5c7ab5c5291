/*
 * Checks pgp_verify::verify_detached against a stored release-signed manifest and against keys and
 * detached signatures that pgpfixture::KeyPair makes during the test. result_text folds each
 * util::Result into one string, either "signer: " plus the user id or the error text, so every
 * case compares a single value. The cases pin which key is trusted (only the first in a block) and
 * the exact failure wording. They also show that neither key expiry, signature lifetime nor
 * revocation changes the outcome. A signer name that is not UTF-8 comes back with each maximal
 * invalid sequence replaced by one U+FFFD.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "channel/pgp_fixture.hpp"
#include "pgp_verify/pgp_verify.hpp"
#include "rules_update/rules_update.hpp"
#include "support/support.hpp"

namespace {

using pgp_verify::verify_detached;

// The fixture folder is built from the compile-time source directory, so the files are found
// whatever the working folder is.
const std::string kFixtures = std::string(MORVANE_SOURCE_DIR) + "/tests/channel/fixtures/";
// The bytes signed in most cases: 37 bytes, trailing newline included, which changed_byte alters
// at index 18.
const std::string kData = "{\"sets\":[{\"id\":\"core\",\"version\":4}]}\n";

// Flips the low bit of the middle byte, so the length stays the same and only content differs. For
// kData the middle is s[18], the 'r' of "core", which becomes 's'. Callers pass non-empty text.
std::string changed_byte(std::string s) {
  s[s.size() / 2] ^= 0x01;
  return s;
}

// Success and failure become one comparable string, and the "signer: " prefix keeps a signer name
// from ever equalling an error text.
std::string result_text(const util::Result<std::string>& r) { return r.ok() ? "signer: " + *r : r.error(); }

// The two fixture files were signed with the release key, so builtin_key must accept them and
// reject the same signature once one manifest byte changes.
TEST(VerifyDetached, TheBuiltInKeyVerifiesAReleaseSignedManifest) {
  const std::string manifest = testsupport::read_file(kFixtures + "manifest.json");
  const std::string sig = testsupport::read_file(kFixtures + "manifest.json.asc");
  // Stops before the comparisons if the fixture came back empty, since a tampered copy of empty
  // text would prove nothing.
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(result_text(verify_detached(rules_update::builtin_key(), manifest, sig)),
            "signer: Morvane Release Key <release@morvane.invalid>");
  EXPECT_EQ(result_text(verify_detached(rules_update::builtin_key(), changed_byte(manifest), sig)),
            "the signature does not match this key");
}

TEST(VerifyDetached, GivesTheSignerOrTheExactFailure) {
  pgpfixture::KeyPair primary("Rule Publisher <rules@example.test>", false);
  pgpfixture::KeyPair subkey("Subkey Signer <sub@example.test>", true);
  pgpfixture::KeyPair unnamed("", false);
  pgpfixture::KeyPair other("Someone Else <else@example.test>", false);
  // Keeps the armour markers but overwrites 8 characters just after the first blank line, so
  // reading fails inside the signature body rather than at the block boundaries.
  const std::string garbled_armour = [&] {
    std::string s = primary.sign(kData);
    auto body = s.find("\n\n") + 2;
    s.replace(body, 8, "!!!!????");
    return s;
  }();

  struct Case {
    const char* what;
    std::string key;
    std::string data;
    std::string signature;
    std::string expected;  // exact text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"primary-signed", primary.public_armoured(), kData, primary.sign(kData),
       "signer: Rule Publisher <rules@example.test>"},
      {"subkey-signed", subkey.public_armoured(), kData, subkey.sign(kData), "signer: Subkey Signer <sub@example.test>"},
      {"key without user id", unnamed.public_armoured(), kData, unnamed.sign(kData), "signer: an unnamed key"},
      {"changed byte", primary.public_armoured(), changed_byte(kData), primary.sign(kData),
       "the signature does not match this key"},
      {"signed by another key", primary.public_armoured(), kData, other.sign(kData),
       "the signature does not match this key"},
      {"bad armour", primary.public_armoured(), kData, garbled_armour, "the signature could not be read: "},
      {"a public key block as signature", primary.public_armoured(), kData, other.public_armoured(),
       "the signature could not be read: the text is not an armoured signature block"},
      {"plain text as signature", primary.public_armoured(), kData, "not a signature\n",
       "the signature could not be read: the text is not an armoured signature block"},
      {"empty key", "", kData, primary.sign(kData), "the trusted key could not be read: no public key found"},
      {"garbage key", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP PUBLIC KEY BLOCK-----\n", kData,
       primary.sign(kData), "the trusted key could not be read: "},
  };
  // Each case runs independently, and the failure message names the case through `what`.
  for (const auto& c : cases) {
    const std::string got = result_text(verify_detached(c.key, c.data, c.signature));
    // A prefix case pins only the failure category. The detail after ": " comes from the reader,
    // so any non-empty detail is accepted: "bad armour" must start with "the signature could not
    // be read: " and be longer than that.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size()) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

// Two public blocks joined in one text: only the first key counts, so a signature by the second
// reads as a mismatch, not as a second trusted signer.
TEST(VerifyDetached, OnlyTheFirstKeyOfABlockIsTrusted) {
  pgpfixture::KeyPair first("First <first@example.test>", false);
  pgpfixture::KeyPair second("Second <second@example.test>", false);
  const std::string both = first.public_armoured() + second.public_armoured();
  EXPECT_EQ(result_text(verify_detached(both, kData, first.sign(kData))), "signer: First <first@example.test>");
  EXPECT_EQ(result_text(verify_detached(both, kData, second.sign(kData))), "the signature does not match this key");
}

TEST(VerifyDetached, LooksAtNoTime) {
  // 10 * 86400 = 864000 seconds back. The key made then with a one-day lifetime, and the signature
  // with a one-hour lifetime (3600 s), have both run out by now.
  const uint64_t ten_days_ago = static_cast<uint64_t>(std::time(nullptr)) - 10 * 86400;
  pgpfixture::KeyPair expired_key("Old Key <old@example.test>", false, ten_days_ago, 86400);
  pgpfixture::KeyPair old_signer("Old Signer <signer@example.test>", true, ten_days_ago);
  // Both expired cases still name the signer, and the changed byte below still fails, so the
  // verdict rests only on the data and the key material.
  EXPECT_EQ(result_text(verify_detached(expired_key.public_armoured(), kData, expired_key.sign(kData))),
            "signer: Old Key <old@example.test>");
  EXPECT_EQ(result_text(verify_detached(old_signer.public_armoured(), kData, old_signer.sign(kData, 3600))),
            "signer: Old Signer <signer@example.test>");
  EXPECT_EQ(result_text(verify_detached(expired_key.public_armoured(), changed_byte(kData), expired_key.sign(kData))),
            "the signature does not match this key");
}

TEST(VerifyDetached, ASignerNameThatIsNotUtf8IsReadLossily) {
  // Each maximal invalid sequence gives one U+FFFD: a cut-off three-byte character is one.
  const std::pair<std::string, std::string> cases[] = {
      {"Caf\xC3\xA9 <c@example.test>", "Caf\xC3\xA9 <c@example.test>"},
      {"Cut \xE2\x82 <c@example.test>", "Cut \xEF\xBF\xBD <c@example.test>"},
      {"Bytes \xFF\xC0\x80 <c@example.test>", "Bytes \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD <c@example.test>"},
      {"Surrogate \xED\xA0\x80 <c@example.test>",
       "Surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD <c@example.test>"},
      {"Four \xF0\x9F\x98 end", "Four \xEF\xBF\xBD end"},
  };
  // A fresh key without a user id per case, so add_user_id gives the only name and the reported
  // signer is exactly that converted name.
  for (const auto& [uid, signer] : cases) {
    pgpfixture::KeyPair key("", false);
    key.add_user_id(uid);
    EXPECT_EQ(result_text(verify_detached(key.public_armoured(), kData, key.sign(kData))), "signer: " + signer)
        << uid;
  }
}

// The signature is made before revoke(), and public_armoured() then carries the revocation. For a
// revoked primary and a revoked signing subkey alike, verification still names the signer, and
// tampering is still caught.
TEST(VerifyDetached, LooksAtNoRevocation) {
  struct Case {
    const char* what;
    bool signing_subkey;  // the revoked key is the one that signs: the primary or the subkey
  };
  for (const Case c : {Case{"revoked primary", false}, Case{"revoked signing subkey", true}}) {
    pgpfixture::KeyPair key("Revoked <revoked@example.test>", c.signing_subkey);
    const std::string sig = key.sign(kData);
    key.revoke();
    EXPECT_EQ(result_text(verify_detached(key.public_armoured(), kData, sig)), "signer: Revoked <revoked@example.test>")
        << c.what;
    EXPECT_EQ(result_text(verify_detached(key.public_armoured(), changed_byte(kData), sig)),
              "the signature does not match this key")
        << c.what;
  }
}

}  // namespace
