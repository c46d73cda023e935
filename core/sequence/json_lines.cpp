#include "core/sequence/json_lines.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cstdlib>
#include <optional>

namespace kv6420::core {

namespace {

// A key as JSON means it: the bytes between its quotes, escapes decoded
// (rare in keys, so left to Qt when there are any).
std::string KeyText(std::string raw) {
  if (raw.find('\\') == std::string::npos) return raw;
  const QJsonDocument doc = QJsonDocument::fromJson("[\"" + QByteArray::fromStdString(raw) + "\"]");
  return doc.isArray() ? doc.array().at(0).toString().toStdString() : raw;
}

}  // namespace

// A state machine over the bytes: strings (keys told from values), the
// containers open, and the path of each within its segment. The values of a
// channel, most of a full card's file, cost only a count and a line check.
class LineScanner {
 public:
  explicit LineScanner(SequenceFileLines& out) : out_(out) {}

  void Run(const QByteArray& text) {
    const char* p = text.constData();
    const int64_t n = text.size();
    for (int64_t i = 0; i < n; ++i) {
      const char ch = p[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (ch == '\\') {
          escaped_ = true;
        } else if (ch == '"') {
          in_string_ = false;
          if (string_is_key_) key_.assign(p + string_start_, static_cast<size_t>(i - string_start_));
        } else if (string_is_key_ && i - string_start_ > 256) {
          string_is_key_ = false;  // no key of the format is that long
          key_.assign(p + string_start_, 256);
          long_key_ = true;  // its prefix names it, but says nothing of a duplicate
        }
        continue;
      }
      switch (ch) {
        case '\n': ++line_; in_scalar_ = false; break;
        case ' ': case '\t': case '\r': in_scalar_ = false; break;
        case '"':
          in_string_ = true;
          string_start_ = i + 1;
          string_is_key_ = !stack_.empty() && stack_.back().object && expect_key_;
          if (string_is_key_) long_key_ = false;
          if (!string_is_key_) Value(false, false);
          expect_key_ = false;
          break;
        case ':': break;
        case ',':
          in_scalar_ = false;
          if (!stack_.empty() && stack_.back().object) expect_key_ = true;
          break;
        case '{':
        case '[':
          in_scalar_ = false;
          Value(true, ch == '{');
          expect_key_ = ch == '{';
          break;
        case '}':
        case ']':
          in_scalar_ = false;
          if (!stack_.empty()) {
            if (static_cast<int>(stack_.size()) == segment_depth_) segment_ = -1, segment_depth_ = -1;
            stack_.pop_back();
          }
          expect_key_ = false;
          break;
        default:
          if (!in_scalar_) {
            Value(false, false);
            in_scalar_ = true;
          }
      }
    }
  }

 private:
  struct Frame {
    bool object = false;
    std::string path;  // within the segment
    int64_t count = 0;
    bool segments = false;  // the top-level "segments" list
    int values = 0;         // a channel's values: the channel
    // An object's keys so far with their lines: a short list (objects of the
    // format hold a few keys), a map once one holds many.
    std::vector<std::pair<std::string, int>> keys;
    std::map<std::string, int> many;
  };

  // A key of the object on top: a second time in it is a duplicate.
  void Key(Frame& f) {
    if (long_key_) return;
    std::string k = KeyText(key_);
    std::optional<int> first;
    if (f.many.empty() && f.keys.size() < 16) {
      for (const auto& [name, line] : f.keys)
        if (name == k) first = line;
      if (!first) f.keys.emplace_back(std::move(k), line_);
    } else {
      if (f.many.empty())
        for (auto& [name, line] : f.keys) f.many.emplace(std::move(name), line);
      const auto [it, fresh] = f.many.emplace(k, line_);
      if (!fresh) first = it->second;
    }
    if (first && out_.duplicate_count_++ < static_cast<int64_t>(SequenceFileLines::kDuplicatesKept))
      out_.duplicates_.push_back({KeyText(key_), line_, *first});
  }

  void Record(const std::string& path) {
    if (segment_ >= 0 && !path.empty()) out_.segments_[static_cast<size_t>(segment_)].keys.emplace_back(path, line_);
  }

