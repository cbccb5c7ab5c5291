/*
 * Tests the list of ports the proxy binds at startup and the bounded queue that carries bind
 * requests to the listener manager. The ListenPorts tests read the list through
 * get_listen_ports_on from a freshly migrated database. They check which sites and site_ports rows
 * count, how duplicates are merged and sorted, and that one failing query leaves the others' ports
 * in place. The BindQueue tests first step an io_context by hand with poll() to watch a full queue
 * hold back a sender and close() end the receiver, then run eight senders on four threads to check
 * that every request arrives exactly once.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "proxy/fixture.hpp"
#include "proxy/listeners.hpp"

namespace {

using proxy::BindRequest;

// The lease is held only while the query runs and goes back to the pool when the function returns.
std::vector<BindRequest> ports_of(proxytest::Db& d) {
  auto lease = d.pool->acquire();
  return proxy::get_listen_ports_on(*lease);
}

TEST(ListenPorts, PairsOfEnabledSitesSortedOnce) {
  proxytest::Db d;
  d.exec(R"(
    INSERT INTO certs (id, name, cert_pem, key_pem) VALUES (1, 'c', 'C', 'K');
    INSERT INTO sites (id, name, server_name, listen_port, tls_port, cert_id) VALUES (1, 'a', 'a.test', 8080, 8443, 1);
    INSERT INTO sites (id, name, server_name, listen_port) VALUES (2, 'b', 'b.test', 8080);
    INSERT INTO sites (id, name, server_name, listen_port, tls_port) VALUES (3, 'nocert', 'n.test', 81, 9443);
    INSERT INTO sites (id, name, server_name, listen_port, tls_port, cert_id, enabled)
      VALUES (4, 'off', 'off.test', 82, 9444, 1, 0);
    INSERT INTO site_ports (site_id, port, tls) VALUES (3, 9001, 1), (3, 9002, 0), (1, 9003, 1), (2, 8080, 0),
      (4, 9004, 0), (1, 0, 0), (1, -1, 0), (1, 70000, 1), (1, 65535, 0), (1, 8443, 0);
  )");
  // Worked through the rows: site 1 gives 8080 plain and 8443 TLS because it has a cert; site 2's
  // 8080 merges with site 1's; site 3 has a TLS port but no cert, so only 81 and its plain 9002
  // remain; disabled site 4 adds nothing; ports 0, -1 and 70000 fall outside 1..65535 and are
  // dropped, while 65535 stays; a plain 8443 is kept beside the TLS 8443 because the flag is part
  // of the key.
  std::vector<BindRequest> want = {{81, false},   {8080, false}, {8443, false}, {8443, true},
                                   {9002, false}, {9003, true},  {65535, false}};
  EXPECT_EQ(ports_of(d), want);
}

// With site_ports dropped, its query fails, yet the sites query still contributes 8080; a database
// with no sites at all gives an empty list.
TEST(ListenPorts, AFailingQueryAddsNothingAndTheOthersStillCount) {
  proxytest::Db d;
  d.exec(R"(
    INSERT INTO sites (id, name, server_name, listen_port) VALUES (1, 'a', 'a.test', 8080);
    INSERT INTO site_ports (site_id, port, tls) VALUES (1, 9002, 0);
    DROP TABLE site_ports;
  )");
  std::vector<BindRequest> want = {{8080, false}};
  EXPECT_EQ(ports_of(d), want);
  EXPECT_TRUE(ports_of(*std::make_unique<proxytest::Db>()).empty());
}

// The sort order is by port first, and for the same port the plain request comes before the TLS
// one; the hash also tells the two flags apart.
TEST(BindRequest, OrdersByPortThenPlainFirst) {
  std::vector<BindRequest> v = {{443, true}, {80, false}, {443, false}, {8080, true}};
  std::sort(v.begin(), v.end());
  std::vector<BindRequest> want = {{80, false}, {443, false}, {443, true}, {8080, true}};
  EXPECT_EQ(v, want);
  EXPECT_NE(proxy::BindRequestHash()({443, true}), proxy::BindRequestHash()({443, false}));
}

// `sent` counts only the sends that have completed, so it shows how far the queue let this
// coroutine get.
boost::asio::awaitable<void> send_three(proxy::BindQueue& q, int& sent) {
  for (uint16_t p : {1, 2, 3}) {
    co_await q.send({p, false});
    ++sent;
  }
}

boost::asio::awaitable<void> take_one(proxy::BindQueue& q, std::optional<BindRequest>& got) {
  got = co_await q.receive();
}

// The queue's capacity is 2: the first poll lets requests 1 and 2 in and suspends the third; one
// receive takes 1 and frees a slot, so the same poll also completes the third send. After close()
// the receive returns nullopt even though 2 and 3 are still queued.
TEST(BindQueue, ASenderWaitsWhileTheQueueIsFullAndClosingEndsTheReceiver) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);  // poll() must not stop the context between steps
  proxy::BindQueue q(io.get_executor(), 2);
  int sent = 0;
  boost::asio::co_spawn(io, send_three(q, sent), boost::asio::detached);
  io.poll();
  EXPECT_EQ(sent, 2);  // the third waits for room
  std::optional<BindRequest> got;
  boost::asio::co_spawn(io, take_one(q, got), boost::asio::detached);
  io.poll();
  EXPECT_EQ(got, (BindRequest{1, false}));
  EXPECT_EQ(sent, 3);
  q.close();
  boost::asio::co_spawn(io, take_one(q, got), boost::asio::detached);
  io.poll();
  EXPECT_EQ(got, std::nullopt);  // closed: nothing more is handed out
}


// The management pages send from their own threads while the manager receives on another: every
// request must arrive exactly once.
TEST(BindQueue, SendersOnManyThreadsLoseAndRepeatNothing) {
  // 8 senders times 2000 requests gives 16000 requests through a capacity of 32, so senders are
  // blocked on a full queue almost the whole time.
  constexpr int kSenders = 8, kEach = 2000;
  boost::asio::io_context io;
  proxy::BindQueue q(io.get_executor(), 32);
  std::vector<BindRequest> got;
  auto receive_all = [](proxy::BindQueue& q, std::vector<BindRequest>& got) -> boost::asio::awaitable<void> {
    // The receiver stops after the last expected request, so no work is left and io.run() can
    // return on every thread without a work guard.
    while (got.size() < kSenders * kEach) {
      auto r = co_await q.receive();
      if (!r) co_return;
      got.push_back(*r);
    }
  };
  auto send_many = [](proxy::BindQueue& q, int sender) -> boost::asio::awaitable<void> {
    // Ports are numbered sender * 2000 + i + 1, so they cover 1..16000 with no repeats; the TLS
    // flag is set for odd-numbered senders, which lets the check below tell which sender a request
    // came from.
    for (int i = 0; i < kEach; ++i) co_await q.send({static_cast<uint16_t>(sender * kEach + i + 1), sender % 2 == 1});
  };
  boost::asio::co_spawn(boost::asio::make_strand(io), receive_all(q, got), boost::asio::detached);
  for (int s = 0; s < kSenders; ++s) boost::asio::co_spawn(boost::asio::make_strand(io), send_many(q, s), boost::asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // A lost wake-up leaves the exchange stuck: stop it rather than hang the test binary.
  auto all = std::async(std::launch::async, [&] {
    for (auto& t : threads) t.join();
  });
  // If the exchange has not finished after 30 seconds, stopping the context frees the threads, and
  // the size assertion then fails instead of the test hanging.
  if (all.wait_for(std::chrono::seconds(30)) != std::future_status::ready) io.stop();
  all.wait();
  ASSERT_EQ(got.size(), static_cast<size_t>(kSenders * kEach));
  // After sorting, entry n must be port n + 1 with its sender's flag: for example n = 2000 is port
  // 2001 from sender 1, so TLS is true; any lost or repeated request would shift every later
  // entry.
  std::sort(got.begin(), got.end());
  for (int n = 0; n < kSenders * kEach; ++n)
    ASSERT_EQ(got[n], (BindRequest{static_cast<uint16_t>(n + 1), (n / kEach) % 2 == 1})) << n;
}

}  // namespace
