// The backends of a site's pool: the weighted rotation, the health table that sets a failing
// upstream aside for a while, and the signed affinity pin.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upstream {

using Instant = std::chrono::steady_clock::time_point;

// One backend of a site's pool.
struct Upstream {
  int64_t id = 0;    // the `upstreams` row id, unique across sites
  std::string url;   // base URL as stored, never empty
  int64_t weight = 1;  // share of the rotation, at least 1
  bool operator==(const Upstream&) const = default;
};

// Reads the pool text (lines of "id url weight" joined by line feeds) into upstreams in line
// order; lines that do not fit are skipped.
std::vector<Upstream> parse_pool(std::string_view text);

// A choice of the rotation. `fell_back` is true when no candidate was taking requests, so the
// choice ran over upstreams that are set aside.
struct Choice {
  Upstream upstream;
  bool fell_back = false;
};

// Picks the next upstream of `pool` for site `site_id`, skipping the ids in `excluded` and
// preferring upstreams that take requests; nullopt when no candidate is left. Advances the site's
// rotation counter only when more than one upstream is eligible.
std::optional<Choice> choose_except(int64_t site_id, const std::vector<Upstream>& pool,
                                    const std::vector<int64_t>& excluded);

// True unless upstream `id` is set aside at time `at`.
bool taking_requests(int64_t id, Instant at);

// Counts a failure of upstream `id`; from the third in a row it is set aside for 30 seconds.
void failed(int64_t id);

// Clears the failures and set-aside time of upstream `id` (creates no record).
void succeeded(int64_t id);

// What the Sites page shows of one upstream.
struct State {
  uint32_t failures = 0;
  std::optional<int64_t> down_for;  // whole seconds until it takes requests again; none while it does
};

// The health of upstream `id` now.
State state_of(int64_t id);

// HMAC-SHA-256 of "upstream|{id}" keyed with `key`, as 64 lower-case hex digits.
std::string sign_pin(std::string_view key, int64_t id);

// The affinity cookie value: "{id}.{sign_pin}".
std::string make_pin(std::string_view key, int64_t id);

// The upstream id that a cookie value names when its signature verifies; nullopt otherwise.
std::optional<int64_t> read_pin(std::string_view key, std::string_view value);

// The monotonic clock the health table reads: steady_clock plus the test offset.
Instant now();

// Moves the health table's clock forward by `d`. For tests.
void advance_clock(std::chrono::steady_clock::duration d);

// Empties the health and rotation tables and the clock offset, as at process start. For tests.
void reset();

}  // namespace upstream
