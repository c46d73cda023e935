/*
 * Turns a waveform program between its JSON text, a checked in-memory form and the words of the
 * card's memory, and plays it back as a preview. Text goes through Parser to a Sequence, Checker
 * turns that into a ResolvedSequence with twelve-bit codes and start words, and ComposeImage lays
 * those out as lanes, end fields and markers. Problems are collected along the way and carried in
 * the Sequence, so errors found while reading still block resolving later. SequenceFromImage goes
 * the other way from decoded memory and checks its result by composing it again and comparing. The
 * preview decodes an image and walks its end fields, so it plays what the words say and not what
 * the Sequence says.
 */
#include "core/sequence.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <set>
#include <unordered_map>

#include "core/conversion.h"
#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/files.h"
#include "core/waveform_files.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;
namespace R = rules;

// ---- shapes

namespace {

// Pairs a kind with its name in the file. The same table serves both directions, so a name that is
// written is also a name that is read.
struct ShapeEntry {
  ShapeKind kind;
  const char* name;
};
// The order here is the order in which ShapeNames and the unknown shape message list the names. A
// new kind needs an entry here as well as a case in ShapeValue: without the entry ShapeName writes
// "?", which the parser refuses.
constexpr ShapeEntry kShapes[] = {
    {ShapeKind::kSine, "sine"},         {ShapeKind::kSquare, "square"},     {ShapeKind::kTriangle, "triangle"},
    {ShapeKind::kRampUp, "ramp_up"},    {ShapeKind::kRampDown, "ramp_down"}, {ShapeKind::kPulse, "pulse"},
    {ShapeKind::kDc, "dc"},             {ShapeKind::kGaussian, "gaussian"}, {ShapeKind::kNoise, "noise"},
    {ShapeKind::kChirp, "chirp"},
};

// Noise the same on every machine: splitmix64, 53 bits to [0, 1).
struct SplitMix {
  uint64_t s;
  uint64_t Next() {
    // The state advances by a fixed odd step before it is mixed, so the sequence depends on the
    // seed and the number of earlier calls alone.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is 1 - 2^-53
  // and 1.0 is not reached.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
};

// floor rounds towards minus infinity, so a negative phase wraps into the cycle: -0.25 gives 0.75,
// where truncation would give -0.25.
double Frac(double x) { return x - std::floor(x); }

}  // namespace

const char* ShapeName(ShapeKind kind) {
  for (const ShapeEntry& e : kShapes)
    if (e.kind == kind) return e.name;
  return "?";
}

// The match is exact and case sensitive. An empty name matches no entry, which is how a shape that
// is not a text ends up reported as unknown.
std::optional<ShapeKind> ShapeKindNamed(std::string_view name) {
  for (const ShapeEntry& e : kShapes)
    if (name == e.name) return e.kind;
  return std::nullopt;
}

// Built once on first use from kShapes. The caller gets a reference to a static, so it stays valid
// for the life of the program.
const std::vector<std::string>& ShapeNames() {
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
  // The phase is given in degrees and used in turns, so 90 becomes 0.25.
  const double turn = s.phase / 360.0;
  // Position within the current cycle. With 2 cycles, a phase of 90 degrees and t = 0.25 this is
  // Frac(0.5 + 0.25) = 0.75.
  const double p = Frac(s.cycles * t + turn);
  constexpr double kTwoPi = 2 * std::numbers::pi;
  switch (s.kind) {
    case ShapeKind::kSine: return s.offset + s.amplitude * std::sin(kTwoPi * p);
    case ShapeKind::kSquare: return s.offset + (p < s.duty ? s.amplitude : -s.amplitude);
    case ShapeKind::kTriangle: {
      // The triangle keeps the sine's phase: 0 at p = 0, 1 at 0.25, 0 at 0.5, -1 at 0.75. The
      // three pieces meet at their borders, for example 4 * 0.75 - 4 = -1 and 2 - 4 * 0.75 = -1.
      const double v = p < 0.25 ? 4 * p : (p < 0.75 ? 2 - 4 * p : 4 * p - 4);
      return s.offset + s.amplitude * v;
    }
    case ShapeKind::kRampUp: return s.offset + s.amplitude * (2 * p - 1);
    case ShapeKind::kRampDown: return s.offset + s.amplitude * (1 - 2 * p);
    // Unlike the square, which swings to -amplitude, the pulse rests at the offset outside its
    // duty part.
    case ShapeKind::kPulse: return s.offset + (p < s.duty ? s.amplitude : 0.0);
    case ShapeKind::kDc: return s.offset;
    case ShapeKind::kGaussian: {
      // The bell is centred in the middle of the cycle and width is its standard deviation as a
      // fraction of a cycle. With width 0.1, p = 0.6 gives d = 1 and a height of about 0.607 of
      // the amplitude. A width of 0 would divide by zero, which is why Checker demands at least
      // 1e-6.
      const double d = (p - 0.5) / s.width;
      return s.offset + s.amplitude * std::exp(-0.5 * d * d);
    }
    // Draws one number per call, so the samples must be computed in ascending order for a seed to
    // give the same noise again.
    case ShapeKind::kNoise: return s.offset + s.amplitude * (2 * noise.Unit() - 1);
    case ShapeKind::kChirp: {
      // The cycles passed by time t are the integral of a rate that moves linearly from
      // start_cycles to end_cycles. From 1 to 3 the total at t = 1 is 1 + 2 / 2 = 2, the mean of
      // both. Multiplying t by the current rate instead would sweep too far.
      const double cycles = s.start_cycles * t + (s.end_cycles - s.start_cycles) * t * t / 2 + turn;
      return s.offset + s.amplitude * std::sin(kTwoPi * Frac(cycles));
    }
  }
  return 0;
}

std::vector<uint16_t> ShapeCodesCounted(const Shape& shape, int64_t samples, size_t& clipped) {
  // A negative count yields an empty vector rather than a huge size after the cast.
  std::vector<uint16_t> out(static_cast<size_t>(std::max<int64_t>(samples, 0)));
  // A fresh generator for every call, so two channels with the same seed and length carry the same
  // noise.
  SplitMix noise{shape.seed};
  for (size_t i = 0; i < out.size(); ++i) {
    // t runs from 0 up to but not including 1: 8 samples give 0 to 0.875. A whole number of cycles
    // therefore joins its own start without a doubled sample when the segment repeats.
    const double t = static_cast<double>(i) / static_cast<double>(samples);
    const int code = FullScaleCode(ShapeValue(shape, t, noise), clipped);
    // A negative code is replaced by mid scale before the cast, which would otherwise wrap it to a
    // value far above 4095.
    out[i] = static_cast<uint16_t>(code < 0 ? kMidScale : code);
  }
  return out;
}

}  // namespace

// Drops the count of clipped samples and checks no parameters. Checker tests the ranges first and
// then calls the counted form directly, because it reports the clipping.
std::vector<uint16_t> ShapeCodes(const Shape& shape, int64_t samples) {
  size_t clipped = 0;
  return ShapeCodesCounted(shape, samples, clipped);
}

// ---- problems

namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

std::string Problem::Where() const {
  std::string w;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!w.empty()) w += ", ";
    w += part;
  };
  if (!file.empty()) add(line > 0 ? file + ":" + std::to_string(line) : file);
  if (!segment.empty()) add("segment " + Quoted(segment));
  add(field);
  return w.empty() ? std::string("sequence") : w;
}

std::string Problem::Text() const { return (error ? "" : "warning: ") + Where() + ": " + text; }

// Warnings do not count, so a list holding nothing but warnings, or an empty one, lets the
// sequence through.
bool HasErrors(const std::vector<Problem>& problems) {
  return std::any_of(problems.begin(), problems.end(), [](const Problem& p) { return p.error; });
}

namespace {

// Only the first problem is spelled out and the rest are counted: three problems give "(and 2 more
// problems)". The test for size 2 picks the singular, since one further problem is left then.
std::string ErrorSummary(const std::vector<Problem>& problems) {
  if (problems.empty()) return "the sequence was refused";
  std::string s = problems.front().Text();
  if (problems.size() > 1)
    s += " (and " + std::to_string(problems.size() - 1) + " more problem" + (problems.size() == 2 ? "" : "s") + ")";
  return s;
}

}  // namespace

// The base class is initialised before the member, so the summary is made while the list is still
// whole. The move into problems_ comes after it.
SequenceError::SequenceError(std::vector<Problem> problems)
    : std::runtime_error(ErrorSummary(problems)), problems_(std::move(problems)) {}

// ---- reading the file

namespace {

// The offset of every object in the top-level "segments" array, so that a
// problem can name the line its segment starts on (QJsonDocument keeps no
// positions).
std::vector<int64_t> SegmentOffsets(const QByteArray& text) {
  // A small scanner that tracks only strings, nesting and the last top-level key. It does not
  // validate: Parser calls it after QJsonDocument has accepted the text. A result shorter than the
  // list of segments is allowed for by the caller.
  std::vector<int64_t> out;
  std::vector<char> stack;
  bool in_string = false, escaped = false;
  std::string last_string;
  int64_t string_start = 0;
  std::string key;          // the last key of the top-level object
  int segments_depth = -1;  // stack depth of the segments array
  bool after_string = false;
  for (int64_t i = 0; i < text.size(); ++i) {
    const char ch = text.constData()[i];
    // Inside a string, braces, brackets and colons are plain text. The escape flag covers one
    // character, so an escaped quote does not end the string, while a quote after an escaped
    // backslash does.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
        last_string = std::string(text.constData() + string_start, static_cast<size_t>(i - string_start));
        after_string = true;
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_string = true;
        string_start = i + 1;
        break;
      case ':':
        // A string followed by a colon is a key, and depth 1 makes it a key of the top-level
        // object. A "segments" key nested deeper is therefore not taken for the list.
        if (after_string && stack.size() == 1) key = last_string;
        break;
      case '{':
        // An object counts only when it opens directly inside the list. The depth is compared
        // before the push: at the first segment the stack holds the outer brace and the list's
        // bracket, which is 2. Objects within a segment open deeper and are passed over.
        if (segments_depth >= 0 && static_cast<int>(stack.size()) == segments_depth) out.push_back(i);
        stack.push_back('{');
        break;
      case '[':
        stack.push_back('[');
        if (stack.size() == 2 && key == "segments") segments_depth = 2;
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        // Closing the list drops the depth to 1, below 2, and ends the collecting. The cast to int
        // matters: compared as unsigned, the idle value -1 would be larger than any depth.
        if (static_cast<int>(stack.size()) < segments_depth) segments_depth = -1;
        break;
      default: break;
    }
    // Blanks between a key and its colon keep the flag; any other character clears it, so a string
    // that is a value is not mistaken for a key later.
    if (ch != '"' && ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') after_string = false;
  }
  return out;
}

int LineOf(const QByteArray& text, int64_t offset) {
  // The clamp keeps the count inside the text even if the offset given by the JSON reader lies
  // past its end.
  offset = std::clamp<int64_t>(offset, 0, text.size());
  return 1 + static_cast<int>(std::count(text.constData(), text.constData() + offset, '\n'));
}

// Reads the JSON into a Sequence and reports what is wrong without throwing. A field that fails
// keeps its default, so one run can name many problems. It judges form only; ranges, references
// between segments and file contents are left to Checker. The text and the problem list are held
// by reference and must outlive the parser.
class Parser {
 public:
  Parser(const QByteArray& text, const std::string& source, std::vector<Problem>& problems)
      : text_(text), source_(source), problems_(problems) {}

