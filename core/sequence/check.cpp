// The check of a whole sequence against the card's rules, its file
// sources read and its shapes computed, and the resolved form it gives.
#include "core/sequence/check.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/files.h"
#include "core/sequence/internal.h"
#include "core/sequence/json_lines.h"
#include "core/sequence/sources.h"
#include "core/session.h"
#include "core/waveform.h"
#include "core/waveform_files.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;
namespace R = rules;
using namespace internal;

// ---- checking and resolving

bool ResolvedSequence::triggered() const {
  // An empty chain gives false; one waiting segment is enough to make the whole chain count as
  // triggered.
  return std::any_of(segments.begin(), segments.end(), [](const ResolvedSegment& s) { return s.trigger; });
}

namespace {

// Run does all its judging through Add, which appends to the caller's problem list; that same list
// decides through HasErrors whether a resolved form is given. The callers seed it with the
// reader's problems, so a file with a reader error never resolves even when nothing new is found
// here. The sequence and the list are held by reference and must outlive the checker.
class Checker {
 public:
  // Only the reader's errors enter unread_; a field it merely warned about is still judged here.
  Checker(const Sequence& seq, int cards, std::vector<Problem>& problems)
      : seq_(seq), cards_(cards), problems_(problems), sources_(seq.base_dir, seq.files) {
    // What the reader could not read is not judged again: one problem a field.
    for (const Problem& p : seq.read_problems)
      if (p.error) unread_.insert({p.segment_index, p.key, p.channel});
  }

