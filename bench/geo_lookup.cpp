// Country lookups against the built-in database: `geo::country_of` should stay under 1 us.
// Run by hand: cmake -B build -DMORVANE_BENCH=ON && cmake --build build && build/bench_geo_lookup
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "geo/geo.hpp"
#include "logging/diag.hpp"

namespace {

// Builds 4096 addresses from the fixed seed 42, so every run probes the same set. IPv6 addresses
// fill only the first eight bytes and leave the rest zero, with the second byte set to 1 + rng() %
// 0x0f, which is 0x01..0x0f.
std::vector<boost::asio::ip::address> addresses(bool v6) {
  std::mt19937_64 rng(42);
  std::vector<boost::asio::ip::address> out;
  for (int i = 0; i < 4096; ++i) {
    if (v6) {
      boost::asio::ip::address_v6::bytes_type b{};
      b[0] = 0x20;
      b[1] = 0x01 + static_cast<unsigned char>(rng() % 0x0f);
      for (int k = 2; k < 8; ++k) b[k] = static_cast<unsigned char>(rng());
      out.emplace_back(boost::asio::ip::address_v6(b));
    } else {
      out.emplace_back(boost::asio::ip::address_v4(static_cast<uint32_t>(rng())));
    }
  }
  return out;
}

void init_once() {
  // A static local is initialised only once, even when the eight-thread run enters together, so
  // logging is lowered and geo::init runs once per process.
  static bool done = [] {
    diag::set_level(diag::Level::warn);
    return geo::init("");
  }();
  (void)done;
}

void BM_CountryOf(benchmark::State& state) {
  init_once();
  const auto addrs = addresses(state.range(0) == 6);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // `i & 4095` wraps over the 4096 addresses without a branch; the 4097th iteration reads
    // addrs[0] again.
    auto c = geo::country_of(addrs[i++ & 4095]);
    found += c.has_value();
    benchmark::DoNotOptimize(c);
  }
  // Each thread sets its own percentage, and kAvgThreads divides their sum by the thread count.
  state.counters["found%"] = benchmark::Counter(100.0 * static_cast<double>(found) / static_cast<double>(state.iterations()),
                                                benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CountryOf)->Arg(4)->Arg(6);
BENCHMARK(BM_CountryOf)->Arg(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
