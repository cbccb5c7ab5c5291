// IP list figures: building merged ranges from a million blocks, and one lookup against them.
// Build with -DMORVANE_BENCH=ON and run build/bench_iplist by hand.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "iplist/ranges.hpp"
#include "iplist_feeds/iplist_feeds.hpp"

namespace {

// A million blocks spread over the IPv4 space (mostly hosts, some /24 and /16) plus IPv6 /64s.
std::vector<forwarded::Cidr> million_blocks() {
  // The fixed seed gives the same million blocks on every run, so merged_ranges can be compared
  // between runs.
  std::mt19937_64 rng(42);
  std::vector<forwarded::Cidr> v;
  v.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) {
    forwarded::Cidr c;
    uint64_t r = rng();
    // One block in ten (i % 10 == 9) is an IPv6 /64 that takes each of its eight bytes from a
    // fresh rng() call. IPv4 blocks take all four bytes from the single draw `r`.
    if (i % 10 == 9) {
      c.v4 = false;
      for (int b = 0; b < 8; ++b) c.addr[b] = static_cast<uint8_t>(rng() >> (b * 8));
      c.prefix = 64;
    } else {
      c.v4 = true;
      for (int b = 0; b < 4; ++b) c.addr[b] = static_cast<uint8_t>(r >> (b * 8));
      // The /16 test comes first, so multiples of 100 are /16 even when they are also multiples of
      // 7. For example, i = 700 gives /16, i = 14 gives /24 and i = 15 gives /32.
      c.prefix = i % 100 == 0 ? 16 : i % 7 == 0 ? 24 : 32;
    }
    v.push_back(c);
  }
  return v;
}

const std::vector<forwarded::Cidr>& blocks() {
  // The million blocks are generated on the first call only and shared by every benchmark in this
  // file.
  static const auto v = million_blocks();
  return v;
}

void BM_BuildMillionRanges(benchmark::State& state) {
  const auto& b = blocks();
  size_t merged = 0;
  for (auto _ : state) {
    auto r = iplist::Ranges::build(b);
    // Only the last iteration's size is kept, and it is reported once after the loop.
    merged = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["merged_ranges"] = static_cast<double>(merged);
}
BENCHMARK(BM_BuildMillionRanges)->Unit(benchmark::kMillisecond);

// The same million blocks as a published list file, read and merged as the loader does.
void BM_LoadMillionLineListFile(benchmark::State& state) {
  // The list text is built before the timed loop, so only parsing and merging are measured.
  std::string file;
  char buf[64];
  for (const auto& c : blocks()) {
    if (c.v4)
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u/%u\n", c.addr[0], c.addr[1], c.addr[2], c.addr[3], c.prefix);
    else
      std::snprintf(buf, sizeof buf, "%x:%x:%x:%x::/64\n", (c.addr[0] << 8) | c.addr[1], (c.addr[2] << 8) | c.addr[3],
                    (c.addr[4] << 8) | c.addr[5], (c.addr[6] << 8) | c.addr[7]);
    file += buf;
  }
  for (auto _ : state) {
    auto parsed = iplist_feeds::parse_list_file(file);
    auto r = iplist::Ranges::build(parsed.blocks);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadMillionLineListFile)->Unit(benchmark::kMillisecond);

std::vector<iplist::Addr> probes() {
  std::mt19937_64 rng(7);
  std::vector<iplist::Addr> v;
  for (int i = 0; i < 4096; ++i) {
    if (i % 4 == 3) {
      // Every fourth probe (i % 4 == 3) is a full 128-bit random IPv6 address. The rest are random
      // IPv4 addresses.
      iplist::u128 x = (iplist::u128(rng()) << 64) | rng();
      v.push_back({false, x});
    } else {
      v.push_back({true, static_cast<uint32_t>(rng())});
    }
  }
  return v;
}

void BM_CheckAgainstMillionRangeFeed(benchmark::State& state) {
  iplist::Lists lists;
  // The allow and block lists take disjoint slices of a thousand blocks each, blocks 0..999 and
  // 1000..1999.
  lists.allow = iplist::Ranges::build(std::vector<forwarded::Cidr>(blocks().begin(), blocks().begin() + 1000));
  lists.block = iplist::Ranges::build(std::vector<forwarded::Cidr>(blocks().begin() + 1000, blocks().begin() + 2000));
  auto big = std::make_shared<const iplist::Ranges>(iplist::Ranges::build(blocks()));
  lists.feeds.push_back({"big", "Big list", big, iplist::Response::Block});
  const auto p = probes();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto r = lists.check(p[i++ & 4095]);
    hits += r.has_value();
    benchmark::DoNotOptimize(r);
  }
  // hit_rate is a fraction between 0 and 1, not a percentage.
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckAgainstMillionRangeFeed);

// The feed alone: what the typed-in lists add to a check is the difference to the one above.
void BM_CheckFeedOnly(benchmark::State& state) {
  iplist::Lists lists;
  auto big = std::make_shared<const iplist::Ranges>(iplist::Ranges::build(blocks()));
  lists.feeds.push_back({"big", "Big list", big, iplist::Response::Block});
  const auto p = probes();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lists.check(p[i++ & 4095]));
}
BENCHMARK(BM_CheckFeedOnly);

void BM_LookupMillionRanges(benchmark::State& state) {
  iplist::Lists lists;
  // The whole million goes into the block list here, and `lookup` is timed rather than `check`.
  lists.block = iplist::Ranges::build(blocks());
  const auto p = probes();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lists.lookup(p[i++ & 4095]));
}
BENCHMARK(BM_LookupMillionRanges);

}  // namespace

BENCHMARK_MAIN();
