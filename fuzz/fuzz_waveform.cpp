// The waveform text file reader: any bytes, any capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/waveform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks a small capacity (0..255) or the full one, so both
  // the "buffer full" and the "text ends" stops are reached.
  const size_t capacity = size > 0 && data[0] != 0xFF ? data[0] : kv6420::core::kMaxFileValues;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Buffers of the full size, made once: the reader must never write past `capacity`.
  static std::vector<uint16_t> samples(kv6420::core::kMaxFileValues + 1), again(kv6420::core::kMaxFileValues + 1);
  samples[capacity] = again[capacity] = 0xBEEF;
  size_t stopped_at = ~size_t{0};
  const size_t n = kv6420::core::ReadWaveformText(text, samples.data(), capacity, &stopped_at);
  if (n > capacity || stopped_at > size || samples[capacity] != 0xBEEF) std::abort();
  // Everything before the stop was read; reading only that gives the same values.
  size_t again_at = 0;
  if (kv6420::core::ReadWaveformText(text.substr(0, stopped_at), again.data(), capacity, &again_at) != n) std::abort();
  if (!std::equal(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n), again.begin())) std::abort();
  return 0;
}
