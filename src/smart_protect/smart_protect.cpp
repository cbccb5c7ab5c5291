/*
 * Holds the live Smart Protect state: offence histories and active blocks per (policy, unit),
 * spread over 64 mutex-guarded shards chosen by key hash. offence records one offence under the
 * current numbers and may create a block. blocked, unblock, forget_policy and list read or remove
 * blocks, dropping expired ones as they meet them. The global counters history_count and
 * BLOCK_COUNT are compared with MAX_KEYS and MAX_BLOCKS. When they are full, make_room or
 * sweep_blocks evicts under a separate lock after the caller releases its shard lock. load reads
 * the numbers from settings, and set_mono_clock can replace the clock.
 */
#include "smart_protect/smart_protect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "settings/settings.hpp"
#include "util/utf8.hpp"

namespace smart_protect {
namespace {

// (policy, unit). An IPv4 unit never equals an IPv6 unit.
struct Key {
  // The policy is part of the key, so one unit is tracked separately under each policy.
  int64_t policy = 0;
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Key&) const = default;
};

// A bit-mixing step that spreads each input bit across the output; it is used to combine the key
// parts below.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t a, b;
    // memcpy reads the two halves without alignment or aliasing issues; an IPv4 key's second half
    // is zero.
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    return mix(static_cast<uint64_t>(k.policy) ^ mix(a ^ (k.v6 ? 0x9e3779b97f4a7c15ULL : 0)) ^ mix(b + 1));
  }
};

Key key_of(int64_t policy, const Address& unit) {
  Key k;
  k.policy = policy;
  if (unit.is_v4()) {
    auto b = unit.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), k.bytes.begin());
  } else {
    k.v6 = true;
    k.bytes = unit.to_v6().to_bytes();
  }
  return k;
}

// Offence instants of one key, oldest first; never more than max(REFUSALS, 1) of them.
using History = std::vector<Instant>;

// The state is split by key hash so that requests of different clients rarely meet on one lock.
// Each operation holds one shard lock at a time, never two.
constexpr size_t kShards = 64;
// Aligning to 64 bytes keeps neighbouring shards' mutexes off one cache line, so different shards
// do not contend through false sharing.
struct alignas(64) Shard {
  std::mutex m;
  std::unordered_map<Key, History, KeyHash> histories;
  std::unordered_map<Key, Block, KeyHash> blocks;
};

struct State {
  std::array<Shard, kShards> shards;
  // Updated on every history insert and erase, but read without shard locks, so checks against
  // MAX_KEYS are approximate.
  std::atomic<size_t> history_count{0};
  // One room-making or block sweep at a time, so that several callers at the limit do not all scan.
  std::mutex evict_m;
};

State& state() {
  static State s;
  return s;
}

// The shard is chosen with the same hash the maps use, taken modulo 64.
Shard& shard_of(const Key& k) { return state().shards[KeyHash{}(k) % kShards]; }

std::function<Instant()> g_clock;
std::atomic<bool> g_custom_clock{false};

