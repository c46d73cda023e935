// Patterns and the generator of the whole-memory tests, shared with the
// benchmarks so that their reference loops do exactly the same work.
#ifndef KV6420_MEMORY_TESTS_H
#define KV6420_MEMORY_TESTS_H

#include <cmath>
#include <cstdint>

namespace kv6420 {

constexpr double kPatternPi = 3.14159265358979;

// ceil(2047 cos(2 pi w / P) + 2047) with the angle and the sum each rounded to double.
inline uint16_t SinePattern(uint32_t period, int64_t w) {
  const double angle = 2.0 * kPatternPi * static_cast<double>(2 * w) * (1.0 / (2.0 * period));
  const double level = 2047.0 * std::cos(angle) + 2047.0;
  return static_cast<uint16_t>(std::ceil(level));
}

// The memory test's own restartable generator (a 32-bit LCG, upper half out),
// so that it leaves the C library's rand() state to the program.
class TestRandom {
 public:
  explicit TestRandom(uint32_t seed) : state_(seed) {}
  uint16_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<uint16_t>(state_ >> 16);
  }

 private:
  uint32_t state_;
};

// Word addresses covered by the whole-memory tests: 2w below size * 2^21 - 1.
constexpr int64_t TestSpanWords(uint16_t memory_size) {
  return (int64_t{memory_size} * 2097151 + 1) / 2;
}

}  // namespace kv6420

#endif
