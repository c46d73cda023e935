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
#include <unordered_map>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/files.h"
#include "core/sequence/internal.h"
#include "core/session.h"
#include "core/waveform_files.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;
namespace R = rules;
using namespace internal;

// ---- checking and resolving

bool ResolvedSequence::triggered() const {
  return std::any_of(segments.begin(), segments.end(), [](const ResolvedSegment& s) { return s.trigger; });
}

namespace {

// A source file read once however many channels use it.
struct LoadedFile {
  std::string error;  // why it cannot be used
  int error_line = 0;
  bool text = false;                      // a waveform text file: one channel
  std::vector<uint16_t> text_samples;
  std::vector<size_t> text_lines;         // the line of each text value (only when one is above 4095)
  WaveformFileData data;
};

class Checker {
 public:
  Checker(const Sequence& seq, std::vector<Problem>& problems) : seq_(seq), problems_(problems) {}

  bool Run(ResolvedSequence* out) {
    const auto& segs = seq_.segments;
    if (seq_.clock && !R::IsClock(*seq_.clock))
      Add(nullptr, "clock", "clock " + std::to_string(*seq_.clock) + " Hz is not one of the card's clocks (" +
                                R::ClockList() + ")", "clock");
    if (!R::kSegments.Holds(static_cast<int64_t>(segs.size())))
      Add(nullptr, "segments",
          segs.empty() ? std::string("the sequence has no segment")
                       : Thousands(static_cast<int64_t>(segs.size())) + " segments: a chain holds at most " +
                             Thousands(R::kSegments.max),
          "segments");
    // Names and where each one is.
    std::unordered_map<std::string, int> index;
    for (size_t i = 0; i < segs.size(); ++i) {
      auto [it, fresh] = index.emplace(segs[i].name, static_cast<int>(i));
      if (!fresh)
        Add(&segs[i], "name", "the name is used already by segment " + std::to_string(it->second + 1) +
                                  "; names must differ");
    }
    // The chain's words, from the samples given (a bad count counts as given).
    // (Each count capped at the memory, so that no sum of wild counts wraps.)
    std::vector<int64_t> counts;
    for (const SequenceSegment& s : segs) counts.push_back(std::clamp<int64_t>(s.samples, 0, kMemoryWords));
    const int64_t words = R::ChainWords(counts);
    if (!R::kChainWords.Holds(words)) {
      int64_t samples = 0;
      for (int64_t n : counts) samples += n;
      Add(nullptr, "segments",
          "the chain takes " + Thousands(words) + " words (8 x " + Thousands(samples) + " samples + 128 x " +
              Thousands(static_cast<int64_t>(segs.size())) + " segments), " + Thousands(words - R::kChainWords.max) +
              " more than the memory's " + Thousands(R::kChainWords.max),
          "chain words");
    }
    std::vector<int> next(segs.size(), 0);
    for (size_t i = 0; i < segs.size(); ++i) {
      const SequenceSegment& s = segs[i];
      if (!R::kChainSamples.Holds(s.samples))
        Add(&s, "samples", "samples " + Thousands(s.samples) + " is not " + R::kChainSamples.Describe(), "samples");
      RangeCheck(s, "repeat", R::kRepeat, s.repeat);
      RangeCheck(s, "lead", R::kBlockValue, s.lead);
      RangeCheck(s, "trail", R::kBlockValue, s.trail);
      next[i] = static_cast<int>((i + 1) % segs.size());
      if (!s.next.empty()) {
        const auto it = index.find(s.next);
        if (it == index.end())
          Add(&s, "next", "names no segment: \"" + s.next + "\"", "next");
        else
          next[i] = it->second;
      }
      std::set<int64_t> rows;
      for (size_t m = 0; m < s.markers.size(); ++m) {
        const Marker& mk = s.markers[m];
        const std::string f = "markers[" + std::to_string(m) + "]";
        if (mk.sample < 0 || mk.sample >= s.samples)
          Add(&s, f + ".sample", "sample " + Thousands(mk.sample) + " is not in the segment's samples 0 to " +
                                     Thousands(s.samples - 1));
        RangeCheck(s, f + ".first", R::kMarkerNibble, mk.first);
        RangeCheck(s, f + ".second", R::kMarkerNibble, mk.second);
        if (!rows.insert(mk.sample / 2).second)
          Add(&s, f, "shares its row (samples " + Thousands(mk.sample / 2 * 2) + " and " + Thousands(mk.sample / 2 * 2 + 1) +
                         ") with another marker: their nibbles are ORed",
              {}, false);
        if (mk.first == 0 && mk.second == 0) Add(&s, f, "both nibbles are 0: it marks nothing", {}, false);
      }
    }
    // Reachability from the first segment.
    if (!segs.empty()) {
      std::vector<bool> seen(segs.size(), false);
      for (int k = 0; !seen[static_cast<size_t>(k)]; k = next[static_cast<size_t>(k)]) seen[static_cast<size_t>(k)] = true;
      for (size_t i = 0; i < segs.size(); ++i)
        if (!seen[i]) {
          Add(&segs[i], "next", "no next reaches this segment: it is never played", {}, false);
          // A segment's trigger is a wait after it plays: one never played never waits.
          if (segs[i].trigger)
            Add(&segs[i], "trigger", "the output never waits here: the segment is never played, so its trigger has no effect",
                {}, false);
        }
    }
    const bool shaped = !HasErrors(problems_) || out == nullptr;
    // Sources (also when the layout is wrong: every problem at once).
    std::vector<std::array<std::vector<uint16_t>, kSequenceChannels>> codes(out != nullptr ? segs.size() : 0);
    for (size_t i = 0; i < segs.size(); ++i)
      for (int c = 0; c < kSequenceChannels; ++c)
        Channel(segs[i], c, out != nullptr && shaped ? &codes[i][static_cast<size_t>(c)] : nullptr);
    if (out == nullptr || HasErrors(problems_)) return false;
    ResolvedSequence r;
    if (seq_.clock) r.clock = static_cast<uint32_t>(*seq_.clock);
    int64_t start = 0;
    r.segments.resize(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      const SequenceSegment& s = segs[i];
      ResolvedSegment& d = r.segments[i];
      d.name = s.name;
      d.samples = s.samples;
      d.channels = std::move(codes[i]);
      d.repeat = static_cast<uint32_t>(s.repeat);
      d.trigger = s.trigger;
      d.next = next[i];
      d.lead = static_cast<uint16_t>(s.lead);
      d.trail = static_cast<uint16_t>(s.trail);
      d.markers = s.markers;
      d.start = start;
      start = d.end();
    }
    *out = std::move(r);
    return true;
  }

