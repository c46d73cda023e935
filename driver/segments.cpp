// Waveform segments: the single looping or triggered segment, chains of
// segments with their sequencing fields, and clearing a segment's area.
// The memory work is written once against a word accessor (see MemoryPort).
#include <algorithm>
#include <vector>

#include "control.h"
#include "export_guard.h"
#include "chain_layout.h"
#include "memory_layout.h"
#include "memory_port.h"

namespace kv6420 {
namespace {

using namespace layout;

template <class Mem>
void Fill(const Mem& mem, int64_t from, int64_t count, uint16_t value) {
  mem.Fill(std::max<int64_t>(from, 0), std::min(from + count, kMemoryWords), value);
}

// Rows of a region of `words` words from `base` that lie inside the memory;
// a caller's length beyond the memory never reads samples that cannot land.
int64_t RowsInside(int64_t base, int64_t words) {
  const int64_t room = std::max<int64_t>(0, (kMemoryWords - base + kRowWords - 1) / kRowWords);
  return std::clamp<int64_t>(words / kRowWords, 0, room);
}

// Sample lanes of every selected channel, channel by channel.
// Inlined, so that a direct window's access count stays in a register
// through the loop (MemoryPort::Run keeps its accessor local).
template <class Mem>
[[gnu::always_inline]] inline void WriteLanes(const Mem& mem, uint32_t mask, int64_t base, int64_t words,
                                              const uint16_t* values) {
  if (values == nullptr) return;
  const int64_t rows = RowsInside(base, words);
  for (int channel = 1; channel <= kChannels; ++channel) {
    if (!(mask & (1u << (channel - 1)))) continue;
    const Lane lane = LaneOf(channel);
    for (int64_t k = 0; k < rows; ++k) {
      const int64_t row = base + kRowWords * k;
      mem.Write(row + lane.first, values[2 * k]);
      mem.Write(row + lane.second, values[2 * k + 1]);
    }
  }
}

// A chain's placement from its descriptors, lengths in samples (a load) or
// in words (an update); false when the count is beyond what one call takes
// or a `next` names no segment of the chain: then nothing at all may be
// written.
struct Chain {
  std::vector<int64_t> start;  // and the word past the chain
  const SegmentDescriptor* seg = nullptr;

  bool Place(uint32_t count, const SegmentDescriptor* d, bool length_in_samples) {
    if (count > kMaxSegments) return false;
    for (uint32_t i = 0; i < count; ++i)
      if (d[i].next < 0 || static_cast<uint32_t>(d[i].next) >= count) return false;
    seg = d;
    start = ChainStarts(count, [&](size_t i) {
      return length_in_samples ? DataWords(d[i].length) : int64_t{d[i].length};
    });
    return true;
  }
  Placement At(size_t i) const { return {start[i], start[i + 1] - start[i] - 2 * kBlockWords}; }
  SegmentEnds EndsAt(size_t i) const {
    return EndsOf(At(i), seg[i].triggered != 0, static_cast<uint32_t>(seg[i].repeat),
                  start[static_cast<size_t>(seg[i].next)]);
  }
  int64_t end() const { return start.back(); }
};

}  // namespace
}  // namespace kv6420

using namespace kv6420;
using namespace kv6420::layout;

extern "C" {

KV6420_API void kv6420_CleanSingleSegmentArea(int32_t slot, int32_t length) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    BusBracket bracket;
    const int64_t words = std::min(SingleSegmentWords(length) + 2 * kBlockWords, kMemoryWords);
    MemoryPort().Run(0, words, [&](const auto& mem) { Fill(mem, 0, words, 0); });
  });
}

KV6420_API void kv6420_CreateSingleSegment(int32_t slot, uint32_t channel_mask, int32_t length,
                                           uint32_t, const uint16_t* values, uint32_t triggered) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    BusBracket bracket;
    const int64_t L = SingleSegmentWords(length);
    const int64_t end = kBlockWords + L + (triggered ? kBlockWords : 0);
    MemoryPort().Run(std::min<int64_t>(0, CommandRow(end, 2)), end, [&](const auto& mem) {
      if (triggered) Fill(mem, kBlockWords + L, kBlockWords, kMidScale);
      WriteLanes(mem, channel_mask, kBlockWords, L, values);
      Fill(mem, 0, kBlockWords, kMidScale);
      for (int i = 0; i < 3; ++i) mem.Or(CommandRow(end, i) + kEndCodeWord, kEndOfSegment);
      // Next block 1 (the data start) for a looping segment; 0 (the lead block) when triggered.
      if (!triggered)
        for (int i = 0; i < 3; ++i) mem.Or(CommandRow(end, i) + kNextWords[3], 0x1000);
    });
  });
}

KV6420_API void kv6420_CreateSegments(int32_t slot, uint32_t channel_mask, uint32_t count,
                                      const SegmentDescriptor* segments) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    BusBracket bracket;
    if (count == 0 || segments == nullptr) return;
    Chain chain;
    if (!chain.Place(count, segments, true)) return;
    MemoryPort().Run(0, chain.end(), [&](const auto& mem) {
      for (uint32_t i = 0; i < count && chain.start[i] < kMemoryWords; ++i) {
        const SegmentDescriptor& d = segments[i];
        const Placement p = chain.At(i);
        Fill(mem, p.data_end(), kBlockWords, static_cast<uint16_t>(d.trail_value));
        for (int64_t w = p.data_start(), end = std::min(p.data_end(), kMemoryWords); w < end; ++w)
          mem.And(w, kSampleMask);
        WriteLanes(mem, channel_mask, p.data_start(), p.data_words, d.samples);
        Fill(mem, p.start, kBlockWords, static_cast<uint16_t>(d.lead_value));
      }
      OrChainFields(mem, count, [&](size_t i) { return chain.EndsAt(i); });
    });
  });
}

KV6420_API void kv6420_UpdateSegmentCmds(int32_t slot, uint32_t, uint32_t count,
                                         const SegmentDescriptor* segments) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    BusBracket bracket;
    if (count == 0 || segments == nullptr) return;
    Chain chain;
    if (!chain.Place(count, segments, false)) return;
    MemoryPort().Run(0, chain.end(), [&](const auto& mem) {
      for (uint32_t i = 0; i < count; ++i) ClearCommandRows(mem, chain.At(i));
      OrChainFields(mem, count, [&](size_t i) { return chain.EndsAt(i); });
    });
  });
}

}  // extern "C"
