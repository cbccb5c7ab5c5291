#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "logging/diag.hpp"
#include "tls/asio_context.hpp"
#include "tls/certs.hpp"
#include "tls/config.hpp"
#include "tls/test_db.hpp"
#include "tls/test_fixtures.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback TLS listener that completes handshakes with `config`, writes "hello\n" and closes.
class TestListener {
 public:
  explicit TestListener(const tls::ServerConfig& config)
      : ctx_(tls::asio_context(config)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestListener() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> s(std::move(sock), *ctx_);
    try {
      co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(std::string_view("hello\n")), asio::use_awaitable);
      co_await s.async_shutdown(asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  std::shared_ptr<asio::ssl::context> ctx_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Outcome {
  bool connected = false;
  std::string out;
};

// One openssl s_client handshake; `args` chooses SNI, versions, suites.
Outcome s_client(unsigned short port, const std::string& args) {
  auto r = testsupport::run_command("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                                    args + " </dev/null 2>&1");
  Outcome o;
  o.out = r.out;
  o.connected = r.status == 0 && r.out.find("Cipher is (NONE)") == std::string::npos &&
                r.out.find("Cipher is ") != std::string::npos;
  return o;
}

tls::SuiteSelection suites(const std::string& text) {
  auto s = tls::parse_suites(text);
  if (!s) throw std::runtime_error(s.error());
  return *s;
}

// A database with an RSA site and an EC site on HTTPS, loaded into the certificate map.
struct Sites : tlsfix::TestDb {
  Sites() {
    const auto& f = tlsfix::set();
    add("rsa2048.test", f.rsa2048);
    add("ec256.test", f.ec256);
    auto n = testsupport::run_sync(tls::reload(pool()));
    if (!n) throw std::runtime_error(n.error->display());
  }
  void add(const std::string& name, const tlsfix::Pair& p) {
    auto c = exec("INSERT INTO certs (name, cert_pem, key_pem) VALUES (?, ?, ?)", name, p.cert, p.key);
    exec("INSERT INTO sites (name, server_name, cert_id, tls_port) VALUES (?, ?, ?, 443)", name, name, c);
  }
};

TEST(Handshake, ProfilesAndSuiteListsRefuseWhatTheyExclude) {
  Sites sites;
  const std::string kRsa = "-servername rsa2048.test ";
  const std::string kEc = "-servername ec256.test ";
  struct {
    const char* what;
    const char* profile;
    const char* ciphers;
    std::string client;
    bool connects;
    const char* shows;
  } cases[] = {
      {"modern: TLS 1.3 client", "modern", "", kEc + "-tls1_3", true, "TLSv1.3"},
      {"modern: TLS 1.2-only client", "modern", "", kEc + "-tls1_2", false, ""},
      {"modern, explicit TLS 1.3 suites: TLS 1.2-only client", "MODERN",
       "TLS13_AES_256_GCM_SHA384 TLS13_AES_128_GCM_SHA256 TLS13_CHACHA20_POLY1305_SHA256", kRsa + "-tls1_2", false,
       ""},
      {"compatible: TLS 1.2 client", "compatible", "", kRsa + "-tls1_2", true, "ECDHE-RSA-AES256-GCM-SHA384"},
      {"compatible, TLS 1.2 suites only: TLS 1.3-only client", "compatible",
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 "
       "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 "
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
       kEc + "-tls1_3", false, ""},
      {"chosen list: excluded TLS 1.3 suite", "", "TLS13_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       kRsa + "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", false, ""},
      {"chosen list: included TLS 1.3 suite", "", "TLS13_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       kRsa + "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", true, "TLS_AES_128_GCM_SHA256"},
      {"chosen list: excluded TLS 1.2 suite", "", "TLS13_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       kRsa + "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", false, ""},
      {"chosen list: included TLS 1.2 suite", "", "TLS13_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       kRsa + "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true, "ECDHE-RSA-AES128-GCM-SHA256"},
      {"chosen list: ECDSA suites do not serve an RSA certificate", "",
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kRsa + "-tls1_2", false, ""},
      {"chosen list without TLS 1.3 suites: TLS 1.2 only", "", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
       kEc + "-tls1_2", true, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"compatible: TLS 1.2 client, EC certificate", "compatible", "", kEc + "-tls1_2", true, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS 1.3 key exchange on P-384", "", "", kEc + "-tls1_3 -groups P-384", true, "TLSv1.3"},
      {"TLS 1.3 key exchange on P-521 only", "", "", kEc + "-tls1_3 -groups P-521", false, ""},
      {"TLS 1.2 key exchange on P-521 only", "", "", kRsa + "-tls1_2 -groups P-521", false, ""},
      {"CHACHA20 only", "", "TLS13_CHACHA20_POLY1305_SHA256", kEc + "-tls1_3", true,
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = tls::server_config(tls::TlsProfile::from_setting(c.profile), suites(c.ciphers));
    ASSERT_TRUE(config.ok()) << config.error();
    TestListener l(*config);
    auto o = s_client(l.port(), c.client);
    EXPECT_EQ(o.connected, c.connects) << o.out;
    if (c.connects) EXPECT_NE(o.out.find(c.shows), std::string::npos) << o.out;
  }
}

TEST(Handshake, ModernWithoutATls13SuiteFallsBackToAllSuitesWithAWarning) {
  Sites sites;
  diag::Capture cap;
  auto config = tls::server_config(tls::TlsProfile::Modern, suites("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_TRUE(cap.contains("Stored TLS cipher list is unusable ("));
  EXPECT_TRUE(cap.contains("); offering all supported suites"));
  TestListener l(*config);
  EXPECT_TRUE(s_client(l.port(), "-servername ec256.test -tls1_3").connected);
  EXPECT_FALSE(s_client(l.port(), "-servername ec256.test -tls1_2").connected);
}

TEST(Handshake, CertificateComesFromTheSniName) {
  Sites sites;
  auto config = tls::server_config(tls::TlsProfile::Compatible, tls::all_suites());
  ASSERT_TRUE(config.ok());
  TestListener l(*config);
  struct {
    std::string client;
    bool connects;
    const char* subject;
  } cases[] = {
      {"-servername ec256.test", true, "CN = ec256.test"},
      {"-servername EC256.Test", true, "CN = ec256.test"},
      {"-servername rsa2048.test -tls1_2", true, "CN = rsa2048.test"},
      {"-servername unknown.test", false, ""},
      {"-noservername", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    auto o = s_client(l.port(), c.client);
    EXPECT_EQ(o.connected, c.connects) << o.out;
    if (c.connects) EXPECT_NE(o.out.find(c.subject), std::string::npos) << o.out;
  }
}

TEST(Handshake, NoAlpnAndNoClientCertificateRequest) {
  Sites sites;
  auto config = tls::server_config(tls::TlsProfile::Compatible, tls::all_suites());
  ASSERT_TRUE(config.ok());
  TestListener l(*config);
  for (const char* v : {"-tls1_3", "-tls1_2"}) {
    auto o = s_client(l.port(), std::string("-servername rsa2048.test -alpn h2,http/1.1 ") + v);
    ASSERT_TRUE(o.connected) << o.out;
    EXPECT_NE(o.out.find("No ALPN negotiated"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Requested Signature Algorithms"), std::string::npos) << o.out;
  }
}

TEST(Handshake, ACertificateAddedByReloadIsServedWithoutANewListener) {
  Sites sites;
  auto config = tls::server_config(tls::TlsProfile::Compatible, tls::all_suites());
  ASSERT_TRUE(config.ok());
  TestListener l(*config);
  EXPECT_FALSE(s_client(l.port(), "-servername ec384.test").connected);
  sites.add("ec384.test", tlsfix::set().ec384);
  ASSERT_TRUE(testsupport::run_sync(tls::reload(sites.pool())));
  auto o = s_client(l.port(), "-servername ec384.test");
  EXPECT_TRUE(o.connected) << o.out;
  EXPECT_NE(o.out.find("CN = ec384.test"), std::string::npos) << o.out;
}

TEST(SingleCertConfig, PresentsItsCertificateWhateverTheNameAndRefusesBadPairs) {
  const auto& f = tlsfix::set();
  auto config = tls::single_cert_config(tls::TlsProfile::Compatible, tls::all_suites(), f.chain, f.leaf.key);
  ASSERT_TRUE(config.ok()) << config.error();
  TestListener l(*config);
  for (const char* c : {"-noservername", "-servername anything.test"}) {
    auto o = s_client(l.port(), c);
    EXPECT_TRUE(o.connected) << o.out;
    EXPECT_NE(o.out.find("CN = leaf.test"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("CN = ca.test"), std::string::npos) << "chain not sent: " << o.out;
  }

  struct {
    std::string cert, key, error;
    bool prefix;
  } bad[] = {
      {"", f.ec256.key, "no certificate found in PEM", false},
      {f.ec256.cert, "", "no private key found in PEM", false},
      {f.ec521.cert, f.ec521.key, "TLS configuration: unsupported key type: ", true},
      {f.ec256.cert, f.ec384.key, "TLS configuration: ", true},
  };
  for (const auto& b : bad) {
    auto r = tls::single_cert_config(tls::TlsProfile::Modern, tls::all_suites(), b.cert, b.key);
    ASSERT_FALSE(r.ok()) << b.error;
    if (b.prefix) {
      EXPECT_EQ(r.error().rfind(b.error, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), b.error);
    }
  }
}

}  // namespace
