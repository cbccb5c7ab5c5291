#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

#include "backup/backup.hpp"

namespace backup {
namespace asio = boost::asio;

namespace {
// A channel with room for one wake-up: sending is thread-safe and may come before the receive
// has started, so a notification racing the start of a wait is never lost.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool notified = false;  // guarded by Impl::m
};
}  // namespace

struct Notification::Impl {
  std::mutex m;
  bool stored = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

Notification::Notification() : impl_(std::make_shared<Impl>()) {}
Notification::~Notification() = default;

void Notification::notify_one() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->waiters.empty()) {
      impl_->stored = true;
      return;
    }
    w = impl_->waiters.front();
    impl_->waiters.pop_front();
    w->notified = true;
  }
  w->wake.try_send(boost::system::error_code{});
}

asio::awaitable<void> Notification::wait() {
  auto impl = impl_;
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(impl->m);
    if (impl->stored) {
      impl->stored = false;
      co_return;
    }
    impl->waiters.push_back(w);
  }
  auto [ec] = co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(impl->m);
  // Cancelled from outside: leave the queue so the next notification finds a live waiter.
  if (!w->notified) std::erase(impl->waiters, w);
}

Notification& restart() {
  static Notification n;
  return n;
}

asio::awaitable<void> restart_requested() { co_await restart().wait(); }

}  // namespace backup
