// Smart Protect: counts the offences of each client unit under each policy in memory and refuses
// a unit for a while once it has offended too often within the window. A restart forgets it all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/clock.hpp"

namespace smart_protect {

using Address = boost::asio::ip::address;
using Instant = std::chrono::steady_clock::time_point;

// The running numbers, read and written without a lock.
inline std::atomic<uint64_t> REFUSALS{3};      // offences within the window that make a block
inline std::atomic<uint64_t> WINDOW_SECS{60};  // counting window, seconds
inline std::atomic<uint64_t> BLOCK_SECS{600};  // block length, seconds
inline std::atomic<uint64_t> BLOCK_COUNT{0};   // entries in the block table, expired ones included

// Most offence histories kept before room is made, and most blocks kept before one is evicted.
inline constexpr size_t MAX_KEYS = 100000;
inline constexpr size_t MAX_BLOCKS = 50000;

// One automatic block.
struct Block {
  int64_t policy = 0;
  Address unit;               // the blocked unit
  Address address;            // the client address of the offence that made the block, as passed
  std::string reason;         // that offence's reason (may be empty)
  uint64_t refusals = 0;      // REFUSALS when the block was made
  std::chrono::seconds window{0};  // WINDOW_SECS when the block was made
  util::SysTime since;        // wall-clock time of the block
  Instant until;              // when the block ends

  // The block reason recorded for a refused request: how long is left and why.
  std::string refusal() const;
};

// Reads the three numbers from the settings, clamped; a missing or unparsable value is the default.
boost::asio::awaitable<void> load(db::PoolPtr pool);

// The unit an address is counted as: IPv4 as is, IPv4-mapped IPv6 as IPv4, other IPv6 as its /64.
Address unit_of(const Address& a);

// Counts one offence of `client` under `policy`. Returns the block only when this offence made one.
std::optional<Block> offence(int64_t policy, const Address& client, std::string_view reason);

// The block in force for the unit of `client` under `policy`, if any. Costs one atomic load while
// nothing is blocked at all.
std::optional<Block> blocked(int64_t policy, const Address& client);

// Removes the block and the offence history of exactly (policy, unit); `unit` is used as passed.
// Returns whether a block entry (expired or not) was removed.
bool unblock(int64_t policy, const Address& unit);

// Removes every block and offence history of the policy.
void forget_policy(int64_t policy);

// Copies of the blocks in force, the one ending soonest first.
std::vector<Block> list();

// A duration in words, rounded up: "1 second", "59 seconds", "2 minutes", "3 hours".
std::string span(std::chrono::nanoseconds d);

// The text of a unit: dotted IPv4, or the IPv6 address followed by "/64" (not masked here).
std::string unit_label(const Address& unit);

// The three running numbers as one sentence.
std::string rule_text();

// The monotonic time the engine runs on.
Instant mono_now();
// Replaces the engine's monotonic time source; an empty function restores the steady clock. For tests.
void set_mono_clock(std::function<Instant()> source);

}  // namespace smart_protect
