// The tester's MAKE and waveform file reading against their limits:
// MAKE beside a bare loop of the same extended-precision cosine; file reading
// beside a bare std::from_chars loop over the same bytes.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_sim.h"

namespace {

namespace rules = kv6420::core::rules;

// MAKE at its longest: the whole buffer, as it plays.
const int32_t kLongestMake = rules::MakeLength(static_cast<int32_t>(rules::kMakeSamples.max));

// The static initialiser runs once per process, so Make, which the library may call several times
// while it settles on an iteration count, opens the card only the first time. A nonzero result
// from either call aborts the run.
void OpenCard() {
  static bool opened = [] {
    if (kv6420_sim_configure("cards=1") != 0 || kv6420_Open(1) != 0) std::abort();
    return true;
  }();
  (void)opened;
}

// MAKE's work: synthesis, download on channel 1, the marker.
void Make(benchmark::State& state) {
  OpenCard();
  std::vector<uint16_t> buffer(kv6420::core::kSampleBufferWords);
  for (auto _ : state) {
    kv6420::core::MakeSine(buffer.data(), kLongestMake, 32);
    kv6420_CreateSingleSegment(1, 1, kLongestMake, 0, buffer.data(), 0);
    kv6420_SetMarkers(1, rules::kFirstDataRowWord, rules::kAllMarkers, rules::kAllMarkers);
  }
}
BENCHMARK(Make)->Unit(benchmark::kMillisecond);

// Touches no card, so it bounds only the synthesis part of Make. With 32 samples to the period, i
// = 0 gives 0, i = 16 gives 4094 and i = 32 is back at 0.
void MakeLimit(benchmark::State& state) {
  std::vector<uint16_t> buffer(kv6420::core::kSampleBufferWords);
  // The constant is rounded to double before it is widened; an L suffix could change its low bits.
  const long double two_pi = 2.0L * static_cast<long double>(3.14159265358979);
  for (auto _ : state) {
    for (int64_t i = 0; i < kLongestMake; ++i)
      buffer[i] = static_cast<uint16_t>(std::ceil(static_cast<double>(
          2047.0L - 2047.0L * cosl(static_cast<double>(two_pi * i / 32.0L)))));
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(MakeLimit)->Unit(benchmark::kMillisecond);

// Values count from 0 to 4095 and start again, so index 4096 writes "0"; a line is one to four
// digits plus CR LF.
std::string WaveformFile() {
  std::string text;
  for (size_t i = 0; i < kv6420::core::kMaxFileValues; ++i) text += std::to_string(i % 4096) + "\r\n";
  return text;
}

void ReadFile(benchmark::State& state) {
  const std::string text = WaveformFile();
  std::vector<uint16_t> buffer(kv6420::core::kSampleBufferWords);
  for (auto _ : state)
    benchmark::DoNotOptimize(kv6420::core::ReadWaveformText(text, buffer.data(), buffer.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(ReadFile)->Unit(benchmark::kMillisecond);

void ReadFileLimit(benchmark::State& state) {
  const std::string text = WaveformFile();
  std::vector<uint16_t> buffer(kv6420::core::kSampleBufferWords);
  for (auto _ : state) {
    const char* p = text.data();
    const char* end = p + text.size();
    size_t n = 0;
    while (p < end) {
      while (p < end && (*p == '\r' || *p == '\n' || *p == ' ')) ++p;
      // The CR LF after the last value still lets the outer loop in; skipping it reaches the end,
      // where nothing is left to parse.
      if (p == end) break;
      auto r = std::from_chars(p, end, buffer[n]);
      // Text that is no number, or a number above 65535, ends the count here.
      if (r.ec != std::errc()) break;
      p = r.ptr;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(ReadFileLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