  // `out`: one resolved form a card, the same chain with that card's channels.
  bool Run(std::vector<ResolvedSequence>* out) {
    // No failed check ends the pass early, so one run lists as much as it can. The steps below
    // must therefore cope with an empty list, wild counts and unknown names.
    const auto& segs = seq_.segments;
    if (seq_.clock && !R::IsClock(*seq_.clock))
      Add({-1, "clock"}, "clock " + std::to_string(*seq_.clock) + " Hz is not one of the card's clocks (" +
                             R::ClockList() + ")", "clock");
    if (!R::kSegments.Holds(static_cast<int64_t>(segs.size())))
      Add({-1, "segments"},
          segs.empty() ? std::string("the sequence has no segment")
                       : Thousands(static_cast<int64_t>(segs.size())) + " segments: a chain holds at most " +
                             Thousands(R::kSegments.max),
          "segments");
    // Names and where each one is.
    std::unordered_map<std::string, int> index;
    for (size_t i = 0; i < segs.size(); ++i) {
      // emplace keeps the first holder of a name, so when two segments share one, the second is
      // reported and a next naming it leads to the first.
      auto [it, fresh] = index.emplace(segs[i].name, static_cast<int>(i));
      if (!fresh)
        Add({static_cast<int>(i), "name"}, "the name is used already by segment " + std::to_string(it->second + 1) +
                                               "; names must differ");
    }
    // The chain's words, from the samples given (a bad count counts as given).
    std::vector<int64_t> counts;
    counts.reserve(segs.size());
    // (Each count capped at the memory, so that no sum of wild counts wraps.)
    for (const SequenceSegment& s : segs) counts.push_back(std::clamp<int64_t>(s.samples, 0, kMemoryWords));
    // By the sum spelled out in the message, two segments of 1000 samples take 8 x 2000 + 128 x 2
    // = 16,256 words.
    const int64_t words = R::ChainWords(counts);
    if (!R::kChainWords.Holds(words)) {
      int64_t samples = 0;
      for (int64_t n : counts) samples += n;
      Add({-1, "segments"},
          "the chain takes " + Thousands(words) + " words (8 x " + Thousands(samples) + " samples + 128 x " +
              Thousands(static_cast<int64_t>(segs.size())) + " segments), " + Thousands(words - R::kChainWords.max) +
              " more than the memory's " + Thousands(R::kChainWords.max),
          "chain words");
    }
    // For each segment, the 0-based index of the one that follows it. It must hold a valid index
    // whatever the file says, because the walk below uses it unchecked.
    std::vector<int> next(segs.size(), 0);
    for (size_t i = 0; i < segs.size(); ++i) {
      const SequenceSegment& s = segs[i];
      const int k = static_cast<int>(i);
      if (!R::kChainSamples.Holds(s.samples))
        Add({k, "samples"}, "samples " + Thousands(s.samples) + " is not " + R::kChainSamples.Describe(), "samples");
      RangeCheck({k, "repeat"}, R::kRepeat, s.repeat);
      RangeCheck({k, "lead"}, R::kBlockValue, s.lead);
      RangeCheck({k, "trail"}, R::kBlockValue, s.trail);
      // Without a next the following segment plays, and the last goes back to the first: with
      // three segments, index 2 gives 3 % 3 = 0. A name that matches nothing is reported and
      // leaves this default in place.
      next[i] = static_cast<int>((i + 1) % segs.size());
      if (!s.next.empty()) {
        const auto it = index.find(s.next);
        if (it == index.end())
          Add({k, "next"}, "names no segment: \"" + s.next + "\"", "next");
        else
          next[i] = it->second;
      }
      // Markers are kept per row of two samples, so samples 6 and 7 both fall in row 3. The second
      // marker to claim a row gets the warning; sharing one is no error.
      std::set<int64_t> rows;
      for (size_t m = 0; m < s.markers.size(); ++m) {
        const Marker& mk = s.markers[m];
        const Place at{k, "markers", 0, {}, static_cast<int64_t>(m)};
        // When the reader refused the sample count, s.samples is no measure, so the position is
        // not held against it.
        if ((mk.sample < 0 || mk.sample >= s.samples) && !SamplesUnread(k))
          Add(at.With("sample", at.element), "sample " + Thousands(mk.sample) +
                                                 " is not in the segment's samples 0 to " + Thousands(s.samples - 1));
        RangeCheck(at.With("first", at.element), R::kMarkerNibble, mk.first);
        RangeCheck(at.With("second", at.element), R::kMarkerNibble, mk.second);
        if (!rows.insert(mk.sample / 2).second)
          Add(at, "shares its row (samples " + Thousands(mk.sample / 2 * 2) + " and " + Thousands(mk.sample / 2 * 2 + 1) +
                      ") with another marker: their nibbles are ORed",
              {}, false);
        if (mk.first == 0 && mk.second == 0) Add(at, "both nibbles are 0: it marks nothing", {}, false);
      }
    }
    // Reachability from the first segment.
    if (!segs.empty()) {
      std::vector<bool> seen(segs.size(), false);
      // Each segment has exactly one successor, so the walk from the first must come back to a
      // seen segment within as many steps as there are segments. If the second of three names the
      // first as its next, 0 and 1 are seen and the third is reported.
      for (int k = 0; !seen[static_cast<size_t>(k)]; k = next[static_cast<size_t>(k)]) seen[static_cast<size_t>(k)] = true;
      for (size_t i = 0; i < segs.size(); ++i)
        if (!seen[i]) {
          const int k = static_cast<int>(i);
          Add({k, "next"}, "no next reaches this segment: it is never played", {}, false);
          // A segment's trigger is a wait after it plays: one never played never waits.
          if (segs[i].trigger)
            Add({k, "trigger"}, "the output never waits here: the segment is never played, so its trigger has no effect",
                {}, false);
        }
    }
    // A preview draws what it can, so its codes are wanted whatever else is wrong.
    const bool coded = out != nullptr || preview_ != nullptr;
    // Taken before any source is looked at, so it reflects reader and layout errors only. With
    // such an error and a resolved form asked for, no form can be given, so the sources are still
    // checked but their codes are not kept. A preview passes no `out` and so keeps them.
    const bool shaped = !HasErrors(problems_) || out == nullptr;
    // Sources (also when the layout is wrong: every problem at once).
    const int played = kSequenceChannels * cards_;
    // Indexed by segment, then by channel across all cards. It stays empty when nobody wants
    // codes; `coded` is tested first in the call below, so codes[i] is then never touched.
    std::vector<std::vector<std::vector<uint16_t>>> codes(coded ? segs.size() : 0);
    for (size_t i = 0; i < segs.size(); ++i) {
      if (coded) codes[i].resize(static_cast<size_t>(played));
      // Channels past the cards in use are not read or computed; they are reported only when they
      // hold something other than the mid value.
      for (int c = 0; c < kGroupChannels; ++c) {
        if (c < played)
          Channel(static_cast<int>(i), c, coded && shaped ? &codes[i][static_cast<size_t>(c)] : nullptr);
        else if (segs[i].channels[static_cast<size_t>(c)].kind != ChannelSource::Kind::kMid)
          Add({static_cast<int>(i), "channels", c + 1}, CardsText(c + 1));
      }
    }
    // This comes before the error exit because a preview is wanted most when there are errors. It
    // moves the first card's codes away, so a run must not be asked for both a preview and a
    // resolved form; the callers below ask for one or the other.
    if (preview_ != nullptr) Preview(next, codes);
    // False means that no resolved form was written, which is also the answer for a faultless
    // sequence when none was asked for. `out` is left as it was.
    if (out == nullptr || HasErrors(problems_)) return false;
    out->assign(static_cast<size_t>(cards_), {});
    // Each card moves its own slice of channels out of `codes`, and the slices do not overlap, so
    // the cards can be built one after another from the same store.
    for (int k = 0; k < cards_; ++k) Build((*out)[static_cast<size_t>(k)], k, next, codes, {});
    return true;
  }

