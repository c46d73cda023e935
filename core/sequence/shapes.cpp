// The computed waveforms of a channel source: their names and codes.
#include "core/sequence/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "core/sequence/internal.h"
#include "core/waveform_files.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;
using namespace internal;

// ---- shapes

namespace {

struct ShapeEntry {
  ShapeKind kind;
  const char* name;
};
// This order is the one ShapeNames gives. Lookups compare the kind, so it need not follow the
// enum.
constexpr ShapeEntry kShapes[] = {
    {ShapeKind::kSine, "sine"},         {ShapeKind::kSquare, "square"},     {ShapeKind::kTriangle, "triangle"},
    {ShapeKind::kRampUp, "ramp_up"},    {ShapeKind::kRampDown, "ramp_down"}, {ShapeKind::kPulse, "pulse"},
    {ShapeKind::kDc, "dc"},             {ShapeKind::kGaussian, "gaussian"}, {ShapeKind::kNoise, "noise"},
    {ShapeKind::kChirp, "chirp"},
};

// Noise the same on every machine: splitmix64, 53 bits to [0, 1).
struct SplitMix {
  uint64_t s;
  // The state moves on by a fixed step at each call and unsigned overflow wraps, so the seed alone
  // decides the whole run of values.
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The shift leaves 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
  // 1 itself never comes.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
};

// Rounding down also brings negative positions into the period: -0.25, from a phase of -90
// degrees, becomes 0.75.
double Frac(double x) { return x - std::floor(x); }

}  // namespace

// ---- the parameter table

namespace {

constexpr unsigned Bit(ShapeKind k) { return 1u << static_cast<unsigned>(k); }
// Covers the ten kinds. An added kind needs a larger shift here, or the table would say it takes
// no amplitude or offset.
constexpr unsigned kAllShapes = (1u << 10) - 1;
// The shapes whose position in the period comes from cycles and phase.
constexpr unsigned kPeriodic = Bit(ShapeKind::kSine) | Bit(ShapeKind::kSquare) | Bit(ShapeKind::kTriangle) |
                               Bit(ShapeKind::kRampUp) | Bit(ShapeKind::kRampDown) | Bit(ShapeKind::kPulse) |
                               Bit(ShapeKind::kGaussian);

// As ShapeValue uses them: cycles and phase make the position in the period
// (chirp: phase, its own rates); dc is its offset alone; noise has no period.
const ShapeParameter kParameters[] = {
    {"cycles", 0, 1e15, false, "0 or more", "periods over the segment", kPeriodic, true,
     [](const Shape& s) { return s.cycles; }, [](Shape& s, double v) { s.cycles = v; }},
    {"start_cycles", 0, 1e15, false, "0 or more", "chirp: the rate at its start, periods a segment length",
     Bit(ShapeKind::kChirp), true, [](const Shape& s) { return s.start_cycles; },
     [](Shape& s, double v) { s.start_cycles = v; }},
    {"end_cycles", 0, 1e15, false, "0 or more", "chirp: the rate at its end, periods a segment length",
     Bit(ShapeKind::kChirp), true, [](const Shape& s) { return s.end_cycles; },
     [](Shape& s, double v) { s.end_cycles = v; }},
    {"amplitude", 0, 1, false, "0 to 1 (a fraction of full scale)", "a fraction of full scale",
     kAllShapes & ~Bit(ShapeKind::kDc), false, [](const Shape& s) { return s.amplitude; },
     [](Shape& s, double v) { s.amplitude = v; }},
    {"offset", -1, 1, false, "-1 to 1 (a fraction of full scale)", "a fraction of full scale", kAllShapes, false,
     [](const Shape& s) { return s.offset; }, [](Shape& s, double v) { s.offset = v; }},
    {"phase", -1e9, 1e9, false, "a number of degrees", "degrees", kPeriodic | Bit(ShapeKind::kChirp), false,
     [](const Shape& s) { return s.phase; }, [](Shape& s, double v) { s.phase = v; }},
    {"duty", 0, 1, false, "0 to 1", "square, pulse: the part of each period that is high",
     Bit(ShapeKind::kSquare) | Bit(ShapeKind::kPulse), true, [](const Shape& s) { return s.duty; },
     [](Shape& s, double v) { s.duty = v; }},
    {"width", 1e-6, 1, false, "above 0 and at most 1", "gaussian: the standard deviation as a part of the period",
     Bit(ShapeKind::kGaussian), true, [](const Shape& s) { return s.width; }, [](Shape& s, double v) { s.width = v; }},
    {"seed", 0, 9e15, true, "a whole number 0 or more", "noise: the generator's seed (the same noise on every machine)",
     Bit(ShapeKind::kNoise), true, [](const Shape& s) { return static_cast<double>(s.seed); },
     [](Shape& s, double v) { s.seed = static_cast<uint64_t>(v); }},
};

// "a sine", "an offset"...
std::string Article(const std::string& word) {
  // The word must not be empty, since front() is read without a check.
  return (std::string("aeiou").find(word.front()) != std::string::npos ? "an " : "a ") + word;
}

std::string Number(double v) {
  char text[32];
  // 17 significant digits tell any two doubles apart, so a value just outside its range does not
  // print as the limit. The price is that 0.1 prints as 0.10000000000000001.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

}  // namespace

bool ShapeParameter::Holds(double v) const {
  // Both limits are allowed. NaN and infinities fail first, and a whole-number parameter refuses
  // 2.5.
  return std::isfinite(v) && v >= min && v <= max && (!whole || v == std::floor(v));
}

// Read from a fresh Shape, so the member initialisers are the only place where defaults are set.
double ShapeParameter::Default() const { return get(Shape{}); }

std::span<const ShapeParameter> ShapeParameters() { return kParameters; }

const ShapeParameter* ShapeParameterNamed(std::string_view key) {
  for (const ShapeParameter& p : kParameters)
    if (key == p.key) return &p;
  return nullptr;
}

// Keys come in table order, which is also the order shown in NotTakenText.
std::string ShapeParameterKeys(ShapeKind kind) {
  std::string keys;
  for (const ShapeParameter& p : kParameters)
    if (p.TakenBy(kind)) keys += (keys.empty() ? "" : ", ") + std::string(p.key);
  return keys;
}

std::string NotTakenText(ShapeKind kind, const ShapeParameter& p) {
  return Article(ShapeName(kind)) + " takes no " + p.key + " (it takes " + ShapeParameterKeys(kind) + ")";
}

std::string RangeText(const ShapeParameter& p, double v) {
  if (p.Holds(v)) return {};
  return std::string(p.key) + " " + Number(v) + " is not " + p.range;
}

const char* ShapeName(ShapeKind kind) {
  for (const ShapeEntry& e : kShapes)
    if (e.kind == kind) return e.name;
  return "?";
}

std::optional<ShapeKind> ShapeKindNamed(std::string_view name) {
  for (const ShapeEntry& e : kShapes)
    if (name == e.name) return e.kind;
  return std::nullopt;
}

const std::vector<std::string>& ShapeNames() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const ShapeEntry& e : kShapes) v.emplace_back(e.name);
    return v;
  }();
  return names;
}