int64_t whole_secs_since(Instant then, Instant now) {
  // A "then" at or after "now" counts as 0 seconds, so a backwards clock never ages an entry out.
  if (then >= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// Removes the histories that are empty or wholly aged out; then, while still at the limit, the older
// half by most recent offence.
void make_room(Instant now, uint64_t window) {
  auto& st = state();
  std::lock_guard evict(st.evict_m);
  // The count is checked again under evict_m, so a caller that waited for the lock skips the scan
  // when room was already made.
  if (st.history_count.load() < MAX_KEYS) return;  // another caller made room meanwhile
  auto drop_if = [&](auto pred) {
    for (auto& sh : st.shards) {
      std::lock_guard lk(sh.m);
      for (auto it = sh.histories.begin(); it != sh.histories.end();) {
        if (pred(it->second)) {
          it = sh.histories.erase(it);
          st.history_count.fetch_sub(1);
        } else {
          ++it;
        }
      }
    }
  };
  drop_if([&](const History& h) {
    // First pass, with window 60: a history whose newest offence is 60 or more seconds old is
    // dropped.
    return h.empty() || whole_secs_since(h.back(), now) >= static_cast<int64_t>(window);
  });
  if (st.history_count.load() < MAX_KEYS) return;
  std::vector<Instant> newest;
  newest.reserve(st.history_count.load());
  for (auto& sh : st.shards) {
    std::lock_guard lk(sh.m);
    for (const auto& [k, h] : sh.histories) newest.push_back(h.back());
  }
  if (newest.empty()) return;
  // The median of the newest-offence times becomes the cutoff. Every history at or before it is
  // dropped, which removes about half, or more when times tie.
  auto mid = newest.begin() + static_cast<std::ptrdiff_t>(newest.size() / 2);
  std::nth_element(newest.begin(), mid, newest.end());
  const Instant cutoff = *mid;
  // Shard locks are released between collecting and dropping, so each history is judged on its
  // back() at drop time.
  drop_if([&](const History& h) { return !h.empty() && h.back() <= cutoff; });
}

// Makes space for one more block: drops the expired ones, then, still at the limit, the one ending soonest.
void sweep_blocks(Instant now) {
  auto& st = state();
  std::lock_guard evict(st.evict_m);
  if (BLOCK_COUNT.load() < MAX_BLOCKS) return;
  for (auto& sh : st.shards) {
    std::lock_guard lk(sh.m);
    std::erase_if(sh.blocks, [&](const auto& kv) {
      // A block ending exactly at now counts as expired, matching the until > now test used
      // elsewhere.
      if (kv.second.until > now) return false;
      BLOCK_COUNT.fetch_sub(1);
      return true;
    });
  }
  if (BLOCK_COUNT.load() < MAX_BLOCKS) return;
  std::optional<std::pair<Key, Instant>> soonest;
  for (auto& sh : st.shards) {
    std::lock_guard lk(sh.m);
    for (const auto& [k, b] : sh.blocks)
      if (!soonest || b.until < soonest->second) soonest.emplace(k, b.until);
  }
  if (!soonest) return;
  auto& sh = shard_of(soonest->first);
  std::lock_guard lk(sh.m);
  auto it = sh.blocks.find(soonest->first);
  // The shard lock was released after the scan, so the block is erased only if it is still there
  // with the same end time; otherwise nothing is evicted.
  if (it != sh.blocks.end() && it->second.until == soonest->second) {
    sh.blocks.erase(it);
    BLOCK_COUNT.fetch_sub(1);
  }
}

// Trims, allows one leading "+", then only decimal digits within 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
  s = util::utf8::trim(s);
  // "+12" gives 12, while "-1", "1e3" and an empty string after trimming give nullopt.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // v * 10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d) / 10. For example,
    // "18446744073709551616" is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Instant mono_now() {
  // The acquire load pairs with the release stores in set_mono_clock, so a reader that sees true
  // also sees the assigned g_clock.
  if (g_custom_clock.load(std::memory_order_acquire)) return g_clock();
  return std::chrono::steady_clock::now();
}

void set_mono_clock(std::function<Instant()> source) {
  // The flag is lowered before g_clock is replaced and raised only for a non-empty function, so
  // passing an empty one goes back to steady_clock.
  g_custom_clock.store(false, std::memory_order_release);
  g_clock = std::move(source);
  if (g_clock) g_custom_clock.store(true, std::memory_order_release);
}

boost::asio::awaitable<void> load(db::PoolPtr pool) {
  struct Number {
    const char* key;
    uint64_t fallback, low, high;
    std::atomic<uint64_t>& target;
  };
  // Each entry gives a default, a low bound and a high bound. A missing or unparseable value takes
  // the default, and every value is clamped: refusals "1" becomes 2, and window "5000" becomes
  // 3600.
  Number numbers[] = {
      {"smart_protect_refusals", 3, 2, 100, REFUSALS},
      {"smart_protect_window_secs", 60, 10, 3600, WINDOW_SECS},
      {"smart_protect_block_secs", 600, 60, 86400, BLOCK_SECS},
  };
  for (auto& n : numbers) {
    std::string key = n.key;
    auto text = co_await settings::get(pool, key);
    uint64_t v = n.fallback;
    if (text)
      if (auto parsed = parse_number(*text)) v = *parsed;
    n.target.store(std::clamp(v, n.low, n.high));
  }
}

Address unit_of(const Address& a) {
  if (a.is_v4()) return a;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto b = v6.to_bytes();
  // Any other IPv6 address becomes its /64 network.
  std::fill(b.begin() + 8, b.end(), 0);
  return boost::asio::ip::address_v6(b);
}

std::optional<Block> offence(int64_t policy, const Address& client, std::string_view reason) {
  const Instant now = mono_now();
  // The numbers are read once, so a single call uses consistent values even while load runs.
  const uint64_t refusals = REFUSALS.load();
  const uint64_t window = WINDOW_SECS.load();
  const uint64_t block_secs = BLOCK_SECS.load();
  const Address unit = unit_of(client);
  const Key key = key_of(policy, unit);
  auto& st = state();
  auto& sh = shard_of(key);

  std::unique_lock lk(sh.m);
  // While a block is active, further offences are not recorded and no new block is returned.
  if (auto b = sh.blocks.find(key); b != sh.blocks.end() && b->second.until > now) return std::nullopt;
  auto it = sh.histories.find(key);
  if (it == sh.histories.end()) {
    // Only a new key needs room; existing histories are updated even at the limit.
    if (st.history_count.load() >= MAX_KEYS) {
      // make_room locks every shard, this one included, and std::mutex is not recursive, so the
      // lock is released first.
      lk.unlock();
      make_room(now, window);
      lk.lock();
      // After relocking, another thread may have blocked this key or created its history, so both
      // are looked up again.
      if (auto b = sh.blocks.find(key); b != sh.blocks.end() && b->second.until > now) return std::nullopt;
      it = sh.histories.find(key);
    }
    // The history is inserted even if make_room could not get below MAX_KEYS.
    if (it == sh.histories.end()) {
      it = sh.histories.emplace(key, History{}).first;
      st.history_count.fetch_add(1);
    }
  }
  History& h = it->second;
  size_t drop = 0;
  while (drop < h.size() && whole_secs_since(h[drop], now) >= static_cast<int64_t>(window)) ++drop;
  h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
  h.push_back(now);
  const size_t cap = static_cast<size_t>(std::max<uint64_t>(refusals, 1));
  // Only the newest max(refusals, 1) instants are kept, which keeps the History bound.
  if (h.size() > cap) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(h.size() - cap));
  // With refusals 3 and window 60, offences at 0, 20 and 50 reach size 3 and block. Offences at 0,
  // 20 and 70 drop the instant 0 at 70 and stay at size 2.
  if (h.size() < refusals) return std::nullopt;

  // The next offence after this block starts a new history.
  sh.histories.erase(it);
  st.history_count.fetch_sub(1);

  Block block;
  block.policy = policy;
  block.unit = unit;
  block.address = client;
  block.reason = std::string(reason);
  block.refusals = refusals;
  block.window = std::chrono::seconds(window);
  // since uses the wall clock for display, while until uses the monotonic Instant for comparisons.
  block.since = util::now();
  block.until = now + std::chrono::seconds(block_secs);

  if (BLOCK_COUNT.load() >= MAX_BLOCKS) {
    // sweep_blocks also locks every shard, so the shard lock is released around it.
    lk.unlock();
    sweep_blocks(now);
    lk.lock();
  }
  // If another thread stored a block for this key while the lock was released, it is overwritten
  // and BLOCK_COUNT is not raised again.
  auto [bit, fresh] = sh.blocks.insert_or_assign(key, block);
  if (fresh) BLOCK_COUNT.fetch_add(1);
  return block;
}

