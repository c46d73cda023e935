// A sequence as its file says it: named segments and their channel sources,
// and the problems found on the way to the card.
#ifndef KV6420_CORE_SEQUENCE_MODEL_H
#define KV6420_CORE_SEQUENCE_MODEL_H

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sequence/shapes.h"
#include "core/waveform_files.h"

namespace kv6420::core {

class SequenceFileLines;  // json_lines.h

constexpr int kSequenceVersion = 1;
constexpr const char* kSequenceFormat = "kv6420-sequence";
// A card's outputs. A sequence file may name the channels of a card group
// (8 x its cards, at most four): channel c plays on the group's card
// ceil(c / 8), output (c - 1) mod 8 + 1.
constexpr int kSequenceChannels = 8;
constexpr int kGroupCards = 4;
constexpr int kGroupChannels = kSequenceChannels * kGroupCards;

// ---- problems

// One thing wrong (or worth knowing) about a sequence, with its place. The
// place is structured: the segment (name and index), the file's key under it
// ("samples", "channels", "markers", ...), the channel of a channel source,
// the item within that source or marker ("values", "file", "phase",
// "first", ...) and the element of a list (a channel's sample, a marker).
// `field` is the same place as the file's own path ("channels.3.values[17]",
// "markers[0].sample"): for a field column, never part of the text. `line`
// is the line of that field itself in its file. Texts are in the card's units
// (samples, words, blocks) and the user's words.
struct Problem {
  std::string segment;     // the segment's name; empty for the sequence as a whole
  int segment_index = -1;  // 0-based, in memory order; -1 for the sequence as a whole
  std::string key;         // the file's key it is about; empty: the segment (or sequence) as a whole
  int channel = 0;         // 1..32 for a channel's source, else 0
  std::string item;        // within a channel source or a marker; empty: the whole of it
  int64_t element = -1;    // index in a list: a channel's sample, a marker; -1: none
  std::string field;       // the file's path to the place
  std::string file;        // a file the problem is in (the sequence file or a source)
  int line = 0;            // 1-based; 0 when not known
  std::string text;
  bool error = true;       // false: a warning (the sequence can still be loaded)
  std::string rule;        // the card_rules key when a card limit is broken
  // The place in words: "seq.json:12, segment \"ramp\", channel 3, sample 17",
  // "segment \"a\", marker 1, first nibble", "wave.csv:12", "sequence".
  std::string Where() const;
  // "Where: text", "warning: Where: text" for a warning; every part with
  // its control characters escaped (Printable), as they come from files.
  std::string Text() const;
};

// The file's path of a place: "channels.3.values[17]", "markers[0].first",
// "repeat".
std::string FieldPath(const std::string& key, int channel, const std::string& item, int64_t element);

bool HasErrors(const std::vector<Problem>& problems);

// Thrown when a sequence cannot be read, checked, written or updated; holds
// every problem (what() is the first and how many more).
class SequenceError : public std::runtime_error {
 public:
  explicit SequenceError(std::vector<Problem> problems);
  const std::vector<Problem>& problems() const { return problems_; }

