// What the WAV, CSV and waveform-file sources share and no front end needs.
#ifndef KV6420_CORE_WAVEFORM_FILES_INTERNAL_H
#define KV6420_CORE_WAVEFORM_FILES_INTERNAL_H

#include <cstdio>
#include <functional>
#include <string>

#include "core/waveform_files.h"

namespace kv6420::core::internal {

constexpr int kMidCode = 2048;
constexpr int kMaxCode = 4095;

std::string Format(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

WaveformFileData Refused(std::string why);
// The warnings every file gets from the same facts, once its samples are in.
void FinishReport(WaveformFileReport& r);
std::string FrameLimitError(unsigned long long frames, size_t max_frames);
std::string ChannelLimitError(int channels);
// Opens `path` as files::OpenToRead does (never waiting on a FIFO) and
// hands the descriptor to `read`; a file that cannot be opened is refused
// with why ("No such file or directory" for a missing one).
WaveformFileData WithFileOpened(const std::string& path, const std::function<WaveformFileData(int)>& read);

}  // namespace kv6420::core::internal

#endif
