#include <gtest/gtest.h>

#include <set>

#include "logging/diag.hpp"
#include "tls/certs.hpp"
#include "tls/owners.hpp"
#include "tls/test_db.hpp"
#include "tls/test_fixtures.hpp"

namespace {

using Owners = std::unordered_map<std::string, std::int64_t>;

TEST(NameOwners, SmallestSiteIdKeepsANameWhicheverWayItIsClaimed) {
  struct {
    const char* what;
    std::vector<tls::NameClaim> claims;
    Owners exact;
    Owners sni;
  } cases[] = {
      {"two sites, one server name", {{2, "a.test"}, {1, "a.test"}}, {{"a.test", 1}}, {{"a.test", 1}}},
      {"alias of the smaller id beats a server name", {{2, "b.test"}, {1, "x.test"}, {1, "b.test"}},
       {{"b.test", 1}, {"x.test", 1}}, {{"b.test", 1}, {"x.test", 1}}},
      {"server name of the smaller id beats an alias", {{3, "c.test"}, {4, "d.test"}, {4, "c.test"}},
       {{"c.test", 3}, {"d.test", 4}}, {{"c.test", 3}, {"d.test", 4}}},
      {"a name repeated within a site", {{5, "e.test"}, {5, "e.test"}}, {{"e.test", 5}}, {{"e.test", 5}}},
      {"capitals: the lower-case spelling the site table routes wins the SNI name",
       {{1, "Case.Test"}, {2, "case.test"}}, {{"Case.Test", 1}, {"case.test", 2}}, {{"case.test", 2}}},
      {"capitals only: found in any case, smallest id", {{7, "UP.test"}, {6, "Up.Test"}},
       {{"UP.test", 7}, {"Up.Test", 6}}, {{"up.test", 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tls::name_owners(c.claims), c.exact);
    EXPECT_EQ(tls::sni_owners(c.claims), c.sni);
  }
}

// The DER of the leaf that the map presents for `name`, or "" when none.
std::string served_leaf(std::optional<std::string_view> name) {
  auto ck = tls::SniResolver{}.resolve(name);
  return ck ? ck->chain_der().at(0) : std::string();
}

std::string leaf_of(const tlsfix::Pair& p) { return tls::parse_pem(p.cert, p.key)->chain.at(0); }

struct Db : tlsfix::TestDb {
  int64_t cert(const std::string& name, const std::optional<std::string>& c, const std::optional<std::string>& k) {
    return exec("INSERT INTO certs (name, cert_pem, key_pem) VALUES (?, ?, ?)", name, c, k);
  }
  int64_t site(const std::string& name, std::optional<int64_t> cert_id, std::optional<int64_t> tls_port,
               int enabled = 1) {
    return exec("INSERT INTO sites (name, server_name, cert_id, tls_port, enabled) VALUES (?, ?, ?, ?, ?)", name, name,
                cert_id, tls_port, enabled);
  }
  void alias(int64_t site, const std::string& name) {
    exec("INSERT INTO site_aliases (site_id, name) VALUES (?, ?)", site, name);
  }
};

TEST(Reload, MapsTheNamesOfEnabledHttpsSitesWithUsableCertificates) {
  const auto& f = tlsfix::set();
  Db d;
  auto ca = d.cert("a", f.ec256.cert, f.ec256.key);
  auto cb = d.cert("b", f.rsa2048.cert, f.rsa2048.key);
  auto no_key = d.cert("nokey", f.ec384.cert, std::nullopt);
  auto empty_key = d.cert("emptykey", f.ec384.cert, std::string());
  auto a = d.site("a.test", ca, 443);
  d.alias(a, "www.a.test");
  d.alias(a, "WWW2.A.test");
  d.alias(a, "*.a.test");
  d.site("disabled.test", cb, 443, 0);
  auto plain = d.site("plain.test", cb, std::nullopt);
  d.exec("INSERT INTO site_ports (site_id, port, tls) VALUES (?, 8443, 1)", plain);
  d.site("nocert.test", std::nullopt, 443);
  auto nk = d.site("nokey.test", no_key, 443);
  d.alias(nk, "nokey-alias.test");
  d.site("emptykey.test", empty_key, 443);
  d.site("Upper.Test", cb, 8443);

  diag::Capture cap;
  auto n = testsupport::run_sync(tls::reload(d.pool()));
  ASSERT_TRUE(n) << n.error->display();
  EXPECT_EQ(*n.names, 5u);
  std::set<std::string> names;
  for (const auto& [k, v] : *tls::CERTS.snapshot()) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"a.test", "www.a.test", "www2.a.test", "*.a.test", "upper.test"}));

