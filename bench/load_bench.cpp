// Loading 1,048,448 samples from a caller's buffer as one segment through the
// card session on a simulated card: what the Python module's Card.load does
// below the interpreter. bench/python_load.py times the Python call and
// states the ratio against this.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/session.h"
#include "core/waveform.h"
#include "kv6420_sim.h"

namespace {

constexpr int64_t kSamples = 1048448;

// One card for every run: its memory is touched once, before the timing, as
// bench/python_load.py does on the Python side.
kv6420::core::Session& OpenSession() {
  static kv6420::core::Session* session = [] {
    if (kv6420_sim_configure("cards=1") != 0) std::abort();
    auto* s = new kv6420::core::Session;
    if (s->Open(1) != 0) std::abort();
    return s;
  }();
  return *session;
}

void SessionLoad(benchmark::State& state) {
  kv6420::core::Session& session = OpenSession();
  std::vector<uint16_t> samples(kSamples);
  kv6420::core::MakeSine(samples.data(), kSamples, 32);
  const kv6420::core::Target to{1, 1, false, true};
  session.LoadSamples(to, samples.data(), samples.size());
  for (auto _ : state) session.LoadSamples(to, samples.data(), samples.size());
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(SessionLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
