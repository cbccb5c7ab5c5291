#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <date/date.h>

#include <filesystem>
#include <future>
#include <thread>

#include "logging/diag.hpp"
#include "logging/logger.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A UDP socket on 127.0.0.1 at a port the system picks; receive() waits at most a few seconds.
class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpListener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram, or "<none>" after the wait.
  std::string receive() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Runs an io_context on a thread of its own; finish() drops nothing itself but waits for it to stop.
class Runtime {
 public:
  void start() {
    done_ = std::async(std::launch::async, [this] { io.run(); });
  }
  // Waits for the runtime to run out of work (the writer ended); false when it did not in time.
  bool finish() {
    if (!done_.valid()) return true;
    const bool ended = done_.wait_for(10s) == std::future_status::ready;
    if (!ended) io.stop();
    done_.wait();
    return ended;
  }
  ~Runtime() { finish(); }
  boost::asio::io_context io;

 private:
  std::future<void> done_;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

TEST(Logger, SetCollectorLogsOnlyRealChanges) {
  logging::Logger lg;
  diag::Capture cap;
  struct Step {
    std::optional<std::string> value;
    std::optional<std::string> message;  // nullopt: nothing logged
  };
  const std::vector<Step> steps = {
      {std::nullopt, std::nullopt},
      {"10.0.0.1:514", "Flow logs are being sent to syslog"},
      {"10.0.0.1:514", std::nullopt},
      {"[::1]:514", "Flow logs are being sent to syslog"},
      {std::nullopt, "Flow logs are not being sent anywhere"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value.value_or("<none>"));
    cap.clear();
    lg.set_collector(s.value);
    EXPECT_EQ(lg.current_collector(), s.value);
    const auto events = cap.events();
    if (!s.message) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, diag::Level::info);
    EXPECT_EQ(events[0].message, *s.message);
    EXPECT_EQ(events[0].field("collector"), s.value.value_or(""));
  }
}

TEST(Logger, WithoutAQueueEveryLineIsDiscardedUncounted) {
  logging::Logger lg;
  lg.set_collector("127.0.0.1:514");
  lg.flow("a");
  lg.audit("b");
  EXPECT_EQ(lg.dropped->load(), 0u);
}

TEST(Logger, AFullQueueDropsAndCountsWithoutBlockingAndTheWriterReportsGrowthOnly) {
  testsupport::TempDir dir;
  Runtime rt;
  diag::Capture cap;
  // The runtime is not running yet, so nothing leaves the queue.
  auto lg = logging::init({dir.path().string(), 14}, rt.io.get_executor(), {.tick = 20ms});
  lg.flow("no collector: neither queued nor counted");
  EXPECT_EQ(lg.dropped->load(), 0u);

  lg.set_collector("127.0.0.1");  // no port: every flow line is lost silently when sent
  lg.audit("first audit line");
  for (int i = 0; i < 4095; ++i) lg.flow("flow " + std::to_string(i));
  EXPECT_EQ(lg.dropped->load(), 0u);
  lg.flow("one too many");
  auto copy = lg;  // copies share the counter
  copy.audit("audit too many");
  EXPECT_EQ(lg.dropped->load(), 2u);

  rt.start();
  const std::string warning = "Dropped log lines: a sink is not keeping up";
  ASSERT_TRUE(eventually([&] { return cap.count(warning) == 1; }));
  auto first = cap.find(warning)[0];
  EXPECT_EQ(first.level, diag::Level::warn);
  EXPECT_EQ(first.field("total"), "2");
  EXPECT_EQ(first.field("since_last"), "2");
  ASSERT_TRUE(eventually([&] { return testsupport::read_file(dir / "audit.log") == "first audit line\n"; }));

  // A tick without growth reports nothing: wait for one by the pruning it does.
  dir.write("audit-2000-01-01.log", "old");
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir / "audit-2000-01-01.log"); }));
  EXPECT_EQ(cap.count(warning), 1u);

  lg.dropped->fetch_add(3);  // as the audit trail counts its own refusals
  ASSERT_TRUE(eventually([&] { return cap.count(warning) == 2; }));
  auto second = cap.find(warning)[1];
  EXPECT_EQ(second.field("total"), "5");
  EXPECT_EQ(second.field("since_last"), "3");

  // Once every copy is gone the writer ends, and with it the runtime's last work.
  lg = logging::Logger();
  copy = logging::Logger();
  EXPECT_TRUE(rt.finish());
  EXPECT_EQ(cap.count(warning), 2u);
  EXPECT_TRUE(cap.find("Cannot open a socket for syslog, so nothing will be sent: ").empty());
}

