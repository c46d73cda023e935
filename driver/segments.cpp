// Waveform segments: the single looping or triggered segment, chains of
// segments with their sequencing fields, and clearing a segment's area.
// The memory work is written once against a word accessor (see MemoryPort).
#include <algorithm>
#include <vector>

#include "control.h"
#include "export_guard.h"
#include "memory_layout.h"
#include "memory_port.h"

namespace kv6420 {
namespace {

using namespace layout;

template <class Mem>
void Fill(const Mem& mem, int64_t from, int64_t count, uint16_t value) {
  const int64_t end = std::min(from + count, kMemoryWords);
  for (int64_t w = std::max<int64_t>(from, 0); w < end; ++w) mem.Write(w, value);
}

// Rows of a region of `words` words from `base` that lie inside the memory;
// a caller's length beyond the memory never reads samples that cannot land.
int64_t RowsInside(int64_t base, int64_t words) {
  const int64_t room = std::max<int64_t>(0, (kMemoryWords - base + kRowWords - 1) / kRowWords);
  return std::clamp<int64_t>(words / kRowWords, 0, room);
}

// Sample lanes of every selected channel, channel by channel.
template <class Mem>
void WriteLanes(const Mem& mem, uint32_t mask, int64_t base, int64_t words, const uint16_t* values) {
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

struct StretchEnd {
  int64_t end;    // word just past the stretch
  uint32_t next;  // next block
  uint32_t loop;  // loop block
  bool with_repeat;
  uint32_t repeat;
};

// The addresses (and repeat count) of one stretch end, ORed into its three rows.
template <class Mem>
void WriteEndFields(const Mem& mem, const StretchEnd& e) {
  FieldBits fields[5];
  for (int i = 0; i < 3; ++i) {
    const int64_t row = CommandRow(e.end, i);
    int n = BlockFields(e.next, false, fields);
    for (int f = 0; f < n; ++f) mem.Or(row + fields[f].word, fields[f].bits);
    n = BlockFields(e.loop, true, fields);
    for (int f = 0; f < n; ++f) mem.Or(row + fields[f].word, fields[f].bits);
    if (e.with_repeat) {
      n = RepeatFields(e.repeat, fields);
      for (int f = 0; f < n; ++f) mem.Or(row + fields[f].word, fields[f].bits);
    }
  }
}

// Start word of every segment (and of the word past the chain); false when
// the count is beyond what one call takes or a `next` names no segment of
// the chain: then nothing at all may be written.
bool PlaceChain(uint32_t count, const SegmentDescriptor* seg, bool length_in_samples,
                std::vector<int64_t>* start, std::vector<int64_t>* words) {
  if (count > kMaxSegments) return false;
  start->assign(size_t{count} + 1, 0);
  words->assign(count, 0);
  for (uint32_t i = 0; i < count; ++i) {
    if (seg[i].next < 0 || static_cast<uint32_t>(seg[i].next) >= count) return false;
    (*words)[i] = length_in_samples ? int64_t{8} * seg[i].length : int64_t{seg[i].length};
    (*start)[i + 1] = (*start)[i] + (*words)[i] + 2 * kBlockWords;
  }
  return true;
}

// Second and third passes of a chain: end codes, then addresses and repeats.
template <class Mem>
void WriteChainFields(const Mem& mem, uint32_t count, const SegmentDescriptor* seg,
                      const std::vector<int64_t>& S, const std::vector<int64_t>& L) {
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t data_end = S[i] + kBlockWords + L[i];
    for (int r = 0; r < 3; ++r) mem.Or(CommandRow(data_end, r) + kEndCodeWord, kEndOfData);
    if (seg[i].triggered)
      for (int r = 0; r < 3; ++r)
        mem.Or(CommandRow(data_end + kBlockWords, r) + kEndCodeWord, kEndOfSegment);
  }
  auto block = [](int64_t word) { return static_cast<uint32_t>(word / kBlockWords); };
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t data_start = S[i] + kBlockWords;
    const int64_t data_end = data_start + L[i];
    const int64_t next_start = S[seg[i].next];
    const uint32_t repeat = static_cast<uint32_t>(seg[i].repeat) & 0x3FFF;
    if (!seg[i].triggered) {
      WriteEndFields(mem, {data_end, block(next_start + kBlockWords), block(data_start), true, repeat});
    } else {
      WriteEndFields(mem, {data_end, block(data_end), block(data_start), false, 0});
      WriteEndFields(mem, {data_end + kBlockWords, block(next_start), block(S[i]), true, repeat});
    }
  }
}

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
    std::vector<int64_t> S, L;
    if (!PlaceChain(count, segments, true, &S, &L)) return;
    MemoryPort().Run(0, S[count], [&](const auto& mem) {
      for (uint32_t i = 0; i < count && S[i] < kMemoryWords; ++i) {
        const SegmentDescriptor& d = segments[i];
        const int64_t data = S[i] + kBlockWords;
        Fill(mem, data + L[i], kBlockWords, static_cast<uint16_t>(d.trail_value));
        for (int64_t w = data, end = std::min(data + L[i], kMemoryWords); w < end; ++w)
          mem.And(w, kSampleMask);
        WriteLanes(mem, channel_mask, data, L[i], d.samples);
        Fill(mem, S[i], kBlockWords, static_cast<uint16_t>(d.lead_value));
      }
      WriteChainFields(mem, count, segments, S, L);
    });
  });
}

KV6420_API void kv6420_UpdateSegmentCmds(int32_t slot, uint32_t, uint32_t count,
                                         const SegmentDescriptor* segments) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    BusBracket bracket;
    if (count == 0 || segments == nullptr) return;
    std::vector<int64_t> S, L;
    if (!PlaceChain(count, segments, false, &S, &L)) return;
    MemoryPort().Run(0, S[count], [&](const auto& mem) {
      for (uint32_t i = 0; i < count; ++i) {
        // The last 48 words of the data region and of the trailing block.
        for (int64_t w = S[i] + 16 + L[i]; w <= S[i] + 63 + L[i]; ++w) mem.And(w, kSampleMask);
        for (int64_t w = S[i] + 80 + L[i]; w <= S[i] + 127 + L[i]; ++w) mem.And(w, kSampleMask);
      }
      WriteChainFields(mem, count, segments, S, L);
    });
  });
}

}  // extern "C"
