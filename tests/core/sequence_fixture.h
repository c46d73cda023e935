// Sequences for the core's tests on simulated cards: sample values, sources,
// a four-segment chain with every kind of field, and a fixture with a
// session, the card's words and the chain the library itself writes.
#ifndef KV6420_TESTS_CORE_SEQUENCE_FIXTURE_H
#define KV6420_TESTS_CORE_SEQUENCE_FIXTURE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/sequence.h"
#include "core/session.h"
#include "sim_fixture.h"

namespace seqtest {

using namespace kv6420::core;

inline std::vector<uint16_t> Values(int64_t n, int seed) {
  std::vector<uint16_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint16_t>((i * 37 + seed * 511) % 4096);
  return v;
}

inline ChannelSource ValuesSource(std::vector<uint16_t> v) {
  ChannelSource s;
  s.kind = ChannelSource::Kind::kValues;
  s.values = std::move(v);
  return s;
}

inline ChannelSource ShapeSource(ShapeKind kind, double cycles, double amplitude = 0.9) {
  ChannelSource s;
  s.kind = ChannelSource::Kind::kShape;
  s.shape.kind = kind;
  s.shape.cycles = cycles;
  s.shape.amplitude = amplitude;
  return s;
}

inline SequenceSegment Seg(std::string name, int64_t samples) {
  SequenceSegment s;
  s.name = std::move(name);
  s.samples = samples;
  return s;
}

// Four segments: distinct data on every channel, repeats, a triggered pair,
// backward nexts and markers, one of them in a command row. Played: intro,
// loop, burst, tail, intro ...
inline Sequence FourSegments() {
  Sequence seq;
  SequenceSegment a = Seg("intro", 64);
  for (int c = 0; c < 8; ++c) a.channels[static_cast<size_t>(c)] = ValuesSource(Values(64, c + 1));
  a.repeat = 3;
  a.lead = 100;
  a.trail = 4000;
  a.markers = {{0, 15, 15}, {62, 1, 8}};  // row 31: the last command row
  SequenceSegment b = Seg("burst", 128);
  b.channels[0] = ShapeSource(ShapeKind::kSine, 4);
  b.channels[3] = ShapeSource(ShapeKind::kSquare, 2);
  b.channels[7] = ValuesSource(Values(128, 9));
  b.trigger = true;
  b.repeat = 2;
  b.lead = 0;
  b.trail = 4095;
  b.markers = {{17, 3, 0}};
  SequenceSegment c = Seg("loop", 24);
  for (int k = 0; k < 8; k += 2) c.channels[static_cast<size_t>(k)] = ValuesSource(Values(24, 20 + k));
  c.next = "burst";  // backward
  c.repeat = 16383;
  a.next = "loop";
  b.next = "tail";
  SequenceSegment d = Seg("tail", 40);
  d.channels[4] = ShapeSource(ShapeKind::kTriangle, 1);
  d.trigger = true;
  d.next = "intro";
  d.lead = 1234;
  d.trail = 7;
  seq.segments = {a, b, c, d};
  return seq;
}

class SequenceTest : public SimTest {
 protected:
  Session session;

  // Opens slots 1..n through the session, which refuses card work on a slot
  // it has not opened, and forgets the opening accesses.
  void OpenSlots(int n) {
    for (int s = 1; s <= n; ++s) ASSERT_EQ(session.Open(s), 0);
    kv6420_sim_trace_clear();
  }

  static std::vector<uint16_t> CardWords(int card, int64_t from, int64_t to) {
    std::vector<uint16_t> out;
    for (int64_t w = from; w < to; ++w) out.push_back(kv6420_sim_memory(card, static_cast<uint32_t>(w)));
    return out;
  }

  // What kv6420_CreateSegments leaves when called once per channel with that
  // channel's samples on cleared memory, with kv6420_SetMarkers for each marker.
  static void LibraryChain(int slot, const ResolvedSequence& r) {
    for (int c = 0; c < 8; ++c) {
      std::vector<SegmentDescriptor> d(r.segments.size());
      for (size_t i = 0; i < r.segments.size(); ++i) {
        const ResolvedSegment& s = r.segments[i];
        d[i] = {static_cast<int32_t>(i), s.channels[static_cast<size_t>(c)].data(), static_cast<uint32_t>(s.samples),
                static_cast<int32_t>(s.repeat), s.lead, s.trail, s.trigger ? 1 : 0, s.next};
      }
      kv6420_CreateSegments(slot, 1u << c, static_cast<uint32_t>(d.size()), d.data());
    }
    for (const ResolvedSegment& s : r.segments)
      for (const Marker& m : s.markers)
        kv6420_SetMarkers(slot, static_cast<int32_t>(s.data_start() + 16 * (m.sample / 2)),
                          static_cast<uint8_t>(m.first), static_cast<uint8_t>(m.second));
  }
};

}  // namespace seqtest

#endif
