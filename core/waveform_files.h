// Waveforms from WAV files (read with libsndfile) and CSV files: samples per
// channel as the card's 12-bit codes, with a report of what the file held.
// Reading never touches a card (Session::DownloadChannels does); a file that
// cannot be read whole gives an error and no samples, so a caller downloads
// all of it or nothing.
#ifndef KV6420_CORE_WAVEFORM_FILES_H
#define KV6420_CORE_WAVEFORM_FILES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv6420::core {

// The longest single segment the tester downloads: 1,048,576 samples per
// channel less the 128 of the lead and trailing blocks.
constexpr size_t kMaxFileFrames = 1048448;
constexpr int kMaxFileChannels = 8;

enum class SampleScaling {
  // The sample as a fraction x of signed full scale (-1 to +1) becomes
  // floor(x * 2048) + 2048, clipped to 0..4095: full negative scale 0, zero
  // 2048, full positive scale 4095. For a 16-bit sample s that is s / 16 +
  // 2048 rounded down. CSV values are such fractions.
  kFullScale,
  // The integers of the file as they are (a 16, 24 or 32-bit WAV sample's
  // signed value, an 8-bit WAV sample's stored 0..255, a float or CSV value
  // that is a whole number); every one must already lie in 0..4095.
  kRaw,
};

// A fraction x of signed full scale as a code: floor(x * 2048) + 2048, exact
// for float and double samples (scaling by 2048 loses no bits). Values
// beyond full scale are clipped to 0 or 4095 and counted in `clipped`; -1
// for a sample that is not a number. The one rule for WAV and CSV samples
// and for computed shapes.
inline int FullScaleCode(double x, size_t& clipped) {
  const double v = x * 2048.0;
  if (!(v >= -2048.0 && v <= 2048.0)) [[unlikely]] {
    if (v != v) return -1;
    ++clipped;
    return v > 0 ? 4095 : 0;
  }
  int floor = static_cast<int>(v);  // toward zero, then down for negatives
  if (floor > v) --floor;
  return floor + 2048 < 4095 ? floor + 2048 : 4095;
}

struct WaveformFileReport {
  size_t frames = 0;             // samples per channel
  int channels = 0;
  uint32_t sample_rate = 0;      // as the file states it; 0 when it states none (CSV)
  uint32_t nearest_clock = 0;    // set when sample_rate is not one of the card's clocks
  size_t clipped = 0;            // samples beyond full scale, clipped to 0 or 4095
  std::vector<std::string> warnings;
  std::string error;             // why the file was refused; empty when it was read
};

class WaveformFileData {
 public:
  WaveformFileReport report;
  bool ok() const { return report.error.empty(); }

  // The codes of file channel k + 1 (k < report.channels), one per frame;
  // empty for a refused file.
  std::span<const uint16_t> channel(int k) const {
    if (!codes_ || k < 0 || k >= report.channels) return {};
    return {codes_.get() + static_cast<size_t>(k) * report.frames, report.frames};
  }

  // For the readers: room for report.frames codes of each of
  // report.channels channels, one channel after the other, not yet set (the
  // longest file's 16 MB are written once, by the reader, not cleared first).
  uint16_t* Allocate() {
    codes_ = std::make_unique_for_overwrite<uint16_t[]>(report.frames * static_cast<size_t>(report.channels));
    return codes_.get();
  }
  void Refuse(std::string why) {
    codes_.reset();
    report.error = std::move(why);
  }

 private:
  std::unique_ptr<uint16_t[]> codes_;
};

enum class WaveformFileKind { kText, kWav, kCsv };

// By the name's extension, any case: .wav, .csv; anything else is the
// one-integer-per-line text file.
WaveformFileKind WaveformFileKindOf(std::string_view path);

// Files of more than `max_frames` frames are refused (a single segment's
// kMaxFileFrames by default; a sequence segment's source takes more).
WaveformFileData ReadWavFile(const std::string& path, SampleScaling scaling, size_t max_frames = kMaxFileFrames);
WaveformFileData ReadCsvFile(const std::string& path, SampleScaling scaling, size_t max_frames = kMaxFileFrames);
// CSV: one column per channel, cells separated by commas or by semicolons
// (then a decimal comma is accepted too), an optional header line (a first
// line without a single number), blank lines ignored.
WaveformFileData ReadCsvText(std::string_view text, SampleScaling scaling, size_t max_frames = kMaxFileFrames);
// A WAV or CSV file by its kind; a text file is refused (it has its own reader).
WaveformFileData ReadWaveformDataFile(const std::string& path, SampleScaling scaling,
                                      size_t max_frames = kMaxFileFrames);
// The same from a file opened already and ready to read (files::OpenToRead):
// what was opened is read, never the name again. The descriptor stays open.
// `name` gives the kind and names the file in messages.
WaveformFileData ReadWavFd(int fd, SampleScaling scaling, size_t max_frames = kMaxFileFrames);
WaveformFileData ReadCsvFd(int fd, const std::string& name, SampleScaling scaling, size_t max_frames = kMaxFileFrames);
WaveformFileData ReadWaveformDataFd(int fd, const std::string& name, SampleScaling scaling,
                                    size_t max_frames = kMaxFileFrames);

// One channel's codes as file bytes that the readers above turn back into
// the same codes with kFullScale: a 16-bit mono WAV (code c as the sample
// (c - 2048) * 16) at sample_rate, or a one-column CSV of fractions of full
// scale ((c - 2048) / 2048, exact in decimal) under a header line. Codes
// above 4095 keep only their 12 sample bits. WavBytes is empty when
// libsndfile cannot make the file.
std::string WavBytes(std::span<const uint16_t> codes, uint32_t sample_rate);
std::string CsvBytes(std::span<const uint16_t> codes, std::string_view header);
// Several channels as one table in CsvBytes's cells, one column each under
// the header line; `numbered`: a first column counting the rows from 0 (the
// sample). The columns are cut to the shortest.
std::string CsvTableBytes(std::span<const std::span<const uint16_t>> columns, std::string_view header, bool numbered);

}  // namespace kv6420::core

#endif
