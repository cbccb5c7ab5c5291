#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/support.hpp"
#include "util/blocking.hpp"

namespace {

boost::asio::awaitable<std::string> echo(std::string text) {
  auto owner = std::make_shared<int>(7);
  auto task = [text, owner] { return text + std::to_string(*owner); };
  std::string out = co_await blocking::run(std::move(task));
  EXPECT_EQ(owner.use_count(), 1);
  co_return out;
}

}  // namespace

// A task that owns heap memory must be destroyed exactly once (double frees crash here).
TEST(Blocking, RunsATaskThatOwnsItsCapturesAndHandsBackTheResult) {
  EXPECT_EQ(testsupport::run_sync(echo("a text long enough to live on the heap ")),
            "a text long enough to live on the heap 7");
}
