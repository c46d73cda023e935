// A resolved sequence as the chain's memory words, where each word lies,
// and a card's memory compared with them.
#include "core/sequence/image.h"

#include <algorithm>
#include <cstdio>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/sequence/internal.h"
#include "chain_layout.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;
namespace R = rules;
using namespace internal;

// ---- the memory image

namespace {

// Turns a resolved sequence into the 16-bit words of its memory image, maps a word address back to
// segment, channel and sample, and puts differences between two images into words. Positions come
// from one placement, a segment's start and its data length in words, from which data_start(),
// data_end() and end() answer too. ComposeImage has CheckResolved refuse a broken chain before it
// writes anything by address. CompareSequence walks the expected image and asks PlaceOfWord about
// the differing words it keeps, so it needs the same sequence the image was composed from.
layout::Placement PlacementOf(const ResolvedSegment& s) { return {s.start, DataWords(s.samples)}; }

// The chain's fields written into an image's words (from word 0).
struct ImageWords {
  uint16_t* words;
  // ORs instead of assigning, so that the code or block value already in the word keeps its bits.
  void Or(int64_t w, uint16_t bits) const { words[w] |= bits; }
};

// The nibbles go into bits 12 to 15 of two words of the sample's row: first = 5 over the code
// 0x07FF gives 0x57FF. The codes must be in place already, since writing them later would wipe the
// nibbles.
void SegmentMarkers(uint16_t* words, const ResolvedSegment& s) {
  for (const Marker& m : s.markers) {
    const int64_t row = RowOfSample(s.data_start(), m.sample);
    words[row + kMarkerWords[0]] |= static_cast<uint16_t>((m.first & 0xF) << 12);
    words[row + kMarkerWords[1]] |= static_cast<uint16_t>((m.second & 0xF) << 12);
  }
}

}  // namespace

int64_t ResolvedSegment::data_start() const { return PlacementOf(*this).data_start(); }
int64_t ResolvedSegment::data_end() const { return PlacementOf(*this).data_end(); }
int64_t ResolvedSegment::end() const { return PlacementOf(*this).end(); }

// Gathers everything wrong with one segment and then stops there, because the start expected of
// the next segment is worked out from this one's end.
void CheckResolved(const ResolvedSequence& seq) {
  std::vector<Problem> wrong;
  auto add = [&](const std::string& segment, const std::string& field, const std::string& text) {
    Problem p;
    p.segment = segment;
    p.key = p.field = field;  // each a segment's own key
    p.text = text;
    wrong.push_back(p);
  };
  if (!R::kSegments.Holds(static_cast<int64_t>(seq.segments.size())))
    add({}, "segments", Thousands(static_cast<int64_t>(seq.segments.size())) + " segments: a chain holds 1 to " +
                            Thousands(R::kSegments.max));
  int64_t start = 0;
  for (const ResolvedSegment& s : seq.segments) {
    if (!R::kChainSamples.Holds(s.samples)) add(s.name, "samples", "samples " + Thousands(s.samples) + " is not " + R::kChainSamples.Describe());
    // Segments lie end to end from word 0. ComposeImage fills by these addresses and PlaceOfWord
    // searches them, so neither a gap nor an overlap may pass.
    if (s.start != start) add(s.name, "start", "starts at word " + Thousands(s.start) + ", not at word " + Thousands(start));
    // ComposeImage reads `samples` codes of each channel through a bare pointer, so the length
    // must match exactly. A code above 4095 would reach into bits 12 to 15, where the markers are
    // ORed in.
    for (const auto& ch : s.channels)
      if (static_cast<int64_t>(ch.size()) != s.samples || !AllCodes(ch.data(), ch.size()))
        add(s.name, "channels", "a channel does not hold " + Thousands(s.samples) + " codes 0 to 4095");
    // ComposeImage uses next as an index to find the start of the following segment.
    if (s.next < 0 || static_cast<size_t>(s.next) >= seq.segments.size()) add(s.name, "next", "names no segment");
    if (s.repeat > static_cast<uint32_t>(R::kRepeat.max)) add(s.name, "repeat", "is not " + R::kRepeat.Describe());
    if (s.lead > R::kBlockValue.max || s.trail > R::kBlockValue.max) add(s.name, "lead", "a block value above 4095");
    for (const Marker& m : s.markers)
      if (m.sample < 0 || m.sample >= s.samples) add(s.name, "markers", "a marker outside the segment");
    if (!wrong.empty()) break;
    start = s.end();
  }
  if (wrong.empty() && !R::kChainWords.Holds(seq.words()))
    add({}, "segments", "the chain's " + Thousands(seq.words()) + " words do not fit the memory");
  if (!wrong.empty()) throw SequenceError(std::move(wrong));
}

