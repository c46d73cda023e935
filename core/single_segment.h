// What a single-segment download asks for, checked by the card's rules
// before a card is touched: MAKE's sine, and a waveform file of any kind.
// Every front end translates its own arguments into these and leaves the
// judging to them, so that each refuses or takes the same request with the
// same sentence.
#ifndef KV6420_CORE_SINGLE_SEGMENT_H
#define KV6420_CORE_SINGLE_SEGMENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/segment_check.h"
#include "core/session.h"
#include "core/waveform_files.h"

namespace kv6420::core {

// MAKE: a sine of `divisor` samples a period, `length` samples a channel.
struct MakeSineRequest {
  int64_t divisor = rules::kDefaultSineDivisor;
  int64_t length = rules::kDefaultMakeSamples;
  bool skew = false;  // "+3%": the period stretched so that whole periods fill the segment

  // The divisor (rules::CheckSineDivisor), then the length (rules::kMakeSamples);
  // throws rules::ArgumentError.
  void Check() const;
  // The samples a channel MAKE writes: rules::MakeLength of the length.
  int32_t samples() const;
  // Samples a period as synthesised.
  double period() const;
};

// How a waveform file is read for one segment.
struct PlayableOptions {
  SampleScaling scaling = SampleScaling::kFullScale;  // WAV and CSV only
  bool strict = false;         // a text file must be read to its end
  bool force = false;          // a text file that plays nothing or reaches above 4095 goes anyway
  bool channel_named = false;  // the caller chose a card channel, which only a one-channel file takes
};

// Which of the caller's options a refusal bears on, for each front end to
// name in its own spelling after `why`.
enum class FileRefusal {
  kNone,
  kContent,      // the file itself: nothing lets it through
  kForceable,    // too few values, or values above 4095: `force` loads it
  kNotAtEnd,     // `strict`, and reading stopped before the end
  kChannelNamed  // a file of several channels, with a channel named
};

// A waveform file read whole and judged as one segment: at most 1,048,448
// frames (WAV, CSV) or 1,048,575 values (text) of 1 to 8 channels, at least
// 8, every text value 0..4095 unless forced. What the user should know of a
// file that plays (its sample rate against the card's clocks, clipping,
// frames beyond the last whole group of 8) is in `warnings`.
struct PlayableFile {
  std::string path;
  WaveformFileKind kind = WaveformFileKind::kText;
  WaveformFile text;                             // kText
  std::shared_ptr<const WaveformFileData> data;  // kWav, kCsv, refused or not
  std::string read;                              // kText: "PATH: read N values[; stopped at ...]"
  std::vector<std::string> warnings;
  FileRefusal refusal = FileRefusal::kNone;
  std::string why;  // the refusal's sentence, "PATH: ...; nothing written"; empty when it plays

  bool ok() const { return refusal == FileRefusal::kNone; }
  size_t frames() const;  // samples a channel
  int channels() const;   // of the file: a text file has one
  // The lanes the download writes for `to`: one for a text or one-channel
  // file on to.channels, else file channel k on card channel k.
  std::vector<LaneSamples> Lanes(const Target& to) const;
};

// Throws FileError when a text file cannot be read; a WAV or CSV file that
// cannot be read is refused with the reason.
PlayableFile ReadPlayableFile(const std::string& path, const PlayableOptions& options = {});

}  // namespace kv6420::core

#endif
