#include "modules/generation.hpp"

#include <chrono>

#include "db/db.hpp"
#include "logging/diag.hpp"
#include "util/clock.hpp"

namespace modules::generation {

namespace {

struct Seen {
  int64_t value = 0;
  std::optional<util::SysTime> read_at;  // absent until the first read has finished
};

std::mutex& seen_mutex() {
  static std::mutex m;
  return m;
}

Seen& seen() {
  static Seen s;
  return s;
}

// Fresh when less than one whole second has passed; a clock that went backwards counts as stale.
bool fresh(util::SysTime read_at, util::SysTime now) {
  auto elapsed = now - read_at;
  return elapsed >= util::SysTime::duration::zero() && elapsed < std::chrono::seconds(1);
}

}  // namespace

void reset_seen() {
  std::lock_guard lock(seen_mutex());
  seen() = Seen{};
}

boost::asio::awaitable<int64_t> current(db::PoolPtr pool) {
  {
    std::lock_guard lock(seen_mutex());
    auto& s = seen();
    auto now = util::now();
    if (s.read_at) {
      if (fresh(*s.read_at, now)) co_return s.value;
      // Claim the refresh so that callers within the next second answer at once instead of querying.
      s.read_at = now;
    }
  }

  auto r = co_await pool->try_run([](db::Connection& c) -> std::optional<int64_t> {
    return c.query_i64("SELECT value FROM config_generation WHERE id = 1");
  });

  std::lock_guard lock(seen_mutex());
  auto& s = seen();
  if (!r.ok()) {
    diag::warn("morvane::modules::generation",
               fmt::format("Could not read the configuration generation: {}", r.error()));
  } else if (!r.value()) {
    diag::warn("morvane::modules::generation",
               "Could not read the configuration generation: no row in config_generation");
  } else {
    s.value = *r.value();
  }
  s.read_at = util::now();
  co_return s.value;
}

}  // namespace modules::generation
