// Starting several cards: together (kv6420_SetGroupTriggerMode) against one
// kv6420_SetTriggerMode call a card. Run:
//   build/bench/group_bench
// The counters are the skew between the first card's start write (HOLD off)
// and the last card's: in bus accesses, in bus time at 120 ns a write (the
// simulated bus model), and on the clock as the simulated cards saw them at
// their own pace (timing=real), which adds the host's time between writes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kv6420.h"
#include "kv6420_group.h"
#include "kv6420_sim.h"

namespace {

constexpr double kWriteNs = 120;
const int32_t kSlots[] = {1, 2, 3, 4};

void OpenCards() {
  static bool opened = [] {
    if (kv6420_sim_configure("cards=4,timing=real") != 0) std::abort();
    for (int32_t s : kSlots)
      if (kv6420_Open(s) != 0) std::abort();
    kv6420_sim_record(1);
    return true;
  }();
  (void)opened;
}

struct Skew {
  double accesses = 0, wall_ns = 0;
};

// From the first card's last CTRL1 write (its HOLD-off) to card n's.
Skew Measure(int n) {
  size_t first = 0, last = 0;
  for (size_t i = 0; i < kv6420_sim_trace_size(); ++i) {
    kv6420_sim_access a;
    kv6420_sim_trace_at(i, &a);
    if (std::string(a.op) != "W16" || a.space != 3 || a.offset != 2) continue;
    if (a.card == 1) first = i;
    if (a.card == n) last = i;
  }
  return {static_cast<double>(last - first),
          static_cast<double>(kv6420_sim_trace_time_ns(last) - kv6420_sim_trace_time_ns(first))};
}

template <class Start>
void Run(benchmark::State& state, Start start) {
  OpenCards();
  const int n = static_cast<int>(state.range(0));
  Skew total;
  for (auto _ : state) {
    kv6420_SetGroupTriggerMode(kSlots, static_cast<uint32_t>(n), 0, 0);
    kv6420_sim_trace_clear();
    start(n);
    const Skew s = Measure(n);
    total.accesses += s.accesses;
    total.wall_ns += s.wall_ns;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["skew_writes"] = total.accesses / runs;
  state.counters["skew_bus_ns"] = total.accesses / runs * kWriteNs;
  state.counters["skew_paced_ns"] = total.wall_ns / runs;
}

void BM_StartTogether(benchmark::State& state) {
  Run(state, [](int n) { kv6420_SetGroupTriggerMode(kSlots, static_cast<uint32_t>(n), 1, 0); });
}
BENCHMARK(BM_StartTogether)->DenseRange(2, 4);

void BM_StartOneByOne(benchmark::State& state) {
  Run(state, [](int n) {
    for (int i = 0; i < n; ++i) kv6420_SetTriggerMode(kSlots[i], 1, 0);
  });
}
BENCHMARK(BM_StartOneByOne)->DenseRange(2, 4);

}  // namespace

BENCHMARK_MAIN();
