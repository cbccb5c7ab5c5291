/*
 * Checks that util::now follows a ManualClock installed through util::Clock::set until
 * set(nullptr) restores the process clock.
 */
#include <gtest/gtest.h>

#include "util/clock.hpp"

TEST(Clock, ManualClockReplacesTheProcessClockUntilReset) {
  auto start = util::SysTime(std::chrono::seconds(1'000'000));
  auto manual = std::make_shared<util::ManualClock>(start);
  util::Clock::set(manual);
  EXPECT_EQ(util::now(), start);
  manual->advance(std::chrono::seconds(90));
  EXPECT_EQ(util::now(), start + std::chrono::seconds(90));
  util::Clock::set(nullptr);
  // The process clock reads far past one million seconds plus a year, which shows the manual clock
  // is no longer used.
  EXPECT_GT(util::now(), start + std::chrono::hours(24 * 365));
}
