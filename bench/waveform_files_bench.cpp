// Loading the longest WAV file the card takes (1,048,448 frames, 8 channels)
// beside reading the same file with libsndfile alone: the cost of the
// de-interleave into channels and the scaling to card codes.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/waveform_files.h"

namespace {

constexpr sf_count_t kFrames = kv6420::core::kMaxFileFrames;
constexpr int kChannels = 8;

// A file of the given subformat, written once per run and removed at exit.
const std::string& BenchFile(int subformat) {
  static std::string paths[2];
  std::string& path = paths[subformat == SF_FORMAT_FLOAT ? 1 : 0];
  if (!path.empty()) return path;
  path = "/tmp/kv6420_bench_" + std::to_string(getpid()) + (subformat == SF_FORMAT_FLOAT ? "_float.wav" : "_int16.wav");
  SF_INFO info{};
  info.samplerate = 37500000;
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | subformat;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) std::abort();
  std::vector<float> frames(static_cast<size_t>(kFrames) * kChannels);
  for (sf_count_t i = 0; i < kFrames; ++i)
    for (int c = 0; c < kChannels; ++c)
      frames[static_cast<size_t>(i * kChannels + c)] = 0.9f * std::sin(static_cast<float>(i) / (8.0f + c));
  if (sf_writef_float(f, frames.data(), kFrames) != kFrames) std::abort();
  sf_close(f);
  static const bool cleanup = [] {
    std::atexit([] {
      for (const std::string& p : paths)
        if (!p.empty()) unlink(p.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return path;
}

// libsndfile alone: the whole file into one interleaved buffer, read the way
// its samples are stored (16-bit as short, float as float). A loader needs
// memory for what it reads, so the buffer is made for each read, as
// ReadWavFile makes its channels; the "Reused" variant reads into one buffer
// kept across reads, the floor no loader reaches.
template <typename T>
void LibsndfileAlone(benchmark::State& state, int subformat, sf_count_t (*read)(SNDFILE*, T*, sf_count_t),
                     bool reuse) {
  const std::string& path = BenchFile(subformat);
  std::vector<T> kept(reuse ? static_cast<size_t>(kFrames) * kChannels : 0);
  for (auto _ : state) {
    std::vector<T> fresh(reuse ? 0 : static_cast<size_t>(kFrames) * kChannels);
    T* buffer = reuse ? kept.data() : fresh.data();
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (read(f, buffer, kFrames) != kFrames) state.SkipWithError("short read");
    sf_close(f);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

void LoadWav(benchmark::State& state, int subformat) {
  const std::string& path = BenchFile(subformat);
  for (auto _ : state) {
    const kv6420::core::WaveformFileData d = kv6420::core::ReadWavFile(path, kv6420::core::SampleScaling::kFullScale);
    if (!d.ok()) state.SkipWithError(d.report.error.c_str());
    benchmark::DoNotOptimize(d.channel(0).data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
}

void Int16LibsndfileAlone(benchmark::State& state) { LibsndfileAlone<short>(state, SF_FORMAT_PCM_16, sf_readf_short, false); }
void Int16LibsndfileAloneReused(benchmark::State& state) { LibsndfileAlone<short>(state, SF_FORMAT_PCM_16, sf_readf_short, true); }
void Int16ReadWavFile(benchmark::State& state) { LoadWav(state, SF_FORMAT_PCM_16); }
void FloatLibsndfileAlone(benchmark::State& state) { LibsndfileAlone<float>(state, SF_FORMAT_FLOAT, sf_readf_float, false); }
void FloatLibsndfileAloneReused(benchmark::State& state) { LibsndfileAlone<float>(state, SF_FORMAT_FLOAT, sf_readf_float, true); }
void FloatReadWavFile(benchmark::State& state) { LoadWav(state, SF_FORMAT_FLOAT); }
BENCHMARK(Int16LibsndfileAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(Int16LibsndfileAloneReused)->Unit(benchmark::kMillisecond);
BENCHMARK(Int16ReadWavFile)->Unit(benchmark::kMillisecond);
BENCHMARK(FloatLibsndfileAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(FloatLibsndfileAloneReused)->Unit(benchmark::kMillisecond);
BENCHMARK(FloatReadWavFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
