// The chain layout: where each segment of a chain lies, which fields each of
// its ends carries and the command rows they go into, and those fields read
// back from a row. Written once against a word accessor (MemoryPort,
// DirectWords, or the words of a memory image: anything with Or and And by
// word address), so the library's chain calls and the core's image of a
// chain are the same code. Header only: the core compiles it into its own
// objects without the library exporting anything more.
#ifndef KV6420_CHAIN_LAYOUT_H
#define KV6420_CHAIN_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory_layout.h"

namespace kv6420::layout {

// A chain segment's data region: one word per channel and sample.
constexpr int64_t DataWords(int64_t samples) { return int64_t{kChannels} * samples; }
// A chain segment whole, lead and trailing block included: 8 x samples + 128.
constexpr int64_t SegmentWords(int64_t data_words) { return data_words + 2 * kBlockWords; }

// Where one segment of a chain lies.
struct Placement {
  int64_t start = 0;       // its lead block
  int64_t data_words = 0;  // its data region, a multiple of 64
  constexpr int64_t data_start() const { return start + kBlockWords; }
  constexpr int64_t data_end() const { return data_start() + data_words; }
  constexpr int64_t end() const { return data_end() + kBlockWords; }  // the next segment's start
};

// Segment starts for data regions of words_of(i) words: S[0] = 0,
// S[i+1] = S[i] + L[i] + 128; the last entry is the word past the chain.
template <class WordsOf>
std::vector<int64_t> ChainStarts(size_t count, WordsOf&& words_of) {
  std::vector<int64_t> start(count + 1, 0);
  for (size_t i = 0; i < count; ++i) start[i + 1] = start[i] + SegmentWords(words_of(i));
  return start;
}

// The word of a data region's row that holds sample `sample` (either of its pair).
constexpr int64_t RowOfSample(int64_t data_start, int64_t sample) { return data_start + kRowWords * (sample / 2); }

constexpr uint32_t kRepeatMask = 0x3FFF;  // 14 bits are stored

// The fields of one stretch end, written into its three command rows.
struct StretchEnd {
  int64_t end = 0;   // word just past the stretch
  uint16_t code = 0; // kEndOfData or kEndOfSegment
  uint32_t next = 0; // next block
  uint32_t loop = 0; // loop block
  bool with_repeat = false;
  uint32_t repeat = 0;
};

// A segment's ends: its data region's, and its trailing block's when it is
// triggered.
struct SegmentEnds {
  StretchEnd data;
  bool triggered = false;
  StretchEnd trailing;
};

constexpr uint32_t BlockOf(int64_t word) { return static_cast<uint32_t>(word / kBlockWords); }

// The chain's rule for a segment placed at `p` whose successor starts at
// `next_start`: not triggered, its data end goes on to the successor's data
// and carries the repeat count; triggered, its data end goes on to its own
// trailing block, whose end returns to the successor's lead block with the
// repeat count. Data ends loop to the data start, trailing ends to the
// segment's start.
constexpr SegmentEnds EndsOf(const Placement& p, bool triggered, uint32_t repeat, int64_t next_start) {
  SegmentEnds e;
  e.triggered = triggered;
  repeat &= kRepeatMask;
  if (!triggered) {
    e.data = {p.data_end(), kEndOfData, BlockOf(next_start + kBlockWords), BlockOf(p.data_start()), true, repeat};
  } else {
    e.data = {p.data_end(), kEndOfData, BlockOf(p.data_end()), BlockOf(p.data_start()), false, 0};
    e.trailing = {p.end(), kEndOfSegment, BlockOf(next_start), BlockOf(p.start), true, repeat};
  }
  return e;
}

// The end codes of a segment's ends, ORed into word 0 of their rows.
template <class Mem>
void OrEndCodes(const Mem& mem, const SegmentEnds& e) {
  for (int r = 0; r < 3; ++r) mem.Or(CommandRow(e.data.end, r) + kEndCodeWord, e.data.code);
  if (e.triggered)
    for (int r = 0; r < 3; ++r) mem.Or(CommandRow(e.trailing.end, r) + kEndCodeWord, e.trailing.code);
}

// The addresses (and repeat count) of one end, ORed into its three rows.
template <class Mem>
void OrAddresses(const Mem& mem, const StretchEnd& e) {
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

template <class Mem>
void OrEndAddresses(const Mem& mem, const SegmentEnds& e) {
  OrAddresses(mem, e.data);
  if (e.triggered) OrAddresses(mem, e.trailing);
}

// Every field of a chain whose segment i has ends ends_of(i): all end codes
// first, then all addresses and repeat counts, segment by segment. Every
// write only ORs bits in, so the order changes no word, only the bus trace.
template <class Mem, class EndsAt>
void OrChainFields(const Mem& mem, size_t count, EndsAt&& ends_of) {
  for (size_t i = 0; i < count; ++i) OrEndCodes(mem, ends_of(i));
  for (size_t i = 0; i < count; ++i) OrEndAddresses(mem, ends_of(i));
}

// Clears the side nibbles of a segment's six command rows (the last 48 words
// of its data region and of its trailing block), where an update rewrites
// the fields.
template <class Mem>
void ClearCommandRows(const Mem& mem, const Placement& p) {
  for (int64_t w = CommandRow(p.data_end(), 2); w < p.data_end(); ++w) mem.And(w, kSampleMask);
  for (int64_t w = CommandRow(p.end(), 2); w < p.end(); ++w) mem.And(w, kSampleMask);
}

// The fields one command row carries, from the side nibbles of its 16 words.
struct RowFields {
  int end_code = 0;  // 0 none, 1 (01) end of data, 3 (11) end of a trailing block or a single segment
  uint32_t next = 0, loop = 0, repeat = 0;
  bool operator==(const RowFields&) const = default;
};

constexpr RowFields FieldsOfNibbles(const uint8_t nibble[kRowWords]) {
  auto block = [&](const int words[4], int high) {
    uint32_t b = uint32_t{nibble[high] & 3u} << 16;
    for (int i = 0; i < 4; ++i) b |= uint32_t{nibble[words[i]]} << (12 - 4 * i);
    return b;
  };
  RowFields f;
  f.end_code = nibble[kEndCodeWord] >> 2;
  f.repeat = (uint32_t{nibble[kEndCodeWord] & 3u} << 12) | (uint32_t{nibble[kRepeatWords[0]]} << 8) |
             (uint32_t{nibble[kRepeatWords[1]]} << 4) | nibble[kRepeatWords[2]];
  f.next = block(kNextWords, kNextHighWord);
  f.loop = block(kLoopWords, kLoopHighWord);
  return f;
}

constexpr RowFields FieldsOfRow(const uint16_t* row) {
  uint8_t nibble[kRowWords] = {};
  for (int i = 0; i < kRowWords; ++i) nibble[i] = static_cast<uint8_t>(row[i] >> 12);
  return FieldsOfNibbles(nibble);
}

}  // namespace kv6420::layout

#endif
