// Waveform samples: the generator page's sine synthesis and the waveform
// text file, without any window.
#ifndef KV6420_CORE_WAVEFORM_H
#define KV6420_CORE_WAVEFORM_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kv6420::core {

constexpr size_t kSampleBufferWords = 1048576;
constexpr size_t kMaxFileValues = 1048575;
constexpr double kMakePi = 3.14159265358979;

// Samples per period after the "+3%" skew: D grows so that a whole number of
// periods fills n samples.
double SkewedDivisor(int64_t n, double divisor);

// samples[i] = ceil(2047 - 2047 cos(2 pi i / divisor)) for i < n, with
// extended-precision intermediates as the tester has always computed them.
void MakeSine(uint16_t* samples, int64_t n, double divisor);

// count samples of ceil(2047 - 2047 cos(2 pi i / period)) in double precision,
// as the special test page's set-ups compute them.
std::vector<uint16_t> MakeCosine(int count, int period);

// Reads values from waveform file text into samples, at most `capacity` (and
// never more than kMaxFileValues): decimal unsigned 16-bit numbers separated
// by white space, an optional sign (minus negates modulo 65536); reading stops
// at the first item that is not such a number. Returns the count read.
// *stopped_at (when given) is the byte offset of the first item not read,
// text.size() when everything up to the end was read.
size_t ReadWaveformText(std::string_view text, uint16_t* samples, size_t capacity, size_t* stopped_at = nullptr);
// The same without the sample buffer's cap, for a reader that holds more
// (a sequence segment's text file source).
size_t ReadWaveformValues(std::string_view text, uint16_t* samples, size_t capacity, size_t* stopped_at = nullptr);

}  // namespace kv6420::core

#endif
