// The computed waveforms a channel source can name, and their codes.
#ifndef KV6420_CORE_SEQUENCE_SHAPES_H
#define KV6420_CORE_SEQUENCE_SHAPES_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv6420::core {

enum class ShapeKind { kSine, kSquare, kTriangle, kRampUp, kRampDown, kPulse, kDc, kGaussian, kNoise, kChirp };
// The file's names: "sine", "square", "triangle", "ramp_up", "ramp_down",
// "pulse", "dc", "gaussian", "noise", "chirp".
const char* ShapeName(ShapeKind kind);
std::optional<ShapeKind> ShapeKindNamed(std::string_view name);
const std::vector<std::string>& ShapeNames();

// A computed waveform, as fractions x of signed full scale (-1 .. +1) turned
// into codes by the WAV/CSV rule (FullScaleCode: floor(x * 2048) + 2048,
// clipped to 0..4095). With t = i / samples the position in the segment and
// p = frac(cycles * t + phase / 360) the position in the period:
//   sine      offset + amplitude * sin(2 pi p)
//   square    offset + amplitude while p < duty, offset - amplitude after
//   triangle  offset + amplitude * (4p, 2 - 4p, 4p - 4 on the quarters): in phase with the sine
//   ramp_up   offset + amplitude * (2p - 1);  ramp_down: offset + amplitude * (1 - 2p)
//   pulse     offset + amplitude while p < duty, offset after
//   dc        offset
//   gaussian  offset + amplitude * exp(-(p - 1/2)^2 / (2 width^2)): one bell a period
//   noise     offset + amplitude * u, u uniform in [-1, 1) from `seed` (the same on every machine)
//   chirp     offset + amplitude * sin(2 pi (start_cycles t + (end_cycles - start_cycles) t^2 / 2 + phase / 360)):
//             the rate goes linearly from start_cycles to end_cycles periods a segment length
struct Shape {
  ShapeKind kind = ShapeKind::kSine;
  double cycles = 1;        // periods over the segment
  double start_cycles = 1;  // chirp
  double end_cycles = 1;    // chirp
  double amplitude = 1;     // fraction of full scale
  double offset = 0;        // fraction of full scale
  double phase = 0;         // degrees
  double duty = 0.5;        // square, pulse: the part of each period that is high, 0..1
  double width = 0.1;       // gaussian: standard deviation as a part of the period
  uint64_t seed = 1;        // noise
};

// The one table of the shapes' parameters: the file's key (and the Python
// keyword), its range, which shapes take it and its default (the Shape
// member's). The reader refuses a parameter the shape does not take, with its
// place; the writer writes only those the shape takes; the check tests their
// ranges; the tester's editor offers only them; Python's shape keywords are
// these keys.
struct ShapeParameter {
  const char* key;
  double min, max;          // the value must lie in [min, max]
  bool whole;               // a whole number (seed)
  const char* range;        // the range in words, for messages: "0 to 1 (a fraction of full scale)"
  const char* about;        // one line for help texts and tooltips
  unsigned shapes;          // bit k set: ShapeKind k takes it
  bool always_written;      // the writer writes it even when it is the default
  double (*get)(const Shape&);
  void (*set)(Shape&, double);

  bool TakenBy(ShapeKind kind) const { return (shapes >> static_cast<unsigned>(kind)) & 1u; }
  bool Holds(double v) const;
  double Default() const;
};
std::span<const ShapeParameter> ShapeParameters();
// nullptr for a key no shape takes.
const ShapeParameter* ShapeParameterNamed(std::string_view key);
// "cycles, amplitude, offset, phase": the keys a shape takes.
std::string ShapeParameterKeys(ShapeKind kind);
// Why a parameter the shape does not take is refused: "a sine takes no duty
// (it takes cycles, amplitude, offset, phase)".
std::string NotTakenText(ShapeKind kind, const ShapeParameter& p);
// Why a value is out of its range: "amplitude 2 is not 0 to 1 (a fraction of
// full scale)"; empty when it is within.
std::string RangeText(const ShapeParameter& p, double v);

// A shape's codes for `samples` samples (the rule above).
std::vector<uint16_t> ShapeCodes(const Shape& shape, int64_t samples);

}  // namespace kv6420::core

#endif
