// Waveform memory operations against their plain-array limits. Run:
//   build/bench/memory_bench --benchmark_min_time=0.5
// and compare each "library/..." with its "limit/..." row.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "kv6420.h"
#include "kv6420_sim.h"
#include "memory_layout.h"
#include "memory_tests.h"

namespace {

using namespace kv6420::layout;

constexpr int32_t kMakeSamples = 1048448;  // the tester's MAKE length
// At 8 words a sample this is 16,776,192 data words; with the 128 words Clean adds it comes to
// 16,776,320, still inside the 16,777,216-word memory.
constexpr int32_t kCleanSamples = 2097024;

// The card's memory as an ordinary array, accessed word by word as the bus
// would be: volatile so the compiler keeps every read and write.
struct PlainMemory {
  // The trailing () zeroes the array, so the steps that read a word before changing it start from
  // a defined value.
  PlainMemory() : words(new uint16_t[kMemoryWords]()) {}
  volatile uint16_t* mem() { return words.get(); }
  std::unique_ptr<uint16_t[]> words;
};

// Built on the first call and then shared by the limit rows, so a row finds whatever the one
// before it left.
PlainMemory& Plain() {
  static PlainMemory m;
  return m;
}

// Control-register writes of the bus bracket, on the plain side.
volatile uint16_t g_ctrl[8];

// The static initialiser runs once per process, so each benchmark can call this first and they all
// use the same open card. A failed open aborts rather than timing calls on a closed card.
void OpenCard() {
  static bool opened = [] {
    if (kv6420_sim_configure("cards=1") != 0 || kv6420_Open(1) != 0) std::abort();
    return true;
  }();
  (void)opened;
}

// The mask keeps every value within 12 bits (i = 111 gives 4107, stored as 11), which leaves the
// top four bits clear for the codes ORed in later.
std::vector<uint16_t> Samples(size_t n) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>((i * 37) & 0xFFF);
  return v;
}

// Bit c - 1 of `mask` selects channel c; the lanes of unselected channels keep their old contents.
// `v` must hold L / 8 samples, two for each 16-word row.
void PlainSingleSegment(volatile uint16_t* m, uint32_t mask, int64_t n, const uint16_t* v) {
  g_ctrl[0] = 0x4900;
  const int64_t L = SingleSegmentWords(n);
  for (int c = 1; c <= 8; ++c) {
    if (!(mask & (1u << (c - 1)))) continue;
    const Lane lane = LaneOf(c);
    // Data starts after the 64-word lead-in. Row k takes samples 2k and 2k + 1, so row 1 puts
    // samples 2 and 3 at word 80 plus the lane's two offsets.
    for (int64_t k = 0; k < L / 16; ++k) {
      m[64 + 16 * k + lane.first] = v[2 * k];
      m[64 + 16 * k + lane.second] = v[2 * k + 1];
    }
  }
  for (int w = 0; w < 64; ++w) m[w] = 2047;
  const int64_t end = 64 + L;
  // These mark the last three rows, at end - 48, end - 32 and end - 16, and word 9 of each. They
  // come after the sample loop because a sample stored later in the same word would wipe the bits;
  // the OR keeps the low 12 bits.
  for (int i = 1; i <= 3; ++i) m[end - 16 * i] = m[end - 16 * i] | 0xC000;
  for (int i = 1; i <= 3; ++i) m[end - 16 * i + 9] = m[end - 16 * i + 9] | 0x1000;
  g_ctrl[0] = 0x0900;
}

void SingleSegment(benchmark::State& state, bool library) {
  OpenCard();
  const uint32_t mask = static_cast<uint32_t>(state.range(0));
  auto v = Samples(kMakeSamples);
  for (auto _ : state) {
    if (library) kv6420_CreateSingleSegment(1, mask, kMakeSamples, 0, v.data(), 0);
    else PlainSingleSegment(Plain().mem(), mask, kMakeSamples, v.data());
  }
  // Counts samples per channel whatever the mask, so the 0xFF row writes eight times the samples
  // of the 0x01 row for the same item count.
  state.SetItemsProcessed(state.iterations() * kMakeSamples);
}
BENCHMARK_CAPTURE(SingleSegment, library, true)->Arg(0x01)->Arg(0xFF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SingleSegment, limit, false)->Arg(0x01)->Arg(0xFF)->Unit(benchmark::kMillisecond);