  // A value starts: its path from the container it is in.
  void Value(bool container, bool object) {
    Frame f;
    f.object = object;
    if (stack_.empty()) {
      if (container) stack_.push_back(f);
      return;
    }
    Frame& top = stack_.back();
    const size_t depth = stack_.size();
    if (top.object) {
      Key(top);
      if (depth == 1) {
        out_.top_.emplace_back(key_, line_);
        f.segments = container && !object && key_ == "segments";
      } else {
        f.path = top.path.empty() ? key_ : top.path + "." + key_;
        Record(f.path);
        // "channels.N" holding "values": a list of that channel's codes.
        if (container && !object && key_ == "values" && top.path.rfind("channels.", 0) == 0) {
          const int c = std::atoi(top.path.c_str() + 9);
          if (c >= 1 && c <= kGroupChannels && top.path == "channels." + std::to_string(c)) f.values = c;
        }
      }
    } else {
      const int64_t index = top.count++;
      if (top.segments) {
        segment_ = static_cast<int>(index);
        segment_depth_ = static_cast<int>(depth) + 1;
        out_.segments_.emplace_back();
        out_.segments_.back().start = line_;
      } else if (top.values > 0) {
        auto& lines = out_.segments_[static_cast<size_t>(segment_)].values[static_cast<size_t>(top.values - 1)];
        if (lines.empty() || lines.back().second != line_) lines.emplace_back(index, line_);
      } else if (top.path == "markers") {
        f.path = "markers." + std::to_string(index);
        Record(f.path);
      }
    }
    if (container) {
      if (top.segments && !object) f.segments = false;
      stack_.push_back(std::move(f));
    }
  }

  SequenceFileLines& out_;
  std::vector<Frame> stack_;
  std::string key_;
  int line_ = 1;
  int segment_ = -1, segment_depth_ = -1;
  bool in_string_ = false, escaped_ = false, string_is_key_ = false, expect_key_ = false, in_scalar_ = false;
  bool long_key_ = false;
  int64_t string_start_ = 0;
};

std::shared_ptr<const SequenceFileLines> SequenceFileLines::Scan(const QByteArray& text) {
  auto lines = std::make_shared<SequenceFileLines>();
  LineScanner(*lines).Run(text);
  return lines;
}

int SequenceFileLines::Find(const std::vector<std::pair<std::string, int>>& keys, const std::string& path) {
  for (const auto& [k, line] : keys)
    if (k == path) return line;
  return 0;
}

int SequenceFileLines::SegmentLine(int segment) const {
  if (segment < 0 || static_cast<size_t>(segment) >= segments_.size()) return 0;
  return segments_[static_cast<size_t>(segment)].start;
}

int SequenceFileLines::Line(int segment, const std::string& key, int channel, const std::string& item,
                            int64_t element) const {
  if (segment < 0) return key.empty() ? 0 : Find(top_, key);
  if (static_cast<size_t>(segment) >= segments_.size()) return 0;
  const Segment& s = segments_[static_cast<size_t>(segment)];
  // From the most precise path to the least.
  std::vector<std::string> paths;
  if (key == "channels" && channel > 0) {
    const std::string c = "channels." + std::to_string(channel);
    if (item == "values" && element >= 0) {
      const auto& v = s.values[static_cast<size_t>(channel - 1)];
      auto it = std::upper_bound(v.begin(), v.end(), element,
                                 [](int64_t e, const std::pair<int64_t, int>& x) { return e < x.first; });
      if (it != v.begin()) return (it - 1)->second;
    }
    if (!item.empty()) paths.push_back(c + "." + item);
    paths.push_back(c);
  } else if (key == "markers" && element >= 0) {
    const std::string m = "markers." + std::to_string(element);
    if (!item.empty()) paths.push_back(m + "." + item);
    paths.push_back(m);
  } else if (!key.empty() && !item.empty()) {
    paths.push_back(key + "." + item);
  }
  if (!key.empty()) paths.push_back(key);
  for (const std::string& p : paths)
    if (const int line = Find(s.keys, p); line > 0) return line;
  return s.start;
}

}  // namespace kv6420::core
