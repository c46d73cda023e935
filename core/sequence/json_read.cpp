// Reading a sequence file: its form checked, each problem placed on the line
// of its field.
#include "core/sequence/json_read.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>

#include "core/files.h"
#include "core/sequence/internal.h"
#include "core/sequence/json_lines.h"

namespace kv6420::core {

namespace {

using internal::Place;

// Turns the JSON text of a sequence file into a Sequence and gathers what is wrong with its form,
// each problem with its line where one is known. ReadSequenceFile loads the bytes and
// ParseSequenceJson runs one Parser over them, which goes from the top-level object down through
// segments to channels, markers and shapes. Problems that make the whole file unusable go through
// Fatal and end the run; the others go through Add and reading continues, so that one pass reports
// them together. The lines come from a scan of the same text, which is made only once the text has
// parsed.
int LineOf(const QByteArray& text, int64_t offset) {
  offset = std::clamp<int64_t>(offset, 0, text.size());
  return 1 + static_cast<int>(std::count(text.constData(), text.constData() + offset, '\n'));
}

// 17 significant digits tell any two doubles apart, and a whole number such as 5000 still prints
// without a decimal point.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// One parser reads one text. It refers to the caller's text and problem list without copying them,
// so both must outlive it.
class Parser {
 public:
  Parser(const QByteArray& text, const std::string& source, std::vector<Problem>& problems)
      : text_(text), source_(source), problems_(problems) {}

  // The checks run from the coarsest to the finest: JSON, object, repeated keys, format, version,
  // then content. A file of another version is therefore turned away before its keys are judged by
  // this version's list.
  Sequence Run(const std::string& base_dir, const FilePolicy& policy) {
    Sequence seq;
    seq.source = source_;
    seq.base_dir = base_dir;
    seq.files = policy;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text_, &err);
    if (err.error != QJsonParseError::NoError) {
      Fatal(seq, LineOf(text_, err.offset), "not JSON: " + err.errorString().toStdString() + " (byte " +
                                                std::to_string(err.offset) + ")");
      return seq;
    }
    if (!doc.isObject()) {
      Fatal(seq, 1, "a sequence file is a JSON object with \"format\": \"kv6420-sequence\"");
      return seq;
    }
    // Needs text that has parsed. Problems raised before this point work out their own line, since
    // Line() gives 0 until the scan exists.
    lines_ = SequenceFileLines::Scan(text_);
    seq.lines = lines_;
    if (!lines_->duplicates().empty()) {
      // Which of the two was meant is not for the reader to guess.
      for (const SequenceFileLines::Duplicate& d : lines_->duplicates()) {
        Fatal(seq, d.line, "the key is given twice in one object (first at line " + std::to_string(d.first_line) +
                               "); give each key once", d.key);
      }
      // With 12 repeated keys, ten are named with their lines and this adds the total, with no
      // line of its own.
      if (lines_->duplicate_count() > static_cast<int64_t>(SequenceFileLines::kDuplicatesKept))
        Fatal(seq, 0, std::to_string(lines_->duplicate_count()) + " keys in all are given twice in one object");
      return seq;
    }
    const QJsonObject top = doc.object();
    if (top.value("format").toString() != QLatin1String(kSequenceFormat)) {
      Fatal(seq, Line({-1, "format"}),
            std::string("this is not a sequence file: it needs \"format\": \"") + kSequenceFormat + "\"", "format");
      return seq;
    }
    const QJsonValue version = top.value("version");
    if (!version.isDouble() || version.toDouble() != kSequenceVersion) {
      Fatal(seq, Line({-1, "version"}),
            version.isUndefined()
                ? "the file says no version: a sequence file says \"version\": " + std::to_string(kSequenceVersion)
                : "this file is version " + (version.isDouble() ? Number(version.toDouble()) : std::string("?")) +
                      "; this program reads version " + std::to_string(kSequenceVersion) + " files",
            "version");
      return seq;
    }
    // An unknown key is reported but does not end the run. "$schema" passes without a message.
    for (auto it = top.begin(); it != top.end(); ++it) {
      const QString k = it.key();
      if (k != "format" && k != "version" && k != "clock" && k != "segments" && k != "$schema")
        Add({-1, k.toStdString()}, "unknown key (known: format, version, clock, segments)");
    }
    if (top.contains("clock")) {
      int64_t hz = 0;
      if (Integer(top.value("clock"), {-1, "clock"}, &hz)) seq.clock = hz;
    }
    const QJsonValue segs = top.value("segments");
    if (!segs.isArray()) {
      Fatal(seq, Line({-1, "segments"}),
            segs.isUndefined() ? "the file has no \"segments\": give a list of segments" : "must be a list of segments",
            "segments");
      return seq;
    }
    const QJsonArray list = segs.toArray();
    seq.segments.reserve(static_cast<size_t>(list.size()));
    // Each list entry yields a segment, even one that is not an object, so that index i means the
    // same entry here, in the problems and in the line scan.
    for (qsizetype i = 0; i < list.size(); ++i) seq.segments.push_back(Segment(list[i], static_cast<int>(i)));
    return seq;
  }