  // What a preview of a sequence with errors is drawn from.
  void SetPreview(PreviewForm* preview) { preview_ = preview; }

 private:
  // Card k's resolved form; a segment in `stand_ins` holds 2047 on every
  // channel, no marker, repeat 0, and goes on to the following one.
  void Build(ResolvedSequence& r, int k, const std::vector<int>& next,
             std::vector<std::vector<std::vector<uint16_t>>>& codes, const std::map<int, std::string>& stand_ins) {
    const auto& segs = seq_.segments;
    // A preview can get here with a clock that was refused; the form then keeps its default clock.
    if (seq_.clock && R::IsClock(*seq_.clock)) r.clock = static_cast<uint32_t>(*seq_.clock);
    int64_t start = 0;
    r.segments.resize(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      const SequenceSegment& s = segs[i];
      ResolvedSegment& d = r.segments[i];
      d.name = s.name;
      d.start = start;
      // The length is rounded down to a multiple of 8 and then held to the chain's range, so 1003
      // becomes 1000 where the range allows it, and a negative count becomes the minimum. The
      // codes are made here because a segment with an error may have none.
      if (stand_ins.count(static_cast<int>(i)) > 0) {
        // As long as it says, where that is a length the chain can hold.
        d.samples = std::clamp(s.samples / 8 * 8, R::kChainSamples.min, R::kChainSamples.max);
        for (auto& c : d.channels) c.assign(static_cast<size_t>(d.samples), kMidScale);
        d.next = static_cast<int>((i + 1) % segs.size());
        // end() depends on the start and samples set above. Both paths through the loop must carry
        // it forward, or the following segments would be placed over this one.
        start = d.end();
        continue;
      }
      d.samples = s.samples;
      // The channel index runs on across cards: at 8 channels a card, the card with k = 1 takes
      // indexes 8 to 15.
      for (int c = 0; c < kSequenceChannels; ++c)
        d.channels[static_cast<size_t>(c)] = std::move(codes[i][static_cast<size_t>(kSequenceChannels * k + c)]);
      d.repeat = static_cast<uint32_t>(s.repeat);
      d.trigger = s.trigger;
      d.next = next[i];
      d.lead = static_cast<uint16_t>(s.lead);
      d.trail = static_cast<uint16_t>(s.trail);
      d.markers = s.markers;
      start = d.end();
    }
  }

  void Preview(const std::vector<int>& next, std::vector<std::vector<std::vector<uint16_t>>>& codes) {
    PreviewForm& f = *preview_;
    for (const Problem& p : problems_)
      if (p.error && p.segment_index < 0 && p.rule == "segments") {
        f.why_none = p.text;  // no segment, or more than a chain holds
        return;
      }
    std::map<int, std::string> stand_ins;  // each with its first error
    for (const Problem& p : problems_)
      if (p.error && p.segment_index >= 0) stand_ins.emplace(p.segment_index, p.Text());
    Build(f.sequence, 0, next, codes, stand_ins);
    if (!R::kChainWords.Holds(f.sequence.words())) {
      f.why_none = "the chain takes " + Thousands(f.sequence.words()) + " words, more than the memory's " +
                   Thousands(R::kChainWords.max);
      // The form is emptied so that a caller gets either a chain that fits the memory or a reason
      // in why_none, not both.
      f.sequence = {};
      return;
    }
    // The two lists run in parallel, in ascending segment order because the map is sorted. The
    // binding is not const so that the text can be moved out.
    for (auto& [k, why] : stand_ins) {
      f.stand_ins.push_back(k);
      f.stand_in_why.push_back(std::move(why));
    }
  }