  // Returns early where going on makes no sense: text that is not JSON, another format or version,
  // no list of segments. The Sequence returned then is only partly filled, and the reported
  // problem is what tells the caller so.
  Sequence Run(const std::string& base_dir, const FilePolicy& policy) {
    Sequence seq;
    seq.source = source_;
    seq.base_dir = base_dir;
    seq.files = policy;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text_, &err);
    if (err.error != QJsonParseError::NoError) {
      Add({}, {}, LineOf(text_, err.offset), "not JSON: " + err.errorString().toStdString() + " (byte " +
                                                  std::to_string(err.offset) + ")");
      return seq;
    }
    if (!doc.isObject()) {
      Add({}, {}, 1, "a sequence file is a JSON object with \"format\": \"kv6420-sequence\"");
      return seq;
    }
    const QJsonObject top = doc.object();
    for (auto it = top.begin(); it != top.end(); ++it) {
      const QString k = it.key();
      // "$schema" is accepted silently, so a file may carry it for an editor; it is not read any
      // further.
      if (k != "format" && k != "version" && k != "clock" && k != "segments" && k != "$schema")
        Add({}, k.toStdString(), 0, "unknown key (known: format, version, clock, segments)");
    }
    if (top.value("format").toString() != QLatin1String(kSequenceFormat)) {
      Add({}, "format", 0, std::string("must be \"") + kSequenceFormat + "\": this is not a sequence file");
      return seq;
    }
    const QJsonValue version = top.value("version");
    if (!version.isDouble() || version.toDouble() != kSequenceVersion) {
      Add({}, "version", 0,
          "version " + (version.isDouble() ? Number(version.toDouble()) : std::string("missing")) +
              " is not one this program reads (" + std::to_string(kSequenceVersion) + ")");
      return seq;
    }
    if (top.contains("clock")) {
      int64_t hz = 0;
      // The clock is set only when the value is a whole number. Otherwise it stays empty and the
      // error stands for it; whether the card has such a clock is tested by Checker.
      if (Integer(top.value("clock"), {}, "clock", 0, &hz)) seq.clock = hz;
    }
    const QJsonValue segs = top.value("segments");
    if (!segs.isArray()) {
      Add({}, "segments", 0, "must be a list of segments");
      return seq;
    }
    const std::vector<int64_t> offsets = SegmentOffsets(text_);
    const QJsonArray list = segs.toArray();
    // The offsets ascend: count newlines once across the file, not from its
    // start for every segment (a full card's file has 32,768 of them).
    int line = 1;
    int64_t counted = 0;
    for (qsizetype i = 0; i < list.size(); ++i) {
      int at = 0;
      // When the scan found fewer objects than the list has entries, the line stays 0, which
      // Problem::Where leaves out.
      if (static_cast<size_t>(i) < offsets.size()) {
        // Clamping from below at the part already counted keeps the range handed to std::count
        // from running backwards.
        const int64_t to = std::clamp<int64_t>(offsets[static_cast<size_t>(i)], counted, text_.size());
        line += static_cast<int>(std::count(text_.constData() + counted, text_.constData() + to, '\n'));
        counted = to;
        at = line;
      }
      seq.segments.push_back(Segment(list[i], static_cast<int>(i), at));
    }
    return seq;
  }

 private:
  // 17 significant digits identify a double exactly, and the g format drops trailing zeros, so
  // 4096 prints as 4096 and 0.5 as 0.5.
  static std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
  }

  void Add(const std::string& segment, const std::string& field, int line, std::string text) {
    Problem p;
    p.segment = segment;
    p.field = field;
    p.file = source_;
    p.line = line;
    p.text = std::move(text);
    problems_.push_back(std::move(p));
  }

  // JSON numbers arrive as doubles. The limit 9.0e15 lies just below 2^53, so every whole number
  // let through is exact and fits int64_t. On failure out is left alone, and callers rely on that
  // to keep their defaults.
  bool Integer(const QJsonValue& v, const std::string& seg, const std::string& field, int line, int64_t* out) {
    const double d = v.toDouble();
    if (!v.isDouble() || d != std::floor(d) || std::abs(d) > 9.0e15) {
      Add(seg, field, line, "must be a whole number");
      return false;
    }
    *out = static_cast<int64_t>(d);
    return true;
  }

  bool Real(const QJsonValue& v, const std::string& seg, const std::string& field, int line, double* out) {
    if (!v.isDouble()) {
      Add(seg, field, line, "must be a number");
      return false;
    }
    *out = v.toDouble();
    return true;
  }

  // An unknown key is an error rather than ignored, so a misspelt "repeat" cannot quietly fall
  // back to its default. The prefix places the key, as in "channels.1." before "cycels".
  void Unknown(const QJsonObject& o, std::initializer_list<const char*> known, const std::string& seg,
               const std::string& prefix, int line) {
    for (auto it = o.begin(); it != o.end(); ++it) {
      const std::string k = it.key().toStdString();
      if (std::none_of(known.begin(), known.end(), [&](const char* n) { return k == n; })) {
        std::string list;
        for (const char* n : known) list += (list.empty() ? "" : ", ") + std::string(n);
        Add(seg, prefix + k, line, "unknown key (known: " + list + ")");
      }
    }
  }

  SequenceSegment Segment(const QJsonValue& value, int index, int line) {
    // Returns a segment in every case, even for a value that is no object. The list thus keeps its
    // length and the positions in it match those in the file.
    SequenceSegment s;
    s.line = line;
    if (!value.isObject()) {
      s.name = "#" + std::to_string(index + 1);
      Add(s.name, {}, line, "a segment must be an object");
      return s;
    }
    const QJsonObject o = value.toObject();
    if (o.value("name").isString() && !o.value("name").toString().isEmpty()) {
      s.name = o.value("name").toString().toStdString();
    } else {
      s.name = "#" + std::to_string(index + 1);
      Add(s.name, "name", line, "every segment needs a name (a non-empty text)");
    }
    const std::string& n = s.name;
    Unknown(o, {"name", "samples", "channels", "repeat", "trigger", "next", "lead", "trail", "markers"}, n, {}, line);
    // A value that is not a whole number is reported by Integer and the field keeps its default;
    // the ranges are tested later by Checker.
    if (o.contains("samples")) Integer(o.value("samples"), n, "samples", line, &s.samples);
    if (o.contains("repeat")) Integer(o.value("repeat"), n, "repeat", line, &s.repeat);
    if (o.contains("lead")) Integer(o.value("lead"), n, "lead", line, &s.lead);
    if (o.contains("trail")) Integer(o.value("trail"), n, "trail", line, &s.trail);
    if (o.contains("trigger")) {
      if (o.value("trigger").isBool())
        s.trigger = o.value("trigger").toBool();
      else
        Add(n, "trigger", line, "must be true or false");
    }
    if (o.contains("next")) {
      if (o.value("next").isString())
        s.next = o.value("next").toString().toStdString();
      else
        Add(n, "next", line, "must be the name of a segment");
    }
    if (o.contains("channels")) {
      if (!o.value("channels").isObject()) {
        Add(n, "channels", line, "must be an object whose keys are the channels \"1\" to \"8\"");
      } else {
        const QJsonObject ch = o.value("channels").toObject();
        for (auto it = ch.begin(); it != ch.end(); ++it) {
          bool ok = false;
          const int c = it.key().toInt(&ok);
          // Comparing with the number's own text refuses spellings such as "01" that toInt
          // accepts. Without it "1" and "01" could both set channel 1 and the later one would win.
          if (!ok || c < 1 || c > kSequenceChannels || it.key() != QString::number(c)) {
            Add(n, "channels." + it.key().toStdString(), line, "channels are named \"1\" to \"8\"");
            continue;
          }
          s.channels[static_cast<size_t>(c - 1)] = Source(it.value(), n, "channels." + std::to_string(c), line);
        }
      }
    }
    if (o.contains("markers")) {
      if (!o.value("markers").isArray()) {
        Add(n, "markers", line, "must be a list of {\"sample\", \"first\", \"second\"}");
      } else {
        const QJsonArray ms = o.value("markers").toArray();
        for (qsizetype i = 0; i < ms.size(); ++i) {
          const std::string f = "markers[" + std::to_string(i) + "]";
          // A marker without a sample has no place to go, so it is dropped. A missing nibble is
          // fine and keeps its default.
          if (!ms[i].isObject() || !ms[i].toObject().contains("sample")) {
            Add(n, f, line, "a marker is {\"sample\": k, \"first\": 0..15, \"second\": 0..15}");
            continue;
          }
          const QJsonObject m = ms[i].toObject();
          Unknown(m, {"sample", "first", "second"}, n, f + ".", line);
          Marker mk;
          int64_t v = 0;
          if (Integer(m.value("sample"), n, f + ".sample", line, &v)) mk.sample = v;
          // Clamping to -1 to 16 keeps a bad nibble bad while making the cast to int harmless:
          // 1000000 becomes 16, which Checker then refuses.
          if (m.contains("first") && Integer(m.value("first"), n, f + ".first", line, &v))
            mk.first = static_cast<int>(std::clamp<int64_t>(v, -1, 16));
          if (m.contains("second") && Integer(m.value("second"), n, f + ".second", line, &v))
            mk.second = static_cast<int>(std::clamp<int64_t>(v, -1, 16));
          s.markers.push_back(mk);
        }
      }
    }
    if (!o.contains("samples")) {
      // Values give their own length.
      const auto with_values = std::find_if(s.channels.begin(), s.channels.end(), [](const ChannelSource& c) {
        return c.kind == ChannelSource::Kind::kValues;
      });
      // The first channel given as values sets the length. Checker then holds the other channels
      // to that same length, so lists of different sizes are still found.
      if (with_values != s.channels.end())
        s.samples = static_cast<int64_t>(with_values->values.size());
      else
        Add(n, "samples", line, "missing: samples per channel (a multiple of 8)");
    }
    return s;
  }

  ChannelSource Source(const QJsonValue& value, const std::string& seg, const std::string& field, int line) {
    ChannelSource src;
    if (!value.isObject()) {
      Add(seg, field, line, "a channel is {\"values\": [...]}, {\"file\": ...} or {\"shape\": ...}");
      return src;
    }
    const QJsonObject o = value.toObject();
    // The three tests add up as 0 or 1. A sum of 0 means no source at all and a sum above 1 an
    // ambiguous one.
    const int kinds = o.contains("values") + o.contains("file") + o.contains("shape");
    if (kinds != 1) {
      Add(seg, field, line, "give exactly one of \"values\", \"file\" or \"shape\"");
      return src;
    }
    if (o.contains("values")) {
      Unknown(o, {"values"}, seg, field + ".", line);
      src.kind = ChannelSource::Kind::kValues;
      if (!o.value("values").isArray()) {
        Add(seg, field + ".values", line, "must be a list of whole numbers 0 to 4095");
        return src;
      }
      const QJsonArray a = o.value("values").toArray();
      src.values.reserve(static_cast<size_t>(a.size()));
      int bad = 0;
      for (qsizetype i = 0; i < a.size(); ++i) {
        // A whole number up to 65535 is kept for the check to name; anything
        // else is no code at all.
        const double d = a[i].toDouble(-1.5);
        // An entry that is not a number arrives as the fallback -1.5, which fails this test as
        // well. Values 4096 to 65535 pass on purpose, because they fit the uint16_t and Checker
        // names them.
        if (!a[i].isDouble() || d != std::floor(d) || d < 0 || d > 65535) {
          // Only the first five are named one by one, so a long bad list does not flood the
          // problems; the total follows below when there are more.
          if (bad++ < 5)
            Add(seg, field + ".values[" + std::to_string(i) + "]", line,
                a[i].isDouble() && d == std::floor(d) ? "value " + Number(d) + " is not 0 to 4095"
                                                      : std::string("not a whole number 0 to 4095"));
          // The 0 holds the place, so later indices stay right and the length check does not
          // report a second, false problem.
          src.values.push_back(0);
          continue;
        }
        src.values.push_back(static_cast<uint16_t>(d));
      }
      if (bad > 5) Add(seg, field + ".values", line, std::to_string(bad) + " entries in all are not whole numbers 0 to 4095");
    } else if (o.contains("file")) {
      Unknown(o, {"file", "channel", "scaling"}, seg, field + ".", line);
      src.kind = ChannelSource::Kind::kFile;
      if (!o.value("file").isString() || o.value("file").toString().isEmpty()) {
        Add(seg, field + ".file", line, "must be a file name");
      } else {
        src.path = o.value("file").toString().toStdString();
      }
      int64_t c = 1;
      // The clamp keeps a wild number out of the int's limits yet still outside any valid channel
      // on the low side, so it is refused once the file is known.
      if (o.contains("channel") && Integer(o.value("channel"), seg, field + ".channel", line, &c))
        src.file_channel = static_cast<int>(std::clamp<int64_t>(c, -1, 1000));
      if (o.contains("scaling")) {
        // A scaling that is not a text becomes an empty string here and is refused by the last
        // branch.
        const QString sc = o.value("scaling").toString();
        if (sc == "raw")
          src.scaling = SampleScaling::kRaw;
        else if (sc != "full_scale")
          Add(seg, field + ".scaling", line, "must be \"full_scale\" or \"raw\"");
      }
    } else {
      Unknown(o, {"shape", "cycles", "start_cycles", "end_cycles", "amplitude", "offset", "phase", "duty", "width",
                  "seed"},
              seg, field + ".", line);
      src.kind = ChannelSource::Kind::kShape;
      const std::optional<ShapeKind> kind = ShapeKindNamed(o.value("shape").toString().toStdString());
      if (!kind) {
        std::string names;
        for (const std::string& s : ShapeNames()) names += (names.empty() ? "" : ", ") + s;
        Add(seg, field + ".shape", line, "unknown shape (known: " + names + ")");
        return src;
      }
      Shape& sh = src.shape;
      sh.kind = *kind;
      // Maps each key to the field it fills, so that the loop below treats them alike. A key may
      // be given for a shape that does not use it, such as width for a sine.
      struct {
        const char* key;
        double* to;
      } reals[] = {{"cycles", &sh.cycles},       {"start_cycles", &sh.start_cycles}, {"end_cycles", &sh.end_cycles},
                   {"amplitude", &sh.amplitude}, {"offset", &sh.offset},             {"phase", &sh.phase},
                   {"duty", &sh.duty},           {"width", &sh.width}};
      for (const auto& r : reals)
        if (o.contains(r.key)) Real(o.value(r.key), seg, field + "." + r.key, line, r.to);
      int64_t seed = 1;
      if (o.contains("seed") && Integer(o.value("seed"), seg, field + ".seed", line, &seed)) {
        // The seed is unsigned, so a negative one would wrap to a huge number. It is refused
        // instead.
        if (seed < 0)
          Add(seg, field + ".seed", line, "must be 0 or more");
        else
          sh.seed = static_cast<uint64_t>(seed);
      }
    }
    return src;
  }

  const QByteArray& text_;
  std::string source_;
  std::vector<Problem>& problems_;
};

}  // namespace