// The special test page's two-segment chain.
void Chain(benchmark::State& state, bool library) {
  OpenCard();
  auto v0 = Samples(3584), v1 = Samples(3584);
  // The descriptors point into v0 and v1, so both vectors must stay alive and unresized through
  // the loop.
  SegmentDescriptor d[2] = {{0, v0.data(), 3584, 0, 2047, 2047, 0, 1},
                            {1, v1.data(), 3584, 0, 2047, 2047, 1, 0}};
  for (auto _ : state) {
    if (library) {
      kv6420_CreateSegments(1, 0x01, 2, d);
      continue;
    }
    volatile uint16_t* m = Plain().mem();
    g_ctrl[0] = 0x4900;
    int64_t S = 0;
    // S is the segment's first word: 64 words of lead-in, L of data, 64 of trailer. With 3584
    // samples L is 28,672, so the second segment starts at 28,800.
    for (const auto& seg : d) {
      const int64_t L = 8 * int64_t{seg.length};
      for (int64_t w = S + 64 + L; w < S + 128 + L; ++w) m[w] = 2047;
      // Clears the top four bits that the previous pass set in the last data rows, and leaves the
      // low 12 bits of the lanes not written here.
      for (int64_t w = S + 64; w < S + 64 + L; ++w) m[w] = m[w] & 0x0FFF;
      for (int64_t k = 0; k < L / 16; ++k) {
        m[S + 64 + 16 * k + 11] = seg.samples[2 * k];
        m[S + 64 + 16 * k + 3] = seg.samples[2 * k + 1];
      }
      for (int64_t w = S; w < S + 64; ++w) m[w] = 2047;
      // End codes and the 13 field words of each command row.
      const int ends = seg.triggered ? 2 : 1;
      // e = 0 marks the last three rows of the data, e = 1 the last three of the trailer, which
      // only a triggered segment gets. In the first segment e = 0, r = 1, f = 0 is word 28,720.
      // This has to follow the fills above, which would overwrite the bits.
      for (int e = 0; e < ends; ++e)
        for (int r = 1; r <= 3; ++r)
          for (int f = 0; f < (e == 0 ? 11 : 14); ++f) {
            int64_t w = S + 64 + L + 64 * e - 16 * r + f;
            m[w] = m[w] | 0x1000;
          }
      S += L + 128;
    }
    g_ctrl[0] = 0x0900;
  }
}
BENCHMARK_CAPTURE(Chain, library, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Chain, limit, false)->Unit(benchmark::kMicrosecond);