std::optional<Block> blocked(int64_t policy, const Address& client) {
  // Fast path: when no block exists anywhere, no shard lock is taken.
  if (BLOCK_COUNT.load(std::memory_order_acquire) == 0) return std::nullopt;
  const Key key = key_of(policy, unit_of(client));
  auto& sh = shard_of(key);
  const Instant now = mono_now();
  std::lock_guard lk(sh.m);
  auto it = sh.blocks.find(key);
  if (it == sh.blocks.end()) return std::nullopt;
  if (now < it->second.until) return it->second;
  // An expired block is removed lazily here, on lookup.
  sh.blocks.erase(it);
  BLOCK_COUNT.fetch_sub(1);
  return std::nullopt;
}

bool unblock(int64_t policy, const Address& unit) {
  // The argument is used as the unit directly, without unit_of. The history is cleared too, so the
  // unit starts fresh, and true is returned only when a block was removed.
  const Key key = key_of(policy, unit);
  auto& st = state();
  auto& sh = shard_of(key);
  std::lock_guard lk(sh.m);
  if (sh.histories.erase(key)) st.history_count.fetch_sub(1);
  if (!sh.blocks.erase(key)) return false;
  BLOCK_COUNT.fetch_sub(1);
  return true;
}

void forget_policy(int64_t policy) {
  auto& st = state();
  for (auto& sh : st.shards) {
    std::lock_guard lk(sh.m);
    // erase_if returns the number of entries removed, which is subtracted from each counter.
    st.history_count.fetch_sub(std::erase_if(sh.histories, [&](const auto& kv) { return kv.first.policy == policy; }));
    BLOCK_COUNT.fetch_sub(std::erase_if(sh.blocks, [&](const auto& kv) { return kv.first.policy == policy; }));
  }
}

