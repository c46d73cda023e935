/*
 * Reads the JSON text of a sequence and returns the one segment it describes, ready to load.
 * Checks run from the outside in: format and version, clock, the segment's own fields, then each
 * named channel, whose samples come from a list of values, a computed shape or a file. Channels
 * with equal samples are gathered under one mask, and channels nobody named join in at mid-scale,
 * so the result covers all eight. The first fault ends the read through an ArgumentError that
 * names its place, and the caller then gets no partial result.
 */
#include "tango/sequence_json.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>

#include "core/card_rules.h"
#include "core/files.h"
#include "core/session.h"
#include "core/waveform_files.h"

namespace kv6420::tango {
namespace {

namespace rules = core::rules;
using rules::ArgumentError;

// Being noreturn, it lets callers carry on below a check as if the check had held, without a
// return or a dummy value.
[[noreturn]] void Refuse(const std::string& where, const std::string& why) {
  throw ArgumentError("sequence", where, why);
}

// An integer field; JSON numbers are doubles, so a fraction is refused rather than cut.
int64_t WholeNumber(const QJsonValue& v, const std::string& where) {
  // A missing key arrives here as an undefined value and is refused the same way, so a required
  // field such as "samples" needs no check of its own.
  if (!v.isDouble()) Refuse(where, "must be a number");
  const double d = v.toDouble();
  // 9.0e15 lies just below 2^53, up to which a double holds every integer exactly, so the cast
  // below loses nothing. 3.0 passes; 2.5 is refused because its floor is 2.
  if (d != std::floor(d) || std::fabs(d) > 9.0e15) Refuse(where, "must be a whole number");
  return static_cast<int64_t>(d);
}

// Only an absent key takes the fallback. A key that is there with null or a string is refused, so
// a mistyped value can't quietly turn into the default.
double Number(const QJsonObject& o, const char* key, double fallback, const std::string& where) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined()) return fallback;
  if (!v.isDouble() || !std::isfinite(v.toDouble())) Refuse(where + "." + key, "must be a number");
  return v.toDouble();
}

// The rule WAV and CSV samples follow: floor(x * 2048) + 2048, clipped.
uint16_t FullScaleCode(double x) {
  // -1 gives 0, 0 gives 2048 and 0.5 gives 3072. Full scale 1 gives 4096, one more than 12 bits
  // hold, so the clamp brings it to 4095. Zero is thus one code above the 2047 that unnamed
  // channels get.
  const double code = std::floor(x * 2048.0) + 2048.0;
  return static_cast<uint16_t>(std::clamp(code, 0.0, 4095.0));
}

// `cycles` counts periods over the whole segment, not per second, so the clock plays no part here.
// The shape's name is first looked at inside the sample loop, so the first sample is what refuses
// an unknown or missing one.
std::vector<uint16_t> Shape(const QJsonObject& src, int64_t n, const std::string& where) {
  const std::string shape = src.value("shape").toString().toStdString();
  const double cycles = Number(src, "cycles", 1.0, where);
  const double amplitude = Number(src, "amplitude", 1.0, where);
  const double offset = Number(src, "offset", 0.0, where);
  // Degrees become a fraction of a period: 90 gives 0.25, which starts a sine at its peak.
  const double phase = Number(src, "phase", 0.0, where) / 360.0;
  const double duty = Number(src, "duty", 0.5, where);
  if (cycles < 0) Refuse(where + ".cycles", "must not be negative");
  // Amplitude and offset are limited one by one, not their sum. Amplitude 1 with offset 0.5
  // reaches 1.5, and FullScaleCode flattens that part at 4095.
  if (amplitude < 0 || amplitude > 1) Refuse(where + ".amplitude", "must lie in 0..1 (a fraction of full scale)");
  if (offset < -1 || offset > 1) Refuse(where + ".offset", "must lie in -1..1 (a fraction of full scale)");
  if (duty <= 0 || duty >= 1) Refuse(where + ".duty", "must lie between 0 and 1");
  std::vector<uint16_t> out(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    // Dividing by n rather than n - 1 leaves out the end point, which is the first point of the
    // next pass. With whole cycles the segment then follows itself without a doubled sample: for n
    // = 8 and one cycle, t runs from 0 to 0.875.
    const double t = cycles * static_cast<double>(k) / static_cast<double>(n) + phase;
    // Taking the floor, not cutting towards zero, keeps f in 0..1 for a negative phase too: t =
    // -0.25 gives 0.75.
    const double f = t - std::floor(t);  // position within the period
    double x;
    // The sine repeats by itself and takes t; square and triangle need f. The triangle starts at
    // -1, reaches 1 at f = 0.5 and falls back to -1. Only the square uses `duty`.
    if (shape == "sine") x = std::sin(2 * std::numbers::pi * t);
    else if (shape == "square") x = f < duty ? 1.0 : -1.0;
    else if (shape == "triangle") x = f < 0.5 ? 4 * f - 1 : 3 - 4 * f;
    else if (shape == "dc") x = 0;
    else Refuse(where + ".shape", "'" + shape + "' is not a shape this server makes (sine, square, triangle, dc)");
    out[static_cast<size_t>(k)] = FullScaleCode(offset + amplitude * x);
  }
  return out;
}

