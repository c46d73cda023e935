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

#include "bench/full_memory.h"
#include "core/sequence.h"
#include "core/session.h"
#include "memory_layout.h"

#include "kv6420.h"
#include "kv6420_group.h"
#include "kv6420_sim.h"

namespace {

constexpr double kWriteNs = 120;
const int32_t kSlots[] = {1, 2, 3, 4};

// The four cards with these settings, opened afresh when they change.
void OpenCards(const char* settings = "cards=4,timing=real") {
  static std::string now;
  if (now == settings) return;
  for (int32_t s : kSlots) kv6420_Close(s);
  if (kv6420_sim_configure(settings) != 0) std::abort();
  for (int32_t s : kSlots)
    if (kv6420_Open(s) != 0) std::abort();
  now = settings;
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
  kv6420_sim_record(1);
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

// A 32-channel sequence that fills every card's memory, loaded to the group:
// the cards' bus time summed, against the words written x one word write's
// bus time (counter bus_ratio; target <= 1.05).
void BM_GroupLoad(benchmark::State& state) {
  OpenCards("cards=4");
  static kv6420::core::Session session;
  static const kv6420::core::Sequence seq = kv6420::bench::FullMemory(kv6420::core::kGroupChannels, false);
  for (int32_t s : kSlots) session.Open(s);
  kv6420_sim_record(1);
  const double word_ns = kv6420::bench::WordWriteNs();
  double bus = 0, written = 0;
  for (auto _ : state) {
    uint64_t before = 0;
    for (int32_t s : kSlots) before += kv6420_sim_bus_time_ns(s);
    // The record is what makes the simulated cards count bus time; it is
    // cleared as the load goes on, to keep it small.
    const kv6420::core::SequenceLoad load =
        session.LoadGroupSequence(kSlots, seq, [](int64_t, int64_t) { kv6420_sim_trace_clear(); });
    uint64_t after = 0;
    for (int32_t s : kSlots) after += kv6420_sim_bus_time_ns(s);
    bus += static_cast<double>(after - before);
    written += static_cast<double>(load.written);
  }
  kv6420_sim_trace_clear();
  kv6420_sim_record(0);
  const double runs = static_cast<double>(state.iterations());
  state.counters["words"] = written / runs;
  state.counters["bus_s"] = bus / runs * 1e-9;
  state.counters["bus_ratio"] = bus / (written * word_ns);
}
BENCHMARK(BM_GroupLoad)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
