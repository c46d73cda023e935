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
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

namespace {

// The sequencer as kPlayAssumptions states it, over a decoded image.
class Player {
 public:
  // The image, program and options are held by reference, so all three must outlive Run. The names
  // are moved in.
  Player(const MemoryImage& image, const Program& prog, std::vector<std::string> names, const RenderOptions& options)
      : im_(image), p_(prog), options_(options) {
    r_.segment_names = std::move(names);
    // Names missing from the list are made from the memory index, so the third segment becomes
    // "s3". RenderImage passes no names and gets all of them here. Name() indexes without a bounds
    // check, so there must be one name for every decoded segment.
    for (size_t i = r_.segment_names.size(); i < prog.segments.size(); ++i)
      r_.segment_names.push_back("s" + std::to_string(i + 1));
    r_.assumptions = kPlayAssumptions;
  }

  // Each turn of the loop plays one stretch, then asks NextStretch where its end leads. It stops
  // at n samples, at a wait no trigger ends, or where no stretch follows. Call it once per Player,
  // because the result is moved out.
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
    // Each stretch keeps its own count, so an inner loop inside an outer one starts again from 0
    // once its end has gone on to its next block.
    std::vector<uint32_t> used(st.size(), 0);  // repeats used, per end
    int cur = 0;
    // No step leads into the first segment, so its entry is recorded before the loop.
    Entered(st[0].segment);
    while (Now() < n) {
      const Stretch& s = st[static_cast<size_t>(cur)];
      const int64_t from = Now();
      for (int64_t row = s.start; row < s.end && Now() < n; row += kRowWords) Row(row, n);
      // Recorded before the length check, so a stretch cut off at n still gets its span.
      Span(from, s);
      if (Now() >= n) break;
      uint32_t& k = used[static_cast<size_t>(cur)];
      // k is the count before this end acts. With a repeat field of 2 the end loops at k = 0 and k
      // = 1, giving "repeat 1 of 2" and "repeat 2 of 2", then goes on at k = 2: three plays.
      const PlayStep step = NextStretch(p_, cur, k, options_.external_trigger);
      // The wait comes before the move, so its samples and events precede the repeat or entry that
      // follows. Wait returns false only once n samples exist.
      if (step.waits && !Wait(s.segment, n)) break;
      if (step.go == PlayStep::Go::kLoop) {
        ++k;
        // With no stretch to go back to, no repeat is recorded; the stop below is the only event.
        if (step.to >= 0) {
          PlayEvent e;
          e.sample = Now();
          e.kind = PlayEventKind::kRepeat;
          e.segment = s.segment;
          e.repeat = k;
          e.text = "segment " + Quoted(Name(s.segment)) + " repeat " + std::to_string(k) + " of " +
                   std::to_string(s.fields.repeat);
          r_.events.push_back(std::move(e));
        }
      } else if (step.go == PlayStep::Go::kNext) {
        k = 0;
        // A segment's own trailing block is not a new entry.
        if (step.to >= 0 && st[static_cast<size_t>(step.to)].kind != StretchKind::kTrailing)
          Entered(st[static_cast<size_t>(step.to)].segment);
      }
      // Tested for each kind of step, so a lead block with nothing after it stops the output as
      // well.
      if (step.to < 0) {
        Event(PlayEventKind::kStopped, s.segment, 0, "ends where no stretch starts: output stops");
        break;
      }
      cur = step.to;
    }
    Fill(n);
    return std::move(r_);
  }

 private:
  // The marker list is the clock: Row and Hold add one marker per output sample, after the
  // channels, so its length is the current sample time.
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

  void Entered(int segment) {
    Event(PlayEventKind::kSegmentEntered, segment, 0, "entered");
    // The count comes from the end that leaves the segment, which need not belong to the stretch
    // being entered. Without such an end, plays keeps its default of 1.
    const int leaving = p_.segments[static_cast<size_t>(segment)].leaving;
    if (leaving >= 0 && p_.stretches[static_cast<size_t>(leaving)].has_end)
      r_.events.back().plays = PlaysForRepeat(p_.stretches[static_cast<size_t>(leaving)].fields.repeat);
  }

  // Samples [from, now) came from stretch s.
  void Span(int64_t from, const Stretch& s) {
    if (Now() == from) return;
    std::vector<PlaySpan>& sp = r_.spans;
    // Joins only spans that touch: [0, 100) and [100, 200) of the same part become [0, 200). A
    // wait between two plays leaves a gap, so they stay apart.
    if (!sp.empty() && sp.back().last == from && sp.back().segment == s.segment && sp.back().kind == s.kind) {
      sp.back().last = Now();
      return;
    }
    sp.push_back({from, Now(), s.segment, s.kind});
  }