void MemTestBench(benchmark::State& state, bool library) {
  OpenCard();
  const int64_t span = kv6420::TestSpanWords(16);
  for (auto _ : state) {
    if (library) {
      benchmark::DoNotOptimize(MemTest(1));
      continue;
    }
    volatile uint16_t* m = Plain().mem();
    int32_t errors = 0;
    for (int64_t w = 0; w < span; ++w) {
      // Each word is read back straight after its write; the volatile pointer stops the compiler
      // from assuming the result.
      m[w] = 0;
      errors += m[w] != 0;
      m[w] = 0xFFFF;
      errors += m[w] != 0xFFFF;
    }
    // The cast wraps the ramp every 32,768 words. The whole span is written before any of it is
    // read back.
    for (int64_t w = 0; w < span; ++w) m[w] = static_cast<uint16_t>(2 * w);
    for (int64_t w = 0; w < span; ++w) errors += m[w] != static_cast<uint16_t>(2 * w);
    // Two generators started alike give the same sequence, so the check needs no stored copy of
    // the data.
    kv6420::TestRandom fill(1), check(1);
    for (int64_t w = 0; w < span; ++w) m[w] = fill.Next();
    for (int64_t w = 0; w < span; ++w) errors += m[w] != check.Next();
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK_CAPTURE(MemTestBench, library, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemTestBench, limit, false)->Unit(benchmark::kMillisecond);

// A template, so that the pattern can be inlined and the limit need not pay for an indirect call
// per word.
template <class Pattern>
void PlainPattern(Pattern p) {
  volatile uint16_t* m = Plain().mem();
  const int64_t span = kv6420::TestSpanWords(16);
  int32_t errors = 0;
  for (int64_t w = 0; w < span; ++w) {
    const uint16_t v = p(w);
    m[w] = v;
    errors += m[w] != v;
  }
  // Done after the check loop, since with the top bits set these two words would no longer match
  // the pattern.
  m[3] = m[3] | 0xF000;
  m[11] = m[11] | 0xF000;
  benchmark::DoNotOptimize(errors);
}

void Sine8x(benchmark::State& state, bool library) {
  OpenCard();
  for (auto _ : state) {
    // The pattern is computed inside the timed loop, so its cost is part of the limit.
    if (library) benchmark::DoNotOptimize(Sine_8x(1));
    else PlainPattern([](int64_t w) { return kv6420::SinePattern(8, w); });
  }
}
BENCHMARK_CAPTURE(Sine8x, library, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sine8x, limit, false)->Unit(benchmark::kMillisecond);

void ZerosBench(benchmark::State& state, bool library) {
  OpenCard();
  for (auto _ : state) {
    if (library) benchmark::DoNotOptimize(Zeros(1));
    else PlainPattern([](int64_t) -> uint16_t { return 0x07FF; });
  }
}
BENCHMARK_CAPTURE(ZerosBench, library, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ZerosBench, limit, false)->Unit(benchmark::kMillisecond);

// The tester's memory fill: 4,194,304 single-word writes, each its own call
// with its own bus bracket (enable, write, disable).
void WritePointFill(benchmark::State& state, bool library) {
  OpenCard();
  constexpr int32_t kWords = 4194304;
  for (auto _ : state) {
    if (library) {
      for (int32_t w = 0; w < kWords; ++w) kv6420_WritePoint(1, 0, w, 0x07FF);
      continue;
    }
    volatile uint16_t* m = Plain().mem();
    for (int32_t w = 0; w < kWords; ++w) {
      g_ctrl[0] = 0x4900;
      m[w] = 0x07FF;
      g_ctrl[0] = 0x0900;
    }
  }
}
BENCHMARK_CAPTURE(WritePointFill, library, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WritePointFill, limit, false)->Unit(benchmark::kMillisecond);

void Clean(benchmark::State& state, bool library) {
  OpenCard();
  for (auto _ : state) {
    if (library) {
      kv6420_CleanSingleSegmentArea(1, kCleanSamples);
      continue;
    }
    volatile uint16_t* m = Plain().mem();
    g_ctrl[0] = 0x4900;
    // The data words plus 128 for lead-in and trailer, as in Chain.
    for (int64_t w = 0; w < SingleSegmentWords(kCleanSamples) + 128; ++w) m[w] = 0;
    g_ctrl[0] = 0x0900;
  }
}
BENCHMARK_CAPTURE(Clean, library, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Clean, limit, false)->Unit(benchmark::kMillisecond);

}  // namespace

// A full-memory download as one call (every channel, the longest single
// segment: 16,776,192 words) and as the block writes a sequence load makes
// (65,536 words a call over all 16,777,216). Every access is counted for
// kv6420_pci_accesses; these two show what the count costs where it costs
// most, on a card whose memory is a direct window.
void FullMemoryDownload(benchmark::State& state) {
  OpenCard();
  auto v = Samples(kCleanSamples);
  for (auto _ : state) kv6420_CreateSingleSegment(1, 0xFF, kCleanSamples, 0, v.data(), 0);
  // Items here are words over all eight channels, not samples as in SingleSegment, which makes the
  // rate comparable with FullMemoryBlockWrites.
  state.SetItemsProcessed(state.iterations() * SingleSegmentWords(kCleanSamples));
}
BENCHMARK(FullMemoryDownload)->Unit(benchmark::kMillisecond);

void FullMemoryBlockWrites(benchmark::State& state) {
  OpenCard();
  constexpr uint32_t kBlock = 65536;
  auto v = Samples(kMemoryWords);
  // The offset passed is 2 * w, where kv6420_WritePoint above takes w itself; the largest,
  // 33,423,360, fits in 32 bits. The memory divides into exactly 256 blocks, so the last call does
  // not read past the end of `v`.
  for (auto _ : state)
    for (int64_t w = 0; w < kMemoryWords; w += kBlock)
      kv6420_WriteBlock(1, 0, static_cast<uint32_t>(2 * w), kBlock, v.data() + w);
  state.SetItemsProcessed(state.iterations() * kMemoryWords);
}
BENCHMARK(FullMemoryBlockWrites)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
