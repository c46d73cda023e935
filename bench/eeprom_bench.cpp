// EEPROM dword read and write on a simulated card, and the 32-dword listing.
// Wall time here is what the simulation costs; the simulated bus time (what
// the same sequence takes on a card) is reported as the bus_ms counter.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kv6420.h"
#include "kv6420_sim.h"

namespace {

void OpenCard() {
  static bool opened = [] {
    if (kv6420_sim_configure("cards=1") != 0 || kv6420_Open(1) != 0) std::abort();
    return true;
  }();
  (void)opened;
}

template <class Work>
void Run(benchmark::State& state, Work work) {
  OpenCard();
  uint64_t bus_ns = 0;
  for (auto _ : state) {
    const uint64_t t0 = kv6420_sim_bus_time_ns(1);
    work();
    bus_ns += kv6420_sim_bus_time_ns(1) - t0;
  }
  state.counters["bus_ms"] = benchmark::Counter(static_cast<double>(bus_ns) / 1e6 / state.iterations());
}

void ReadDword(benchmark::State& state) {
  Run(state, [] { benchmark::DoNotOptimize(kv6420_EEPROMReadDWord(1, 0x74)); });
}
BENCHMARK(ReadDword)->Unit(benchmark::kMillisecond);

void WriteDword(benchmark::State& state) {
  Run(state, [] { kv6420_EEPROMWriteDWord(1, 0x78, 0x20261215); });
}
BENCHMARK(WriteDword)->Unit(benchmark::kMillisecond);

void Listing32(benchmark::State& state) {
  Run(state, [] {
    for (uint32_t offset = 0; offset < 0x80; offset += 4) benchmark::DoNotOptimize(kv6420_EEPROMReadDWord(1, offset));
  });
}
BENCHMARK(Listing32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
