// A bounded many-producer queue drained by one writer task that sleeps on a timer of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace util {

// Producers never wait: push() refuses when the queue is full, closed or its writer is gone. A
// producer that finds the writer asleep posts a cancel of the writer's timer to the writer's strand,
// so the timer is only touched there. The writer reads and writes the members under `m`.
// Not copyable; shared by handle.
template <class T>
class WakeQueue : public std::enable_shared_from_this<WakeQueue<T>> {
 public:
  WakeQueue(boost::asio::strand<boost::asio::any_io_executor> s, std::size_t cap)
      : strand(std::move(s)), capacity(cap) {}
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  // Queues `item`; false when it was refused.
  bool push(T item) {
    std::unique_lock lock(m);
    if (closed || writer_gone || items.size() >= capacity) return false;
    items.push_back(std::move(item));
    wake_locked(lock);
    return true;
  }

  // Every sender is gone: the writer drains what is left and ends.
  void close() {
    std::unique_lock lock(m);
    closed = true;
    wake_locked(lock);
  }

  // Wakes a sleeping writer; unlocks `lock` when it does.
  void wake_locked(std::unique_lock<std::mutex>& lock) {
    if (!waiting || !strand) return;
    waiting = false;
    auto on = *strand;
    lock.unlock();
    boost::asio::post(on, [self = this->shared_from_this()] {
      if (self->timer) self->timer->cancel();
    });
  }

  // The writer's strand; cleared when a writer ends before its runtime, so nothing posts to it.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  const std::size_t capacity;
  std::mutex m;
  std::deque<T> items;
  bool closed = false;       // every sender is gone
  bool writer_gone = false;  // the writer ended (or its runtime went away)
  bool waiting = false;      // the writer sleeps on `timer`
  boost::asio::steady_timer* timer = nullptr;  // the writer's timer; read and written on the strand only
};

}  // namespace util
