/*
 * Tests the generation counter that modules::generation reads from config_generation, and the
 * PerSite cache keyed by that counter. current() queries the table at most once per second of
 * clock time, answers 0 when the table cannot be read, keeps its last value when the row is gone,
 * and warns at most once a second. SetUp clears the module's remembered reading and installs a
 * manual clock; TearDown undoes both, because that state lives outside any test object and would
 * leak into later tests.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "logging/diag.hpp"
#include "modules/generation.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
namespace gen = modules::generation;

constexpr const char* kWarning = "Could not read the configuration generation: ";

class Generation : public ::testing::Test {
 protected:
  void SetUp() override {
    gen::reset_seen();
    // A fixed start time and a manual clock make every one-second window exact; the tests move
    // time only through advance.
    clock_ = std::make_shared<util::ManualClock>(util::SysTime(std::chrono::hours(480000)));
    util::Clock::set(clock_);
  }
  void TearDown() override {
    util::Clock::set(nullptr);
    gen::reset_seen();
  }
  int64_t current() { return testsupport::run_sync(gen::current(db_.pool())); }
  // rfind(kWarning, 0) == 0 is a prefix test, so only warn-level events whose message starts with
  // kWarning are counted, whatever error text follows.
  size_t warnings(const diag::Capture& cap) {
    size_t n = 0;
    for (const auto& e : cap.events())
      if (e.message.rfind(kWarning, 0) == 0 && e.level == diag::Level::warn) ++n;
    return n;
  }

  fixture::Db db_;
  std::shared_ptr<util::ManualClock> clock_;
};

TEST_F(Generation, ReadsAtMostOnceASecond) {
  db_.set_generation(7);
  EXPECT_EQ(current(), 7);
  db_.set_generation(8);
  // 999 ms after the read at t = 0 is still inside the window, so the cached 7 comes back although
  // the table holds 8.
  clock_->advance(999ms);
  EXPECT_EQ(current(), 7);  // within the second: no query
  clock_->advance(1ms);
  EXPECT_EQ(current(), 8);  // 1.0 s after the last read
  db_.set_generation(9);
  clock_->advance(500ms);
  EXPECT_EQ(current(), 8);
}

// Reads at 0 ms and 400 ms fall in one window and give one warning; the read at 1000 ms starts a
// new window and gives the second.
TEST_F(Generation, AnUnreadableCounterAnswersZeroAndWarnsAtMostOnceASecond) {
  db_.exec("DROP TABLE config_generation");
  diag::Capture cap;
  EXPECT_EQ(current(), 0);
  EXPECT_EQ(current(), 0);
  clock_->advance(400ms);
  EXPECT_EQ(current(), 0);
  EXPECT_EQ(warnings(cap), 1u);
  EXPECT_TRUE(cap.contains("no such table: config_generation"));
  clock_->advance(600ms);
  EXPECT_EQ(current(), 0);
  EXPECT_EQ(warnings(cap), 2u);
}

// The read at 1 s queries, finds no row, warns once and still answers the 5 read before.
TEST_F(Generation, AMissingRowKeepsTheLastValue) {
  db_.set_generation(5);
  EXPECT_EQ(current(), 5);
  db_.exec("DELETE FROM config_generation");
  diag::Capture cap;
  clock_->advance(1s);
  EXPECT_EQ(current(), 5);
  EXPECT_EQ(warnings(cap), 1u);
}

// get(generation, site) gives an empty result on a miss and a handle to the value on a hit, so the
// double dereference reaches the string; put returns the handle it stored or was given.
TEST(PerSite, EntriesBelongToOneGeneration) {
  gen::PerSite<std::string> cache;
  EXPECT_FALSE(cache.get(0, 1));  // a new cache holds nothing, even for generation 0
  cache.put(7, 1, "a7");
  cache.put(7, 2, "b7");
  EXPECT_EQ(**cache.get(7, 1), "a7");
  EXPECT_FALSE(cache.get(8, 1));  // the counter moved: every site misses
  EXPECT_FALSE(cache.get(8, 2));

  // kept holds its own handle, so dropping generation 7 from the cache does not free the value
  // already handed out.
  auto kept = *cache.get(7, 2);
  auto p = cache.put(8, 1, "a8");  // the first put of 8 drops every value of 7
  EXPECT_EQ(*p, "a8");
  EXPECT_FALSE(cache.get(7, 2));
  EXPECT_FALSE(cache.get(8, 2));
  EXPECT_EQ(*kept, "b7");  // a value handed out stays usable

  auto old = cache.put(7, 2, "late");  // older than the cache: returned, not kept
  EXPECT_EQ(*old, "late");
  EXPECT_FALSE(cache.get(8, 2));
  EXPECT_FALSE(cache.get(7, 2));

  cache.put(8, 2, "b8");  // same generation: other sites undisturbed
  cache.put(8, 2, "b8'");
  EXPECT_EQ(**cache.get(8, 1), "a8");
  EXPECT_EQ(**cache.get(8, 2), "b8'");
}

}  // namespace