 private:
  int Line(const Place& at) const {
    return lines_ ? lines_->Line(at.segment, at.key, at.channel, at.item, at.element) : 0;
  }

  // Records the problem and marks the sequence unreadable, but does not stop anything itself: the
  // caller has to return.
  void Fatal(Sequence& seq, int line, std::string text, std::string key = {}) {
    Problem p;
    p.key = key;
    p.field = std::move(key);
    p.file = source_;
    p.line = line;
    p.text = std::move(text);
    problems_.push_back(std::move(p));
    seq.unreadable = true;
  }

  // The segment's name is taken from name_, so that must already belong to the segment being read.
  // An empty `field` means the path is built from the place; a caller passes its own when the
  // place cannot express it.
  void Add(const Place& at, std::string text, std::string field = {}) {
    Problem p;
    p.segment_index = at.segment;
    if (at.segment >= 0) p.segment = name_;
    p.key = at.key;
    p.channel = at.channel;
    p.item = at.item;
    p.element = at.element;
    p.field = field.empty() ? FieldPath(at.key, at.channel, at.item, at.element) : std::move(field);
    p.file = source_;
    p.line = Line(at);
    p.text = std::move(text);
    problems_.push_back(std::move(p));
  }

  // On failure *out is left alone, so the caller's default stands. The bound of 9.0e15 lies below
  // 2^53, so each whole number within it is exact as a double and fits int64_t. 1e3 is taken as
  // 1000, while 2.5 is refused. Whether the number suits its field is not tested here.
  bool Integer(const QJsonValue& v, const Place& at, int64_t* out) {
    const double d = v.toDouble();
    if (!v.isDouble() || d != std::floor(d) || std::abs(d) > 9.0e15) {
      Add(at, "must be a whole number");
      return false;
    }
    *out = static_cast<int64_t>(d);
    return true;
  }

  // Directly in a segment the stray key becomes the place's key; further down it becomes the item,
  // with channel and element kept. A stray "foo" in channel 3 is thus looked up as
  // "channels.3.foo" and gets its own line.
  void Unknown(const QJsonObject& o, std::initializer_list<const char*> known, const Place& at) {
    for (auto it = o.begin(); it != o.end(); ++it) {
      const std::string k = it.key().toStdString();
      if (std::none_of(known.begin(), known.end(), [&](const char* n) { return k == n; })) {
        std::string list;
        for (const char* n : known) list += (list.empty() ? "" : ", ") + std::string(n);
        Add(at.key.empty() ? Place{at.segment, k} : at.With(k, at.element), "unknown key (known: " + list + ")");
      }
    }
  }

