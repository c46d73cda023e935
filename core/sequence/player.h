// The preview: a model of what the outputs play.
#ifndef KV6420_CORE_SEQUENCE_PLAYER_H
#define KV6420_CORE_SEQUENCE_PLAYER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/decoder.h"
#include "core/sequence/check.h"
#include "core/sequence/play_model.h"
#include "core/session.h"

namespace kv6420::core {

// ---- preview: a model of the sequencer

// When triggers come: at once (every wait ends as it starts), or at these
// output sample times (ascending; each ends at most one wait, the first that
// is waiting at or before it; one that comes while nothing waits is lost).
// No times at all: no trigger comes.
struct Triggers {
  bool at_once = true;
  std::vector<int64_t> times;
};

// How the card runs while it plays (kPlayAssumptions): with the external
// trigger enabled (trigger mode 2) an end with end code 11 waits for a
// trigger; without it (mode 1) nothing waits, and trigger times given are
// refused rather than ignored.
struct RenderOptions {
  bool external_trigger = false;
  Triggers triggers;  // with the external trigger only
};

enum class PlayEventKind { kSegmentEntered, kRepeat, kWaitingForTrigger, kTriggered, kStopped };
const char* PlayEventName(PlayEventKind kind);  // "segment", "repeat", "waiting", "triggered", "stopped"

struct PlayEvent {
  int64_t sample = 0;  // output sample time
  PlayEventKind kind = PlayEventKind::kSegmentEntered;
  int segment = -1;    // index in memory order
  int64_t repeat = 0;  // kRepeat: which repeat (1 .. the count)
  // kSegmentEntered: the times the segment plays before it goes on (the
  // repeat field of the end that leaves it + 1); 1 when nothing leaves it.
  int64_t plays = 1;
  std::string text;    // "segment \"b\" entered", "segment \"b\" repeat 2 of 3", ...
};

// One stretch of the memory as output played it: samples [first, last),
// its segment and which part of it (lead block, data, trailing block).
// Plays of a stretch one after the other (a data stretch looping on
// itself) are one span.
struct PlaySpan {
  int64_t first = 0, last = 0;
  int segment = -1;  // index in memory order
  StretchKind kind = StretchKind::kData;
  bool operator==(const PlaySpan&) const = default;
};

struct Rendering {
  int64_t samples = 0;
  std::array<std::vector<uint16_t>, kSequenceChannels> channels;  // what each output plays
  // The marker nibbles of the row each output sample comes from: first in
  // bits 7-4, second in bits 3-0.
  std::vector<uint8_t> markers;
  std::vector<PlayEvent> events;
  std::vector<PlaySpan> spans;  // in output order; waits and the hold after a stop lie between them
  std::vector<std::string> segment_names;  // by index, for the events
  std::string assumptions;  // kPlayAssumptions: shown with every preview
};

// The first `samples` output samples of the sequence, or of the program in a
// card's memory image (decoded first; segment names are "s1", "s2", ...).
// More than kMaxRenderSamples is refused (SequenceError).
constexpr int64_t kMaxRenderSamples = int64_t{1} << 26;
Rendering RenderSequence(const ResolvedSequence& seq, int64_t samples, const RenderOptions& options = {});
Rendering RenderImage(const MemoryImage& image, int64_t samples, const RenderOptions& options = {});
// The request alone: SequenceError when it is refused.
void CheckRender(int64_t samples, const RenderOptions& options);
// The run mode a render from a card takes: the card's trigger source as the
// session records it (off until this process selects it or loads a sequence).
RenderOptions CardRenderOptions(const CardSettings& card, const Triggers& triggers = {});

// Output samples of one pass along the sequence's play path (PassSamples),
// at most `limit`: the preview's length when none is asked for.
int64_t PassSamples(const ResolvedSequence& seq, int64_t limit);

// The length of a preview when none is asked for: one pass, and the waits up
// to the last trigger time given, at most `most` (a front end's bound for a
// render on every edit). `whole` is that length uncut, or -1 when it is more
// than kMaxRenderSamples.
struct PreviewLength {
  int64_t samples = 0;
  int64_t whole = 0;
  bool cut() const { return whole != samples; }
};
PreviewLength OnePassLength(const ResolvedSequence& seq, const Triggers& triggers, int64_t most);

}  // namespace kv6420::core

#endif
