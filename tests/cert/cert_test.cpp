#include <gtest/gtest.h>

#include <date/date.h>

#include "cert/cert.hpp"
#include "logging/diag.hpp"
#include "tls/pem.hpp"
#include "tls/test_db.hpp"
#include "tls/test_fixtures.hpp"
#include "util/clock.hpp"

namespace {

const std::string kGenerated =
    "Generated the default self-signed certificate 'morvane' for the management interface \xE2\x80\x94 replace it "
    "with your own under Certificates";

// Installs a manual clock for one test.
struct FixedClock {
  explicit FixedClock(util::SysTime t) { util::Clock::set(std::make_shared<util::ManualClock>(t)); }
  ~FixedClock() { util::Clock::set(nullptr); }
};

// What `openssl x509` reads from a PEM certificate.
std::string x509_text(const std::string& pem, const std::string& args) {
  testsupport::TempDir d;
  auto p = d.write("c.pem", pem);
  return testsupport::run_command("openssl x509 -in '" + p.string() + "' -noout " + args + " 2>&1").out;
}

TEST(Generate, MakesTheDefaultCertificateWithItsNamesAndTenYearValidity) {
  using namespace date;
  FixedClock clock(sys_days{2026_y / March / 4} + std::chrono::hours(12) + std::chrono::minutes(34) +
                   std::chrono::seconds(56));
  auto g = cert::generate();
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->not_before, "2026-03-04");
  EXPECT_EQ(g->not_after, "2036-03-01");  // 3650 days, three of the years leap
  EXPECT_EQ(g->key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(tls::validate_pem(g->cert_pem, g->key_pem).ok());

  EXPECT_EQ(x509_text(g->cert_pem, "-subject -issuer -dates"),
            "subject=CN = morvane, O = Morvane\n"
            "issuer=CN = morvane, O = Morvane\n"
            "notBefore=Mar  4 12:34:56 2026 GMT\n"
            "notAfter=Mar  1 12:34:56 2036 GMT\n");
  auto text = x509_text(g->cert_pem, "-text");
  EXPECT_NE(text.find("DNS:morvane, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
}

int64_t count_rows(tlsfix::TestDb& d) {
  auto lease = d.pool()->acquire();
  return *lease->query_i64("SELECT count(*) FROM certs");
}

TEST(EnsureDefault, FirstStartStoresTheDefaultAndTheNextStartIsSilent) {
  tlsfix::TestDb d;
  diag::Capture cap;
  auto first = testsupport::run_sync(cert::ensure_default(d.pool()));
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(cap.find(kGenerated).size(), 1u);
  EXPECT_EQ(cap.find(kGenerated)[0].level, diag::Level::info);
  {
    auto lease = d.pool()->acquire();
    auto st = lease->prepare("SELECT name, domain, not_before, not_after, cert_pem, key_pem FROM certs");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "morvane");
    EXPECT_EQ(st.text(1), "morvane");
    EXPECT_EQ(st.text(2).size(), 10u);
    EXPECT_EQ(st.text(4), first->cert_pem);
    EXPECT_EQ(st.text(5), first->key_pem);
  }
  cap.clear();
  auto second = testsupport::run_sync(cert::ensure_default(d.pool()));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
  EXPECT_TRUE(cap.events().empty());
  EXPECT_EQ(count_rows(d), 1);
}

TEST(EnsureDefault, ADefaultRowWithoutAKeyIsRefilledInPlace) {
  tlsfix::TestDb d;
  d.exec("INSERT INTO certs (name, cert_pem, key_pem) VALUES ('morvane', 'x', '')");
  diag::Capture cap;
  auto r = testsupport::run_sync(cert::ensure_default(d.pool()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(tls::validate_pem(r->cert_pem, r->key_pem).ok());
  EXPECT_EQ(cap.count(kGenerated), 1u);
  EXPECT_EQ(count_rows(d), 1);
  auto lease = d.pool()->acquire();
  EXPECT_EQ(*lease->query_text("SELECT key_pem FROM certs WHERE name = 'morvane'"), r->key_pem);
}

TEST(ResolveManagement, ServesTheChosenCertificateOrFallsBackWithTheReason) {
  const auto& f = tlsfix::set();
  auto gone = [](const std::string& n) {
    return "The certificate '" + n +
           "' chosen for the management interface no longer exists. Falling back to 'morvane' \xE2\x80\x94 "
           "re-select one under Settings.";
  };
  auto unusable = [](const std::string& n, const std::string& why) {
    return "The certificate '" + n + "' chosen for the management interface cannot serve TLS (" + why +
           "). Falling back to 'morvane' \xE2\x80\x94 fix or re-select it under Settings.";
  };
  struct {
    const char* what;
    std::optional<std::string> setting;
    std::string served;
    std::string error_line;  // "" = no error line
  } cases[] = {
      {"no setting", std::nullopt, "morvane", ""},
      {"blank setting", " \t", "morvane", ""},
      {"the default named explicitly", "morvane", "morvane", ""},
      {"a valid certificate, blanks around its name", "  site  ", "site", ""},
      {"the default's name in other letter case", "Morvane", "morvane", gone("Morvane")},
      {"a deleted certificate", "deleted", "morvane", gone("deleted")},
      {"a key made only of white space", "blankkey", "morvane", gone("blankkey")},
      {"a key of another certificate", "mismatch", "morvane",
       unusable("mismatch", "the private key does not belong to this certificate")},
      {"an unsupported key", "p521", "morvane", unusable("p521", tls::validate_pem(f.ec521.cert, f.ec521.key).error())},
      {"a key too weak to serve", "weak", "morvane", unusable("weak", tls::validate_pem(f.rsa1024.cert, f.rsa1024.key).error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tlsfix::TestDb d;
    d.exec("INSERT INTO certs (name, cert_pem, key_pem) VALUES ('site', ?, ?)", f.ec256.cert, f.ec256.key);
    d.exec("INSERT INTO certs (name, cert_pem, key_pem) VALUES ('blankkey', ?, ' \n ')", f.ec256.cert);
    d.exec("INSERT INTO certs (name, cert_pem, key_pem) VALUES ('mismatch', ?, ?)", f.ec256.cert, f.ec384.key);
    d.exec("INSERT INTO certs (name, cert_pem, key_pem) VALUES ('p521', ?, ?)", f.ec521.cert, f.ec521.key);
    d.exec("INSERT INTO certs (name, cert_pem, key_pem) VALUES ('weak', ?, ?)", f.rsa1024.cert, f.rsa1024.key);
    if (c.setting) d.exec("INSERT INTO settings (key, value) VALUES ('management_cert', ?)", *c.setting);
    diag::Capture cap;
    auto r = testsupport::run_sync(cert::resolve_management(d.pool()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, c.served);
    if (c.served == "site") {
      EXPECT_EQ(r->cert_pem, f.ec256.cert);
      EXPECT_EQ(r->key_pem, f.ec256.key);
      EXPECT_EQ(cap.count(kGenerated), 0u);
    } else {
      EXPECT_EQ(cap.count(kGenerated), 1u);
      EXPECT_TRUE(tls::validate_pem(r->cert_pem, r->key_pem).ok());
    }
    std::vector<std::string> errors;
    for (const auto& e : cap.events())
      if (e.level == diag::Level::error) errors.push_back(e.message);
    if (c.error_line.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error_line});
    }
  }
}

TEST(ResolveManagement, DatabaseErrorsStopTheChoice) {
  tlsfix::TestDb d;
  d.exec("INSERT INTO settings (key, value) VALUES ('management_cert', 'site')");
  d.exec("DROP TABLE sites");
  d.exec("DROP TABLE certs");
  auto r = testsupport::run_sync(cert::resolve_management(d.pool()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Database error: no such table: certs");
}

}  // namespace