  void Add(const Place& at, std::string text, std::string rule = {}, bool error = true, std::string field = {}) {
    // Only segment, key and channel are compared, not item or element, so one refused entry
    // silences everything else under the same key. The result cannot turn valid by this, because
    // the reader's own error is already in the list.
    if (unread_.count({at.segment, at.key, at.channel}) > 0) return;
    Problem p;
    p.segment_index = at.segment;
    if (at.segment >= 0) p.segment = seq_.segments[static_cast<size_t>(at.segment)].name;
    p.key = at.key;
    p.channel = at.channel;
    p.item = at.item;
    p.element = at.element;
    p.field = field.empty() ? FieldPath(at.key, at.channel, at.item, at.element) : std::move(field);
    p.line = seq_.lines ? seq_.lines->Line(at.segment, at.key, at.channel, at.item, at.element) : 0;
    if (p.line > 0 || at.segment < 0) p.file = seq_.source;
    p.text = std::move(text);
    p.rule = std::move(rule);
    p.error = error;
    problems_.push_back(std::move(p));
  }

  // A channel named beyond the cards it is checked for.
  std::string CardsText(int channel) const {
    static const char* const kOrdinal[] = {"first", "second", "third", "fourth"};
    // Channels count from 1, hence the subtraction: at 8 a card, channel 8 gives card 0 and
    // channel 9 gives card 1, the "second". The table above needs an entry for every card that
    // kGroupChannels spans.
    const int card = (channel - 1) / kSequenceChannels;  // 0-based
    const std::string on = "channel " + std::to_string(channel);
    if (cards_ == 1) return on + " plays on a " + kOrdinal[card] + " card: load the sequence on a card group";
    return on + " needs a " + std::string(kOrdinal[card]) + " card; the group has " + std::to_string(cards_);
  }

  // A problem in a source file, at its own line there.
  void AddInFile(const Place& at, const std::string& file, int line, std::string text, bool error = true) {
    // Add may drop the problem. Without this comparison, back() would then be some earlier
    // problem, and its file and line would be overwritten.
    const size_t before = problems_.size();
    Add(at, std::move(text), {}, error);
    if (problems_.size() == before) return;
    problems_.back().file = file;
    problems_.back().line = line;
  }

  // The range's key serves both as the word that opens the message and as the rule recorded with
  // the problem.
  void RangeCheck(const Place& at, const R::Range& range, int64_t v) {
    if (!range.Holds(v))
      Add(at, std::string(range.key) + " " + Thousands(v) + " is not " + range.Describe(), std::string(range.key));
  }

  // The segment's count could not be read: nothing measured against it is judged.
  bool SamplesUnread(int segment) const { return unread_.count({segment, "samples", 0}) > 0; }

  // For naming the file in a problem only; loading gets the path as written. With base "/w",
  // "a.txt" becomes "/w/a.txt", while a path with a leading slash stays as it is.
  std::string FileName(const std::string& path) const {
    if (path.empty() || path[0] == '/' || seq_.base_dir.empty()) return path;
    return seq_.base_dir + "/" + path;
  }

  // The file of a source, read once however many names and channels use it.
  const LoadedFile& Load(const std::string& path, SampleScaling scaling) { return sources_.Load(path, scaling); }

