/*
 * Settles what a single-segment download will write, a sine or a waveform file, before a card is
 * involved. ReadPlayableFile sends a file to one of two judges by its kind; the judge fills either
 * `text` or `data` and records a refusal with its sentence rather than throwing it. Whether `data`
 * is set then decides where frames(), channels() and Lanes() look.
 */
#include "core/single_segment.h"

#include <QString>

#include "core/waveform.h"

namespace kv6420::core {

void MakeSineRequest::Check() const {
  rules::CheckSineDivisor(divisor);
  rules::kMakeSamples.Check(length);
}

// The length is narrowed to 32 bits before MakeLength sees it, so Check has to come first.
int32_t MakeSineRequest::samples() const { return rules::MakeLength(static_cast<int32_t>(length)); }

double MakeSineRequest::period() const {
  const auto d = static_cast<double>(divisor);
  // Stretches against samples(), the count really written, not the requested length; otherwise
  // whole periods would not fill the segment.
  return skew ? SkewedDivisor(samples(), d) : d;
}

size_t PlayableFile::frames() const { return data ? data->report.frames : text.load.values; }

int PlayableFile::channels() const { return data ? data->report.channels : 1; }

// The lanes point into samples this object holds, so it must outlive their use.
std::vector<LaneSamples> PlayableFile::Lanes(const Target& to) const {
  if (!data) return {{to.channels, text.samples.data()}};
  if (channels() == 1) return {{to.channels, data->channel(0).data()}};
  std::vector<LaneSamples> lanes;
  // File channel k, counted from 0, gets mask 1 << k: k = 2 gives 4, card channel 3. `to` plays no
  // part here, which is why JudgeData refuses a named channel for such files.
  for (int k = 0; k < channels(); ++k) lanes.push_back({1u << k, data->channel(k).data()});
  return lanes;
}

namespace {

void Refuse(PlayableFile& f, FileRefusal kind, std::string why) {
  f.refusal = kind;
  f.why = std::move(why);
}

// Text files keep the tester's reader: it takes what it can and says where
// it stopped; what it took must still make a segment of card codes.
void JudgeText(PlayableFile& f, const PlayableOptions& o) {
  f.text = ReadWaveformFile(f.path);
  const FileLoad& load = f.text.load;
  f.read = f.path + ": " + DescribeLoad(load).toStdString();
  // Only a warning: of 1003 values, 1003 % 8 = 3 are left unplayed.
  if (load.values % 8 != 0)
    f.warnings.push_back("the card plays whole groups of 8, so the last " + std::to_string(load.values % 8) +
                         " are not played");
  // Tested before `force`, so forcing does not lift a strict refusal.
  if (load.stopped_early && o.strict)
    return Refuse(f, FileRefusal::kNotAtEnd, f.read + "; the file does not end there, nothing done");
  if (o.force) return;  // the tester's load: the first values, however many the file holds
  // Not a stop at a bad value: the rest of the file would be lost unasked.
  if (load.too_many)
    return Refuse(f, FileRefusal::kForceable, f.read + "; nothing written (a sequence segment's file source takes up to " +
                                                  std::to_string(rules::kChainSamples.max) + ")");
  // Count first, then values: the first rule broken supplies the sentence, and its exception ends
  // here as a refusal that `force` can lift.
  try {
    rules::kSegmentSamples.Check(static_cast<int64_t>(load.values));
    rules::CheckSamples(f.text.samples.data(), f.text.samples.size());
  } catch (const rules::ArgumentError& e) {
    Refuse(f, FileRefusal::kForceable, f.read + "; " + e.what() + "; nothing written");
  }
}

void JudgeData(PlayableFile& f, const PlayableOptions& o) {
  f.data = std::make_shared<WaveformFileData>(ReadWaveformDataFile(f.path, o.scaling));
  const WaveformFileReport& r = f.data->report;
  // `data` stays set on a refusal, so its report can still be read.
  if (!f.data->ok()) return Refuse(f, FileRefusal::kContent, f.path + ": " + r.error + "; nothing written");
  f.warnings = r.warnings;
  if (r.channels > 1 && o.channel_named)
    return Refuse(f, FileRefusal::kChannelNamed,
                  f.path + ": its " + std::to_string(r.channels) + " channels go to card channels 1 to " +
                      std::to_string(r.channels));
  // Holds decides; Check is called only for the wording of its exception. A file that is also
  // refused for a named channel has already returned above.
  if (!rules::kSegmentSamples.Holds(static_cast<int64_t>(r.frames))) {
    try {
      rules::kSegmentSamples.Check(static_cast<int64_t>(r.frames), f.path);
    } catch (const rules::ArgumentError& e) {
      Refuse(f, FileRefusal::kContent, std::string(e.what()) + "; nothing written");
    }
  }
}

}  // namespace

PlayableFile ReadPlayableFile(const std::string& path, const PlayableOptions& options) {
  PlayableFile f;
  f.path = path;
  f.kind = WaveformFileKindOf(path);
  if (f.kind == WaveformFileKind::kText) JudgeText(f, options);
  else JudgeData(f, options);
  return f;
}

}  // namespace kv6420::core