 private:
  void Add(const SequenceSegment* s, const std::string& field, std::string text, std::string rule = {},
           bool error = true) {
    Problem p;
    if (s != nullptr) {
      p.segment = s->name;
      p.line = s->line;
    }
    p.file = seq_.source;
    if (p.line == 0 && s != nullptr) p.file.clear();
    p.field = field;
    p.text = std::move(text);
    p.rule = std::move(rule);
    p.error = error;
    problems_.push_back(std::move(p));
  }

  void RangeCheck(const SequenceSegment& s, const std::string& field, const R::Range& range, int64_t v) {
    if (!range.Holds(v))
      Add(&s, field, std::string(range.key) + " " + Thousands(v) + " is not " + range.Describe(), std::string(range.key));
  }

  std::string FileName(const std::string& path) const {
    if (path.empty() || path[0] == '/' || seq_.base_dir.empty()) return path;
    return seq_.base_dir + "/" + path;
  }

  // The file of a source, read once; nullptr when the policy refuses it.
  const LoadedFile& Load(const std::string& path, SampleScaling scaling) {
    const std::string key = path + (scaling == SampleScaling::kRaw ? "\x01raw" : "");
    auto it = files_.find(key);
    if (it != files_.end()) return it->second;
    LoadedFile& f = files_[key];
    const QString name = QFile::decodeName(QByteArray::fromStdString(FileName(path)));
    const QFileInfo info(name);
    const QString canonical = info.canonicalFilePath();
    if (seq_.files.mode == FilePolicy::Mode::kRefuse) {
      f.error = "file sources are not accepted here; give the samples as values or a shape";
      return f;
    }
    if (seq_.files.mode == FilePolicy::Mode::kWithin) {
      // Placed before "no such file": a confined front end must not tell
      // which files exist outside its directory. A missing file is judged by
      // its folder, links resolved.
      const QString root = QFileInfo(QFile::decodeName(QByteArray::fromStdString(seq_.files.root))).canonicalFilePath();
      const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
      const QString judged = canonical.isEmpty() ? folder + "/" + info.fileName() : canonical;
      if (root.isEmpty() || folder.isEmpty() || !judged.startsWith(root + "/")) {
        f.error = "lies outside the directory file sources may come from";
        return f;
      }
    }
    if (canonical.isEmpty()) {
      f.error = "cannot be read: no such file";
      return f;
    }
    const std::string native = QFile::encodeName(canonical).toStdString();
    try {
      if (WaveformFileKindOf(native) == WaveformFileKind::kText) {
        f.text = true;
        WaveformFile wf = ReadWaveformFile(canonical);
        if (wf.load.stopped_early) {
          f.error = "no value 0 to 65535 at column " + std::to_string(wf.load.stop_column) + ": '" +
                    wf.load.stop_text.toStdString() + "'";
          f.error_line = static_cast<int>(wf.load.stop_line);
        }
        f.text_samples = std::move(wf.samples);
        if (wf.load.above_4095 > 0) {
          // The lines of the values, for naming a value above 4095 by its line.
          const QByteArray bytes = ReadFileBytes(canonical, kMaxWaveformFileBytes);
          size_t line = 1;
          bool in_value = false;
          for (char ch : bytes) {
            const bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
            if (!space && !in_value) f.text_lines.push_back(line);
            in_value = !space;
            if (ch == '\n') ++line;
          }
        }
      } else {
        f.data = ReadWaveformDataFile(native, scaling);
        if (!f.data.ok()) f.error = f.data.report.error;
      }
    } catch (const std::exception& e) {
      f.error = e.what();
    }
    return f;
  }