// A `file` source: only inside `root`, whatever links or ".." the name holds.
std::vector<uint16_t> FileSamples(const QJsonObject& src, int64_t n, const std::string& root, const std::string& where) {
  namespace fs = std::filesystem;
  if (root.empty())
    Refuse(where + ".file", "file sources are off: set the device property SequenceDirectory to the folder they may come from");
  const std::string name = src.value("file").toString().toStdString();
  std::error_code ec;
  // canonical() fails if the folder doesn't exist, while weakly_canonical() below accepts a name
  // whose last parts are missing. A file that isn't there therefore passes the place check and is
  // left to the readers.
  const fs::path base = fs::canonical(root, ec);
  if (ec) Refuse(where + ".file", "SequenceDirectory " + root + " cannot be read: " + ec.message());
  const fs::path path = fs::weakly_canonical(base / name, ec);
  // Compares whole path components, not text, so a root /data/seq doesn't let in /data/seq2/a.csv.
  // The file lies inside when all of `base` was matched. An absolute name would replace `base` in
  // the join above, so it is refused even if it points into the folder.
  const auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (ec || b != base.end() || fs::path(name).is_absolute()) Refuse(where + ".file", "'" + name + "' lies outside SequenceDirectory " + root);
  const int64_t channel = src.contains("channel") ? WholeNumber(src.value("channel"), where + ".channel") : 1;
  std::vector<uint16_t> samples;
  try {
    if (core::WaveformFileKindOf(path.string()) == core::WaveformFileKind::kText) {
      if (channel != 1) Refuse(where + ".channel", "a text file has one channel");
      samples = core::ReadWaveformFile(QString::fromStdString(path.string())).samples;
    } else {
      // This reader reports trouble in its result and the text reader throws FileError; both end
      // as a refusal at the same `file` place.
      const core::WaveformFileData data = core::ReadWaveformDataFile(path.string(), core::SampleScaling::kFullScale);
      if (!data.ok()) Refuse(where + ".file", name + ": " + data.report.error);
      if (channel < 1 || channel > data.report.channels)
        Refuse(where + ".channel", "the file has " + std::to_string(data.report.channels) + " channel(s)");
      const auto c = data.channel(static_cast<int>(channel - 1));
      samples.assign(c.begin(), c.end());
    }
  } catch (const core::FileError& e) {
    Refuse(where + ".file", e.what());
  }
  // Samples are neither padded nor cut: the file has to hold exactly as many as the segment.
  if (static_cast<int64_t>(samples.size()) != n)
    Refuse(where + ".file", name + " holds " + std::to_string(samples.size()) + " samples, the segment " + std::to_string(n));
  return samples;
}

}  // namespace

