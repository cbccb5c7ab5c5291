/*
 * Tests that blocking::run runs a callable on a thread other than the caller, returns its result
 * or exception through an awaitable driven by testsupport::run_sync, and destroys its captures
 * exactly once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/support.hpp"
#include "util/blocking.hpp"

namespace {

TEST(Blocking, RunsOnTheWorkerPoolAndReleasesCapturesOnce) {
  auto held = std::make_shared<int>(7);
  auto caller = std::this_thread::get_id();
  // The task returns its own thread id alongside the value so the test can check where it ran.
  auto [v, tid] = testsupport::run_sync(blocking::run([held] { return std::pair(*held, std::this_thread::get_id()); }));
  EXPECT_EQ(v, 7);
  EXPECT_NE(tid, caller);
  EXPECT_EQ(held.use_count(), 1);  // a double release would leave the count below one
  // A void task must also complete and drop its copy of held.
  testsupport::run_sync(blocking::run([held] {}));
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Blocking, ExceptionsReachTheCaller) {
  // Exceptions must propagate from both value-returning and void tasks.
  EXPECT_THROW(testsupport::run_sync(blocking::run([]() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
  EXPECT_THROW(testsupport::run_sync(blocking::run([] { throw std::runtime_error("y"); })), std::runtime_error);
}

boost::asio::awaitable<std::string> echo(std::string text) {
  auto owner = std::make_shared<int>(7);
  auto task = [text, owner] { return text + std::to_string(*owner); };
  std::string out = co_await blocking::run(std::move(task));
  // Once the await resumes, the task's copy is gone and only the local owner remains.
  EXPECT_EQ(owner.use_count(), 1);
  co_return out;
}

// From inside a coroutine, a task that owns heap memory is destroyed exactly once.
TEST(Blocking, ACoroutineGetsTheResultOfATaskThatOwnsItsCaptures) {
  EXPECT_EQ(testsupport::run_sync(echo("a text long enough to live on the heap ")),
            "a text long enough to live on the heap 7");
}

}  // namespace