  void Row(int64_t row, int64_t n) {
    // row is a word address in the card's memory, while the image may start later: row 120 in an
    // image whose first word is 100 is at index 20.
    const uint16_t* w = im_.words.data() + (row - im_.first);
    // The top four bits of each marker word make one byte: words 0x3ABC and 0x5DEF give 0x35.
    const uint8_t marks = static_cast<uint8_t>(((w[kMarkerWords[0]] >> 12) << 4) | (w[kMarkerWords[1]] >> 12));
    // A row carries two samples for each channel, both under the same marker byte. When n is odd,
    // the last row gives only its first half.
    for (int half = 0; half < 2 && Now() < n; ++half) {
      for (int c = 0; c < kChannels; ++c)
        r_.channels[static_cast<size_t>(c)].push_back(w[half == 0 ? kLanes[c].first : kLanes[c].second] & kSampleMask);
      r_.markers.push_back(marks);
    }
  }

  // Holds the last values played until a trigger; false when none comes.
  bool Wait(int segment, int64_t n) {
    const Triggers& t = options_.triggers;
    const int64_t from = Now();
    int64_t until = from;
    if (!t.at_once) {
      while (next_trigger_ < t.times.size() && t.times[next_trigger_] < from) ++next_trigger_;
      // Earlier times are skipped for good and the one used is consumed. With times 50 and 120 and
      // a wait starting at 100, 50 is lost and the hold runs to 120. INT64_MAX stands for no
      // trigger, and the caller's n then bounds the hold.
      until = next_trigger_ < t.times.size() ? t.times[next_trigger_++] : INT64_MAX;
    }
    if (until == from) {
      Event(PlayEventKind::kTriggered, segment, 0, "triggered at once");
      return true;
    }
    Event(PlayEventKind::kWaitingForTrigger, segment, 0, "waits for a trigger");
    Hold(std::min(until, n));
    // A trigger due at n or later falls outside the preview, so no triggered event is recorded for
    // it.
    if (Now() >= n) return false;
    Event(PlayEventKind::kTriggered, segment, 0, "triggered");
    return true;
  }

  // The last values stay on every output; no marker.
  void Hold(int64_t until) {
    while (Now() < until) {
      // Before anything has been played there is no last value, so the output is code 0.
      for (auto& c : r_.channels) c.push_back(c.empty() ? 0 : c.back());
      r_.markers.push_back(0);
    }
  }

  // After a stop: the last values stay.
  void Fill(int64_t n) { Hold(n); }

  const MemoryImage& im_;
  const Program& p_;
  const RenderOptions& options_;
  size_t next_trigger_ = 0;
  Rendering r_;
};

}  // namespace

void CheckRender(int64_t samples, const RenderOptions& options) {
  // Always throws, so the checks below need no return after it.
  auto refuse = [](const char* key, std::string text) {
    Problem p;
    p.key = p.field = key;
    p.text = std::move(text);
    throw SequenceError({p});
  };
  if (samples < 0 || samples > kMaxRenderSamples)
    refuse("samples", "a preview of " + Thousands(samples) + " samples: give 0 to " + Thousands(kMaxRenderSamples));
  // Also refuses an empty list of times when at_once is off, not only a list with entries.
  if (!options.external_trigger && !options.triggers.at_once)
    refuse("triggers",
           "trigger times are given, but without the external trigger nothing waits for a trigger: "
           "render with the external trigger on");
}

Rendering RenderImage(const MemoryImage& image, int64_t samples, const RenderOptions& options) {
  CheckRender(samples, options);
  const Program prog = Decode(image);
  return Player(image, prog, {}, options).Run(samples);
}

Rendering RenderSequence(const ResolvedSequence& seq, int64_t samples, const RenderOptions& options) {
  CheckRender(samples, options);
  // Plays the words the sequence composes to, decoded again, so both render functions share one
  // path.
  const MemoryImage image = ComposeImage(seq);
  const Program prog = Decode(image);
  std::vector<std::string> names;
  for (const ResolvedSegment& s : seq.segments) names.push_back(s.name);
  return Player(image, prog, std::move(names), options).Run(samples);
}

RenderOptions CardRenderOptions(const CardSettings& card, const Triggers& triggers) {
  return {card.external_trigger, triggers};
}

PreviewLength OnePassLength(const ResolvedSequence& seq, const Triggers& triggers, int64_t most) {
  const int64_t last_trigger = triggers.times.empty() ? 0 : triggers.times.back();
  PreviewLength n;
  // The limit is one above the maximum, so a pass of exactly kMaxRenderSamples can be told from a
  // longer one. A pass of 1000 samples with a last trigger at 500 gives 1500.
  const int64_t whole = PassSamples(seq, kMaxRenderSamples + 1) + std::max<int64_t>(last_trigger, 0);
  n.whole = whole > kMaxRenderSamples ? -1 : whole;
  n.samples = std::min({whole, most, kMaxRenderSamples});
  return n;
}

int64_t PassSamples(const ResolvedSequence& seq, int64_t limit) { return PassSamples(Decode(ComposeImage(seq)), limit); }

}  // namespace kv6420::core