  EXPECT_EQ(served_leaf("A.TEST"), leaf_of(f.ec256));
  EXPECT_EQ(served_leaf("www2.a.test"), leaf_of(f.ec256));
  EXPECT_EQ(served_leaf("upper.test"), leaf_of(f.rsa2048));
  EXPECT_EQ(served_leaf("x.a.test"), "");  // no wildcard matching
  EXPECT_EQ(served_leaf(std::nullopt), "");

  auto no_pem = cap.find("TLS: certificate has no PEM content \xE2\x80\x94 site will not serve HTTPS");
  ASSERT_EQ(no_pem.size(), 2u);
  std::set<std::string> no_pem_sites{no_pem[0].field("site"), no_pem[1].field("site")};
  EXPECT_EQ(no_pem_sites, (std::set<std::string>{"nokey.test", "nokey-alias.test"}));
  EXPECT_EQ(no_pem[0].field("cert"), "nokey");
  EXPECT_EQ(no_pem[0].level, diag::Level::warn);
  auto unloadable = cap.find(
      "TLS: certificate could not be loaded (no private key found in PEM) \xE2\x80\x94 site will not serve HTTPS");
  ASSERT_EQ(unloadable.size(), 1u);
  EXPECT_EQ(unloadable[0].field("site"), "emptykey.test");
  EXPECT_EQ(unloadable[0].field("cert"), "emptykey");
  auto done = cap.find("TLS: certificate map reloaded");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("sites"), "5");
}

TEST(Reload, ANameClaimedTwiceServesTheCertificateOfTheSiteThatGetsItsRequests) {
  const auto& f = tlsfix::set();
  Db d;
  auto c1 = d.cert("c1", f.ec256.cert, f.ec256.key);
  auto c2 = d.cert("c2", f.rsa2048.cert, f.rsa2048.key);
  auto c3 = d.cert("c3", f.ec384.cert, f.ec384.key);
  auto c4 = d.cert("c4", f.ed25519.cert, f.ed25519.key);
  // Site 1 keeps "two.test" as its alias; site 2's own certificate must not answer for it.
  auto s1 = d.site("one.test", c1, 443);
  d.alias(s1, "two.test");
  d.site("two.test", c2, 443);
  // Site 3 owns "three.test" over site 4's alias.
  d.site("three.test", c3, 443);
  auto s4 = d.site("four.test", c4, 443);
  d.alias(s4, "three.test-alias");
  d.exec("UPDATE site_aliases SET name = 'three.test' WHERE name = 'three.test-alias'");
  // Site 5 owns "five.test" but has no HTTPS: nobody's certificate answers for it.
  d.site("five.test", std::nullopt, std::nullopt);
  auto s6 = d.site("six.test", c2, 443);
  d.alias(s6, "five.test");
  // "Mixed.Test" and "mixed.test": requests for mixed.test reach the lower-case site.
  d.site("Mixed.Test", c3, 443);
  d.site("mixed.test", c4, 443);

  auto n = testsupport::run_sync(tls::reload(d.pool()));
  ASSERT_TRUE(n) << n.error->display();
  EXPECT_EQ(served_leaf("two.test"), leaf_of(f.ec256));
  EXPECT_EQ(served_leaf("three.test"), leaf_of(f.ec384));
  EXPECT_EQ(served_leaf("four.test"), leaf_of(f.ed25519));
  EXPECT_EQ(served_leaf("five.test"), "");
  EXPECT_EQ(served_leaf("six.test"), leaf_of(f.rsa2048));
  EXPECT_EQ(served_leaf("mixed.test"), leaf_of(f.ed25519));
  EXPECT_EQ(*n.names, 6u);  // one, two, three, four, six, mixed
}

TEST(Reload, AFailedQueryKeepsThePreviousMap) {
  const auto& f = tlsfix::set();
  Db d;
  d.site("kept.test", d.cert("k", f.ec256.cert, f.ec256.key), 443);
  ASSERT_TRUE(testsupport::run_sync(tls::reload(d.pool())));
  d.exec("DROP TABLE site_aliases");
  diag::Capture cap;
  auto r = testsupport::run_sync(tls::reload(d.pool()));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), error::AppError::Kind::Db);
  EXPECT_EQ(r.error->display(), "Database error: no such table: site_aliases");
  EXPECT_EQ(served_leaf("kept.test"), leaf_of(f.ec256));
  EXPECT_EQ(cap.count("TLS: certificate map reloaded"), 0u);
}

}  // namespace
