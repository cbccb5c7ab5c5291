/*
 * Runs the built binary as a child process in a temporary folder with a written config.toml, then
 * checks its exit code, its log output, HTTPS responses, and the database left behind. Started
 * seeds a database with update checks off, writes a config naming two ports picked free, and
 * retries with fresh ports when the start fails on an address in use. Each test then stops the
 * process with a signal and expects exit code 0, except the failure cases, which expect 101 and 1.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "db/db.hpp"
#include "db/migrate.hpp"
#include "settings/settings.hpp"
#include "fixture.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

// Equal ports must make the process exit with 101 before it creates the database file.
TEST(Process, EqualManagementPortsAreRefusedBeforeTheDatabaseOpens) {
  testsupport::TempDir dir;
  dir.write("config.toml", "[proxy]\ngui_port = 9555\ngui_tls_port = 9555\n[logging]\ndir = \"log\"\n");
  testsupport::Process p({MORVANE_BINARY}, dir.path());
  EXPECT_EQ(p.wait(20s), 101);
  EXPECT_NE(p.output().find("config.toml: gui_port and gui_tls_port are both 9555"), std::string::npos) << p.output();
  EXPECT_FALSE(std::filesystem::exists(dir / "morvane.db"));
}

}  // namespace

namespace {

// Both ports are picked when the struct is built, before any process starts.
struct Started {
  testsupport::TempDir dir;
  uint16_t http_port = apptest::listen_port();
  uint16_t tls_port = apptest::listen_port();
  std::unique_ptr<testsupport::Process> p;

  void start() {
    // The update channels stay off: a test never reaches out to their addresses.
    if (!std::filesystem::exists(dir / "morvane.db")) {
      auto pool = testsupport::run_sync(db::init("sqlite://" + (dir / "morvane.db").string()));
      EXPECT_TRUE(testsupport::run_sync(settings::set(pool, "rule_update_check", "0")).ok());
      pool->close();
    }
    dir.write("config.toml", "[proxy]\ngui_port = " + std::to_string(http_port) + "\ngui_tls_port = " +
                                 std::to_string(tls_port) + "\n[logging]\ndir = \"log\"\n");
    p = std::make_unique<testsupport::Process>(std::vector<std::string>{MORVANE_BINARY}, dir.path());
  }
  // Waits up to 30 seconds for the listening line.
  bool listening() { return p->wait_for_output("Management GUI listening on https://0.0.0.0:", 30s); }
  // Starts and waits for the listening line, on fresh ports when another program took one meanwhile
  // (ports are only known to be free a moment before the start).
  bool start_listening() {
    // At most three starts. Any failure other than an address in use returns false at once;
    // otherwise the failed child is reaped before new ports are picked.
    for (int attempt = 0; attempt < 3; ++attempt) {
      start();
      if (listening()) return true;
      if (p->output().find("Address already in use") == std::string::npos) return false;
      p->wait(20s);
      http_port = apptest::listen_port();
      tls_port = apptest::listen_port();
    }
    return false;
  }
};

// Each signal gets a fresh folder and process. The checks cover a 404 carrying the referrer-policy
// header, the content types of two static files, a clean exit, the stop line before the close
// line, and the stored default certificate.
TEST(Process, FirstStartCreatesTheDatabaseAndDefaultCertificateAndStopsCleanlyOnSignals) {
  struct Case {
    int sig;
    const char* reason;
  };
  for (const Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "Ctrl-C"}}) {
    Started s;
    ASSERT_TRUE(s.start_listening()) << s.p->output();
    EXPECT_NE(s.p->output().find("(certificate 'morvane')"), std::string::npos);
    auto head = testsupport::run_command("curl -sk --max-time 5 -D - -o /dev/null https://127.0.0.1:" +
                                         std::to_string(s.tls_port) + "/nowhere");
    EXPECT_NE(head.out.find("HTTP/1.1 404"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("referrer-policy: same-origin"), std::string::npos);
    for (const auto& [path, type] : {std::pair{"/static/css/morvane.css", "text/css"},
                                     std::pair{"/static/js/morvane.js", "text/javascript"}}) {
      auto got = testsupport::run_command("curl -sk --max-time 5 -o /dev/null -w '%{http_code} %{content_type}' "
                                          "https://127.0.0.1:" + std::to_string(s.tls_port) + path);
      // Only the prefix "200 " plus the type is compared, so a charset suffix on the content type
      // still passes.
      EXPECT_EQ(got.out.substr(0, 4 + std::string(type).size()), std::string("200 ") + type) << path;
    }
    s.p->signal(c.sig);
    EXPECT_EQ(s.p->wait(20s), 0) << s.p->output();
    const std::string out = s.p->output();
    EXPECT_NE(out.find(std::string("Stopping on ") + c.reason), std::string::npos) << out;
    EXPECT_NE(out.find("Database closed"), std::string::npos) << out;
    // Both lines are known present from the checks above, so this compares real positions.
    EXPECT_LT(out.find(std::string("Stopping on ") + c.reason), out.find("Database closed"));

    db::PoolOptions o;
    o.path = (s.dir / "morvane.db").string();
    auto pool = db::Pool::open(o);
    auto lease = pool->acquire();
    EXPECT_EQ(lease->query_text("SELECT domain FROM certs WHERE name = 'morvane'").value_or("<none>"), "morvane");
  }
}

TEST(Process, ASecondStartReusesTheStoredCertificate) {
  Started s;
  ASSERT_TRUE(s.start_listening()) << s.p->output();
  s.p->signal(SIGTERM);
  ASSERT_EQ(s.p->wait(20s), 0);
  // The config from the first start stays on disk, so the restart reuses the same ports and calls
  // listening() without the retry of start_listening().
  s.p = std::make_unique<testsupport::Process>(std::vector<std::string>{MORVANE_BINARY}, s.dir.path());
  ASSERT_TRUE(s.listening()) << s.p->output();
  EXPECT_EQ(s.p->output().find("Generated the default self-signed certificate"), std::string::npos);
  s.p->signal(SIGTERM);
  EXPECT_EQ(s.p->wait(20s), 0);
}

TEST(Process, AnOccupiedHttpsPortEndsWith1WithoutClosingTheDatabase) {
  Started s;
  // Hold the HTTPS port on every address, as another process would.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads it back.
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s.tls_port = ntohs(a.sin_port);
  s.start();
  // Exit code 1 is expected, and the missing close line shows the database was never closed.
  EXPECT_EQ(s.p->wait(30s), 1) << s.p->output();
  const std::string out = s.p->output();
  EXPECT_NE(out.find("Cannot bind the management GUI to 0.0.0.0:" + std::to_string(s.tls_port) +
                     ": Address already in use. Another process is probably using the port — check with: ss -lntp | "
                     "grep " + std::to_string(s.tls_port)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Database closed"), std::string::npos);
  ::close(fd);
}

}  // namespace

namespace {

// The restore marker written here must be consumed at start-up. Its second line reappears in the
// stored restore message.
TEST(Process, StartUpStepsRunInTheirOrder) {
  Started s;
  s.dir.write("morvane.db.restore-pending", "swapping\n0.9.1\n");
  ASSERT_TRUE(s.start_listening()) << s.p->output();
  s.p->signal(SIGTERM);
  ASSERT_EQ(s.p->wait(20s), 0);
  const std::string out = s.p->output();
  const char* in_order[] = {
      "Database ready: sqlite://morvane.db",
      "Restore complete",
      "GeoIP: ",
      "Generated a cookie signing key and stored it in the database",
      "Trusted proxies: 0 entries",
      "TLS: certificate map reloaded",
      "Logging started",
      "No enabled sites found at startup",
      "Generated the default self-signed certificate 'morvane'",
      "Management GUI listening on https://0.0.0.0:",
      "Stopping on SIGTERM",
      "Database closed",
  };
  // at moves to the start of each match, not past it, so each line must begin at or after the
  // previous one.
  size_t at = 0;
  for (const char* line : in_order) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found;
  }
  // The marker is removed once the restore completes.
  EXPECT_FALSE(std::filesystem::exists(s.dir / "morvane.db.restore-pending"));
  db::PoolOptions o;
  o.path = (s.dir / "morvane.db").string();
  auto pool = db::Pool::open(o);
  auto lease = pool->acquire();
  EXPECT_EQ(lease->query_text("SELECT value FROM settings WHERE key = 'restore_message'").value_or(""),
            "Restored from a snapshot last run by Morvane 0.9.1. The database it replaced is kept beside it and can "
            "be downloaded below.");
}

}  // namespace
