// Reading and decoding a card's whole memory (16,777,216 words) beside a
// plain pass over the same words in an ordinary array. Run:
//   build/bench/decoder_bench --benchmark_min_time=0.5
// ReadImage holds the bus over the whole read; ReadWords, the memory
// display's per-word reads, switches it on and off around every word.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/decoder.h"
#include "core/session.h"
#include "core/single_segment.h"
#include "kv6420_sim.h"

namespace {

using namespace kv6420::core;

constexpr int64_t kWords = 16777216;

// Card 1 holding the tester's longest MAKE.
Session& Card() {
  static Session* session = [] {
    if (kv6420_sim_configure("cards=1") != 0) std::abort();
    auto* s = new Session;
    if (s->Open(1) != 0) std::abort();
    s->MakeSine({1, 0x01, false, true}, {32, 1048448});
    return s;
  }();
  return *session;
}

const MemoryImage& Image() {
  static const MemoryImage image = Card().ReadImage(1, 0, kWords);
  return image;
}

void ReadAndDecode(benchmark::State& state) {
  Session& s = Card();
  for (auto _ : state) {
    const MemoryImage image = s.ReadImage(1, 0, kWords);
    benchmark::DoNotOptimize(Decode(image).stretches.size());
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(ReadAndDecode)->Unit(benchmark::kMillisecond);

void ReadImageOnly(benchmark::State& state) {
  Session& s = Card();
  for (auto _ : state) benchmark::DoNotOptimize(s.ReadImage(1, 0, kWords).words.data());
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(ReadImageOnly)->Unit(benchmark::kMillisecond);

void DecodeOnly(benchmark::State& state) {
  const MemoryImage& image = Image();
  for (auto _ : state) benchmark::DoNotOptimize(Decode(image).stretches.size());
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(DecodeOnly)->Unit(benchmark::kMillisecond);

// Every channel of the MAKE's data region back out of its lanes.
void AllLanes(benchmark::State& state) {
  const MemoryImage& image = Image();
  for (auto _ : state) benchmark::DoNotOptimize(AllChannelSamples(image, 64, 64 + 8 * 1048448)[0].data());
  state.SetItemsProcessed(state.iterations() * 8 * 1048448);
}
BENCHMARK(AllLanes)->Unit(benchmark::kMillisecond);

// The limit: one pass over the same words in an ordinary array.
void PlainPass(benchmark::State& state) {
  const MemoryImage& image = Image();
  std::vector<uint16_t> copy = image.words;
  for (auto _ : state) {
    const volatile uint16_t* w = copy.data();
    uint32_t sum = 0;
    for (int64_t i = 0; i < kWords; ++i) sum += w[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(PlainPass)->Unit(benchmark::kMillisecond);

void ReadWordsPerWordBracket(benchmark::State& state) {
  Session& s = Card();
  for (auto _ : state) benchmark::DoNotOptimize(s.ReadWords(1, 0, kWords).data());
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(ReadWordsPerWordBracket)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