SegmentLoad ReadSegmentJson(const std::string& text, const std::string& file_root) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  if (error.error != QJsonParseError::NoError)
    Refuse("byte " + std::to_string(error.offset), "not JSON: " + error.errorString().toStdString());
  if (!doc.isObject()) Refuse("", "a sequence is a JSON object");
  const QJsonObject root = doc.object();
  if (root.value("format").toString() != "kv6420-sequence") Refuse("format", "must be \"kv6420-sequence\"");
  // Compared as a JSON value, so the string "1" or a missing version is refused as well.
  if (root.value("version") != QJsonValue(1)) Refuse("version", "must be 1");

  SegmentLoad load;
  if (root.contains("clock")) {
    const int64_t hz = WholeNumber(root.value("clock"), "clock");
    // The range check comes before the cast, which would otherwise wrap a negative or oversized
    // number into 32 bits.
    rules::CheckClock(hz, "clock");
    load.clock = static_cast<uint32_t>(hz);
  }
  // toArray() gives an empty array for a missing or wrongly typed entry, so those are refused here
  // as zero segments.
  const QJsonArray segments = root.value("segments").toArray();
  if (segments.size() != 1)
    Refuse("segments", "this server loads one segment; the sequence has " + std::to_string(segments.size()));
  if (!segments[0].isObject()) Refuse("segments[0]", "a segment is a JSON object");
  const QJsonObject seg = segments[0].toObject();
  load.name = seg.value("name").toString().toStdString();
  const std::string at = "segment '" + load.name + "'";
  if (load.name.empty()) Refuse("segments[0].name", "a segment needs a name");

  load.samples = WholeNumber(seg.value("samples"), at + ".samples");
  // Both ranges must hold, and before the channels are read: Shape and the mid-scale lane allocate
  // this many samples.
  rules::kChainSamples.Check(load.samples, at + ".samples");
  rules::kSegmentSamples.Check(load.samples, at + ".samples");
  if (seg.contains("trigger")) {
    // toBool() would turn a string or a number into false without a word, hence the type check
    // first.
    if (!seg.value("trigger").isBool()) Refuse(at + ".trigger", "must be true or false");
    load.triggered = seg.value("trigger").toBool();
  }
  // One segment plays on its own: it follows itself, and its lead and trail
  // are the mid-scale blocks a single download writes.
  if (seg.contains("next") && seg.value("next").toString().toStdString() != load.name)
    Refuse(at + ".next", "a single segment can only follow itself");
  for (const char* key : {"lead", "trail"})
    if (seg.contains(key) && WholeNumber(seg.value(key), at + "." + key) != rules::kMidScale)
      Refuse(at + "." + key, "other than 2047 needs the chain loader");
  if (seg.contains("repeat")) rules::kRepeat.Check(WholeNumber(seg.value("repeat"), at + ".repeat"), at + ".repeat");
  if (!seg.value("markers").toArray().isEmpty()) Refuse(at + ".markers", "markers need the chain loader");

  const QJsonObject channels = seg.value("channels").toObject();
  if (channels.isEmpty()) Refuse(at + ".channels", "name at least one channel");
  std::map<std::vector<uint16_t>, uint32_t> lanes;  // samples -> channel mask
  uint32_t named = 0;
  for (auto it = channels.begin(); it != channels.end(); ++it) {
    const std::string where = at + ".channels." + it.key().toStdString();
    bool number = false;
    const int c = it.key().toInt(&number);
    if (!number || !rules::kChannel.Holds(c)) Refuse(where, "channels are \"1\" to \"8\"");
    if (!it.value().isObject()) Refuse(where, "a channel is an object with one source");
    const QJsonObject src = it.value().toObject();
    const int sources = src.contains("values") + src.contains("shape") + src.contains("file");
    if (sources != 1) Refuse(where, "give exactly one of values, shape, file");
    std::vector<uint16_t> samples;
    if (src.contains("values")) {
      const QJsonArray values = src.value("values").toArray();
      if (values.size() != load.samples)
        Refuse(where + ".values", "holds " + std::to_string(values.size()) + " values, the segment " +
                                      std::to_string(load.samples) + " samples");
      samples.reserve(static_cast<size_t>(values.size()));
      for (qsizetype k = 0; k < values.size(); ++k) {
        const std::string place = where + ".values[" + std::to_string(k) + "]";
        const int64_t v = WholeNumber(values[k], place);
        rules::kSampleValue.Check(v, place);
        samples.push_back(static_cast<uint16_t>(v));
      }
    } else if (src.contains("shape")) {
      samples = Shape(src, load.samples, where);
    } else {
      samples = FileSamples(src, load.samples, file_root, where);
    }
    // Equal samples meet at one map key and only add their bit: channels 1 and 3 alike give mask
    // 5. The lanes come out in the order of their samples, not of their channels.
    lanes[samples] |= 1u << (c - 1);
    named |= 1u << (c - 1);
  }
  // With channels 1 and 3 named, the mask here is FAh. The |= matters: a named channel that is
  // itself all mid-scale already has this key, and its bit must stay.
  if (named != 0xFF) lanes[std::vector<uint16_t>(static_cast<size_t>(load.samples), rules::kMidScale)] |= 0xFFu & ~named;
  for (auto& [samples, mask] : lanes) load.lanes.push_back({mask, samples});
  return load;
}

}  // namespace kv6420::tango
