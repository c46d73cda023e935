// Reading a sequence file: its form checked, each segment's line found.
#include "core/sequence/json_read.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/files.h"

namespace kv6420::core {

// ---- reading the file

namespace {

// The offset of every object in the top-level "segments" array, so that a
// problem can name the line its segment starts on (QJsonDocument keeps no
// positions).
std::vector<int64_t> SegmentOffsets(const QByteArray& text) {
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
        if (after_string && stack.size() == 1) key = last_string;
        break;
      case '{':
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
        if (static_cast<int>(stack.size()) < segments_depth) segments_depth = -1;
        break;
      default: break;
    }
    if (ch != '"' && ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') after_string = false;
  }
  return out;
}

int LineOf(const QByteArray& text, int64_t offset) {
  offset = std::clamp<int64_t>(offset, 0, text.size());
  return 1 + static_cast<int>(std::count(text.constData(), text.constData() + offset, '\n'));
}

class Parser {
 public:
  Parser(const QByteArray& text, const std::string& source, std::vector<Problem>& problems)
      : text_(text), source_(source), problems_(problems) {}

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
      if (static_cast<size_t>(i) < offsets.size()) {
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
          if (!ms[i].isObject() || !ms[i].toObject().contains("sample")) {
            Add(n, f, line, "a marker is {\"sample\": k, \"first\": 0..15, \"second\": 0..15}");
            continue;
          }
          const QJsonObject m = ms[i].toObject();
          Unknown(m, {"sample", "first", "second"}, n, f + ".", line);
          Marker mk;
          int64_t v = 0;
          if (Integer(m.value("sample"), n, f + ".sample", line, &v)) mk.sample = v;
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
        if (!a[i].isDouble() || d != std::floor(d) || d < 0 || d > 65535) {
          if (bad++ < 5)
            Add(seg, field + ".values[" + std::to_string(i) + "]", line,
                a[i].isDouble() && d == std::floor(d) ? "value " + Number(d) + " is not 0 to 4095"
                                                      : std::string("not a whole number 0 to 4095"));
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
      if (o.contains("channel") && Integer(o.value("channel"), seg, field + ".channel", line, &c))
        src.file_channel = static_cast<int>(std::clamp<int64_t>(c, -1, 1000));
      if (o.contains("scaling")) {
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

Sequence ParseSequenceJson(const QByteArray& json, const std::string& base_dir, const FilePolicy& policy,
                           std::vector<Problem>* problems, const std::string& source) {
  std::vector<Problem> found;
  Sequence seq = Parser(json, source, found).Run(base_dir, policy);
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
  const std::string dir = QFile::encodeName(QFileInfo(qpath).absolutePath()).toStdString();
  return ParseSequenceJson(bytes, dir, policy, problems, path);
}

}  // namespace kv6420::core