// With a problem list, what was found is appended to it and nothing is thrown for it; without one,
// a SequenceError is thrown if there is any error. The Sequence is returned either way in the
// first case, so a caller must look at the list before trusting the result.
Sequence ParseSequenceJson(const QByteArray& json, const std::string& base_dir, const FilePolicy& policy,
                           std::vector<Problem>* problems, const std::string& source) {
  std::vector<Problem> found;
  Sequence seq = Parser(json, source, found).Run(base_dir, policy);
  // Copied before the list may be moved into the exception. CheckSequence starts from this copy,
  // so a sequence with reading errors does not resolve even if its caller ignored them.
  seq.read_problems = found;
  const bool errors = HasErrors(found);
  if (problems != nullptr)
    problems->insert(problems->end(), found.begin(), found.end());
  else if (errors)
    throw SequenceError(std::move(found));
  return seq;
}

Sequence ReadSequenceFile(const std::string& path, const FilePolicy& policy, std::vector<Problem>* problems) {
  const QString qpath = QFile::decodeName(QByteArray::fromStdString(path));
  const QByteArray bytes = ReadFileBytes(qpath, kMaxSequenceFileBytes);
  // Relative file sources are looked up beside the sequence file and not in the working directory.
  // The path is made absolute here, so a later change of directory does not matter.
  const std::string dir = QFile::encodeName(QFileInfo(qpath).absolutePath()).toStdString();
  return ParseSequenceJson(bytes, dir, policy, problems, path);
}

// ---- writing the file

namespace {

// The file is written by hand rather than by QJsonDocument: keys in the
// order a reader expects (name first), and values 16 to a line, so that a
// whole card's program stays a file of about 100 MB that reads back.
class JsonWriter {
 public:
  std::string out;

  void Text(const std::string& s) {
    out += '"';
    // Read as unsigned char so that the bytes of UTF-8 text, 0x80 and up, are not negative and do
    // not fall under the control character test. They go out unchanged.
    for (unsigned char ch : s) {
      switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (ch < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
          } else {
            out += static_cast<char>(ch);
          }
      }
    }
    out += '"';
  }
  void Int(int64_t v) { out += std::to_string(v); }
  // The shortest text that reads back as the same double.
  void Real(double v) {
    char text[32];
    // 15 digits are tried first, so 0.1 is written as 0.1 and not as 0.10000000000000001. 17
    // digits are enough for any finite double.
    for (int digits = 15; digits <= 17; ++digits) {
      std::snprintf(text, sizeof text, "%.*g", digits, v);
      if (std::strtod(text, nullptr) == v) break;
    }
    out += text;
  }
  void Key(const char* key) {
    Text(key);
    out += ": ";
  }
  void Indent(int level) { out.append(static_cast<size_t>(2 * level), ' '); }
};

void WriteSource(JsonWriter& w, const ChannelSource& src, int level) {
  switch (src.kind) {
    case ChannelSource::Kind::kMid: w.out += "{}"; break;
    case ChannelSource::Kind::kValues: {
      w.out += "{\"values\": [";
      for (size_t i = 0; i < src.values.size(); ++i) {
        // Every sixteenth value starts a new line, with the comma put at the end of the line
        // before. 20 values give lines of 16 and 4.
        if (i % 16 == 0) {
          w.out += i == 0 ? "\n" : ",\n";
          w.Indent(level + 1);
        } else {
          w.out += ", ";
        }
        w.Int(src.values[i]);
      }
      if (!src.values.empty()) {
        w.out += '\n';
        w.Indent(level);
      }
      w.out += "]}";
      break;
    }
    case ChannelSource::Kind::kFile:
      w.out += '{';
      w.Key("file");
      w.Text(src.path);
      // Channel 1 and full scale are what the parser assumes when the keys are missing, so they
      // are left out.
      if (src.file_channel != 1) {
        w.out += ", ";
        w.Key("channel");
        w.Int(src.file_channel);
      }
      if (src.scaling == SampleScaling::kRaw) w.out += ", \"scaling\": \"raw\"";
      w.out += '}';
      break;
    case ChannelSource::Kind::kShape: {
      const Shape& s = src.shape;
      // A default shape to compare with: amplitude, offset and phase are written only where they
      // differ, and the parser starts from the same defaults.
      const Shape d;
      w.out += '{';
      w.Key("shape");
      w.Text(ShapeName(s.kind));
      auto put = [&](const char* key, double v) {
        w.out += ", ";
        w.Key(key);
        w.Real(v);
      };
      // The keys follow what ShapeValue uses: a chirp has its two rates, dc and noise have no
      // cycles, and the others have one rate. Writing the rate even when it is the default keeps
      // the shape readable by itself.
      if (s.kind == ShapeKind::kChirp) {
        put("start_cycles", s.start_cycles);
        put("end_cycles", s.end_cycles);
      } else if (s.kind != ShapeKind::kDc && s.kind != ShapeKind::kNoise) {
        put("cycles", s.cycles);
      }
      if (s.amplitude != d.amplitude) put("amplitude", s.amplitude);
      if (s.offset != d.offset) put("offset", s.offset);
      if (s.phase != d.phase) put("phase", s.phase);
      if (s.kind == ShapeKind::kSquare || s.kind == ShapeKind::kPulse) put("duty", s.duty);
      if (s.kind == ShapeKind::kGaussian) put("width", s.width);
      if (s.kind == ShapeKind::kNoise) {
        w.out += ", ";
        w.Key("seed");
        w.out += std::to_string(s.seed);
      }
      w.out += '}';
      break;
    }
  }
}

}  // namespace

