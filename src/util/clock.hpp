// A seam for the wall clock, so code with windows, expiry or schedules can be tested by moving time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace util {

using SysTime = std::chrono::system_clock::time_point;

// The process clock. `now()` is the system clock unless a test installed a manual one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;

  // The clock in force for the process (never null).
  static const Clock& get();
  // Installs `c` as the process clock; nullptr restores the system clock. For tests.
  static void set(std::shared_ptr<Clock> c);
};

// Shorthand for Clock::get().now().
inline SysTime now() { return Clock::get().now(); }

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start) : t_(start.time_since_epoch().count()) {}
  SysTime now() const override { return SysTime(SysTime::duration(t_.load())); }
  void set(SysTime t) { t_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) {
    t_.fetch_add(std::chrono::duration_cast<SysTime::duration>(d).count());
  }

 private:
  std::atomic<SysTime::rep> t_;
};

}  // namespace util
