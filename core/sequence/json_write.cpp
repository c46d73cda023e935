// Writing a sequence file: stable key order, defaults left out.
#include "core/sequence/json_write.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>

#include "core/files.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;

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

// Where a file source is written from a file in `to`: relative to it when
// the file lies there or beneath (so that the two move together), else the
// whole path. A relative name is the sequence's, against its base_dir; with
// none (a sequence not read from a file) it is already relative to where it
// is written.
std::string SourcePath(const std::string& path, const std::string& base_dir, const std::string& to) {
  if (to.empty() || (base_dir.empty() && !QDir::isAbsolutePath(QPath(path)))) return path;
  const QString full = QDir::cleanPath(QDir(QPath(base_dir)).absoluteFilePath(QPath(path)));
  const QString rel = QDir(QPath(to)).relativeFilePath(full);
  if (rel == QLatin1String("..") || rel.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(rel))
    return NativePath(full);
  return NativePath(rel);
}

void WriteSource(JsonWriter& w, const ChannelSource& src, int level, const std::string& path) {
  switch (src.kind) {
    case ChannelSource::Kind::kMid: w.out += "{}"; break;
    case ChannelSource::Kind::kValues: {
      w.out += "{\"values\": [";
      for (size_t i = 0; i < src.values.size(); ++i) {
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
      w.Text(path);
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
      w.out += '{';
      w.Key("shape");
      w.Text(ShapeName(s.kind));
      // The parameters the shape takes (shapes.h's table), in its order;
      // those written only when set are left out at their defaults.
      for (const ShapeParameter& p : ShapeParameters()) {
        if (!p.TakenBy(s.kind)) continue;
        const double v = p.get(s);
        if (!p.always_written && v == p.Default()) continue;
        w.out += ", ";
        w.Key(p.key);
        if (p.whole)
          w.out += std::to_string(s.seed);
        else
          w.Real(v);
      }
      w.out += '}';
      break;
    }
  }
}

}  // namespace

QByteArray SequenceJson(const Sequence& seq, const std::string& file_dir) {
  JsonWriter w;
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
    bool any = false;
    for (int c = 0; c < kGroupChannels; ++c) {
      const ChannelSource& src = s.channels[static_cast<size_t>(c)];
      if (src.kind == ChannelSource::Kind::kMid) continue;
      if (!any) {
        field("channels");
        w.out += "{";
      }
      w.out += any ? ",\n" : "\n";
      any = true;
      w.Indent(4);
      w.Key(std::to_string(c + 1).c_str());
      WriteSource(w, src, 4,
                  src.kind == ChannelSource::Kind::kFile ? SourcePath(src.path, seq.base_dir, file_dir) : std::string());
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
  if (!seq.segments.empty()) {
    w.out += "\n";
    w.Indent(1);
  }
  w.out += "]\n}\n";
  return QByteArray::fromStdString(w.out);
}

void WriteSequenceFile(const std::string& path, const Sequence& seq) {
  SaveFile(path, SequenceJson(seq, NativePath(QFileInfo(QPath(path)).absolutePath())));
}

}  // namespace kv6420::core