QByteArray SequenceJson(const Sequence& seq) {
  JsonWriter w;
  // The lines before "segments" can each end in a comma because "segments" always follows, whether
  // or not there is a clock.
  w.out += "{\n";
  w.Indent(1);
  w.Key("format");
  w.Text(kSequenceFormat);
  w.out += ",\n";
  w.Indent(1);
  w.Key("version");
  w.Int(kSequenceVersion);
  w.out += ",\n";
  if (seq.clock) {
    w.Indent(1);
    w.Key("clock");
    w.Int(*seq.clock);
    w.out += ",\n";
  }
  w.Indent(1);
  w.Key("segments");
  w.out += "[";
  for (size_t i = 0; i < seq.segments.size(); ++i) {
    const SequenceSegment& s = seq.segments[i];
    w.out += i == 0 ? "\n" : ",\n";
    w.Indent(2);
    w.out += "{\n";
    // Starts with the comma for the field before it. That works because the name is always written
    // first and without this helper; every later field, optional or not, goes through it.
    auto field = [&](const char* key) {
      w.out += ",\n";
      w.Indent(3);
      w.Key(key);
    };
    w.Indent(3);
    w.Key("name");
    w.Text(s.name);
    field("samples");
    w.Int(s.samples);
    if (s.repeat != 0) {
      field("repeat");
      w.Int(s.repeat);
    }
    if (s.trigger) {
      field("trigger");
      w.out += "true";
    }
    if (!s.next.empty()) {
      field("next");
      w.Text(s.next);
    }
    if (s.lead != kMidScale) {
      field("lead");
      w.Int(s.lead);
    }
    if (s.trail != kMidScale) {
      field("trail");
      w.Int(s.trail);
    }
    if (!s.markers.empty()) {
      field("markers");
      w.out += "[";
      for (size_t m = 0; m < s.markers.size(); ++m) {
        w.out += m == 0 ? "\n" : ",\n";
        w.Indent(4);
        w.out += "{\"sample\": " + std::to_string(s.markers[m].sample) + ", \"first\": " +
                 std::to_string(s.markers[m].first) + ", \"second\": " + std::to_string(s.markers[m].second) + "}";
      }
      w.out += "\n";
      w.Indent(3);
      w.out += "]";
    }
    // The "channels" object is opened only at the first channel that has a source, so a segment of
    // idle channels has no such key. The same flag decides between a comma and the opening line
    // break, and whether a closing brace is due.
    bool any = false;
    for (int c = 0; c < kSequenceChannels; ++c) {
      const ChannelSource& src = s.channels[static_cast<size_t>(c)];
      if (src.kind == ChannelSource::Kind::kMid) continue;
      if (!any) {
        field("channels");
        w.out += "{";
      }
      w.out += any ? ",\n" : "\n";
      any = true;
      w.Indent(4);
      // The temporary string lives until the end of the full expression, so the pointer is good
      // for the whole call to Key.
      w.Key(std::to_string(c + 1).c_str());
      WriteSource(w, src, 4);
    }
    if (any) {
      w.out += "\n";
      w.Indent(3);
      w.out += "}";
    }
    w.out += "\n";
    w.Indent(2);
    w.out += "}";
  }
  // With no segments the brackets stay together as [].
  if (!seq.segments.empty()) {
    w.out += "\n";
    w.Indent(1);
  }
  w.out += "]\n}\n";
  return QByteArray::fromStdString(w.out);
}

void WriteSequenceFile(const std::string& path, const Sequence& seq) {
  SaveFile(QFile::decodeName(QByteArray::fromStdString(path)), SequenceJson(seq));
}

// ---- checking and resolving

bool ResolvedSequence::triggered() const {
  return std::any_of(segments.begin(), segments.end(), [](const ResolvedSegment& s) { return s.trigger; });
}

namespace {

// Whether every value is a 12-bit code: an OR of them all has a bit above the
// sample bits exactly when one is above 4095. Four at a time, so that the
// check of 16 Mi words costs less than a copy of them.
bool AllCodes(const uint16_t* v, size_t n) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // memcpy reads the four values without needing v to be aligned for a 64-bit load.
    uint64_t four;
    std::memcpy(&four, v + i, sizeof four);
    any |= four;
  }
  // The remaining one to three values fall into the lowest 16 bits, which the mask covers too. For
  // example 4096 is 0x1000 and sets a bit under 0xF000, while 4095 is 0x0FFF and sets none. An
  // empty list counts as all codes.
  for (; i < n; ++i) any |= v[i];
  return (any & 0xF000F000F000F000ull) == 0;
}

// A source file read once however many channels use it.
struct LoadedFile {
  std::string error;  // why it cannot be used
  int error_line = 0;
  bool text = false;                      // a waveform text file: one channel
  std::vector<uint16_t> text_samples;
  std::vector<size_t> text_lines;         // the line of each text value (only when one is above 4095)
  WaveformFileData data;
};

// Applies the rules to a Sequence and, when asked and when no error stands, builds the
// ResolvedSequence. It goes on after a problem so that one run reports as much as possible. The
// problem list may already hold the reading errors, and these count when it decides whether to
// resolve.
class Checker {
 public:
  Checker(const Sequence& seq, std::vector<Problem>& problems) : seq_(seq), problems_(problems) {}

  // With out null it only checks, and the return value is false even for a good sequence: the
  // problem list gives the verdict then. out is assigned only at the very end, so it stays
  // untouched on failure.
  bool Run(ResolvedSequence* out) {
    const auto& segs = seq_.segments;
    if (seq_.clock && !R::IsClock(*seq_.clock))
      Add(nullptr, "clock", "clock " + std::to_string(*seq_.clock) + " Hz is not one of the card's clocks (" +
                                R::ClockList() + ")", "clock");
    if (!R::kSegments.Holds(static_cast<int64_t>(segs.size())))
      Add(nullptr, "segments",
          segs.empty() ? std::string("the sequence has no segment")
                       : Thousands(static_cast<int64_t>(segs.size())) + " segments: a chain holds at most " +
                             Thousands(R::kSegments.max),
          "segments");
    // Names and where each one is.
    std::unordered_map<std::string, int> index;
    for (size_t i = 0; i < segs.size(); ++i) {
      // emplace keeps the first holder of a name, so a "next" that uses a doubled name means the
      // earlier segment. The doubled name is an error in any case.
      auto [it, fresh] = index.emplace(segs[i].name, static_cast<int>(i));
      if (!fresh)
        Add(&segs[i], "name", "the name is used already by segment " + std::to_string(it->second + 1) +
                                  "; names must differ");
    }
    // The chain's words, from the samples given (a bad count counts as given).
    int64_t words = 0;
    // (Each count capped at the memory, so that no sum of wild counts wraps.)
    for (const SequenceSegment& s : segs) words += 8 * std::clamp<int64_t>(s.samples, 0, kMemoryWords) + 2 * kBlockWords;
    // Each sample takes 8 words, one per channel, and each segment a lead and a trailing block of
    // 64 words. One segment of 8 samples thus takes 64 + 128 = 192 words.
    if (!R::kChainWords.Holds(words)) {
      int64_t samples = 0;
      for (const SequenceSegment& s : segs) samples += std::clamp<int64_t>(s.samples, 0, kMemoryWords);
      Add(nullptr, "segments",
          "the chain takes " + Thousands(words) + " words (8 x " + Thousands(samples) + " samples + 128 x " +
              Thousands(static_cast<int64_t>(segs.size())) + " segments), " + Thousands(words - R::kChainWords.max) +
              " more than the memory's " + Thousands(R::kChainWords.max),
          "chain words");
    }
    std::vector<int> next(segs.size(), 0);
    for (size_t i = 0; i < segs.size(); ++i) {
      const SequenceSegment& s = segs[i];
      if (!R::kChainSamples.Holds(s.samples))
        Add(&s, "samples", "samples " + Thousands(s.samples) + " is not " + R::kChainSamples.Describe(), "samples");
      RangeCheck(s, "repeat", R::kRepeat, s.repeat);
      RangeCheck(s, "lead", R::kBlockValue, s.lead);
      RangeCheck(s, "trail", R::kBlockValue, s.trail);
      // Without a "next" the chain goes on to the following segment and from the last one back to
      // the first. An unknown name keeps this value, so the walk below stays within the list.
      next[i] = static_cast<int>((i + 1) % segs.size());
      if (!s.next.empty()) {
        const auto it = index.find(s.next);
        if (it == index.end())
          Add(&s, "next", "names no segment: \"" + s.next + "\"", "next");
        else
          next[i] = it->second;
      }
      // Rows that already have a marker. A row holds two samples per channel and one pair of
      // nibbles, so samples 6 and 7 both fall in row 3 and cannot be marked apart.
      std::set<int64_t> rows;
      for (size_t m = 0; m < s.markers.size(); ++m) {
        const Marker& mk = s.markers[m];
        const std::string f = "markers[" + std::to_string(m) + "]";
        if (mk.sample < 0 || mk.sample >= s.samples)
          Add(&s, f + ".sample", "sample " + Thousands(mk.sample) + " is not in the segment's samples 0 to " +
                                     Thousands(s.samples - 1));
        RangeCheck(s, f + ".first", R::kMarkerNibble, mk.first);
        RangeCheck(s, f + ".second", R::kMarkerNibble, mk.second);
        if (!rows.insert(mk.sample / 2).second)
          Add(&s, f, "shares its row (samples " + Thousands(mk.sample / 2 * 2) + " and " + Thousands(mk.sample / 2 * 2 + 1) +
                         ") with another marker: their nibbles are ORed",
              {}, false);
        if (mk.first == 0 && mk.second == 0) Add(&s, f, "both nibbles are 0: it marks nothing", {}, false);
      }
    }
    // Reachability from the first segment.
    if (!segs.empty()) {
      std::vector<bool> seen(segs.size(), false);
      // Follows the next links from segment 0 until one comes round again. Every step marks a new
      // segment, so it ends after at most as many steps as there are segments.
      for (int k = 0; !seen[static_cast<size_t>(k)]; k = next[static_cast<size_t>(k)]) seen[static_cast<size_t>(k)] = true;
      for (size_t i = 0; i < segs.size(); ++i)
        if (!seen[i]) Add(&segs[i], "next", "no next reaches this segment: it is never played", {}, false);
    }
    // Once there is an error the sequence will not resolve, so the sources are still checked but
    // their codes are not kept.
    const bool shaped = !HasErrors(problems_) || out == nullptr;
    // Sources (also when the layout is wrong: every problem at once).
    std::vector<std::array<std::vector<uint16_t>, kSequenceChannels>> codes(out != nullptr ? segs.size() : 0);
    // In a check without out the codes list is empty, so its elements may be addressed only behind
    // this condition.
    for (size_t i = 0; i < segs.size(); ++i)
      for (int c = 0; c < kSequenceChannels; ++c)
        Channel(segs[i], c, out != nullptr && shaped ? &codes[i][static_cast<size_t>(c)] : nullptr);
    // Asked again, because the sources just checked may have added errors of their own.
    if (out == nullptr || HasErrors(problems_)) return false;
    ResolvedSequence r;
    if (seq_.clock) r.clock = static_cast<uint32_t>(*seq_.clock);
    // Segments lie back to back from word 0. d.start has to be set before d.end() is asked, and
    // that end is the next segment's start; CheckResolved and PlaceOfWord rely on this order.
    int64_t start = 0;
    r.segments.resize(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      const SequenceSegment& s = segs[i];
      ResolvedSegment& d = r.segments[i];
      d.name = s.name;
      d.samples = s.samples;
      // Moved rather than copied, since these samples make up nearly the whole size of the
      // sequence.
      d.channels = std::move(codes[i]);
      d.repeat = static_cast<uint32_t>(s.repeat);
      d.trigger = s.trigger;
      d.next = next[i];
      d.lead = static_cast<uint16_t>(s.lead);
      d.trail = static_cast<uint16_t>(s.trail);
      d.markers = s.markers;
      d.start = start;
      start = d.end();
    }
    *out = std::move(r);
    return true;
  }

