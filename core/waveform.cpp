/*
 * Computes sine samples as 12-bit codes and parses sample values from text. The two synthesis
 * functions share a formula but not a precision, so their results need not match bit for bit;
 * SkewedDivisor yields a period that MakeSine can take. Both readers run one parser and differ
 * only in the cap on capacity. No state is kept between calls.
 */
#include "core/waveform.h"

#include <algorithm>
#include <cmath>

namespace kv6420::core {

double SkewedDivisor(int64_t n, double divisor) {
  const long double stretched = static_cast<long double>(divisor) * static_cast<long double>(1.03);
  // Rounding the period count up makes it whole. With n = 1024 and divisor 16, 1024 / 16.48 is
  // about 62.1, so 63 periods of about 16.25 samples result. n must be above 0.
  const double periods = std::ceil(static_cast<double>(static_cast<long double>(n) / stretched));
  return static_cast<double>(static_cast<long double>(n) / static_cast<long double>(periods));
}

void MakeSine(uint16_t* samples, int64_t n, double divisor) {
  const long double two_pi = 2.0L * static_cast<long double>(kMakePi);
  const long double d = divisor;
  for (int64_t i = 0; i < n; ++i) {
    const double phase = static_cast<double>(two_pi * static_cast<long double>(i) / d);
    const long double c = cosl(static_cast<long double>(phase));
    // Runs from 0 to 4094. The narrowings to double are part of the result: ceil can turn a
    // last-bit difference into another code.
    const double level = static_cast<double>(2047.0L - 2047.0L * c);
    samples[i] = static_cast<uint16_t>(std::ceil(level));
  }
}

std::vector<uint16_t> MakeCosine(int count, int period) {
  // A negative count gives an empty vector.
  std::vector<uint16_t> v(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i)
    v[static_cast<size_t>(i)] = static_cast<uint16_t>(std::ceil(2047.0 - 2047.0 * std::cos(2.0 * kMakePi * i / period)));
  return v;
}

namespace {
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

size_t ReadWaveformText(std::string_view text, uint16_t* samples, size_t capacity, size_t* stopped_at) {
  return ReadWaveformValues(text, samples, capacity > kMaxFileValues ? kMaxFileValues : capacity, stopped_at);
}

size_t ReadWaveformValues(std::string_view text, uint16_t* samples, size_t capacity, size_t* stopped_at) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* item = p;  // where the item being read starts
  size_t count = 0;
  bool stopped = false;
  while (count < capacity) {
    while (p < end && Space(*p)) ++p;
    // Set before the sign is consumed, so a stop at "-x" reports the offset of the minus.
    item = p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // The end of the text also stops here, with `item` already past trailing white space. "12,5"
    // yields 12 and stops at offset 2, the comma.
    if (p == end || *p < '0' || *p > '9') {
      stopped = true;
      break;
    }
    uint32_t v = 0;
    bool overflow = false;
    while (p < end && *p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      if (v > 65535) {
        overflow = true;
        // Clamping keeps v * 10 + 9 within 32 bits however many digits follow.
        v = 65535;
      }
    }
    if (overflow) {  // above 65535 is no value
      stopped = true;
      break;
    }
    // "-1" is stored as 65535; the 12-bit range is not checked here.
    samples[count++] = static_cast<uint16_t>(negative ? 0u - v : v);
  }
  if (stopped_at != nullptr) {
    if (!stopped) {  // full: whatever follows the last value is not read
      while (p < end && Space(*p)) ++p;
      item = p;
    }
    *stopped_at = static_cast<size_t>(item - text.data());
  }
  return count;
}

}  // namespace kv6420::core