 private:
  std::vector<Problem> problems_;
};

// ---- the model

// Where a channel's samples come from.
struct ChannelSource {
  enum class Kind {
    kMid,     // not named: every sample 2047
    kValues,  // `values`, codes 0..4095 (one above 4095 is kept so that the check can name it)
    kFile,    // `path` (relative to the sequence file), `file_channel` of a WAV or CSV file
    kShape,   // `shape`
  };
  Kind kind = Kind::kMid;
  std::vector<uint16_t> values;
  std::string path;      // as the sequence file gives it
  int file_channel = 1;  // 1-based, for a file of several channels
  SampleScaling scaling = SampleScaling::kFullScale;  // a WAV or CSV file's samples as WAV/CSV loads take them
  Shape shape;
};

struct Marker {
  int64_t sample = 0;  // placed in the data row that holds this sample, as kv6420_SetMarkers places them
  int first = 0;       // 0..15, word 3 of the row
  int second = 0;      // 0..15, word 11 of the row
  bool operator==(const Marker&) const = default;
};

// A segment's channel sources, [c - 1] for channel c (1..kGroupChannels).
// A card's eight are kept in place; those of further cards only once one is
// named, so that a sequence for one card (up to 32,768 segments) takes no
// more memory for the group's channels it does not use.
class SegmentChannels {
 public:
  SegmentChannels() = default;
  SegmentChannels(const SegmentChannels& o) : card_(o.card_) {
    if (o.more_) more_ = std::make_unique<More>(*o.more_);
  }
  SegmentChannels(SegmentChannels&&) noexcept = default;
  SegmentChannels& operator=(const SegmentChannels& o) {
    if (this != &o) {
      card_ = o.card_;
      more_ = o.more_ ? std::make_unique<More>(*o.more_) : nullptr;
    }
    return *this;
  }
  SegmentChannels& operator=(SegmentChannels&&) noexcept = default;

  static constexpr size_t size() { return kGroupChannels; }
  // The first channel given as values (what gives a segment its length when
  // the file states none); nullptr when none is.
  const ChannelSource* FirstValues() const {
    for (size_t i = 0; i < size(); ++i)
      if ((*this)[i].kind == ChannelSource::Kind::kValues) return &(*this)[i];
    return nullptr;
  }
  const ChannelSource& operator[](size_t i) const {
    if (i < card_.size()) return card_[i];
    static const ChannelSource kUnnamed;
    return more_ ? (*more_)[i - card_.size()] : kUnnamed;
  }
  ChannelSource& operator[](size_t i) {
    if (i < card_.size()) return card_[i];
    if (!more_) more_ = std::make_unique<More>();
    return (*more_)[i - card_.size()];
  }

 private:
  using More = std::array<ChannelSource, kGroupChannels - kSequenceChannels>;
  std::array<ChannelSource, kSequenceChannels> card_{};
  std::unique_ptr<More> more_;
};

struct SequenceSegment {
  std::string name;
  int64_t samples = 0;  // per channel
  SegmentChannels channels;  // [c - 1] for channel c; a card plays 1..8
  int64_t repeat = 0;    // the repeat field: the segment plays repeat + 1 times
  bool trigger = false;  // the triggered layout: its end waits for a trigger (kTriggerMeaning)
  std::string next;      // the segment that follows; empty: the following one, the last going back to the first
  int64_t lead = 2047, trail = 2047;
  std::vector<Marker> markers;
  int line = 0;  // where the segment starts in its file (1-based); 0 when not read from one
};

// Which `file` sources a front end allows. The path is relative to the
// sequence file's directory; kWithin opens it beneath `root` in one step
// (core/sequence/sources.h), so no link or rename leads out.
struct FilePolicy {
  enum class Mode { kAllow, kRefuse, kWithin };
  Mode mode = Mode::kAllow;
  std::string root;  // kWithin: files must lie inside this directory
};

struct Sequence {
  std::optional<int64_t> clock;  // Hz, one of the card's clocks
  std::vector<SequenceSegment> segments;
  // Set by the readers: the file it came from (for places in messages), the
  // directory `file` sources are relative to, and the policy they obey.
  std::string source;
  std::string base_dir;
  FilePolicy files;
  // Problems of the file's form the reader found (given to its caller too);
  // CheckSequence reports them first, so a sequence read with errors is never
  // loaded. `unreadable`: one of them stopped the reading (not JSON, not a
  // sequence file, a version this program does not read), so nothing else is
  // said about the file.
  std::vector<Problem> read_problems;
  bool unreadable = false;
  // Where each field is in the file, for the lines of the check's problems;
  // null for a sequence not read from a file.
  std::shared_ptr<const SequenceFileLines> lines;
};

}  // namespace kv6420::core

#endif
