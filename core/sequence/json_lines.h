// Where each field of a sequence file is, so that a problem names the line
// of the field itself: QJsonDocument keeps no positions, so the text is
// scanned once alongside it.
#ifndef KV6420_CORE_SEQUENCE_JSON_LINES_H
#define KV6420_CORE_SEQUENCE_JSON_LINES_H

#include <QByteArray>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sequence/model.h"

namespace kv6420::core {

class SequenceFileLines {
 public:
  // One pass over the text (JSON that parsed): the line of every key of
  // the top-level object and of each segment (down to a channel source's
  // and a marker's keys), of every marker, and of each channel's values
  // where a new line starts.
  static std::shared_ptr<const SequenceFileLines> Scan(const QByteArray& text);

  // The line of the most precise part of the place the file holds: the
  // field itself, else what holds it, else the segment's first line; 0 when
  // the segment is not in the file.
  int Line(int segment, const std::string& key, int channel, const std::string& item, int64_t element) const;
  int Line(const Problem& p) const { return Line(p.segment_index, p.key, p.channel, p.item, p.element); }
  int SegmentLine(int segment) const;
  size_t segments() const { return segments_.size(); }

  // Keys given twice in one object, which QJsonDocument takes silently (the
  // last wins): the first kDuplicatesKept, with their lines, and how many.
  struct Duplicate {
    std::string key;  // escapes decoded, as JSON means the key
    int line = 0, first_line = 0;
  };
  static constexpr size_t kDuplicatesKept = 10;
  const std::vector<Duplicate>& duplicates() const { return duplicates_; }
  int64_t duplicate_count() const { return duplicate_count_; }

 private:
  struct Segment {
    int start = 0;
    std::vector<std::pair<std::string, int>> keys;  // "samples", "channels.3", "channels.3.phase", "markers.0.first"
    // For each channel's values: (index of the first value on a line, that line).
    std::array<std::vector<std::pair<int64_t, int>>, kGroupChannels> values;
  };
  static int Find(const std::vector<std::pair<std::string, int>>& keys, const std::string& path);

  std::vector<std::pair<std::string, int>> top_;
  std::vector<Segment> segments_;
  std::vector<Duplicate> duplicates_;
  int64_t duplicate_count_ = 0;

  friend class LineScanner;
};

}  // namespace kv6420::core

#endif
