#include <gtest/gtest.h>

#include "tls/suites.hpp"

namespace {

using tls::Suite;
using tls::TlsProfile;

const std::string kAll =
    "TLS13_AES_256_GCM_SHA384 TLS13_AES_128_GCM_SHA256 TLS13_CHACHA20_POLY1305_SHA256 "
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 "
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 "
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";

TEST(TlsProfile, OnlyModernInAnyCaseGivesModern) {
  struct {
    const char* text;
    TlsProfile::Value want;
  } cases[] = {
      {"modern", TlsProfile::Modern},        {"MODERN", TlsProfile::Modern},
      {"  Modern\t\n", TlsProfile::Modern},  {"\xC2\xA0modern\xE2\x80\x83", TlsProfile::Modern},
      {"compatible", TlsProfile::Compatible}, {"", TlsProfile::Compatible},
      {"modernest", TlsProfile::Compatible}, {"mod ern", TlsProfile::Compatible},
      {"old", TlsProfile::Compatible},
  };
  for (const auto& c : cases) EXPECT_EQ(TlsProfile::from_setting(c.text), c.want) << "'" << c.text << "'";
}

TEST(Suites, AllNamesAreTheNineInTableOrder) {
  EXPECT_EQ(tls::all_suite_names(), kAll);
  std::string joined;
  for (Suite s : tls::all_suites()) joined += (joined.empty() ? "" : " ") + std::string(tls::suite_name(s));
  EXPECT_EQ(joined, kAll);
}

TEST(Suites, ParseSelectsInTableOrder) {
  auto all = tls::all_suites();
  struct {
    const char* text;
    std::vector<Suite> want;
  } cases[] = {
      {"", all},
      {" \t\n ", all},
      {", ,,\n", all},
      {"tls13_aes_128_gcm_sha256, tls13_aes_256_gcm_sha384",
       {Suite::Tls13Aes256GcmSha384, Suite::Tls13Aes128GcmSha256}},
      {"TLS13_AES_128_GCM_SHA256 TLS13_AES_128_GCM_SHA256", {Suite::Tls13Aes128GcmSha256}},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\tTLS13_CHACHA20_POLY1305_SHA256",
       {Suite::Tls13Chacha20Poly1305Sha256, Suite::EcdheRsaAes128GcmSha256}},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\nTLS13_CHACHA20_POLY1305_SHA256",
       {Suite::Tls13Chacha20Poly1305Sha256, Suite::EcdheRsaAes128GcmSha256}},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\xC2\xA0TLS13_CHACHA20_POLY1305_SHA256",
       {Suite::Tls13Chacha20Poly1305Sha256, Suite::EcdheRsaAes128GcmSha256}},
      {",,TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,, ", {Suite::EcdheEcdsaAes256GcmSha384}},
  };
  for (const auto& c : cases) {
    auto r = tls::parse_suites(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << "'" << c.text << "'";
  }
}

TEST(Suites, ParseRefusesAnyUnknownName) {
  struct {
    const char* text;
    std::string unknown;
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"rc4 TLS13_AES_128_GCM_SHA256, des", "RC4, DES"},
      {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) {
    auto r = tls::parse_suites(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), "not supported by this build: " + c.unknown + ". Available: " + kAll);
  }
}

}  // namespace
