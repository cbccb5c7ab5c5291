// The one bounded worker pool for blocking work (SQLite, bcrypt, libcurl, big file I/O).
// I/O threads never block: they hand such work here with `co_await blocking::run(fn)`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace blocking {

// The process-wide worker pool, created on first use.
boost::asio::thread_pool& pool();

// Runs `fn()` on the worker pool and resumes the caller on its own executor with the result.
// An exception thrown by `fn` is rethrown in the caller.
// GCC 12 destroys a lambda that is a temporary of a co_await expression twice: a lambda that owns
// anything (a string, a shared_ptr) must be named first and moved in: `co_await run(std::move(task))`.
template <class F>
auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
      fn();
      co_return;
    };
    co_await boost::asio::co_spawn(pool().get_executor(), std::move(task), boost::asio::use_awaitable);
  } else {
    // The completion carries an optional so that R need not be default-constructible.
    auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(fn());
    };
    auto out = co_await boost::asio::co_spawn(pool().get_executor(), std::move(task), boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace blocking