  // Checks one channel's source and, when `out` is given, fills it with one code per sample. A
  // null `out` means check only, with the same problems reported. A source with an error leaves
  // `out` unfilled, which is harmless because that error keeps the segment's codes from being
  // used.
  void Channel(int k, int c, std::vector<uint16_t>* out) {
    const SequenceSegment& s = seq_.segments[static_cast<size_t>(k)];
    const ChannelSource& src = s.channels[static_cast<size_t>(c)];
    const Place at{k, "channels", c + 1};
    const int64_t n = std::max<int64_t>(s.samples, 0);
    const bool sized = R::kChainSamples.Holds(s.samples);
    const bool counted = !SamplesUnread(k);  // a length to hold the source against
    switch (src.kind) {
      case ChannelSource::Kind::kMid:
        if (out != nullptr) out->assign(static_cast<size_t>(n), kMidScale);
        return;
      case ChannelSource::Kind::kValues: {
        if (static_cast<int64_t>(src.values.size()) != n && counted)
          Add(at.With("values"), Thousands(static_cast<int64_t>(src.values.size())) + " values for " + Thousands(n) +
                                     " samples: give one value a sample");
        // One fast pass finds whether any value is above 4095; only then are
        // they named.
        if (AllCodes(src.values.data(), src.values.size())) {
          // A list of the wrong length is not copied, even where the mismatch went unreported
          // because the sample count could not be read.
          if (out != nullptr && static_cast<int64_t>(src.values.size()) == n) out->assign(src.values.begin(), src.values.end());
          return;
        }
        int64_t bad = 0;
        for (size_t i = 0; i < src.values.size(); ++i) {
          const uint16_t v = src.values[i];
          if (v <= R::kSampleValue.max) continue;
          // The first ten are named one by one and the rest only counted: 25 bad values give ten
          // problems and one line with the total.
          if (bad++ < 10)
            Add(at.With("values", static_cast<int64_t>(i)), "value " + Thousands(v) + " is not " + R::kSampleValue.Describe(),
                "sample value");
        }
        if (bad > 10)
          Add(at.With("values"), Thousands(bad) + " values in all lie outside " + R::kSampleValue.Describe(), "sample value");
        return;
      }
      case ChannelSource::Kind::kFile: {
        if (src.path.empty()) return;  // the parser said why
        const LoadedFile& f = Load(src.path, src.scaling);
        const std::string file = FileName(src.path);
        if (!f.error.empty()) {
          AddInFile(at.With("file"), file, f.error_line, f.error);
          return;
        }
        // A view into the loaded file, whichever kind it is; nothing is copied until the length
        // has been found right.
        std::span<const uint16_t> codes;
        if (f.text) {
          if (src.file_channel != 1) {
            Add(at.With("channel"), "a waveform text file has one channel; channel " + std::to_string(src.file_channel) +
                                        " does not exist");
            return;
          }
          codes = f.text_samples;
          int64_t bad = 0;
          for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] <= R::kSampleValue.max) continue;
            if (bad++ < 10)
              AddInFile(at.With("file"), file, i < f.text_lines.size() ? static_cast<int>(f.text_lines[i]) : 0,
                        "value " + Thousands(codes[i]) + " (value " + Thousands(static_cast<int64_t>(i)) +
                            " of the file) is not " + R::kSampleValue.Describe());
          }
          // Bad values end the check here, so a wrong length is not reported on top of them.
          if (bad > 0) return;
        } else {
          if (src.file_channel < 1 || src.file_channel > f.data.report.channels) {
            Add(at.With("channel"), "the file has " + std::to_string(f.data.report.channels) + " channel" +
                                        (f.data.report.channels == 1 ? "" : "s") + "; channel " +
                                        std::to_string(src.file_channel) + " does not exist");
            return;
          }
          // The sequence counts a file's channels from 1, the loaded data from 0.
          codes = f.data.channel(src.file_channel - 1);
          // Clipping is a warning and the codes are still used. The count comes from the file's
          // report, not from this channel, so each channel that draws on the file repeats it.
          if (f.data.report.clipped > 0)
            AddInFile(at.With("file"), file, 0,
                      Thousands(static_cast<int64_t>(f.data.report.clipped)) +
                          " samples lie beyond full scale and were clipped to 0 or 4095",
                      false);
        }
        if (static_cast<int64_t>(codes.size()) != n) {
          if (counted)
            AddInFile(at.With("file"), file, 0,
                      "holds " + Thousands(static_cast<int64_t>(codes.size())) + " samples, the segment " + Thousands(n));
          return;
        }
        if (out != nullptr) out->assign(codes.begin(), codes.end());
        return;
      }
      case ChannelSource::Kind::kShape: {
        const Shape& sh = src.shape;
        const size_t before = problems_.size();
        // Each parameter the shape takes, in its range (shapes.h's table).
        for (const ShapeParameter& p : ShapeParameters()) {
          if (!p.TakenBy(sh.kind)) continue;
          const std::string why = RangeText(p, p.get(sh));
          if (!why.empty()) Add(at.With(p.key), why);
        }
        // A parameter out of range or a length the chain cannot hold stops here, before any
        // samples are computed from it.
        if (problems_.size() != before || !sized) return;
        const double nyquist = static_cast<double>(n) / 2;
        // A chirp is judged by the faster of its two ends. Over 1000 samples the limit is 500
        // cycles, so a sweep from 10 to 600 warns and one from 500 to 10 does not.
        const double fastest = sh.kind == ShapeKind::kChirp ? std::max(sh.start_cycles, sh.end_cycles) : sh.cycles;
        if (sh.kind != ShapeKind::kDc && sh.kind != ShapeKind::kNoise && fastest > nyquist) {
          char text[160];
          std::snprintf(text, sizeof text, "%.17g cycles over %lld samples: more than one cycle every 2 samples aliases",
                        fastest, static_cast<long long>(n));
          Add(at, text, {}, false);
        }
        size_t clipped = 0;
        // Computed even when only checking, since the number of clipped samples is known only once
        // the shape has been worked out.
        std::vector<uint16_t> codes = ShapeCodesCounted(sh, n, clipped);
        if (clipped > 0)
          Add(at, Thousands(static_cast<int64_t>(clipped)) + " samples lie beyond full scale (offset + amplitude " +
                      "above 1) and were clipped to 0 or 4095",
              {}, false);
        if (out != nullptr) *out = std::move(codes);
        return;
      }
    }
  }

  const Sequence& seq_;
  int cards_;  // channels 1 to 8 x cards play
  std::vector<Problem>& problems_;
  std::set<std::tuple<int, std::string, int>> unread_;  // (segment, key, channel) the reader refused
  SourceFiles sources_;
  // Null except for a preview; when set, Run keeps codes even though it has no `out`.
  PreviewForm* preview_ = nullptr;
};

}  // namespace