  // Always returns a segment, however much of it is wrong. Fields that are absent or refused keep
  // the defaults of SequenceSegment.
  SequenceSegment Segment(const QJsonValue& value, int index) {
    SequenceSegment s;
    s.line = lines_ ? lines_->SegmentLine(index) : 0;
    const Place seg{index};
    // Stands in until the name has been read, so that problems of a nameless segment can still be
    // told apart: index 0 is "#1". The name is read before the other fields, because Add puts it
    // into their problems.
    name_ = "#" + std::to_string(index + 1);
    if (!value.isObject()) {
      s.name = name_;
      Add(seg, "a segment must be an object");
      return s;
    }
    const QJsonObject o = value.toObject();
    if (o.value("name").isString() && !o.value("name").toString().isEmpty()) {
      name_ = s.name = o.value("name").toString().toStdString();
    } else {
      s.name = name_;
      Add({index, "name"}, "every segment needs a name (a non-empty text)");
    }
    Unknown(o, {"name", "samples", "channels", "repeat", "trigger", "next", "lead", "trail", "markers"}, seg);
    if (o.contains("samples")) Integer(o.value("samples"), {index, "samples"}, &s.samples);
    if (o.contains("repeat")) Integer(o.value("repeat"), {index, "repeat"}, &s.repeat);
    if (o.contains("lead")) Integer(o.value("lead"), {index, "lead"}, &s.lead);
    if (o.contains("trail")) Integer(o.value("trail"), {index, "trail"}, &s.trail);
    if (o.contains("trigger")) {
      if (o.value("trigger").isBool())
        s.trigger = o.value("trigger").toBool();
      else
        Add({index, "trigger"}, "must be true or false");
    }
    if (o.contains("next")) {
      if (o.value("next").isString())
        s.next = o.value("next").toString().toStdString();
      else
        Add({index, "next"}, "must be the name of a segment");
    }
    if (o.contains("channels")) Channels(o.value("channels"), index, s);
    if (o.contains("markers")) Markers(o.value("markers"), index, s);
    // Runs after Channels, whose values it needs: a list of 1024 values and no "samples" gives
    // 1024. The test is for the key, not for a usable number, so a malformed "samples" is reported
    // once and not as missing too.
    if (!o.contains("samples")) {
      // Values give their own length.
      if (const ChannelSource* with_values = std::as_const(s.channels).FirstValues())
        s.samples = static_cast<int64_t>(with_values->values.size());
      else
        Add({index, "samples"}, "missing: samples per channel (a multiple of 8)");
    }
    return s;
  }

  // Reads the channels into their slots, channel 1 into slot 0. A refused key is skipped and the
  // remaining ones are still read.
  void Channels(const QJsonValue& value, int index, SequenceSegment& s) {
    if (!value.isObject()) {
      Add({index, "channels"}, "must be an object whose keys are the channels \"1\" to \"32\"");
      return;
    }
    const QJsonObject ch = value.toObject();
    for (auto it = ch.begin(); it != ch.end(); ++it) {
      bool ok = false;
      const int c = it.key().toInt(&ok);
      // Comparing with the number written back refuses spellings such as "03", which toInt accepts
      // as 3. Otherwise "3" and "03" could both fill one slot, and the line scan knows a channel's
      // values only under the plain spelling.
      if (!ok || c < 1 || c > kGroupChannels || it.key() != QString::number(c)) {
        Add({index, "channels"}, "\"" + it.key().toStdString() + "\" is no channel: channels are named \"1\" to \"32\" (8 a card, of up to four cards)",
            "channels." + it.key().toStdString());
        continue;
      }
      s.channels[static_cast<size_t>(c - 1)] = Source(it.value(), Place{index, "channels", c});
    }
  }

