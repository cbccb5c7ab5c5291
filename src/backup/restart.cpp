#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

#include "backup/backup.hpp"

namespace backup {
namespace asio = boost::asio;

namespace {
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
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
  asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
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
  for (;;) {
    auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(impl->m);
    if (w->notified) co_return;
    if (ec == asio::error::operation_aborted) {
      // Cancelled from outside: leave the queue so the next notification finds a live waiter.
      std::erase(impl->waiters, w);
      co_return;
    }
  }
}

Notification& restart() {
  static Notification n;
  return n;
}

asio::awaitable<void> restart_requested() { co_await restart().wait(); }

}  // namespace backup
