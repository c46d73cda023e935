// The preview: a model of what the outputs play.
#ifndef KV6420_CORE_SEQUENCE_PLAYER_H
#define KV6420_CORE_SEQUENCE_PLAYER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sequence/check.h"
#include "core/session.h"

namespace kv6420::core {

// ---- preview: a model of the sequencer

// When triggers come: at once (every wait ends as it starts), or at these
// output sample times (ascending; each ends at most one wait, the first that
// is waiting at or before it; one that comes while nothing waits is lost).
struct Triggers {
  bool at_once = true;
  std::vector<int64_t> times;
};

enum class PlayEventKind { kSegmentEntered, kRepeat, kWaitingForTrigger, kTriggered, kStopped };
const char* PlayEventName(PlayEventKind kind);  // "segment", "repeat", "waiting", "triggered", "stopped"

struct PlayEvent {
  int64_t sample = 0;  // output sample time
  PlayEventKind kind = PlayEventKind::kSegmentEntered;
  int segment = -1;    // index in memory order
  int64_t repeat = 0;  // kRepeat: which repeat (1 .. the count)
  std::string text;    // "segment \"b\" entered", "segment \"b\" repeat 2 of 3", ...
};

struct Rendering {
  int64_t samples = 0;
  std::array<std::vector<uint16_t>, kSequenceChannels> channels;  // what each output plays
  // The marker nibbles of the row each output sample comes from: first in
  // bits 7-4, second in bits 3-0.
  std::vector<uint8_t> markers;
  std::vector<PlayEvent> events;
  std::vector<std::string> segment_names;  // by index, for the events
  std::string assumptions;  // kPlayAssumptions: shown with every preview
};

// The first `samples` output samples of the sequence, or of the program in a
// card's memory image (decoded first; segment names are "s1", "s2", ...).
// More than kMaxRenderSamples is refused (SequenceError).
constexpr int64_t kMaxRenderSamples = int64_t{1} << 26;
Rendering RenderSequence(const ResolvedSequence& seq, int64_t samples, const Triggers& triggers = {});
Rendering RenderImage(const MemoryImage& image, int64_t samples, const Triggers& triggers = {});

}  // namespace kv6420::core

#endif