  void Channel(const SequenceSegment& s, int c, std::vector<uint16_t>* out) {
    const ChannelSource& src = s.channels[static_cast<size_t>(c)];
    const std::string field = "channels." + std::to_string(c + 1);
    const int64_t n = std::max<int64_t>(s.samples, 0);
    const bool sized = R::kChainSamples.Holds(s.samples);
    switch (src.kind) {
      case ChannelSource::Kind::kMid:
        if (out != nullptr) out->assign(static_cast<size_t>(n), kMidScale);
        return;
      case ChannelSource::Kind::kValues: {
        if (static_cast<int64_t>(src.values.size()) != n)
          Add(&s, field + ".values", Thousands(static_cast<int64_t>(src.values.size())) + " values for " + Thousands(n) +
                                         " samples: give one value a sample");
        // One fast pass finds whether any value is above 4095; only then are
        // they named.
        if (AllCodes(src.values.data(), src.values.size())) {
          if (out != nullptr && static_cast<int64_t>(src.values.size()) == n) out->assign(src.values.begin(), src.values.end());
          return;
        }
        int64_t bad = 0;
        for (size_t i = 0; i < src.values.size(); ++i) {
          const uint16_t v = src.values[i];
          if (v <= R::kSampleValue.max) continue;
          if (bad++ < 10)
            Add(&s, field + ".values[" + std::to_string(i) + "]",
                "value " + Thousands(v) + " is not " + R::kSampleValue.Describe(), "sample value");
        }
        if (bad > 10)
          Add(&s, field + ".values", Thousands(bad) + " values in all lie outside " + R::kSampleValue.Describe(),
              "sample value");
        return;
      }
      case ChannelSource::Kind::kFile: {
        if (src.path.empty()) return;  // the parser said why
        const LoadedFile& f = Load(src.path, src.scaling);
        auto file_problem = [&](const std::string& text, int line, bool error = true) {
          Problem p;
          p.segment = s.name;
          p.field = field + ".file";
          p.file = FileName(src.path);
          p.line = line;
          p.text = text;
          p.error = error;
          problems_.push_back(std::move(p));
        };
        if (!f.error.empty()) {
          file_problem(f.error, f.error_line);
          return;
        }
        std::span<const uint16_t> codes;
        if (f.text) {
          if (src.file_channel != 1) {
            Add(&s, field + ".channel", "a waveform text file has one channel; channel " +
                                            std::to_string(src.file_channel) + " does not exist");
            return;
          }
          codes = f.text_samples;
          int64_t bad = 0;
          for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] <= R::kSampleValue.max) continue;
            if (bad++ < 10)
              file_problem("value " + Thousands(codes[i]) + " (value " + Thousands(static_cast<int64_t>(i)) + " of the file) is not " +
                               R::kSampleValue.Describe(),
                           i < f.text_lines.size() ? static_cast<int>(f.text_lines[i]) : 0);
          }
          if (bad > 0) return;
        } else {
          if (src.file_channel < 1 || src.file_channel > f.data.report.channels) {
            Add(&s, field + ".channel", "the file has " + std::to_string(f.data.report.channels) + " channel" +
                                            (f.data.report.channels == 1 ? "" : "s") + "; channel " +
                                            std::to_string(src.file_channel) + " does not exist");
            return;
          }
          codes = f.data.channel(src.file_channel - 1);
          if (f.data.report.clipped > 0)
            file_problem(Thousands(static_cast<int64_t>(f.data.report.clipped)) +
                             " samples lie beyond full scale and were clipped to 0 or 4095",
                         0, false);
        }
        if (static_cast<int64_t>(codes.size()) != n) {
          file_problem("holds " + Thousands(static_cast<int64_t>(codes.size())) + " samples, the segment " + Thousands(n), 0);
          return;
        }
        if (out != nullptr) out->assign(codes.begin(), codes.end());
        return;
      }
      case ChannelSource::Kind::kShape: {
        const Shape& sh = src.shape;
        const size_t before = problems_.size();
        auto param = [&](const char* key, double v, double lo, double hi, const char* what) {
          if (std::isfinite(v) && v >= lo && v <= hi) return;
          char text[160];
          std::snprintf(text, sizeof text, "%s %.17g is not %s", key, v, what);
          Add(&s, field + "." + key, text);
        };
        param("amplitude", sh.amplitude, 0, 1, "0 to 1 (a fraction of full scale)");
        param("offset", sh.offset, -1, 1, "-1 to 1 (a fraction of full scale)");
        param("phase", sh.phase, -1e9, 1e9, "a number of degrees");
        const double nyquist = static_cast<double>(n) / 2;
        if (sh.kind == ShapeKind::kChirp) {
          param("start_cycles", sh.start_cycles, 0, 1e15, "0 or more");
          param("end_cycles", sh.end_cycles, 0, 1e15, "0 or more");
        } else {
          param("cycles", sh.cycles, 0, 1e15, "0 or more");
        }
        if (sh.kind == ShapeKind::kSquare || sh.kind == ShapeKind::kPulse) param("duty", sh.duty, 0, 1, "0 to 1");
        if (sh.kind == ShapeKind::kGaussian) param("width", sh.width, 1e-6, 1, "above 0 and at most 1");
        if (problems_.size() != before || !sized) return;
        const double fastest = sh.kind == ShapeKind::kChirp ? std::max(sh.start_cycles, sh.end_cycles) : sh.cycles;
        if (sh.kind != ShapeKind::kDc && sh.kind != ShapeKind::kNoise && fastest > nyquist) {
          char text[160];
          std::snprintf(text, sizeof text, "%.17g cycles over %lld samples: more than one cycle every 2 samples aliases",
                        fastest, static_cast<long long>(n));
          Add(&s, field, text, {}, false);
        }
        size_t clipped = 0;
        std::vector<uint16_t> codes = ShapeCodesCounted(sh, n, clipped);
        if (clipped > 0)
          Add(&s, field, Thousands(static_cast<int64_t>(clipped)) + " samples lie beyond full scale (offset + amplitude " +
                             "above 1) and were clipped to 0 or 4095",
              {}, false);
        if (out != nullptr) *out = std::move(codes);
        return;
      }
    }
  }

  const Sequence& seq_;
  std::vector<Problem>& problems_;
  std::map<std::string, LoadedFile> files_;
};

}  // namespace

std::vector<Problem> CheckSequence(const Sequence& seq, ResolvedSequence* resolved) {
  std::vector<Problem> problems = seq.read_problems;
  Checker(seq, problems).Run(resolved);
  return problems;
}

ResolvedSequence ResolveSequence(const Sequence& seq) {
  ResolvedSequence r;
  std::vector<Problem> problems = CheckSequence(seq, &r);
  if (HasErrors(problems)) {
    std::erase_if(problems, [](const Problem& p) { return !p.error; });
    throw SequenceError(std::move(problems));
  }
  return r;
}

}  // namespace kv6420::core