namespace {

// The shape as fractions of full scale, before the code rule.
double ShapeValue(const Shape& s, double t, SplitMix& noise) {
  // The phase in turns. It moves p for the periodic shapes and is added to the chirp's own cycle
  // count.
  const double turn = s.phase / 360.0;
  const double p = Frac(s.cycles * t + turn);
  constexpr double kTwoPi = 2 * std::numbers::pi;
  switch (s.kind) {
    case ShapeKind::kSine: return s.offset + s.amplitude * std::sin(kTwoPi * p);
    case ShapeKind::kSquare: return s.offset + (p < s.duty ? s.amplitude : -s.amplitude);
    case ShapeKind::kTriangle: {
      // Rises from 0 to 1, falls to -1 and returns to 0: p = 0.1 gives 0.4, p = 0.5 gives 0 and p
      // = 0.9 gives -0.4.
      const double v = p < 0.25 ? 4 * p : (p < 0.75 ? 2 - 4 * p : 4 * p - 4);
      return s.offset + s.amplitude * v;
    }
    case ShapeKind::kRampUp: return s.offset + s.amplitude * (2 * p - 1);
    case ShapeKind::kRampDown: return s.offset + s.amplitude * (1 - 2 * p);
    case ShapeKind::kPulse: return s.offset + (p < s.duty ? s.amplitude : 0.0);
    case ShapeKind::kDc: return s.offset;
    case ShapeKind::kGaussian: {
      // The bell peaks in the middle of the period. The width must not be 0; the table's lower
      // limit of 1e-6 keeps it above that.
      const double d = (p - 0.5) / s.width;
      return s.offset + s.amplitude * std::exp(-0.5 * d * d);
    }
    // Draws one number per call, so samples must be computed in order, once each, to give the same
    // noise again.
    case ShapeKind::kNoise: return s.offset + s.amplitude * (2 * noise.Unit() - 1);
    case ShapeKind::kChirp: {
      // The rate summed up to t, not the rate times t: from 2 to 6 cycles, the whole segment holds
      // 2 + 4 / 2 = 4 periods.
      const double cycles = s.start_cycles * t + (s.end_cycles - s.start_cycles) * t * t / 2 + turn;
      return s.offset + s.amplitude * std::sin(kTwoPi * Frac(cycles));
    }
  }
  return 0;
}

}  // namespace

namespace internal {

std::vector<uint16_t> ShapeCodesCounted(const Shape& shape, int64_t samples, size_t& clipped) {
  // A negative count gives an empty result. With no samples the loop below does not run, so its
  // division never meets 0.
  std::vector<uint16_t> out(static_cast<size_t>(std::max<int64_t>(samples, 0)));
  // A new generator for each call makes the codes depend on the shape and length alone.
  SplitMix noise{shape.seed};
  for (size_t i = 0; i < out.size(); ++i) {
    // t stops one step short of 1: four samples lie at 0, 0.25, 0.5 and 0.75. A whole number of
    // cycles therefore repeats without playing its first point twice.
    const double t = static_cast<double>(i) / static_cast<double>(samples);
    const int code = FullScaleCode(ShapeValue(shape, t, noise), clipped);
    // A negative result is stored as mid scale, because the cast alone would turn -1 into 65535.
    out[i] = static_cast<uint16_t>(code < 0 ? kMidScale : code);
  }
  return out;
}

}  // namespace internal

std::vector<uint16_t> ShapeCodes(const Shape& shape, int64_t samples) {
  // The count of clipped samples is dropped here; callers that need it use ShapeCodesCounted.
  size_t clipped = 0;
  return ShapeCodesCounted(shape, samples, clipped);
}

}  // namespace kv6420::core
