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

namespace detail {
// The body that runs on the pool. A coroutine function rather than a capturing coroutine lambda:
// GCC 12 destroys the captures of a lambda coroutine handed to co_spawn twice.
template <class F>
auto call(F fn) -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  co_return std::optional<std::invoke_result_t<F&>>(fn());
}
template <class F>
boost::asio::awaitable<void> call_void(F fn) {
  fn();
  co_return;
}
}  // namespace detail

// Runs `fn()` on the worker pool and resumes the caller on its own executor with the result.
// An exception thrown by `fn` is rethrown in the caller.
template <class F>
auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(pool().get_executor(), detail::call_void(std::move(fn)),
                                   boost::asio::use_awaitable);
  } else {
    // The completion carries an optional so that R need not be default-constructible.
    auto out = co_await boost::asio::co_spawn(pool().get_executor(), detail::call(std::move(fn)),
                                              boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace blocking