 private:
  void Add(const SequenceSegment* s, const std::string& field, std::string text, std::string rule = {},
           bool error = true) {
    Problem p;
    if (s != nullptr) {
      p.segment = s->name;
      p.line = s->line;
    }
    p.file = seq_.source;
    // Without a line the file name would add nothing to the segment's name. Problems of the whole
    // sequence keep it, as they have no segment to name.
    if (p.line == 0 && s != nullptr) p.file.clear();
    p.field = field;
    p.text = std::move(text);
    p.rule = std::move(rule);
    p.error = error;
    problems_.push_back(std::move(p));
  }

  void RangeCheck(const SequenceSegment& s, const std::string& field, const R::Range& range, int64_t v) {
    if (!range.Holds(v))
      Add(&s, field, std::string(range.key) + " " + Thousands(v) + " is not " + range.Describe(), std::string(range.key));
  }

  // Only a relative path is joined to the base directory. An absolute one, or any path when there
  // is no base directory, is used as it stands.
  std::string FileName(const std::string& path) const {
    if (path.empty() || path[0] == '/' || seq_.base_dir.empty()) return path;
    return seq_.base_dir + "/" + path;
  }

  // The file of a source, read once; nullptr when the policy refuses it.
  const LoadedFile& Load(const std::string& path, SampleScaling scaling) {
    // The scaling is part of the key because the same file gives different codes raw and at full
    // scale. The \x01 keeps the mark apart from ordinary file names.
    const std::string key = path + (scaling == SampleScaling::kRaw ? "\x01raw" : "");
    auto it = files_.find(key);
    if (it != files_.end()) return it->second;
    // The entry is made before anything is tried, so a failure is remembered too and the file is
    // not opened again for the next channel. A refusal comes back as an entry with its error set.
    // References to entries stay valid because std::map does not move them when others are added.
    LoadedFile& f = files_[key];
    const QString name = QFile::decodeName(QByteArray::fromStdString(FileName(path)));
    const QFileInfo info(name);
    const QString canonical = info.canonicalFilePath();
    if (seq_.files.mode == FilePolicy::Mode::kRefuse) {
      f.error = "file sources are not accepted here; give the samples as values or a shape";
      return f;
    }
    if (seq_.files.mode == FilePolicy::Mode::kWithin) {
      // Placed before "no such file": a confined front end must not tell
      // which files exist outside its directory. A missing file is judged by
      // its folder, links resolved.
      const QString root = QFileInfo(QFile::decodeName(QByteArray::fromStdString(seq_.files.root))).canonicalFilePath();
      // The folder is resolved on its own because canonicalFilePath is empty for a file that does
      // not exist.
      const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
      const QString judged = canonical.isEmpty() ? folder + "/" + info.fileName() : canonical;
      // The slash after the root matters: without it a root of /data/seq would also admit
      // /data/seq-old/a.txt. A root or folder that cannot be resolved is refused as well.
      if (root.isEmpty() || folder.isEmpty() || !judged.startsWith(root + "/")) {
        f.error = "lies outside the directory file sources may come from";
        return f;
      }
    }
    if (canonical.isEmpty()) {
      f.error = "cannot be read: no such file";
      return f;
    }
    // The resolved path is the one that was judged, so it is also the one that is opened, not the
    // name as given.
    const std::string native = QFile::encodeName(canonical).toStdString();
    try {
      if (WaveformFileKindOf(native) == WaveformFileKind::kText) {
        f.text = true;
        WaveformFile wf = ReadWaveformFile(canonical);
        if (wf.load.stopped_early) {
          f.error = "no value 0 to 65535 at column " + std::to_string(wf.load.stop_column) + ": '" +
                    wf.load.stop_text.toStdString() + "'";
          f.error_line = static_cast<int>(wf.load.stop_line);
        }
        f.text_samples = std::move(wf.samples);
        // The loader reports only that such values exist, so the file is read a second time for
        // their lines. Ordinary files skip this.
        if (wf.load.above_4095 > 0) {
          // The lines of the values, for naming a value above 4095 by its line.
          const QByteArray bytes = ReadFileBytes(canonical, kMaxWaveformFileBytes);
          size_t line = 1;
          bool in_value = false;
          for (char ch : bytes) {
            const bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
            // Notes the line at the first character of each value, so text_lines[i] belongs to
            // value i. The text "1 2" followed by a line "3" gives 1, 1, 2.
            if (!space && !in_value) f.text_lines.push_back(line);
            in_value = !space;
            if (ch == '\n') ++line;
          }
        }
      } else {
        f.data = ReadWaveformDataFile(native, scaling);
        if (!f.data.ok()) f.error = f.data.report.error;
      }
    } catch (const std::exception& e) {
      f.error = e.what();
    }
    return f;
  }

