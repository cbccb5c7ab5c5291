#include "util/clock.hpp"

#include <mutex>
#include <vector>

namespace util {
namespace {

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
};

std::shared_ptr<Clock>& slot() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}
std::atomic<Clock*> current{nullptr};
std::mutex set_mutex;

}  // namespace

const Clock& Clock::get() {
  Clock* c = current.load(std::memory_order_acquire);
  if (c) return *c;
  return *slot();
}

void Clock::set(std::shared_ptr<Clock> c) {
  std::lock_guard lock(set_mutex);
  // The previous clock is kept alive for the process: readers may still hold a pointer to it.
  static std::vector<std::shared_ptr<Clock>> retired;
  retired.push_back(slot());
  slot() = c ? std::move(c) : std::make_shared<SystemClock>();
  current.store(slot().get(), std::memory_order_release);
}

}  // namespace util
