/*
 * Tests the traffic module: how a record is worded as a flow line for the log collector, how a
 * batch of records becomes rows in traffic_events, how the writer queues, drops and reports, how
 * the retention setting is read and applied, and how a Watch counts refusals toward a Smart
 * Protect block. The database tests use the Traffic fixture, which adds site 1 so that rows pass
 * the foreign key. The writer test runs a two-thread Runtime and reads logged events through
 * diag::Capture. The tests that change global state, the clock or a policy's blocks, set it back
 * before they end.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <date/date.h>

#include <thread>

#include "logging/diag.hpp"
#include "logging/logger.hpp"
#include "modules/traffic.hpp"
#include "proxy/fixture.hpp"
#include "proxy/visit.hpp"
#include "settings/settings.hpp"
#include "util/clock.hpp"

namespace {

using modules::traffic::TrafficRecord;
using namespace std::chrono_literals;

// Polls the condition every 10 ms, up to 1000 tries or about ten seconds, then checks once more,
// so a condition that turns true during the last sleep still passes.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// An io_context that runs on two threads once started. Destroying it lets its tasks end first:
// a batch still out on the worker pool must not complete into a runtime that is gone.
struct Runtime {
  boost::asio::io_context io;
  std::vector<std::thread> threads;
  // Counts the threads whose run() returned, which happens once the context has no work left; the
  // destructor reads it to know that all tasks have ended.
  std::atomic<int> finished{0};
  void start() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] {
      io.run();
      ++finished;
    });
  }
  ~Runtime() {
    // Waits up to 500 × 10 ms, five seconds, for both threads to run out of work; when start() was
    // never called the vector is empty, so the loop ends at once and there is nothing to join.
    for (int i = 0; i < 500 && !threads.empty() && finished.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// A passed GET for site 1 with status 200 and 12 ms; each test changes only the fields it checks
// and leaves the others at their defaults.
TrafficRecord record(std::string path = "/") {
  TrafficRecord r;
  r.site_id = 1;
  r.site_name = "shop";
  r.client_ip = "203.0.113.7";
  r.method = "GET";
  r.host = "shop.example";
  r.path = std::move(path);
  r.status_code = 200;
  r.response_ms = 12;
  return r;
}

class Traffic : public ::testing::Test {
 protected:
  // Site 1 must exist before any row is stored, because a row naming a missing site fails its
  // foreign key, as OneRefusedRowLosesItsWholeBatch shows.
  void SetUp() override { d.exec("INSERT INTO sites (id, name, server_name) VALUES (1, 'shop', 'shop.example')"); }
  // Gives -1 when the query yields no value, and no expected count matches that.
  int64_t count() { return d.pool->acquire()->query_i64("SELECT COUNT(*) FROM traffic_events").value_or(-1); }
  proxytest::Db d;
};

TEST(FlowLine, WordsEachRecordAsTheCollectorExpects) {
  // The ts= field of every expected line shows this fixed manual time.
  auto clock = std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 3 / 4) + 5h + 6min + 7s);
  util::Clock::set(clock);
  const std::string fixed = "ts=2026-03-04T05:06:07Z site=shop host=shop.example client=203.0.113.7 method=GET ";
  struct Case {
    std::function<void(TrafficRecord&)> change;
    std::string want;  // after the fixed start
  } cases[] = {
      {[](TrafficRecord&) {}, "path=/ status=200 ms=12 verdict=passed"},
      {[](TrafficRecord& r) { r.blocked = true; r.status_code = 403; r.block_reason = "challenge: both"; },
       "path=/ status=403 ms=12 verdict=blocked reason=\"challenge: both\""},
      {[](TrafficRecord& r) { r.block_reason = "challenge: score 7"; r.waf_score = 7; },
       "path=/ status=200 ms=12 verdict=challenged score=7 reason=\"challenge: score 7\""},
      {[](TrafficRecord& r) { r.block_reason = "challenge"; }, "path=/ status=200 ms=12 verdict=passed reason=challenge"},
      {[](TrafficRecord& r) { r.block_reason = "Challenge: x"; }, "path=/ status=200 ms=12 verdict=passed reason=\"Challenge: x\""},
      {[](TrafficRecord& r) { r.detection = "observed"; r.waf_score = 0; }, "path=/ status=200 ms=12 verdict=scored score=0"},
      {[](TrafficRecord& r) { r.detection = "would_block"; }, "path=/ status=200 ms=12 verdict=would_block"},
      {[](TrafficRecord& r) { r.detection = "would_challenge"; }, "path=/ status=200 ms=12 verdict=would_challenge"},
      {[](TrafficRecord& r) { r.query = "a=1"; }, "path=\"/?a=1\" status=200 ms=12 verdict=passed"},
      {[](TrafficRecord& r) { r.query = ""; }, "path=/ status=200 ms=12 verdict=passed"},
      {[](TrafficRecord& r) { r.country = ""; }, "path=/ status=200 ms=12 verdict=passed"},
      {[](TrafficRecord& r) { r.country = "NL"; }, "path=/ status=200 ms=12 verdict=passed country=NL"},
      {[](TrafficRecord& r) {
         // Rules are listed by id in JSON order, with duplicates kept, and the entry with a null
         // id is left out, so this gives 7,7,12. The cases after it show that an empty list,
         // entries with no id, and text that is not JSON all omit the rules field.
         r.matched_rules = R"([{"id":7,"name":"a","score":1},{"id":null,"name":"c","score":1},{"id":7,"name":"a","score":1},{"id":12,"name":"b","score":2}])";
       },
       "path=/ status=200 ms=12 verdict=passed rules=7,7,12"},
      {[](TrafficRecord& r) { r.matched_rules = "[]"; }, "path=/ status=200 ms=12 verdict=passed"},
      {[](TrafficRecord& r) { r.matched_rules = R"([{"name":"custom","score":3}])"; }, "path=/ status=200 ms=12 verdict=passed"},
      {[](TrafficRecord& r) { r.matched_rules = "not json"; }, "path=/ status=200 ms=12 verdict=passed"},
  };
  // The cases show how the verdict is chosen. blocked wins. A reason starting with exactly
  // "challenge: " gives challenged, while "challenge" alone or "Challenge: " stays passed. A
  // detection gives scored, would_block or would_challenge. Values holding spaces or a query are
  // quoted, and an empty query or country adds nothing.
  for (const auto& c : cases) {
    auto r = record();
    c.change(r);
    EXPECT_EQ(modules::traffic::flow_line(r), fixed + c.want);
  }
  // Quoting of the fixed values, and the clipping of long paths and reasons.
  auto r = record(std::string(600, 'p'));
  r.method = "";
  r.site_name = "my shop";
  r.block_reason = std::string(300, 'r');
  const std::string line = modules::traffic::flow_line(r);
  EXPECT_NE(line.find(" site=\"my shop\" "), std::string::npos);
  EXPECT_NE(line.find(" method=\"\" "), std::string::npos);
  // The path keeps its first 512 characters and the reason its first 256, each followed by the
  // same three marker bytes.
  EXPECT_NE(line.find(" path=" + std::string(512, 'p') + "\xE2\x80\xA6 "), std::string::npos);
  EXPECT_NE(line.find(" reason=" + std::string(256, 'r') + "\xE2\x80\xA6"), std::string::npos);
  // Removes the manual clock set above so it does not reach later tests.
  util::Clock::set(nullptr);
}

TEST_F(Traffic, RowsHoldEveryColumnInOrderAcrossStatements) {
  std::vector<TrafficRecord> batch;
  // Records 1201 paths, /0 to /1200. Only the last sets every optional column, so reading the two
  // newest rows shows each value landing in its own column and nothing carrying over to the row
  // before.
  for (int i = 0; i < 1201; ++i) batch.push_back(record("/" + std::to_string(i)));
  auto& last = batch.back();
  last.status_code = 403;
  last.blocked = true;
  last.block_reason = "Client address is on the block list";
  last.waf_score = 0;
  last.country = "DE";
  last.matched_rules = R"([{"id":1,"name":"r","score":5}])";
  last.detection = "would_block";
  last.upstream = "http://10.0.0.5:8080";
  last.query = "q=1";
  ASSERT_TRUE(modules::traffic::insert_rows_on(*d.pool->acquire(), batch).ok());
  EXPECT_EQ(count(), 1201);
  auto lease = d.pool->acquire();
  // Newest first: the first step reads /1200 with every column set, and the second reads /1199,
  // whose optional columns must all be NULL.
  auto st = lease->prepare(
      "SELECT site_id, client_ip, method, host, path, status_code, response_ms, blocked, block_reason, waf_score, "
      "country, matched_rules, detection, upstream FROM traffic_events ORDER BY id DESC LIMIT 2");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), 1);
  EXPECT_EQ(st.text(1), "203.0.113.7");
  EXPECT_EQ(st.text(2), "GET");
  EXPECT_EQ(st.text(3), "shop.example");
  EXPECT_EQ(st.text(4), "/1200");
  EXPECT_EQ(st.i64(5), 403);
  EXPECT_EQ(st.i64(6), 12);
  EXPECT_EQ(st.i64(7), 1);
  EXPECT_EQ(st.opt_text(8), "Client address is on the block list");
  // A score of 0 is stored as 0 and not NULL, unlike the unset score of the row before.
  EXPECT_EQ(st.opt_i64(9), 0);
  EXPECT_EQ(st.opt_text(10), "DE");
  EXPECT_EQ(st.opt_text(11), R"([{"id":1,"name":"r","score":5}])");
  EXPECT_EQ(st.opt_text(12), "would_block");
  EXPECT_EQ(st.opt_text(13), "http://10.0.0.5:8080");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(4), "/1199");
  for (int col : {8, 9, 10, 11, 12, 13}) EXPECT_TRUE(st.is_null(col)) << col;
}

TEST_F(Traffic, OneRefusedRowLosesItsWholeBatch) {
  std::vector<TrafficRecord> batch = {record("/a"), record("/b"), record("/c")};
  // Site 99 is not in sites, so the middle row breaks the foreign key; the count of 0 afterwards
  // shows that /a, written before it, was not kept either.
  batch[1].site_id = 99;  // no such site
  auto st = modules::traffic::insert_rows_on(*d.pool->acquire(), batch);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().find("FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(count(), 0);
}

// The writer: a full queue drops and counts, the tick reports growth only, a failed batch is
// counted and still sends its flow lines.
TEST_F(Traffic, WriterStoresBatchesCountsWhatItLosesAndSendsFlowLines) {
  // A UDP socket on a port the system picks receives the flow lines that the logger sends to its
  // collector.
  boost::asio::io_context udp_io;
  boost::asio::ip::udp::socket collector(udp_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Runtime rt;
  diag::Capture cap;
  logging::Logger logger = logging::init({(d.dir / "logs").string(), 1}, rt.io.get_executor());
  logger.set_collector("127.0.0.1:" + std::to_string(collector.local_endpoint().port()));
  // Not running yet: the queue only fills.
  auto w = modules::traffic::TrafficWriter::start(rt.io.get_executor(), d.pool, logger, {.tick = 20ms, .capacity = 3});
  proxy::Visit visit{"shop", "203.0.113.7", "GET", "shop.example", "/v", "x=1", "NL", std::chrono::steady_clock::now(), 1};
  // With capacity 3 and nothing running, the first three records are queued and the last two are
  // refused and counted, so dropped reads 2 before the runtime starts.
  for (int i = 0; i < 5; ++i) visit.record(w.sender, w.dropped, proxy::Outcome::forwarded(std::nullopt, 200, "http://u"));
  EXPECT_EQ(w.dropped->load(), 2u);
  // Starting the threads lets the writer store the three queued rows and, on its tick, report the
  // two drops as both the total and the growth since the last report.
  rt.start();
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  const std::string warning = "Traffic rows were dropped: requests arrived faster than they could be recorded";
  ASSERT_TRUE(eventually([&] { return cap.count(warning) == 1; }));
  EXPECT_EQ(cap.find(warning)[0].field("total"), "2");
  EXPECT_EQ(cap.find(warning)[0].field("since_last"), "2");

  auto bad = record("/lost");
  // Site 42 does not exist, so this one-row batch fails. The error is logged with rows=1, and the
  // lost row joins the drop total, which gives total 3 and since_last 1 in the next warning while
  // the stored count stays 3.
  bad.site_id = 42;
  ASSERT_TRUE(w.sender->try_send(bad));
  const std::string failed = "Failed to record traffic: ";
  ASSERT_TRUE(eventually([&] { return cap.contains(failed); }));
  auto events = cap.events();
  auto it = std::find_if(events.begin(), events.end(), [&](const diag::Event& e) { return e.message.rfind(failed, 0) == 0; });
  EXPECT_EQ(it->field("rows"), "1");
  EXPECT_EQ(it->level, diag::Level::error);
  ASSERT_TRUE(eventually([&] { return cap.count(warning) == 2; }));
  EXPECT_EQ(cap.find(warning)[1].field("total"), "3");
  EXPECT_EQ(cap.find(warning)[1].field("since_last"), "1");
  EXPECT_EQ(count(), 3);

  // Four flow lines reached the collector: three stored rows and the lost one.
  std::vector<std::string> lines;
  // Non-blocking, so a receive with nothing waiting returns an error at once and eventually keeps
  // polling; each datagram received is one flow line.
  collector.non_blocking(true);
  ASSERT_TRUE(eventually([&] {
    char buf[2048];
    boost::system::error_code ec;
    size_t n = collector.receive(boost::asio::buffer(buf), 0, ec);
    if (!ec) lines.emplace_back(buf, n);
    return lines.size() == 4;
  }));
  // The first line comes from the first queued visit: its path and query are joined and quoted,
  // and its country is NL. The fourth line is the failed record.
  EXPECT_NE(lines[0].find(" morvane: ts="), std::string::npos);
  EXPECT_NE(lines[0].find(" path=\"/v?x=1\" status=200 "), std::string::npos);
  EXPECT_NE(lines[0].find(" country=NL"), std::string::npos);
  EXPECT_NE(lines[3].find(" path=/lost "), std::string::npos);
}

TEST(Retention, ReadsTheSettingAsASignedWholeNumber) {
  struct Case {
    std::optional<std::string> text;
    int64_t days;
  } cases[] = {{"30", 30},  {" 30 ", 30},        {"+30", 30},       {"-5", -5},      {"0", 0},
               {"", 0},     {std::nullopt, 0},   {"ten", 0},        {"30 days", 0},  {"++3", 0},
               {"+", 0},    {"-", 0},            {"9223372036854775807", 9223372036854775807},
               {"9223372036854775808", 0},      {"\t7\n", 7},      {"3 0", 0}};
  // The cases show the parse. Surrounding spaces, tabs and newlines are trimmed and one leading +
  // or - is allowed. Anything else gives 0, including empty text, no setting, a space inside the
  // number, or a value past the int64 range.
  for (const auto& c : cases) EXPECT_EQ(modules::traffic::retention_days(c.text), c.days) << c.text.value_or("<none>");
}

TEST_F(Traffic, RetentionDeletesOldRowsInChunksAndSaysSo) {
  // Inserts 12000 rows dated 40 days back, one row 29 days back and one at the default timestamp,
  // 12002 in all.
  d.exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)
    INSERT INTO traffic_events (site_id, timestamp, path) SELECT 1, datetime('now', '-40 days'), '/old' FROM n;
    INSERT INTO traffic_events (site_id, timestamp, path) VALUES (1, datetime('now', '-29 days'), '/kept');
    INSERT INTO traffic_events (site_id, path) VALUES (1, '/new');
  )");
  diag::Capture cap;
  const std::string said = "Traffic retention: deleted events older than the retention window";
  // Zero, empty, unparsable and negative settings all keep every row and log nothing.
  for (const char* keep_all : {"0", "", "ten", "30 days", "-5"}) {
    ASSERT_TRUE(testsupport::run_sync(settings::set(d.pool, "traffic_retention_days", keep_all)).ok());
    testsupport::run_sync(modules::traffic::retention_pass(d.pool));
    EXPECT_EQ(count(), 12002) << keep_all;
  }
  EXPECT_EQ(cap.count(said), 0u);
  // " +30 " reads as 30. The 12000 old rows go and the 29-day and new rows stay, and one message
  // reports both the window and the number removed.
  ASSERT_TRUE(testsupport::run_sync(settings::set(d.pool, "traffic_retention_days", " +30 ")).ok());
  testsupport::run_sync(modules::traffic::retention_pass(d.pool));
  EXPECT_EQ(count(), 2);
  ASSERT_EQ(cap.count(said), 1u);
  EXPECT_EQ(cap.find(said)[0].field("days"), "30");
  EXPECT_EQ(cap.find(said)[0].field("removed"), "12000");
  // A pass with nothing to delete says nothing.
  testsupport::run_sync(modules::traffic::retention_pass(d.pool));
  EXPECT_EQ(cap.count(said), 1u);
  // A 28-day window reaches the 29-day row, so one more row goes and the call returns 1.
  EXPECT_EQ(testsupport::run_sync(modules::traffic::prune_old_events(d.pool, 28)), 1);
}

TEST_F(Traffic, RetentionReportsADatabaseFailureAndDeletesNothing) {
  // Without the table, the prune returns 0 and logs the database's error text.
  d.exec("DROP TABLE traffic_events");
  diag::Capture cap;
  EXPECT_EQ(testsupport::run_sync(modules::traffic::prune_old_events(d.pool, 1)), 0);
  EXPECT_TRUE(cap.contains("Traffic retention prune failed: no such table: traffic_events"));
}

}  // namespace

namespace {

TEST(Watch, CountsOffencesOnlyWhenItAppliesAndLogsTheBlockOnce) {
  // Policy 5's blocks are shared state, cleared here and again at the end so that no other test
  // sees them.
  smart_protect::forget_policy(5);
  const auto client = boost::asio::ip::make_address("198.51.100.9");
  const std::string said_prefix = "Smart Protect: blocked for ";
  diag::Capture cap;
  // The first field turns counting on or off: with it false, five refusals block nothing.
  proxy::Watch off{false, 5, std::nullopt};
  for (int i = 0; i < 5; ++i) off.count(client, "waf block");
  EXPECT_FALSE(smart_protect::blocked(5, client));
  proxy::Watch on{true, 5, std::nullopt};
  on.count(client, "waf block");
  on.count(client, "waf block");
  EXPECT_FALSE(cap.contains(said_prefix));
  on.count(client, "waf block");  // the third within the window completes the block
  auto block = smart_protect::blocked(5, client);
  ASSERT_TRUE(block);
  // Exactly one event results: the block is logged once, at info level, with the client and policy
  // as fields.
  ASSERT_EQ(cap.events().size(), 1u);
  auto e = cap.events()[0];
  EXPECT_EQ(e.level, diag::Level::info);
  EXPECT_EQ(e.message, "Smart Protect: blocked for 10 minutes after 3 refusals within 60 seconds");
  EXPECT_EQ(e.field("client"), "198.51.100.9");
  EXPECT_EQ(e.field("policy"), "5");
  // Already blocked when the request arrived: not counted again, nothing logged.
  proxy::Watch seen_blocked{true, 5, block};
  // The third field holds the block that existed when the request arrived, and with it set these
  // counts add nothing and log nothing.
  for (int i = 0; i < 3; ++i) seen_blocked.count(client, "waf block");
  EXPECT_EQ(cap.events().size(), 1u);
  smart_protect::forget_policy(5);
}

}  // namespace
