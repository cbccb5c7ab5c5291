// The one bounded worker pool for blocking work (SQLite, bcrypt, libcurl, big file I/O).
// I/O threads never block: they hand such work here with `co_await blocking::run(fn)`.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace blocking {

// The process-wide worker pool, created on first use.
boost::asio::thread_pool& pool();

namespace detail {

// Posts the call to the pool and the completion back to the caller's executor. Plain handlers, no
// coroutine lambdas: GCC 12 destroys the captures of a coroutine lambda handed to co_spawn twice.
struct Initiate {
  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool(), [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
      using R = std::invoke_result_t<F&>;
      std::exception_ptr e;
      auto ex = work.get_executor();
      // The callable (and what it captured) is released here, before the caller resumes.
      std::optional<F> call(std::move(fn));
      if constexpr (std::is_void_v<R>) {
        try {
          (*call)();
        } catch (...) {
          e = std::current_exception();
        }
        call.reset();
        boost::asio::post(ex, [h = std::move(handler), e]() mutable { std::move(h)(e); });
      } else {
        std::optional<R> v;
        try {
          v.emplace((*call)());
        } catch (...) {
          e = std::current_exception();
        }
        call.reset();
        boost::asio::post(ex, [h = std::move(handler), e, v = std::move(v)]() mutable { std::move(h)(e, std::move(v)); });
      }
    });
  }
};

}  // namespace detail

// Runs `fn()` on the worker pool and resumes the caller on its own executor with the result.
// An exception thrown by `fn` is rethrown in the caller.
template <class F>
auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        detail::Initiate{}, boost::asio::use_awaitable, std::move(fn));
  } else {
    // The completion carries an optional so that R need not be default-constructible.
    auto out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, std::optional<R>)>(
        detail::Initiate{}, boost::asio::use_awaitable, std::move(fn));
    co_return std::move(*out);
  }
}

}  // namespace blocking
