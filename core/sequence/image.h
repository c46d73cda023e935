// The chain's memory image, where each of its words lies, and a card's
// memory compared with it.
#ifndef KV6420_CORE_SEQUENCE_IMAGE_H
#define KV6420_CORE_SEQUENCE_IMAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sequence/check.h"
#include "core/session.h"

namespace kv6420::core {

// The chain's whole memory image from word 0: lead and trailing blocks, all
// eight lanes, end codes, repeat counts, next and loop blocks and markers,
// word for word what kv6420_CreateSegments called once per channel with
// that channel's samples leaves on cleared memory, with the markers set.
// A resolved form that does not hold together (made by hand: a channel of
// the wrong length, a start out of place) is refused with SequenceError.
MemoryImage ComposeImage(const ResolvedSequence& seq);
// That check alone.
void CheckResolved(const ResolvedSequence& seq);

// What a memory word of the chain is.
struct WordPlace {
  enum class Part { kLead, kData, kTrailing, kOutside };
  int segment = -1;  // index; -1 outside the chain
  Part part = Part::kOutside;
  int channel = 0;     // 1..8 for a data word
  int64_t sample = -1; // its sample in that channel
  bool command_row = false;  // one of the three rows that carry an end's fields
  int row_word = 0;    // 0..15
};
WordPlace PlaceOfWord(const ResolvedSequence& seq, int64_t word);
const char* PartName(WordPlace::Part part);  // "lead", "data", "trailing", "outside"

// ---- verify

struct SequenceDifference {
  int64_t word = 0;
  uint16_t expected = 0, read = 0;
  WordPlace place;
  std::string segment;  // its name
  std::string text;     // "segment \"a\", channel 3, sample 17: expected 2047, read 0" ...
};

struct SequenceVerify {
  int64_t compared = 0;     // words compared (the whole chain)
  int64_t differences = 0;  // words that differ
  std::vector<SequenceDifference> first;  // the first kMaxDifferencesKept, in address order
  bool ok() const { return differences == 0; }
};
constexpr size_t kMaxDifferencesKept = 20;
SequenceVerify CompareSequence(const ResolvedSequence& seq, const MemoryImage& expected, const MemoryImage& card);

}  // namespace kv6420::core

#endif
