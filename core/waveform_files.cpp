// Waveform files by kind, what every reader reports, and the one-value-a-line
// text files.
#include "core/waveform_files.h"

#include <algorithm>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/files.h"
#include "core/session.h"
#include "core/waveform.h"
#include "core/waveform_files_internal.h"
#include "file_replace.h"

namespace kv6420::core {

using namespace internal;

namespace internal {

// The reason must not be empty, since ok() takes an empty error for success.
WaveformFileData Refused(std::string why) {
  WaveformFileData data;
  data.Refuse(std::move(why));
  return data;
}

// The warnings every file gets from the same facts, once its samples are in.
void FinishReport(WaveformFileReport& r) {
  // A rate of 0 means that the file states none, as with CSV, and is not worth a warning.
  if (r.sample_rate != 0 && !rules::IsClock(r.sample_rate)) {
    r.nearest_clock = rules::NearestClock(r.sample_rate);
    r.warnings.push_back(Format("sample rate %u Hz is not one of the card's clocks; the nearest is %u Hz",
                                r.sample_rate, r.nearest_clock));
  }
  if (r.clipped != 0)
    r.warnings.push_back(Format("%zu samples beyond full scale were clipped to 0 or 4095", r.clipped));
  // With 1001 frames, 125 groups of 8 are played and the last 1 is left out. This is a warning
  // only; the samples stay in the data.
  if (r.frames % 8 != 0)
    r.warnings.push_back(Format("%zu frames: the card plays whole groups of 8, so the last %zu are not played",
                                r.frames, r.frames % 8));
}

std::string FrameLimitError(unsigned long long frames, size_t max_frames) {
  return Format("%llu frames; one segment holds at most %zu samples per channel", frames, max_frames);
}

std::string ChannelLimitError(int channels) {
  return Format("%d channels; the card has %d", channels, kMaxFileChannels);
}

WaveformFileData WithFileOpened(const std::string& path, const std::function<WaveformFileData(int)>& read) {
  std::string why;
  bool missing = false;
  const int fd = files::OpenToRead(path, &why, &missing);
  if (fd < 0) return Refused(missing ? std::strerror(ENOENT) : why);  // the caller names a missing file
  // The callback must leave the descriptor open, since it is closed here. The result owns its
  // samples, so it stays valid afterwards.
  WaveformFileData data = read(fd);
  close(fd);
  return data;
}

}  // namespace internal

WaveformFileKind WaveformFileKindOf(std::string_view path) {
  // The directories are cut off first so that a dot in one of them is not taken for the extension:
  // "runs.csv/shape" is a text file.
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot counts, so "a.csv.txt" is a text file and ".wav" alone is a WAV file.
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return WaveformFileKind::kText;
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the cast to unsigned char first.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "wav") return WaveformFileKind::kWav;
  if (ext == "csv") return WaveformFileKind::kCsv;
  return WaveformFileKind::kText;
}

WaveformFileData ReadWaveformDataFile(const std::string& path, SampleScaling scaling, size_t max_frames) {
  // The kind is checked before opening, so a name of the wrong kind gets this message even when no
  // such file exists.
  if (WaveformFileKindOf(path) == WaveformFileKind::kText) return Refused("not a WAV (.wav) or CSV (.csv) file");
  return WithFileOpened(path, [&](int fd) { return ReadWaveformDataFd(fd, path, scaling, max_frames); });
}

WaveformFileData ReadWaveformDataFd(int fd, const std::string& name, SampleScaling scaling, size_t max_frames) {
  // Callers may come here directly with a descriptor, so the kind is decided again from the name.
  // The file's content plays no part in the choice.
  switch (WaveformFileKindOf(name)) {
    case WaveformFileKind::kWav: return ReadWavFd(fd, scaling, max_frames);
    case WaveformFileKind::kCsv: return ReadCsvFd(fd, name, scaling, max_frames);
    case WaveformFileKind::kText: break;
  }
  return Refused("not a WAV (.wav) or CSV (.csv) file");
}

// ---- waveform text files

WaveformFile ReadWaveformFile(const std::string& path) {
  return WaveformFromText(ReadFileBytes(path, kMaxWaveformFileBytes), path);
}

WaveformFile WaveformFromText(const QByteArray& text, const std::string& path) {
  WaveformFile file;
  file.path = path;
  // The buffer is made as large as the most values a file may load, then cut to the number read.
  file.samples.resize(kMaxFileValues);
  const std::string_view view(text.constData(), static_cast<size_t>(text.size()));
  FileLoad& load = file.load;
  load.values = ReadWaveformText(view, file.samples.data(), kMaxFileValues, &load.stop_offset);
  file.samples.resize(load.values);
  // Values from 4096 to 65535 are kept as they were read; this only counts them for the caller to
  // report.
  load.above_4095 = static_cast<size_t>(std::count_if(file.samples.begin(), file.samples.end(),
                                                      [](uint16_t v) { return v > 4095; }));
  // Any text left after the stop offset means that reading did not reach the end.
  load.stopped_early = load.stop_offset < view.size();
  if (load.stopped_early) {
    const std::string_view before = view.substr(0, load.stop_offset);
    // Lines and columns count from 1, and columns count bytes. If reading stops at offset 6 of
    // "10\n20\nx", two newlines come before it, so the line is 3; the last of them is at 5, so the
    // column is 6 - 6 + 1 = 1.
    load.stop_line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    load.stop_column = load.stop_offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    load.stop_text = PrintableBytes(text.mid(static_cast<qsizetype>(load.stop_offset), 16));
    // Full, with a value next: more than the sample buffer holds, not a bad value.
    uint16_t next = 0;
    // Both tests are needed: a full buffer followed by something that is not a value is an
    // ordinary early stop. The trial read takes one value into `next` and leaves the samples
    // alone.
    load.too_many = load.values == kMaxFileValues && ReadWaveformValues(view.substr(load.stop_offset), &next, 1) == 1;
  }
  return file;
}

QString DescribeLoad(const FileLoad& load) {
  QString text = QStringLiteral("read %1 values").arg(load.values);
  // too_many is set only together with stopped_early, so it has to be tested first or its own
  // message would not appear.
  if (load.too_many)
    text += QStringLiteral("; the file holds more from line %1 on: a waveform text file loads at most %2 values "
                           "(the sample buffer)")
                .arg(load.stop_line)
                .arg(kMaxFileValues);
  else if (load.stopped_early)
    text += QStringLiteral("; stopped at line %1, column %2 (byte %3), where no value 0 to 65535 is: '%4'")
                .arg(load.stop_line)
                .arg(load.stop_column)
                .arg(load.stop_offset)
                .arg(load.stop_text);
  return text;
}

}  // namespace kv6420::core
