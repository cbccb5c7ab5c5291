#include "smart_protect/smart_protect.hpp"

#include <fmt/format.h>

#include <mutex>

namespace smart_protect {
namespace {

std::mutex clock_mutex;
std::function<Instant()> clock_source;

}  // namespace

// Not yet built: returns without reading the settings (the numbers keep their defaults).
boost::asio::awaitable<void> load(db::PoolPtr) { co_return; }

Address unit_of(const Address& a) {
  if (a.is_v4()) return a;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  for (size_t i = 8; i < 16; ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes);
}

// Not yet built: returns nothing (no offence is counted).
std::optional<Block> offence(int64_t, const Address&, std::string_view) { return std::nullopt; }

// Not yet built: returns nothing (no address is blocked).
std::optional<Block> blocked(int64_t, const Address&) { return std::nullopt; }

// Not yet built: returns false.
bool unblock(int64_t, const Address&) { return false; }

// Not yet built: returns without doing anything.
void forget_policy(int64_t) {}

// Not yet built: returns an empty list.
std::vector<Block> list() { return {}; }

std::string span(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  uint64_t s = static_cast<uint64_t>(whole.count()) + (d > whole ? 1 : 0);
  if (s < 120) {
    uint64_t n = s < 1 ? 1 : s;
    return fmt::format("{} second{}", n, s >= 2 ? "s" : "");
  }
  if (s < 7200) return fmt::format("{} minutes", (s + 59) / 60);
  return fmt::format("{} hours", (s + 3599) / 3600);
}

std::string unit_label(const Address& unit) {
  if (unit.is_v4()) return unit.to_string();
  return unit.to_string() + "/64";
}

std::string rule_text() {
  return fmt::format("An address refused {} times within {} is refused for {}.", REFUSALS.load(),
                     span(std::chrono::seconds(WINDOW_SECS.load())), span(std::chrono::seconds(BLOCK_SECS.load())));
}

std::string Block::refusal() const {
  auto left = until - mono_now();
  return fmt::format("Smart Protect: this address is blocked for another {} after {} refused requests within {}",
                     span(left), refusals, span(window));
}

Instant mono_now() {
  std::lock_guard lock(clock_mutex);
  return clock_source ? clock_source() : std::chrono::steady_clock::now();
}

void set_mono_clock(std::function<Instant()> source) {
  std::lock_guard lock(clock_mutex);
  clock_source = std::move(source);
}

}  // namespace smart_protect
