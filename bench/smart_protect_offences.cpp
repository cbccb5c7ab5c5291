// Smart Protect offence counting from 1 to 8 threads: the sharded state should let throughput grow
// with threads. Run by hand: cmake -B build -DMORVANE_BENCH=ON && cmake --build build &&
// build/bench_smart_protect_offences
#include <benchmark/benchmark.h>

#include <atomic>

#include "smart_protect/smart_protect.hpp"

namespace {

// Each thread offends as its own set of clients (policy = thread), cycling over 4096 addresses
// with refusals 100, so most calls count without making a block; blocks are forgotten each round.
void BM_Offence(benchmark::State& state) {
  smart_protect::REFUSALS = 100;
  smart_protect::WINDOW_SECS = 3600;
  const int64_t policy = 1 + state.thread_index();
  uint32_t i = 0;
  for (auto _ : state) {
    auto a = boost::asio::ip::address_v4(0x0A000000u + (i++ & 4095u));
    benchmark::DoNotOptimize(smart_protect::offence(policy, a, "bench"));
  }
  smart_protect::forget_policy(policy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Offence)->ThreadRange(1, 8)->UseRealTime();

// The check every request of a Smart Protect policy makes while one unrelated block exists.
void BM_Blocked(benchmark::State& state) {
  static std::atomic<bool> once{false};
  if (state.thread_index() == 0 && !once.exchange(true)) {
    smart_protect::REFUSALS = 2;
    auto x = boost::asio::ip::make_address("192.0.2.1");
    (void)smart_protect::offence(999, x, "");
    (void)smart_protect::offence(999, x, "");
  }
  uint32_t i = 0;
  for (auto _ : state) {
    auto a = boost::asio::ip::address_v4(0x0B000000u + (i++ & 4095u));
    benchmark::DoNotOptimize(smart_protect::blocked(1, a));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Blocked)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