  // Checks one source of one segment and fills out with its codes if out is not null. It may
  // return without filling it, but only after an error was added, and Run then discards the codes.
  void Channel(const SequenceSegment& s, int c, std::vector<uint16_t>* out) {
    const ChannelSource& src = s.channels[static_cast<size_t>(c)];
    const std::string field = "channels." + std::to_string(c + 1);
    const int64_t n = std::max<int64_t>(s.samples, 0);
    const bool sized = R::kChainSamples.Holds(s.samples);
    switch (src.kind) {
      case ChannelSource::Kind::kMid:
        if (out != nullptr) out->assign(static_cast<size_t>(n), kMidScale);
        return;
      case ChannelSource::Kind::kValues: {
        if (static_cast<int64_t>(src.values.size()) != n)
          Add(&s, field + ".values", Thousands(static_cast<int64_t>(src.values.size())) + " values for " + Thousands(n) +
                                         " samples: give one value a sample");
        // One fast pass finds whether any value is above 4095; only then are
        // they named.
        if (AllCodes(src.values.data(), src.values.size())) {
          // The length is tested again because a wrong one was reported above without returning.
          if (out != nullptr && static_cast<int64_t>(src.values.size()) == n) out->assign(src.values.begin(), src.values.end());
          return;
        }
        int64_t bad = 0;
        for (size_t i = 0; i < src.values.size(); ++i) {
          const uint16_t v = src.values[i];
          if (v <= R::kSampleValue.max) continue;
          // Ten values are named and the rest only counted; the total is added below when there
          // are more than ten.
          if (bad++ < 10)
            Add(&s, field + ".values[" + std::to_string(i) + "]",
                "value " + Thousands(v) + " is not " + R::kSampleValue.Describe(), "sample value");
        }
        if (bad > 10)
          Add(&s, field + ".values", Thousands(bad) + " values in all lie outside " + R::kSampleValue.Describe(),
              "sample value");
        return;
      }
      case ChannelSource::Kind::kFile: {
        if (src.path.empty()) return;  // the parser said why
        const LoadedFile& f = Load(src.path, src.scaling);
        // Like Add, but it names the source file instead of the sequence file, so that the line
        // number refers to the text the value stands in.
        auto file_problem = [&](const std::string& text, int line, bool error = true) {
          Problem p;
          p.segment = s.name;
          p.field = field + ".file";
          p.file = FileName(src.path);
          p.line = line;
          p.text = text;
          p.error = error;
          problems_.push_back(std::move(p));
        };
        if (!f.error.empty()) {
          file_problem(f.error, f.error_line);
          return;
        }
        std::span<const uint16_t> codes;
        if (f.text) {
          if (src.file_channel != 1) {
            Add(&s, field + ".channel", "a waveform text file has one channel; channel " +
                                            std::to_string(src.file_channel) + " does not exist");
            return;
          }
          codes = f.text_samples;
          int64_t bad = 0;
          for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] <= R::kSampleValue.max) continue;
            if (bad++ < 10)
              file_problem("value " + Thousands(codes[i]) + " (value " + Thousands(static_cast<int64_t>(i)) + " of the file) is not " +
                               R::kSampleValue.Describe(),
                           i < f.text_lines.size() ? static_cast<int>(f.text_lines[i]) : 0);
          }
          // The bad values are reported already; a length problem on top of them is not looked
          // for.
          if (bad > 0) return;
        } else {
          if (src.file_channel < 1 || src.file_channel > f.data.report.channels) {
            Add(&s, field + ".channel", "the file has " + std::to_string(f.data.report.channels) + " channel" +
                                            (f.data.report.channels == 1 ? "" : "s") + "; channel " +
                                            std::to_string(src.file_channel) + " does not exist");
            return;
          }
          // File channels count from 1 in the sequence and from 0 here; the range test above keeps
          // the index from going below 0.
          codes = f.data.channel(src.file_channel - 1);
          if (f.data.report.clipped > 0)
            file_problem(Thousands(static_cast<int64_t>(f.data.report.clipped)) +
                             " samples lie beyond full scale and were clipped to 0 or 4095",
                         0, false);
        }
        // A file is neither cut nor padded to the segment: its length must match exactly.
        if (static_cast<int64_t>(codes.size()) != n) {
          file_problem("holds " + Thousands(static_cast<int64_t>(codes.size())) + " samples, the segment " + Thousands(n), 0);
          return;
        }
        if (out != nullptr) out->assign(codes.begin(), codes.end());
        return;
      }
      case ChannelSource::Kind::kShape: {
        const Shape& sh = src.shape;
        // The number of problems before the parameters are tested. If it has grown by the end, a
        // parameter is out of range and the shape is not computed.
        const size_t before = problems_.size();
        auto param = [&](const char* key, double v, double lo, double hi, const char* what) {
          // NaN is refused by isfinite, so the shape arithmetic starts from finite numbers only.
          if (std::isfinite(v) && v >= lo && v <= hi) return;
          char text[160];
          std::snprintf(text, sizeof text, "%s %.17g is not %s", key, v, what);
          Add(&s, field + "." + key, text);
        };
        param("amplitude", sh.amplitude, 0, 1, "0 to 1 (a fraction of full scale)");
        param("offset", sh.offset, -1, 1, "-1 to 1 (a fraction of full scale)");
        param("phase", sh.phase, -1e9, 1e9, "a number of degrees");
        const double nyquist = static_cast<double>(n) / 2;
        if (sh.kind == ShapeKind::kChirp) {
          param("start_cycles", sh.start_cycles, 0, 1e15, "0 or more");
          param("end_cycles", sh.end_cycles, 0, 1e15, "0 or more");
        } else {
          param("cycles", sh.cycles, 0, 1e15, "0 or more");
        }
        if (sh.kind == ShapeKind::kSquare || sh.kind == ShapeKind::kPulse) param("duty", sh.duty, 0, 1, "0 to 1");
        if (sh.kind == ShapeKind::kGaussian) param("width", sh.width, 1e-6, 1, "above 0 and at most 1");
        // A bad sample count was reported by Run. Stopping here also keeps a wild count from
        // allocating a vector of that size.
        if (problems_.size() != before || !sized) return;
        const double fastest = sh.kind == ShapeKind::kChirp ? std::max(sh.start_cycles, sh.end_cycles) : sh.cycles;
        // Half the samples is the highest rate that can be drawn: 8 samples take up to 4 cycles,
        // and 5 bring a warning. It stays a warning because the codes can still be computed.
        if (sh.kind != ShapeKind::kDc && sh.kind != ShapeKind::kNoise && fastest > nyquist) {
          char text[160];
          std::snprintf(text, sizeof text, "%.17g cycles over %lld samples: more than one cycle every 2 samples aliases",
                        fastest, static_cast<long long>(n));
          Add(&s, field, text, {}, false);
        }
        size_t clipped = 0;
        // Computed even when only checking, since clipping shows only in the finished samples.
        std::vector<uint16_t> codes = ShapeCodesCounted(sh, n, clipped);
        if (clipped > 0)
          Add(&s, field, Thousands(static_cast<int64_t>(clipped)) + " samples lie beyond full scale (offset + amplitude " +
                             "above 1) and were clipped to 0 or 4095",
              {}, false);
        if (out != nullptr) *out = std::move(codes);
        return;
      }
    }
  }

  const Sequence& seq_;
  std::vector<Problem>& problems_;
  std::map<std::string, LoadedFile> files_;
};

}  // namespace

// Starts from the problems found while reading, so the list returned holds those first and the
// checks after them. A null resolved asks for the checks alone.
std::vector<Problem> CheckSequence(const Sequence& seq, ResolvedSequence* resolved) {
  std::vector<Problem> problems = seq.read_problems;
  Checker(seq, problems).Run(resolved);
  return problems;
}

// The throwing form of CheckSequence. The exception carries errors only, so its summary does not
// open with a warning. When it succeeds, warnings are dropped; call CheckSequence to see them.
ResolvedSequence ResolveSequence(const Sequence& seq) {
  ResolvedSequence r;
  std::vector<Problem> problems = CheckSequence(seq, &r);
  if (HasErrors(problems)) {
    std::erase_if(problems, [](const Problem& p) { return !p.error; });
    throw SequenceError(std::move(problems));
  }
  return r;
}

// ---- the memory image

namespace {

// The fields of one end ORed into its three command rows (`rows`: 48 words,
// the first at E - 48).
void OrFields(uint16_t* rows, uint16_t code, uint32_t next, uint32_t loop, uint32_t repeat, bool with_repeat) {
  // Filled anew by each call below; only the first n entries returned by that call are valid.
  FieldBits bits[5];
  // The same fields go into all three rows. They are ORed in, so the sample codes in the low
  // twelve bits and marker nibbles already there survive; the rows must hold no older end fields,
  // which would mix with the new ones.
  for (int i = 0; i < 3; ++i) {
    uint16_t* r = rows + kRowWords * i;
    r[kEndCodeWord] |= code;
    int n = BlockFields(next, false, bits);
    for (int k = 0; k < n; ++k) r[bits[k].word] |= bits[k].bits;
    n = BlockFields(loop, true, bits);
    for (int k = 0; k < n; ++k) r[bits[k].word] |= bits[k].bits;
    if (with_repeat) {
      n = RepeatFields(repeat, bits);
      for (int k = 0; k < n; ++k) r[bits[k].word] |= bits[k].bits;
    }
  }
}

// The fields of one segment's ends, ORed into its command rows: `data` and
// `trailing` point at the first of the three rows of each end.
void SegmentFields(uint16_t* data, uint16_t* trailing, const ResolvedSequence& seq, const ResolvedSegment& s) {
  const ResolvedSegment& to = seq.segments[static_cast<size_t>(s.next)];
  const uint32_t data_block = static_cast<uint32_t>(s.data_start() / kBlockWords);
  if (!s.trigger) {
    // Without a trigger the end of the data loops to this segment's own data and goes on to the
    // next one's data, so lead blocks are stepped over on both ways. The trailing block gets no
    // fields at all.
    OrFields(data, kEndOfData, static_cast<uint32_t>(to.data_start() / kBlockWords), data_block, s.repeat, true);
  } else {
    // With a trigger the data's end only leads on into the segment's own trailing block, and the
    // repeat count stands at the end of that block. Its loop goes back to the lead block, so each
    // repeat waits for a trigger again.
    OrFields(data, kEndOfData, static_cast<uint32_t>(s.data_end() / kBlockWords), data_block, 0, false);
    OrFields(trailing, kEndOfSegment, static_cast<uint32_t>(to.start / kBlockWords),
             static_cast<uint32_t>(s.start / kBlockWords), s.repeat, true);
  }
}

void SegmentMarkers(uint16_t* words, const ResolvedSegment& s) {
  for (const Marker& m : s.markers) {
    // Two samples share a row, so samples 10 and 11 both give row 5 of the data. The nibbles go
    // into the top four bits of their words, above the sample code.
    const int64_t row = s.data_start() + kRowWords * (m.sample / 2);
    words[row + kMarkerWords[0]] |= static_cast<uint16_t>((m.first & 0xF) << 12);
    words[row + kMarkerWords[1]] |= static_cast<uint16_t>((m.second & 0xF) << 12);
  }
}

}  // namespace

// Guards the composer against a ResolvedSequence that was built or changed by hand. Checker's own
// results already meet these rules. It throws a SequenceError and returns nothing.
void CheckResolved(const ResolvedSequence& seq) {
  std::vector<Problem> wrong;
  auto add = [&](const std::string& segment, const std::string& field, const std::string& text) {
    Problem p;
    p.segment = segment;
    p.field = field;
    p.text = text;
    wrong.push_back(p);
  };
  if (!R::kSegments.Holds(static_cast<int64_t>(seq.segments.size())))
    add({}, "segments", Thousands(static_cast<int64_t>(seq.segments.size())) + " segments: a chain holds 1 to " +
                            Thousands(R::kSegments.max));
  // The word at which the next segment has to start. A gap or an overlap would make ComposeImage
  // leave words unset or write over another segment.
  int64_t start = 0;
  for (const ResolvedSegment& s : seq.segments) {
    if (!R::kChainSamples.Holds(s.samples)) add(s.name, "samples", "samples " + Thousands(s.samples) + " is not " + R::kChainSamples.Describe());
    if (s.start != start) add(s.name, "start", "starts at word " + Thousands(s.start) + ", not at word " + Thousands(start));
    for (const auto& ch : s.channels)
      if (static_cast<int64_t>(ch.size()) != s.samples || !AllCodes(ch.data(), ch.size()))
        add(s.name, "channels", "a channel does not hold " + Thousands(s.samples) + " codes 0 to 4095");
    if (s.next < 0 || static_cast<size_t>(s.next) >= seq.segments.size()) add(s.name, "next", "names no segment");
    if (s.repeat > static_cast<uint32_t>(R::kRepeat.max)) add(s.name, "repeat", "is not " + R::kRepeat.Describe());
    if (s.lead > R::kBlockValue.max || s.trail > R::kBlockValue.max) add(s.name, "lead", "a block value above 4095");
    for (const Marker& m : s.markers)
      if (m.sample < 0 || m.sample >= s.samples) add(s.name, "markers", "a marker outside the segment");
    // Stops at the first bad segment, because its end is unreliable and every later start would be
    // reported as wrong too.
    if (!wrong.empty()) break;
    start = s.end();
  }
  if (wrong.empty() && !R::kChainWords.Holds(seq.words()))
    add({}, "segments", "the chain's " + Thousands(seq.words()) + " words do not fit the memory");
  if (!wrong.empty()) throw SequenceError(std::move(wrong));
}

