// A sequence that fills a card's memory exactly, every channel of every
// segment distinct: 16 segments of 131,056 samples, 16 x (8 x 131,056 + 128)
// words. With more than eight channels, each card of a group gets as much.
#ifndef KV6420_BENCH_FULL_MEMORY_H
#define KV6420_BENCH_FULL_MEMORY_H

#include <cstdint>
#include <string>
#include <utility>

#include "core/sequence.h"
#include "kv6420.h"
#include "kv6420_sim.h"
#include "memory_layout.h"

namespace kv6420::bench {

constexpr int kFullSegments = 16;
constexpr int64_t kFullSamples = (kv6420::layout::kMemoryWords / kFullSegments - 128) / 8;

// `triggered`: every third segment waits for a trigger.
inline kv6420::core::Sequence FullMemory(int channels = 8, bool triggered = true) {
  using namespace kv6420::core;
  Sequence seq;
  for (int i = 0; i < kFullSegments; ++i) {
    SequenceSegment s;
    s.name = "s" + std::to_string(i + 1);  // as the read-back names them
    s.samples = kFullSamples;
    s.repeat = i;
    s.trigger = triggered && i % 3 == 0;
    for (int c = 0; c < channels; ++c) {
      ChannelSource& src = s.channels[static_cast<size_t>(c)];
      src.kind = ChannelSource::Kind::kValues;
      src.values.resize(static_cast<size_t>(kFullSamples));
      for (int64_t k = 0; k < kFullSamples; ++k)
        src.values[static_cast<size_t>(k)] = static_cast<uint16_t>((k * (c + 3) + 97 * i) & 0xFFF);
    }
    seq.segments.push_back(std::move(s));
  }
  return seq;
}

// The bus time of one word write on card 1, from the card itself: two block
// writes that differ by one word. The card must be open and recording.
inline double WordWriteNs() {
  const uint16_t words[2] = {0, 0};
  uint64_t t0 = kv6420_sim_bus_time_ns(1);
  kv6420_WriteBlock(1, 0, 0, 1, words);
  const uint64_t one = kv6420_sim_bus_time_ns(1) - t0;
  t0 = kv6420_sim_bus_time_ns(1);
  kv6420_WriteBlock(1, 0, 0, 2, words);
  return static_cast<double>(kv6420_sim_bus_time_ns(1) - t0 - one);
}

}  // namespace kv6420::bench

#endif
