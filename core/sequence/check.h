// The check of a sequence against the card's rules and the resolved form
// it gives.
#ifndef KV6420_CORE_SEQUENCE_CHECK_H
#define KV6420_CORE_SEQUENCE_CHECK_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sequence/model.h"

namespace kv6420::core {

// ---- checking and the resolved form

struct ResolvedSegment {
  std::string name;
  int64_t samples = 0;  // per channel
  std::array<std::vector<uint16_t>, kSequenceChannels> channels;  // each `samples` codes
  uint32_t repeat = 0;
  bool trigger = false;
  int next = 0;  // index of the following segment
  uint16_t lead = 2047, trail = 2047;
  std::vector<Marker> markers;
  int64_t start = 0;  // word address of its lead block
  // Its lead block, data region and trailing block as the chain layout places them.
  int64_t data_start() const;
  int64_t data_end() const;
  int64_t end() const;  // where the next segment starts
};

struct ResolvedSequence {
  std::optional<uint32_t> clock;
  std::vector<ResolvedSegment> segments;
  int64_t words() const { return segments.empty() ? 0 : segments.back().end(); }
  bool triggered() const;  // any segment waits for a trigger
};

// The one rule for the trigger source after a sequence is loaded, in every
// front end: the external trigger when a segment waits for one, else
// free-running (Session::LoadSequence applies it).
inline bool ExternalTriggerAfterLoad(const ResolvedSequence& seq) { return seq.triggered(); }

// Checks the whole sequence against the card's rules (card_rules.h), reading
// its files and computing its shapes, and reports every violation at once, in
// segment order. A segment no `next` reaches is a warning. When `resolved` is
// given and nothing is an error, it receives the resolved form.
std::vector<Problem> CheckSequence(const Sequence& seq, ResolvedSequence* resolved = nullptr);
// The resolved form, or SequenceError with every error (warnings are not thrown).
ResolvedSequence ResolveSequence(const Sequence& seq);
// The same for a card group of `cards` cards (1 to kGroupCards), which plays
// channels 1 to 8 x cards: one resolved form a card, every card the same
// chain with its own eight channels (card k: channels 8(k - 1) + 1 to 8k). A
// channel named beyond the cards is an error at its place; CheckSequence is
// the check for one card.
std::vector<Problem> CheckGroupSequence(const Sequence& seq, int cards, std::vector<ResolvedSequence>* resolved = nullptr);
std::vector<ResolvedSequence> ResolveGroupSequence(const Sequence& seq, int cards);

// What a preview can show of a sequence that has errors: every segment in its
// place, each one with an error standing in as 2047 on every channel (as long
// as its count says, where the chain can hold that), no marker, repeat 0, on
// to the following one, so that the others play and draw as they would.
// Nothing, and why_none says why, when the chain itself cannot be laid out:
// no segment, more than a chain holds, or more words than the memory. With a
// card group: the first card's channels.
struct PreviewForm {
  ResolvedSequence sequence;
  std::vector<int> stand_ins;             // 0-based, ascending
  std::vector<std::string> stand_in_why;  // the first error of each (Problem::Text)
  std::string why_none;
};
PreviewForm ResolveForPreview(const Sequence& seq, int cards = 1);

}  // namespace kv6420::core

#endif
