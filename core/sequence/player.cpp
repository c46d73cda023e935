// The preview: what the outputs play, modelled over the decoded chain.
#include "core/sequence/player.h"

#include <algorithm>
#include <cstdint>

#include "core/conversion.h"
#include "core/decoder.h"
#include "core/sequence/image.h"
#include "core/sequence/internal.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;
using namespace internal;

// ---- preview

const char* PlayEventName(PlayEventKind kind) {
  switch (kind) {
    case PlayEventKind::kSegmentEntered: return "segment";
    case PlayEventKind::kRepeat: return "repeat";
    case PlayEventKind::kWaitingForTrigger: return "waiting";
    case PlayEventKind::kTriggered: return "triggered";
    case PlayEventKind::kStopped: return "stopped";
  }
  return "?";
}

namespace {

// The sequencer as kPlayAssumptions states it, over a decoded image.
class Player {
 public:
  Player(const MemoryImage& image, const Program& prog, std::vector<std::string> names, const Triggers& triggers)
      : im_(image), p_(prog), triggers_(triggers) {
    r_.segment_names = std::move(names);
    for (size_t i = r_.segment_names.size(); i < prog.segments.size(); ++i)
      r_.segment_names.push_back("s" + std::to_string(i + 1));
    r_.assumptions = kPlayAssumptions;
  }

  Rendering Run(int64_t n) {
    n = std::max<int64_t>(n, 0);
    r_.samples = n;
    for (auto& c : r_.channels) c.reserve(static_cast<size_t>(n));
    r_.markers.reserve(static_cast<size_t>(n));
    const auto& st = p_.stretches;
    if (st.empty() || n == 0) {
      Fill(n);
      return std::move(r_);
    }
    std::vector<uint32_t> used(st.size(), 0);  // repeats used, per end
    int cur = 0;
    Event(PlayEventKind::kSegmentEntered, st[0].segment, 0, "entered");
    while (Now() < n) {
      const Stretch& s = st[static_cast<size_t>(cur)];
      const Segment& seg = p_.segments[static_cast<size_t>(s.segment)];
      if (s.kind == StretchKind::kLead && seg.triggered && !Wait(s, n)) break;
      for (int64_t row = s.start; row < s.end && Now() < n; row += kRowWords) Row(row, n);
      if (Now() >= n) break;
      int to = -1;
      if (s.has_end) {
        const uint32_t k = used[static_cast<size_t>(cur)];
        if (k < s.fields.repeat) {
          used[static_cast<size_t>(cur)] = k + 1;
          to = p_.StretchStartingAt(int64_t{s.fields.loop_block} * kBlockWords);
          if (to >= 0) {
            PlayEvent e;
            e.sample = Now();
            e.kind = PlayEventKind::kRepeat;
            e.segment = s.segment;
            e.repeat = k + 1;
            e.text = "segment " + Quoted(Name(s.segment)) + " repeat " + std::to_string(k + 1) + " of " +
                     std::to_string(s.fields.repeat);
            r_.events.push_back(std::move(e));
          }
        } else {
          used[static_cast<size_t>(cur)] = 0;
          to = p_.StretchStartingAt(int64_t{s.fields.next_block} * kBlockWords);
          if (to >= 0 && st[static_cast<size_t>(to)].kind != StretchKind::kTrailing)
            Event(PlayEventKind::kSegmentEntered, st[static_cast<size_t>(to)].segment, 0, "entered");
        }
      } else if (static_cast<size_t>(cur) + 1 < st.size() && st[static_cast<size_t>(cur) + 1].start == s.end) {
        to = cur + 1;
      }
      if (to < 0) {
        Event(PlayEventKind::kStopped, s.segment, 0, "ends where no stretch starts: output stops");
        break;
      }
      cur = to;
    }
    Fill(n);
    return std::move(r_);
  }

 private:
  int64_t Now() const { return static_cast<int64_t>(r_.markers.size()); }
  const std::string& Name(int segment) const { return r_.segment_names[static_cast<size_t>(segment)]; }

  void Event(PlayEventKind kind, int segment, int64_t repeat, const std::string& what) {
    PlayEvent e;
    e.sample = Now();
    e.kind = kind;
    e.segment = segment;
    e.repeat = repeat;
    e.text = "segment " + Quoted(Name(segment)) + " " + what;
    r_.events.push_back(std::move(e));
  }

  void Row(int64_t row, int64_t n) {
    const uint16_t* w = im_.words.data() + (row - im_.first);
    const uint8_t marks = static_cast<uint8_t>(((w[kMarkerWords[0]] >> 12) << 4) | (w[kMarkerWords[1]] >> 12));
    for (int half = 0; half < 2 && Now() < n; ++half) {
      for (int c = 0; c < kChannels; ++c)
        r_.channels[static_cast<size_t>(c)].push_back(w[half == 0 ? kLanes[c].first : kLanes[c].second] & kSampleMask);
      r_.markers.push_back(marks);
    }
  }

  // Holds the lead block's values until a trigger; false when none comes.
  bool Wait(const Stretch& lead, int64_t n) {
    const int64_t from = Now();
    int64_t until = from;
    if (!triggers_.at_once) {
      while (next_trigger_ < triggers_.times.size() && triggers_.times[next_trigger_] < from) ++next_trigger_;
      until = next_trigger_ < triggers_.times.size() ? triggers_.times[next_trigger_++] : INT64_MAX;
    }
    if (until == from) {
      Event(PlayEventKind::kTriggered, lead.segment, 0, "triggered at once");
      return true;
    }
    Event(PlayEventKind::kWaitingForTrigger, lead.segment, 0, "waits for a trigger");
    const uint16_t* w = im_.words.data() + (lead.start - im_.first);
    while (Now() < std::min(until, n)) {
      for (int c = 0; c < kChannels; ++c) r_.channels[static_cast<size_t>(c)].push_back(w[kLanes[c].first] & kSampleMask);
      r_.markers.push_back(0);
    }
    if (Now() >= n) return false;
    Event(PlayEventKind::kTriggered, lead.segment, 0, "triggered");
    return true;
  }

  // After a stop: the last values stay.
  void Fill(int64_t n) {
    while (Now() < n) {
      for (auto& c : r_.channels) c.push_back(c.empty() ? 0 : c.back());
      r_.markers.push_back(0);
    }
  }

  const MemoryImage& im_;
  const Program& p_;
  const Triggers& triggers_;
  size_t next_trigger_ = 0;
  Rendering r_;
};

}  // namespace

namespace {

void CheckRenderSamples(int64_t samples) {
  if (samples < 0 || samples > kMaxRenderSamples)
    throw SequenceError({Problem{{}, "samples", {}, 0,
                                 "a preview of " + Thousands(samples) + " samples: give 0 to " + Thousands(kMaxRenderSamples),
                                 true, {}}});
}

}  // namespace

Rendering RenderImage(const MemoryImage& image, int64_t samples, const Triggers& triggers) {
  CheckRenderSamples(samples);
  const Program prog = Decode(image);
  return Player(image, prog, {}, triggers).Run(samples);
}

Rendering RenderSequence(const ResolvedSequence& seq, int64_t samples, const Triggers& triggers) {
  CheckRenderSamples(samples);
  const MemoryImage image = ComposeImage(seq);
  const Program prog = Decode(image);
  std::vector<std::string> names;
  for (const ResolvedSegment& s : seq.segments) names.push_back(s.name);
  return Player(image, prog, std::move(names), triggers).Run(samples);
}

}  // namespace kv6420::core