// The order matters: blocks and codes are assigned first, then the chain fields and the markers
// are ORed over them. Assigning after either would erase it.
MemoryImage ComposeImage(const ResolvedSequence& seq) {
  CheckResolved(seq);
  MemoryImage image;
  image.first = 0;
  image.words.resize(static_cast<size_t>(seq.words()));
  uint16_t* w = image.words.data();
  for (const ResolvedSegment& s : seq.segments) {
    std::fill(w + s.start, w + s.data_start(), s.lead);
    std::fill(w + s.data_end(), w + s.end(), s.trail);
    const uint16_t* ch[kChannels];
    for (int c = 0; c < kChannels; ++c) ch[c] = s.channels[static_cast<size_t>(c)].data();
    uint16_t* row = w + s.data_start();
    // Each row takes two samples of every channel, so row 3 holds samples 6 and 7, each at the
    // lane word its channel has in kLanes.
    for (int64_t k = 0; k < s.samples / 2; ++k, row += kRowWords) {
      for (int c = 0; c < kChannels; ++c) {
        row[kLanes[c].first] = ch[c][2 * k];
        row[kLanes[c].second] = ch[c][2 * k + 1];
      }
    }
  }
  OrChainFields(ImageWords{w}, seq.segments.size(), [&](size_t i) {
    const ResolvedSegment& s = seq.segments[i];
    return EndsOf(PlacementOf(s), s.trigger, s.repeat, seq.segments[static_cast<size_t>(s.next)].start);
  });
  for (const ResolvedSegment& s : seq.segments) SegmentMarkers(w, s);
  return image;
}

const char* PartName(WordPlace::Part part) {
  switch (part) {
    case WordPlace::Part::kLead: return "lead";
    case WordPlace::Part::kData: return "data";
    case WordPlace::Part::kTrailing: return "trailing";
    case WordPlace::Part::kOutside: return "outside";
  }
  return "?";
}

// A word outside the chain gives the default place, segment -1 and kOutside.
WordPlace PlaceOfWord(const ResolvedSequence& seq, int64_t word) {
  WordPlace p;
  if (word < 0 || word >= seq.words()) return p;
  // Finds the first segment that starts after the word; the one before it holds the word. With
  // starts 0, 1024 and 2048, word 1500 stops at 2048 and gives segment 1. Stepping back is valid
  // because the first start is 0 and the word is not negative.
  const auto it = std::upper_bound(seq.segments.begin(), seq.segments.end(), word,
                                   [](int64_t w, const ResolvedSegment& s) { return w < s.start; });
  const ResolvedSegment& s = *(it - 1);
  p.segment = static_cast<int>(it - 1 - seq.segments.begin());
  p.row_word = static_cast<int>(word % kRowWords);
  if (word < s.data_start()) {
    p.part = WordPlace::Part::kLead;
  } else if (word < s.data_end()) {
    p.part = WordPlace::Part::kData;
    const LaneWord lane = LaneAt(p.row_word);
    p.channel = lane.channel;
    // With 16-word rows, a word 37 past data_start is in row 2, so it is sample 4 or 5, as its
    // lane says.
    p.sample = 2 * ((word - s.data_start()) / kRowWords) + (lane.second ? 1 : 0);
    p.command_row = word >= CommandRow(s.data_end(), 2);
  } else {
    p.part = WordPlace::Part::kTrailing;
    // The data region has an end with fields in every segment, the trailing block only when the
    // segment waits for a trigger.
    p.command_row = s.trigger && word >= CommandRow(s.end(), 2);
  }
  return p;
}

// ---- verify

SequenceVerify CompareSequence(const ResolvedSequence& seq, const MemoryImage& expected, const MemoryImage& card) {
  SequenceVerify v;
  const int64_t end = expected.end();
  v.compared = end - expected.first;
  for (int64_t w = expected.first; w < end; ++w) {
    const uint16_t want = expected.at(w);
    // A word the card's image does not hold is given the complement of the expected value, so it
    // always counts as a difference.
    const uint16_t got = card.Holds(w) ? card.at(w) : static_cast<uint16_t>(~want);
    if (want == got) continue;
    ++v.differences;
    // Past the limit, differences are still counted but no longer described.
    if (v.first.size() >= kMaxDifferencesKept) continue;
    SequenceDifference d;
    d.word = w;
    d.expected = want;
    d.read = got;
    d.place = PlaceOfWord(seq, w);
    char values[64];
    std::snprintf(values, sizeof values, "expected 0x%04X, read 0x%04X", want, got);
    std::string at;
    if (d.place.segment >= 0) {
      d.segment = seq.segments[static_cast<size_t>(d.place.segment)].name;
      at = "segment " + Quoted(d.segment) + ", ";
      if (d.place.part == WordPlace::Part::kData)
        at += "channel " + std::to_string(d.place.channel) + ", sample " + Thousands(d.place.sample);
      else
        at += std::string(PartName(d.place.part)) + " block";
      if ((want ^ got) & kSideMask) at += d.place.command_row ? " (end fields)" : " (side nibble)";
    }
    d.text = at + (at.empty() ? "" : ", ") + "word " + Thousands(w) + ": " + values;
    v.first.push_back(std::move(d));
  }
  return v;
}

}  // namespace kv6420::core