// Blocks and samples are assigned first, and end fields and markers ORed in afterwards. In the
// other order the assignments would wipe the side bits out.
MemoryImage ComposeImage(const ResolvedSequence& seq) {
  CheckResolved(seq);
  MemoryImage image;
  image.first = 0;
  image.words.resize(static_cast<size_t>(seq.words()));
  uint16_t* w = image.words.data();
  for (const ResolvedSegment& s : seq.segments) {
    std::fill(w + s.start, w + s.data_start(), s.lead);
    std::fill(w + s.data_end(), w + s.end(), s.trail);
    const uint16_t* ch[kChannels];
    for (int c = 0; c < kChannels; ++c) ch[c] = s.channels[static_cast<size_t>(c)].data();
    uint16_t* row = w + s.data_start();
    // One row per pair of samples: in row k a channel's first lane takes sample 2k and its second
    // lane sample 2k + 1. Chain sample counts are multiples of 8, so no odd sample is left over.
    for (int64_t k = 0; k < s.samples / 2; ++k, row += kRowWords) {
      for (int c = 0; c < kChannels; ++c) {
        row[kLanes[c].first] = ch[c][2 * k];
        row[kLanes[c].second] = ch[c][2 * k + 1];
      }
    }
  }
  for (const ResolvedSegment& s : seq.segments) {
    // Row 2 before an end is the first of the three command rows, 48 words ahead of it. For an
    // untriggered segment the trailing pointer is passed but not written to.
    SegmentFields(w + CommandRow(s.data_end(), 2), w + CommandRow(s.end(), 2), seq, s);
    SegmentMarkers(w, s);
  }
  return image;
}

// Gives the end fields of one segment without composing the image, through the same SegmentFields
// as ComposeImage, so the two agree. An index outside the list throws std::out_of_range. The
// buffers hold field bits only, neither samples nor block values.
CommandRowFields CommandRowsOf(const ResolvedSequence& seq, int segment) {
  // Only what this segment's fields use is checked: the update calls it for
  // every segment of a sequence it has checked whole.
  const ResolvedSegment& s = seq.segments.at(static_cast<size_t>(segment));
  if (s.next < 0 || static_cast<size_t>(s.next) >= seq.segments.size())
    throw SequenceError({Problem{s.name, "next", {}, 0, "names no segment", true, {}}});
  CommandRowFields f;
  SegmentFields(f.data.data(), f.trailing.data(), seq, s);
  return f;
}

const char* PartName(WordPlace::Part part) {
  switch (part) {
    case WordPlace::Part::kLead: return "lead";
    case WordPlace::Part::kData: return "data";
    case WordPlace::Part::kTrailing: return "trailing";
    case WordPlace::Part::kOutside: return "outside";
  }
  return "?";
}

WordPlace PlaceOfWord(const ResolvedSequence& seq, int64_t word) {
  WordPlace p;
  // A word outside the chain gives the default place; this also covers an empty sequence, where
  // there is no segment to step back to.
  if (word < 0 || word >= seq.words()) return p;
  // Finds the first segment that starts after the word; the one before it holds the word. With
  // starts 0 and 192, word 200 finds the end of the list and so the second segment. The first
  // start is 0, so there is always one to step back to.
  const auto it = std::upper_bound(seq.segments.begin(), seq.segments.end(), word,
                                   [](int64_t w, const ResolvedSegment& s) { return w < s.start; });
  const ResolvedSegment& s = *(it - 1);
  p.segment = static_cast<int>(it - 1 - seq.segments.begin());
  p.row_word = static_cast<int>(word % kRowWords);
  if (word < s.data_start()) {
    p.part = WordPlace::Part::kLead;
  } else if (word < s.data_end()) {
    p.part = WordPlace::Part::kData;
    const LaneWord lane = LaneAt(p.row_word);
    p.channel = lane.channel;
    // Row 3 of the data holds samples 6 and 7, and the lane decides between them.
    p.sample = 2 * ((word - s.data_start()) / kRowWords) + (lane.second ? 1 : 0);
    p.command_row = word >= CommandRow(s.data_end(), 2);
  } else {
    p.part = WordPlace::Part::kTrailing;
    // Only a triggered segment has end fields in its trailing block, so for the others a side bit
    // there is not called an end field.
    p.command_row = s.trigger && word >= CommandRow(s.end(), 2);
  }
  return p;
}

// ---- from a card's memory

Sequence SequenceFromImage(const MemoryImage& image, std::vector<Problem>* notes) {
  // Rebuilds a Sequence from what the decoder finds. A memory without a program throws whether or
  // not notes is given. Later trouble is only noted and the sequence is returned, so a caller has
  // to look for errors among the notes.
  std::vector<Problem> found;
  auto note = [&](std::string segment, std::string text, bool error) {
    Problem p;
    p.segment = std::move(segment);
    p.text = std::move(text);
    p.error = error;
    found.push_back(std::move(p));
  };
  const Program prog = Decode(image);
  int last = -1;
  // Everything up to the last reached segment is kept, also segments in between that are not
  // reached, because the chain must stay back to back for the start words to match.
  for (const Segment& seg : prog.segments)
    if (seg.reached) last = std::max(last, seg.index);
  if (prog.segments.empty() || last < 0) {
    note({}, prog.findings.empty() ? "the memory holds no waveform program" : prog.findings.front().text, true);
    throw SequenceError(std::move(found));
  }
  auto name_of = [](int i) { return "s" + std::to_string(i + 1); };
  Sequence seq;
  for (int i = 0; i <= last; ++i) {
    const Segment& seg = prog.segments[static_cast<size_t>(i)];
    SequenceSegment s;
    s.name = name_of(i);
    // A segment needs a lead, data and an end it leaves by. One that lacks them is noted and added
    // with its name only, which keeps list positions and decoder indices in step.
    if (seg.lead < 0 || seg.data < 0 || seg.leaving < 0 || !prog.stretches[static_cast<size_t>(seg.leaving)].has_end) {
      note(s.name, "words " + Thousands(seg.start) + " to " + Thousands(seg.end - 1) + " are not a segment of a chain", true);
      seq.segments.push_back(std::move(s));
      continue;
    }
    s.samples = seg.samples_per_channel();
    const auto lanes = AllChannelSamples(image, seg.data_start, seg.data_end);
    for (int c = 0; c < kChannels; ++c) {
      const std::vector<uint16_t>& v = lanes[static_cast<size_t>(c)];
      // A channel at mid scale throughout is what a channel without a source produces, so it is
      // left out.
      if (std::all_of(v.begin(), v.end(), [](uint16_t x) { return x == kMidScale; })) continue;
      ChannelSource& src = s.channels[static_cast<size_t>(c)];
      src.kind = ChannelSource::Kind::kValues;
      src.values.assign(v.begin(), v.end());
    }
    s.lead = seg.lead_value & kSampleMask;
    // Without a trailing part that the decoder sees, mid scale is assumed. If the memory holds
    // something else there, the comparison below brings it out.
    s.trail = seg.has_trailing() ? (seg.trail_value & kSampleMask) : kMidScale;
    s.trigger = seg.triggered;
    const Stretch& leave = prog.stretches[static_cast<size_t>(seg.leaving)];
    s.repeat = leave.fields.repeat;
    if (seg.next_segment < 0 || seg.next_segment > last) {
      note(s.name, "its next block " + Thousands(leave.fields.next_block) + " leads to no segment of the chain", true);
    } else {
      // The link that Checker assumes when no "next" is given. Only a different one is written
      // out, so a plain chain reads back without any.
      const int following = i == last ? 0 : i + 1;
      if (seg.next_segment != following) s.next = name_of(seg.next_segment);
    }
    const std::vector<uint8_t> marks = RowMarkerNibbles(image, seg.data_start, seg.data_end);
    for (size_t k = 0; k < marks.size(); ++k)
      if (marks[k] != 0) s.markers.push_back({static_cast<int64_t>(2 * k), marks[k] >> 4, marks[k] & 0xF});
    seq.segments.push_back(std::move(s));
  }
  if (!HasErrors(found)) {
    // What the rebuilt sequence would write against what the memory holds:
    // anything the model cannot say (uneven blocks, odd fields) shows here.
    std::vector<Problem> problems;
    ResolvedSequence r;
    problems = CheckSequence(seq, &r);
    if (HasErrors(problems)) {
      for (Problem& p : problems) found.push_back(std::move(p));
    } else {
      // Composes the rebuilt sequence again and compares it with the memory. Differences are
      // warnings: the sequence can be used but would not write exactly the same words.
      const MemoryImage expected = ComposeImage(r);
      const SequenceVerify v = CompareSequence(r, expected, image);
      for (const SequenceDifference& d : v.first)
        note(d.segment, "the memory differs from what this sequence writes: " + d.text, false);
      if (v.differences > static_cast<int64_t>(v.first.size()))
        note({}, Thousands(v.differences) + " words in all differ from what this sequence writes", false);
    }
  }
  if (last + 1 < static_cast<int>(prog.segments.size())) {
    const Segment& after = prog.segments[static_cast<size_t>(last + 1)];
    note({}, "words from " + Thousands(after.start) + " on hold " + Thousands(static_cast<int64_t>(prog.segments.size()) - last - 1) +
                 " more segment(s) that the play path never reaches; they are left out",
         false);
  }
  if (notes != nullptr) notes->insert(notes->end(), found.begin(), found.end());
  return seq;
}

// ---- verify

