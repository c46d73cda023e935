// The waveform memory layout: words, rows, blocks, channel lanes and the
// sequencing fields in the side nibbles. The one place that knows it; the
// segment code, the tests and memory viewers read it from here.
#ifndef KV6420_MEMORY_LAYOUT_H
#define KV6420_MEMORY_LAYOUT_H

#include <cstdint>

namespace kv6420::layout {

constexpr uint32_t kMemorySpace = 2;
constexpr int64_t kMemoryWords = 16 * 1024 * 1024;
constexpr int64_t kRowWords = 16;
constexpr int64_t kBlockWords = 64;
constexpr int kChannels = 8;
// Segments one chain call takes at most; a larger count is refused unwritten.
constexpr uint32_t kMaxSegments = 32768;

constexpr uint16_t kSampleMask = 0x0FFF;
constexpr uint16_t kSideMask = 0xF000;
constexpr uint16_t kMidScale = 2047;

// Word within a row of sample 2k (first) and 2k+1 (second) of channel 1..8.
struct Lane {
  int first;
  int second;
};
constexpr Lane kLanes[kChannels] = {{11, 3}, {10, 2}, {9, 1}, {8, 0},
                                    {15, 7}, {14, 6}, {13, 5}, {12, 4}};
constexpr Lane LaneOf(int channel) { return kLanes[channel - 1]; }

// The other way round, for viewers that label a row's words: which channel
// (1..8) word 0..15 of a row belongs to, and whether it holds the pair's
// second sample (2k+1, the lower half of the row) or its first (2k).
struct LaneWord {
  int channel;
  bool second;
};
constexpr LaneWord LaneAt(int word) {
  for (int c = 1; c <= kChannels; ++c) {
    if (LaneOf(c).first == word) return {c, false};
    if (LaneOf(c).second == word) return {c, true};
  }
  return {0, false};  // not a word of a row
}
// Every word of a row belongs to exactly one lane.
constexpr bool LanesFillTheRow() {
  for (int w = 0; w < kRowWords; ++w) {
    const LaneWord at = LaneAt(w);
    if (at.channel == 0 || (at.second ? LaneOf(at.channel).second : LaneOf(at.channel).first) != w)
      return false;
  }
  return true;
}
static_assert(LanesFillTheRow());

// Command-row words whose side nibble carries each field.
constexpr int kEndCodeWord = 0;      // bits 15-14 end code, 13-12 repeat 13-12
constexpr int kRepeatWords[3] = {1, 4, 5};   // repeat bits 11-8, 7-4, 3-0
constexpr int kLoopHighWord = 2;     // bits 13-12: loop block 17-16
constexpr int kNextWords[4] = {6, 7, 8, 9};  // next block bits 15-12 .. 3-0
constexpr int kNextHighWord = 10;    // bits 13-12: next block 17-16
constexpr int kLoopWords[4] = {12, 13, 14, 15};  // loop block bits 15-12 .. 3-0
constexpr int kMarkerWords[2] = {3, 11};

constexpr uint16_t kEndOfData = 0x4000;     // end code 01
constexpr uint16_t kEndOfSegment = 0xC000;  // end code 11

// A field of a command row: the side nibble to OR into one of its words.
struct FieldBits {
  int word;
  uint16_t bits;
};

// The side-nibble bits that carry an 18-bit block number in next-block
// (loop = false) or loop-block (loop = true) words; nibble 4 holds bits 17-16.
inline int BlockFields(uint32_t block, bool loop, FieldBits out[5]) {
  const int* words = loop ? kLoopWords : kNextWords;
  int n = 0;
  for (int i = 0; i < 4; ++i) out[n++] = {words[i], static_cast<uint16_t>(((block >> (12 - 4 * i)) & 0xF) << 12)};
  out[n++] = {loop ? kLoopHighWord : kNextHighWord, static_cast<uint16_t>(((block >> 16) & 0x3) << 12)};
  return n;
}

// The side-nibble bits of a 14-bit repeat count.
inline int RepeatFields(uint32_t repeat, FieldBits out[4]) {
  out[0] = {kEndCodeWord, static_cast<uint16_t>(((repeat >> 12) & 0x3) << 12)};
  for (int i = 0; i < 3; ++i)
    out[i + 1] = {kRepeatWords[i], static_cast<uint16_t>(((repeat >> (8 - 4 * i)) & 0xF) << 12)};
  return 4;
}

// The three command rows of a stretch that ends just before word `end`.
constexpr int64_t CommandRow(int64_t end, int i) { return end - 16 * (i + 1); }

// Single segment data region size in words for n samples per channel.
constexpr int64_t SingleSegmentWords(int64_t n) { return (8 * n) & ~int64_t{63}; }

}  // namespace kv6420::layout

#endif