// The list returned opens with the reader's problems, warnings included, followed by those found
// here. `resolved` is filled only when the whole list holds no error, and otherwise stays as the
// caller left it. A card count outside the range throws instead of being listed.
std::vector<Problem> CheckGroupSequence(const Sequence& seq, int cards, std::vector<ResolvedSequence>* resolved) {
  if (cards < 1 || cards > kGroupCards)
    throw std::invalid_argument("a card group has 1 to " + std::to_string(kGroupCards) + " cards");
  std::vector<Problem> problems = seq.read_problems;
  // A file that could not be read as a sequence has nothing else to say.
  if (seq.unreadable) return problems;
  Checker(seq, cards, problems).Run(resolved);
  return problems;
}

std::vector<Problem> CheckSequence(const Sequence& seq, ResolvedSequence* resolved) {
  std::vector<ResolvedSequence> r;
  std::vector<Problem> problems = CheckGroupSequence(seq, 1, resolved != nullptr ? &r : nullptr);
  // An empty `r` means there were errors; the caller's form then keeps its old content, so the
  // problems must be looked at before it is used.
  if (resolved != nullptr && !r.empty()) *resolved = std::move(r.front());
  return problems;
}

std::vector<ResolvedSequence> ResolveGroupSequence(const Sequence& seq, int cards) {
  std::vector<ResolvedSequence> r;
  std::vector<Problem> problems = CheckGroupSequence(seq, cards, &r);
  if (HasErrors(problems)) {
    // The exception carries only what stopped the sequence. When there is no error, any warnings
    // are dropped without notice; a caller who wants them must use CheckGroupSequence.
    std::erase_if(problems, [](const Problem& p) { return !p.error; });
    throw SequenceError(std::move(problems));
  }
  return r;
}

PreviewForm ResolveForPreview(const Sequence& seq, int cards) {
  if (cards < 1 || cards > kGroupCards)
    throw std::invalid_argument("a card group has 1 to " + std::to_string(kGroupCards) + " cards");
  PreviewForm f;
  if (seq.unreadable) {
    f.why_none = "the file could not be read as a sequence";
    return f;
  }
  // This list is working storage and is discarded: a preview tells its reasons through why_none
  // and stand_in_why, not as problems.
  std::vector<Problem> problems = seq.read_problems;
  Checker checker(seq, cards, problems);
  // Must come before Run, which with neither a preview nor an `out` would keep no codes and draw
  // nothing.
  checker.SetPreview(&f);
  checker.Run(nullptr);
  return f;
}

// front() has an element because a one-card resolve either returns one form or throws.
ResolvedSequence ResolveSequence(const Sequence& seq) { return std::move(ResolveGroupSequence(seq, 1).front()); }

}  // namespace kv6420::core