  // Problems carry the marker's index in the file's list, which is also how the line scan numbers
  // markers. An entry that is no object or has no "sample" is left out of s.markers.
  void Markers(const QJsonValue& value, int index, SequenceSegment& s) {
    if (!value.isArray()) {
      Add({index, "markers"}, "must be a list of {\"sample\", \"first\", \"second\"}");
      return;
    }
    const QJsonArray ms = value.toArray();
    for (qsizetype i = 0; i < ms.size(); ++i) {
      const Place at{index, "markers", 0, {}, static_cast<int64_t>(i)};
      if (!ms[i].isObject() || !ms[i].toObject().contains("sample")) {
        Add(at, "a marker is {\"sample\": k, \"first\": 0..15, \"second\": 0..15}");
        continue;
      }
      const QJsonObject m = ms[i].toObject();
      Unknown(m, {"sample", "first", "second"}, at);
      Marker mk;
      int64_t v = 0;
      if (Integer(m.value("sample"), at.With("sample", i), &v)) mk.sample = v;
      // Clamping to -1 to 16 keeps a wrong value just outside 0 to 15 while it is narrowed to int.
      // Without it 4294967301 could wrap to 5 and look valid; here it becomes 16.
      if (m.contains("first") && Integer(m.value("first"), at.With("first", i), &v))
        mk.first = static_cast<int>(std::clamp<int64_t>(v, -1, 16));
      if (m.contains("second") && Integer(m.value("second"), at.With("second", i), &v))
        mk.second = static_cast<int>(std::clamp<int64_t>(v, -1, 16));
      s.markers.push_back(mk);
    }
  }

  // Returns a source even when something is wrong with it, so the channel's slot gets filled
  // either way and the problem list tells the failure.
  ChannelSource Source(const QJsonValue& value, const Place& at) {
    ChannelSource src;
    if (!value.isObject()) {
      Add(at, "a channel is {\"values\": [...]}, {\"file\": ...} or {\"shape\": ...}");
      return src;
    }
    const QJsonObject o = value.toObject();
    // Adds up three yes-or-no answers: 0 means no source was given, 2 or 3 that it is ambiguous
    // which one counts.
    const int kinds = o.contains("values") + o.contains("file") + o.contains("shape");
    if (kinds != 1) {
      Add(at, "give exactly one of \"values\", \"file\" or \"shape\"");
      return src;
    }
    if (o.contains("values")) {
      Unknown(o, {"values"}, at);
      src.kind = ChannelSource::Kind::kValues;
      Values(o.value("values"), at, src);
    } else if (o.contains("file")) {
      // The file is not opened here; its name is kept as written.
      Unknown(o, {"file", "channel", "scaling"}, at);
      src.kind = ChannelSource::Kind::kFile;
      if (!o.value("file").isString() || o.value("file").toString().isEmpty())
        Add(at.With("file"), "must be a file name");
      else
        src.path = o.value("file").toString().toStdString();
      // The clamp keeps a huge number from wrapping when narrowed to int: 5000000000 becomes 1000.
      // Whether the file has that channel is not tested here.
      int64_t c = 1;
      if (o.contains("channel") && Integer(o.value("channel"), at.With("channel"), &c))
        src.file_channel = static_cast<int>(std::clamp<int64_t>(c, -1, 1000));
      if (o.contains("scaling")) {
        // A value that is not text reads as an empty string and so gets the same message as an
        // unknown word. "full_scale" changes nothing, as the source's default stays.
        const QString sc = o.value("scaling").toString();
        if (sc == "raw")
          src.scaling = SampleScaling::kRaw;
        else if (sc != "full_scale")
          Add(at.With("scaling"), "must be \"full_scale\" or \"raw\"");
      }
    } else {
      src.kind = ChannelSource::Kind::kShape;
      ShapeOf(o, at, src.shape);
    }
    return src;
  }

  // The list keeps its length whatever its entries are, so index and sample number agree and a
  // length taken from it counts every entry.
  void Values(const QJsonValue& value, const Place& at, ChannelSource& src) {
    if (!value.isArray()) {
      Add(at.With("values"), "must be a list of whole numbers 0 to 4095");
      return;
    }
    const QJsonArray a = value.toArray();
    src.values.reserve(static_cast<size_t>(a.size()));
    int bad = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
      // A whole number up to 65535 is kept for the check to name; anything
      // else is no code at all.
      const double d = a[i].toDouble(-1.5);
      // The fallback of -1.5 is for entries that are not numbers. 5000 passes and is stored, as it
      // fits 16 bits; 70000 is reported here, because narrowing would turn it into 4464.
      if (!a[i].isDouble() || d != std::floor(d) || d < 0 || d > 65535) {
        // At most five entries are reported singly, so a list of the wrong kind cannot flood the
        // result. With 7 bad entries there are five such problems and one with the total.
        if (bad++ < 5)
          Add(at.With("values", i), a[i].isDouble() && d == std::floor(d) ? "value " + Number(d) + " is not 0 to 4095"
                                                                           : std::string("not a whole number 0 to 4095"));
        // A placeholder that holds the entry's position; leaving it out would shift all later
        // samples.
        src.values.push_back(0);
        continue;
      }
      src.values.push_back(static_cast<uint16_t>(d));
    }
    if (bad > 5) Add(at.With("values"), std::to_string(bad) + " entries in all are not whole numbers 0 to 4095");
  }