TEST(Logger, InitCreatesTheDirectoryOrWarnsAndLogsThatItStarted) {
  testsupport::TempDir dir;
  Runtime rt;
  diag::Capture cap;
  {
    auto lg = logging::init({(dir / "a" / "b").string(), 7}, rt.io.get_executor());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    auto started = cap.find("Logging started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("dir"), (dir / "a" / "b").string());
    EXPECT_EQ(started[0].field("keep_days"), "7");
    lg.audit("queued before the last copy went");
  }
  dir.write("file", "x");
  cap.clear();
  {
    auto lg = logging::init({(dir / "file" / "sub").string(), 14}, rt.io.get_executor());
    auto warn = cap.events();
    ASSERT_EQ(warn.size(), 2u);
    EXPECT_EQ(warn[0].message.rfind("Cannot create the log directory, so the audit trail will not be written: ", 0),
              0u);
    EXPECT_EQ(warn[0].field("dir"), (dir / "file" / "sub").string());
    EXPECT_EQ(warn[1].message, "Logging started");
  }
  rt.start();
  EXPECT_TRUE(rt.finish());  // writers whose loggers are gone drain and end
  EXPECT_EQ(testsupport::read_file(dir / "a" / "b" / "audit.log"), "queued before the last copy went\n");
}

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override { util::Clock::set(clock); }
  void TearDown() override { util::Clock::set(nullptr); }
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(
      date::sys_days{date::year{2024} / 6 / 5} + 9h + 5min + 7s);
};

TEST_F(SyslogTest, DatagramTextHasPriorityUtcTimeHostAndTag) {
  const std::string host = logging::hostname();
  EXPECT_EQ(logging::syslog_datagram("a=1"), "<134>Jun  5 09:05:07 " + host + " morvane: a=1");
  clock->set(date::sys_days{date::year{2024} / 12 / 25} + 23h + 59min + 59s);
  EXPECT_EQ(logging::syslog_datagram(""), "<134>Dec 25 23:59:59 " + host + " morvane: ");
}

TEST_F(SyslogTest, FlowLinesReachTheCollectorSetWhenTheyAreSent) {
  UdpListener first, second;
  testsupport::TempDir dir;
  Runtime rt;
  diag::Capture cap;
  auto lg = logging::init({dir.path().string(), 14}, rt.io.get_executor());
  const std::string prefix = "<134>Jun  5 09:05:07 " + logging::hostname() + " morvane: ";

  // Queued for the first collector, which is changed before the writer runs: the second one gets them.
  lg.set_collector(first.address());
  lg.flow("site=shop status=200");
  lg.set_collector(second.address());
  lg.flow("site=\"a b\" status=403");
  rt.start();
  EXPECT_EQ(second.receive(), prefix + "site=shop status=200");
  EXPECT_EQ(second.receive(), prefix + "site=\"a b\" status=403");

  // Lines whose collector, when they are sent, is cleared, or has no usable host and port are lost
  // without a message. Each step ends with an audit line, so its end shows in the file.
  std::string audit_text;
  auto step = [&](std::optional<std::string> collector_at_send, const std::string& marker) {
    rt.io.stop();
    rt.finish();
    rt.io.restart();
    lg.set_collector(first.address());
    lg.flow("lost: " + marker);
    lg.set_collector(collector_at_send);
    lg.audit(marker);
    audit_text += marker + "\n";
    rt.start();
    return eventually([&] { return testsupport::read_file(dir / "audit.log") == audit_text; });
  };
  ASSERT_TRUE(step(std::nullopt, "cleared"));
  ASSERT_TRUE(step("127.0.0.1", "no port"));
  ASSERT_TRUE(step("not a collector", "not host and port"));
  rt.io.stop();
  rt.finish();
  rt.io.restart();
  lg.set_collector(first.address());
  lg.flow("marker");
  rt.start();
  EXPECT_EQ(first.receive(), prefix + "marker");
  lg = logging::Logger();
  EXPECT_TRUE(rt.finish());
  for (const auto& e : cap.events()) EXPECT_NE(e.level, diag::Level::error) << e.message;
}

}  // namespace