std::vector<Block> list() {
  const Instant now = mono_now();
  std::vector<Block> out;
  for (auto& sh : state().shards) {
    std::lock_guard lk(sh.m);
    for (auto it = sh.blocks.begin(); it != sh.blocks.end();) {
      // Expired blocks are purged while listing.
      if (it->second.until <= now) {
        it = sh.blocks.erase(it);
        BLOCK_COUNT.fetch_sub(1);
      } else {
        out.push_back(it->second);
        ++it;
      }
    }
  }
  // Blocks are returned soonest-ending first, and stable_sort keeps the shard order for equal end
  // times.
  std::stable_sort(out.begin(), out.end(), [](const Block& a, const Block& b) { return a.until < b.until; });
  return out;
}

std::string span(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  // A partial second rounds up, so 1.2 seconds becomes 2.
  uint64_t s = static_cast<uint64_t>(whole.count()) + (d > whole ? 1 : 0);
  if (s < 120) {
    uint64_t n = std::max<uint64_t>(s, 1);
    // Under 120 seconds the value is shown in seconds: 0 shows as "1 second", and 90 shows as "90
    // seconds".
    return fmt::format("{} second{}", n, s >= 2 ? "s" : "");
  }
  // Values round up: 150 seconds gives "3 minutes", and from 7200 seconds hours are used, so 86400
  // gives "24 hours".
  if (s < 7200) return fmt::format("{} minutes", (s + 59) / 60);
  return fmt::format("{} hours", (s + 3599) / 3600);
}

std::string unit_label(const Address& unit) {
  if (unit.is_v4()) return unit.to_string();
  return unit.to_v6().to_string() + "/64";
}

std::string rule_text() {
  // With the defaults, the text reads "An address refused 3 times within 60 seconds is refused for
  // 10 minutes."
  return fmt::format("An address refused {} times within {} is refused for {}.", REFUSALS.load(),
                     span(std::chrono::seconds(WINDOW_SECS.load())), span(std::chrono::seconds(BLOCK_SECS.load())));
}

std::string Block::refusal() const {
  auto left = until - mono_now();
  // A block already past its end shows as "1 second", because the remainder is clamped here and
  // span shows at least 1.
  if (left.count() < 0) left = Instant::duration(0);
  return fmt::format("Smart Protect: this address is blocked for another {} after {} refused requests within {}",
                     span(left), refusals, span(window));
}

}  // namespace smart_protect