  // Only the parameters the shape takes, each a number in its range (the
  // range is the check's, so that a shape built in Python is tested too).
  void ShapeOf(const QJsonObject& o, const Place& at, Shape& sh) {
    const std::optional<ShapeKind> kind = ShapeKindNamed(o.value("shape").toString().toStdString());
    if (!kind) {
      std::string names;
      for (const std::string& s : ShapeNames()) names += (names.empty() ? "" : ", ") + s;
      Add(at.With("shape"), "unknown shape (known: " + names + ")");
      return;
    }
    // Set before the parameters are read, and not changed by a bad one. With an unknown shape the
    // function has already returned and the default shape remains.
    sh.kind = *kind;
    // The tests build on each other: the key must be known, then belong to this shape, then hold a
    // number of the right form, and only then is it stored. Each key gets at most one problem, and
    // a bad one does not keep the others from being read.
    for (auto it = o.begin(); it != o.end(); ++it) {
      const std::string k = it.key().toStdString();
      if (k == "shape") continue;
      const ShapeParameter* p = ShapeParameterNamed(k);
      if (p == nullptr) {
        Add(at.With(k), "unknown key (known: shape, " + ShapeParameterKeys(*kind) + ")");
      } else if (!p->TakenBy(*kind)) {
        Add(at.With(k), NotTakenText(*kind, *p));
      } else if (!it.value().isDouble() || (p->whole && it.value().toDouble() != std::floor(it.value().toDouble()))) {
        Add(at.With(k), p->whole ? "must be a whole number" : "must be a number");
      } else if (p->whole && !p->Holds(it.value().toDouble())) {
        // (A whole parameter has no room for a value outside it.)
        Add(at.With(k), RangeText(*p, it.value().toDouble()));
      } else {
        // A parameter that need not be whole arrives here even when it is out of range, while a
        // whole one has passed Holds.
        p->set(sh, it.value().toDouble());
      }
    }
  }

  const QByteArray& text_;
  std::string source_;
  std::vector<Problem>& problems_;
  // Null until the text has parsed; shared with the Sequence, which can thus look up lines after
  // the parser is gone.
  std::shared_ptr<const SequenceFileLines> lines_;
  std::string name_;  // the segment being read
};

}  // namespace

// With a problem list given, the findings are appended to it and the sequence is returned even if
// it has errors, so the caller must look. Without one, errors are thrown as SequenceError;
// findings that are not errors do not throw and are kept in read_problems.
Sequence ParseSequenceJson(const QByteArray& json, const std::string& base_dir, const FilePolicy& policy,
                           std::vector<Problem>* problems, const std::string& source) {
  std::vector<Problem> found;
  Sequence seq = Parser(json, source, found).Run(base_dir, policy);
  // Copied, not moved, since `found` is still needed below for the caller's list or the exception.
  seq.read_problems = found;
  const bool errors = HasErrors(found);
  if (problems != nullptr)
    problems->insert(problems->end(), found.begin(), found.end());
  else if (errors)
    throw SequenceError(std::move(found));
  return seq;
}

Sequence ReadSequenceFile(const std::string& path, const FilePolicy& policy, std::vector<Problem>* problems) {
  const QByteArray bytes = ReadFileBytes(path, kMaxSequenceFileBytes);
  // The file's own directory becomes the sequence's base directory. It is made absolute now, so a
  // later change of working directory does not alter it.
  const std::string dir = NativePath(QFileInfo(QPath(path)).absolutePath());
  return ParseSequenceJson(bytes, dir, policy, problems, path);
}

}  // namespace kv6420::core
