// The CSV waveform reader: any bytes, either scaling. A file is refused with
// a reason and no samples, or read whole: 1 to 8 channels of the same length,
// within the segment limit, every code a card code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/waveform_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv6420::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The length picks the scaling, so every input is read as a whole text.
  const SampleScaling scaling = size % 2 == 0 ? SampleScaling::kFullScale : SampleScaling::kRaw;
  const WaveformFileData d = ReadCsvText(text, scaling);
  const WaveformFileReport& r = d.report;
  if (!d.ok()) {
    if (!d.channel(0).empty()) std::abort();
    return 0;
  }
  if (r.channels < 1 || r.channels > kMaxFileChannels || r.frames < 1 || r.frames > kMaxFileFrames) std::abort();
  for (int k = 0; k < r.channels; ++k) {
    if (d.channel(k).size() != r.frames) std::abort();
    for (uint16_t code : d.channel(k))
      if (code > 4095) std::abort();
  }
  if (scaling == SampleScaling::kRaw && r.clipped != 0) std::abort();  // raw values are never clipped
  return 0;
}