SequenceVerify CompareSequence(const ResolvedSequence& seq, const MemoryImage& expected, const MemoryImage& card) {
  // Compares whole words over the range of the expected image, side bits included. Words of the
  // card beyond that range are not looked at.
  SequenceVerify v;
  const int64_t end = expected.end();
  v.compared = end - expected.first;
  for (int64_t w = expected.first; w < end; ++w) {
    const uint16_t want = expected.at(w);
    // A word the card image does not hold is taken as the complement of the expected one, so it
    // counts as a difference instead of being skipped. The text then shows that complement as the
    // value read.
    const uint16_t got = card.Holds(w) ? card.at(w) : static_cast<uint16_t>(~want);
    if (want == got) continue;
    ++v.differences;
    // Only the first differences are kept with their text, but the count goes on to the end, so
    // differences may exceed first.size().
    if (v.first.size() >= kMaxDifferencesKept) continue;
    SequenceDifference d;
    d.word = w;
    d.expected = want;
    d.read = got;
    d.place = PlaceOfWord(seq, w);
    char values[64];
    std::snprintf(values, sizeof values, "expected 0x%04X, read 0x%04X", want, got);
    std::string at;
    if (d.place.segment >= 0) {
      d.segment = seq.segments[static_cast<size_t>(d.place.segment)].name;
      at = "segment " + Quoted(d.segment) + ", ";
      if (d.place.part == WordPlace::Part::kData)
        at += "channel " + std::to_string(d.place.channel) + ", sample " + Thousands(d.place.sample);
      else
        at += std::string(PartName(d.place.part)) + " block";
      // The XOR shows which bits differ. If a side bit is among them, the place decides whether it
      // is called an end field or a side nibble.
      if ((want ^ got) & kSideMask) at += d.place.command_row ? " (end fields)" : " (side nibble)";
    }
    d.text = at + (at.empty() ? "" : ", ") + "word " + Thousands(w) + ": " + values;
    v.first.push_back(std::move(d));
  }
  return v;
}

// ---- preview

const char* PlayEventName(PlayEventKind kind) {
  switch (kind) {
    case PlayEventKind::kSegmentEntered: return "segment";
    case PlayEventKind::kRepeat: return "repeat";
    case PlayEventKind::kWaitingForTrigger: return "waiting";
    case PlayEventKind::kTriggered: return "triggered";
    case PlayEventKind::kStopped: return "stopped";
  }
  return "?";
}

namespace {

// The sequencer as kPlayAssumptions states it, over a decoded image.
class Player {
 public:
  // Holds the image, the program and the triggers by reference, so these must outlive the player.
  // Segments without a given name get "s1", "s2" and so on, the same names SequenceFromImage uses.
  Player(const MemoryImage& image, const Program& prog, std::vector<std::string> names, const Triggers& triggers)
      : im_(image), p_(prog), triggers_(triggers) {
    r_.segment_names = std::move(names);
    for (size_t i = r_.segment_names.size(); i < prog.segments.size(); ++i)
      r_.segment_names.push_back("s" + std::to_string(i + 1));
    r_.assumptions = kPlayAssumptions;
  }

  // Moves from stretch to stretch as the end fields say until n samples are out. It hands its
  // result away by move, so a player serves for one run.
  Rendering Run(int64_t n) {
    n = std::max<int64_t>(n, 0);
    r_.samples = n;
    for (auto& c : r_.channels) c.reserve(static_cast<size_t>(n));
    r_.markers.reserve(static_cast<size_t>(n));
    const auto& st = p_.stretches;
    if (st.empty() || n == 0) {
      Fill(n);
      return std::move(r_);
    }
    // Counted per stretch because the repeat count belongs to the end that carries it; one
    // segment's loops leave the others' counts alone.
    std::vector<uint32_t> used(st.size(), 0);  // repeats used, per end
    int cur = 0;
    Event(PlayEventKind::kSegmentEntered, st[0].segment, 0, "entered");
    while (Now() < n) {
      const Stretch& s = st[static_cast<size_t>(cur)];
      const Segment& seg = p_.segments[static_cast<size_t>(s.segment)];
      // The wait comes before the lead block is played, and the block's own rows follow once the
      // trigger has come. false means n was reached while waiting.
      if (s.kind == StretchKind::kLead && seg.triggered && !Wait(s, n)) break;
      for (int64_t row = s.start; row < s.end && Now() < n; row += kRowWords) Row(row, n);
      if (Now() >= n) break;
      int to = -1;
      if (s.has_end) {
        const uint32_t k = used[static_cast<size_t>(cur)];
        // The count is of extra passes: repeat 2 plays the stretch three times, with events "1 of
        // 2" and "2 of 2" between them.
        if (k < s.fields.repeat) {
          used[static_cast<size_t>(cur)] = k + 1;
          to = p_.StretchStartingAt(int64_t{s.fields.loop_block} * kBlockWords);
          if (to >= 0) {
            PlayEvent e;
            e.sample = Now();
            e.kind = PlayEventKind::kRepeat;
            e.segment = s.segment;
            e.repeat = k + 1;
            e.text = "segment " + Quoted(Name(s.segment)) + " repeat " + std::to_string(k + 1) + " of " +
                     std::to_string(s.fields.repeat);
            r_.events.push_back(std::move(e));
          }
        } else {
          // Set back when the end is left, so the segment repeats in full again when the chain
          // comes round to it.
          used[static_cast<size_t>(cur)] = 0;
          to = p_.StretchStartingAt(int64_t{s.fields.next_block} * kBlockWords);
          // Going into a trailing block stays within the same segment, so no segment is reported
          // as entered.
          if (to >= 0 && st[static_cast<size_t>(to)].kind != StretchKind::kTrailing)
            Event(PlayEventKind::kSegmentEntered, st[static_cast<size_t>(to)].segment, 0, "entered");
        }
      } else if (static_cast<size_t>(cur) + 1 < st.size() && st[static_cast<size_t>(cur) + 1].start == s.end) {
        // A stretch without an end field runs on into the next one, provided that one starts right
        // where it ends.
        to = cur + 1;
      }
      if (to < 0) {
        Event(PlayEventKind::kStopped, s.segment, 0, "ends where no stretch starts: output stops");
        break;
      }
      cur = to;
    }
    Fill(n);
    return std::move(r_);
  }

 private:
  // The time is the number of samples put out so far. Markers are pushed last for each sample,
  // after all the channels, so an event is stamped with the sample about to be played.
  int64_t Now() const { return static_cast<int64_t>(r_.markers.size()); }
  const std::string& Name(int segment) const { return r_.segment_names[static_cast<size_t>(segment)]; }

  void Event(PlayEventKind kind, int segment, int64_t repeat, const std::string& what) {
    PlayEvent e;
    e.sample = Now();
    e.kind = kind;
    e.segment = segment;
    e.repeat = repeat;
    e.text = "segment " + Quoted(Name(segment)) + " " + what;
    r_.events.push_back(std::move(e));
  }

  void Row(int64_t row, int64_t n) {
    const uint16_t* w = im_.words.data() + (row - im_.first);
    // Both nibbles packed into a byte, first one on top: 3 and 5 give 0x35. They hold for both
    // samples of the row.
    const uint8_t marks = static_cast<uint8_t>(((w[kMarkerWords[0]] >> 12) << 4) | (w[kMarkerWords[1]] >> 12));
    // The test against n allows stopping in the middle of a row, so an odd length comes out exact.
    for (int half = 0; half < 2 && Now() < n; ++half) {
      for (int c = 0; c < kChannels; ++c)
        r_.channels[static_cast<size_t>(c)].push_back(w[half == 0 ? kLanes[c].first : kLanes[c].second] & kSampleMask);
      r_.markers.push_back(marks);
    }
  }

  // Holds the lead block's values until a trigger; false when none comes.
  bool Wait(const Stretch& lead, int64_t n) {
    const int64_t from = Now();
    int64_t until = from;
    if (!triggers_.at_once) {
      while (next_trigger_ < triggers_.times.size() && triggers_.times[next_trigger_] < from) ++next_trigger_;
      // Each trigger is used once, and those that came while the program was playing were passed
      // over above. INT64_MAX stands for no trigger left, which makes the wait run to the end of
      // the preview.
      until = next_trigger_ < triggers_.times.size() ? triggers_.times[next_trigger_++] : INT64_MAX;
    }
    if (until == from) {
      Event(PlayEventKind::kTriggered, lead.segment, 0, "triggered at once");
      return true;
    }
    Event(PlayEventKind::kWaitingForTrigger, lead.segment, 0, "waits for a trigger");
    const uint16_t* w = im_.words.data() + (lead.start - im_.first);
    while (Now() < std::min(until, n)) {
      // The values held are those of the first lanes in the lead block's first row; the side bits
      // are masked off and markers stay 0 while waiting.
      for (int c = 0; c < kChannels; ++c) r_.channels[static_cast<size_t>(c)].push_back(w[kLanes[c].first] & kSampleMask);
      r_.markers.push_back(0);
    }
    // A trigger that falls on or after the last sample asked for is not reported, since nothing of
    // it would be visible.
    if (Now() >= n) return false;
    Event(PlayEventKind::kTriggered, lead.segment, 0, "triggered");
    return true;
  }

  // After a stop: the last values stay.
  void Fill(int64_t n) {
    while (Now() < n) {
      // A channel that has played nothing yet has no last value and gets 0. That is the case when
      // the image holds no program.
      for (auto& c : r_.channels) c.push_back(c.empty() ? 0 : c.back());
      r_.markers.push_back(0);
    }
  }

  const MemoryImage& im_;
  const Program& p_;
  const Triggers& triggers_;
  // Moves forward only, so the trigger times have to be in ascending order.
  size_t next_trigger_ = 0;
  Rendering r_;
};

}  // namespace

namespace {

// The samples are held in memory for every channel, so the length is limited before anything is
// decoded or reserved.
void CheckRenderSamples(int64_t samples) {
  if (samples < 0 || samples > kMaxRenderSamples)
    throw SequenceError({Problem{{}, "samples", {}, 0,
                                 "a preview of " + Thousands(samples) + " samples: give 0 to " + Thousands(kMaxRenderSamples),
                                 true, {}}});
}

}  // namespace

// Plays memory as it was read, without needing it to be a chain this program could write. No names
// are known here, so the player supplies its own.
Rendering RenderImage(const MemoryImage& image, int64_t samples, const Triggers& triggers) {
  CheckRenderSamples(samples);
  const Program prog = Decode(image);
  return Player(image, prog, {}, triggers).Run(samples);
}

Rendering RenderSequence(const ResolvedSequence& seq, int64_t samples, const Triggers& triggers) {
  CheckRenderSamples(samples);
  // Composed and decoded again rather than played from the sequence, so the preview follows the
  // same words the card would get. This throws a SequenceError if the sequence breaks a rule of
  // CheckResolved.
  const MemoryImage image = ComposeImage(seq);
  const Program prog = Decode(image);
  std::vector<std::string> names;
  for (const ResolvedSegment& s : seq.segments) names.push_back(s.name);
  return Player(image, prog, std::move(names), triggers).Run(samples);
}

}  // namespace kv6420::core
