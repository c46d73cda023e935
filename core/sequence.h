// Sequences: the card's program as its users think of it. Named segments in
// memory order, each with samples per channel (values, a file or a shape), a
// repeat count, a trigger wait, the segment that follows, lead and trailing
// values and markers; read from and written to a versioned JSON file
// ("format": "kv6420-sequence", "version": 1, schema in
// kv6420-sequence.schema.json).
//
// The road from a file to the card:
//   ReadSequenceFile / ParseSequenceJson  -> Sequence      (the file's content)
//   CheckSequence / ResolveSequence       -> ResolvedSequence (every channel's codes, placed)
//   ComposeImage                          -> MemoryImage   (the chain's exact memory words)
//   Session::LoadSequence                 -> the card      (block writes, every word once)
// and back: Session::ReadSequence (through the decoder) -> Sequence.
// RenderSequence / RenderImage model what the outputs play; how the card acts
// at an end is assumed, and that assumption is the decoder's kPlayAssumptions.
//
// Widget-free; nothing here touches a card (the Session methods in
// session.h do).
#ifndef KV6420_CORE_SEQUENCE_H
#define KV6420_CORE_SEQUENCE_H

#include <QByteArray>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.h"

namespace kv6420::core {

constexpr int kSequenceVersion = 1;
constexpr const char* kSequenceFormat = "kv6420-sequence";
constexpr int kSequenceChannels = 8;

// ---- problems

// One thing wrong (or worth knowing) about a sequence, with its place:
// `segment` and `field` ("repeat", "channels.3.values[17]", ...), or `file`
// and `line`. Texts are in the card's units (samples, words, blocks).
struct Problem {
  std::string segment;  // the segment's name; empty for the sequence as a whole
  std::string field;
  std::string file;     // a file the problem is in (the sequence file or a source)
  int line = 0;         // 1-based; 0 when not known
  std::string text;
  bool error = true;    // false: a warning (the sequence can still be loaded)
  std::string rule;     // the card_rules key when a card limit is broken
  // "segment \"ramp\", repeat" / "wave.csv:12" / "sequence"
  std::string Where() const;
  // "Where: text", "warning: Where: text" for a warning.
  std::string Text() const;
};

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

struct SequenceSegment {
  std::string name;
  int64_t samples = 0;  // per channel
  std::array<ChannelSource, kSequenceChannels> channels;  // [c - 1] for channel c
  int64_t repeat = 0;    // the repeat field: the segment plays repeat + 1 times
  bool trigger = false;  // waits for a trigger at its lead block (the triggered layout)
  std::string next;      // the segment that follows; empty: the following one, the last going back to the first
  int64_t lead = 2047, trail = 2047;
  std::vector<Marker> markers;
  int line = 0;  // where the segment starts in its file (1-based); 0 when not read from one
};

// Which `file` sources a front end allows. The path is resolved against the
// sequence file's directory, links followed, before the test.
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
  // loaded.
  std::vector<Problem> read_problems;
};

// ---- the file

// Reads and parses a sequence file (at most kMaxSequenceFileBytes). Problems
// of the file's form (not JSON, wrong format or version, a field of the wrong
// type, an unknown shape or key) go to *problems when given, and stay in the
// sequence's read_problems, which CheckSequence reports first (a caller that
// checks need not show *problems too); without `problems`, errors are thrown
// as SequenceError. A file that cannot be read throws FileError.
constexpr int64_t kMaxSequenceFileBytes = 256ll << 20;
Sequence ReadSequenceFile(const std::string& path, const FilePolicy& policy = {},
                          std::vector<Problem>* problems = nullptr);
// The same from bytes; `source` names them in problems, `base_dir` is where
// file sources are found.
Sequence ParseSequenceJson(const QByteArray& json, const std::string& base_dir, const FilePolicy& policy = {},
                           std::vector<Problem>* problems = nullptr, const std::string& source = {});
// The sequence as a file: stable key order, defaults left out, values on
// lines of 16.
QByteArray SequenceJson(const Sequence& seq);
// Written safely (SaveFile): complete or not at all. Throws FileError.
void WriteSequenceFile(const std::string& path, const Sequence& seq);

// ---- checking and the resolved form

struct ResolvedSegment {
  std::string name;
  int64_t samples = 0;  // per channel
  std::array<std::vector<uint16_t>, kSequenceChannels> channels;  // each `samples` codes
  uint32_t repeat = 0;
  bool trigger = false;
  int next = 0;  // index of the following segment
  uint16_t lead = 2047, trail = 2047;
  std::vector<Marker> markers;
  int64_t start = 0;  // word address of its lead block
  int64_t data_start() const { return start + 64; }
  int64_t data_end() const { return data_start() + 8 * samples; }
  int64_t end() const { return data_end() + 64; }  // where the next segment starts
};

struct ResolvedSequence {
  std::optional<uint32_t> clock;
  std::vector<ResolvedSegment> segments;
  int64_t words() const { return segments.empty() ? 0 : segments.back().end(); }
  bool triggered() const;  // any segment waits for a trigger
};

// Checks the whole sequence against the card's rules (card_rules.h), reading
// its files and computing its shapes, and reports every violation at once, in
// segment order. A segment no `next` reaches is a warning. When `resolved` is
// given and nothing is an error, it receives the resolved form.
std::vector<Problem> CheckSequence(const Sequence& seq, ResolvedSequence* resolved = nullptr);
// The resolved form, or SequenceError with every error (warnings are not thrown).
ResolvedSequence ResolveSequence(const Sequence& seq);
// A shape's codes for `samples` samples (the rule above).
std::vector<uint16_t> ShapeCodes(const Shape& shape, int64_t samples);

// The chain's whole memory image from word 0: lead and trailing blocks, all
// eight lanes, end codes, repeat counts, next and loop blocks and markers,
// word for word what kv6420_CreateSegments called once per channel with
// that channel's samples leaves on cleared memory, with the markers set.
// A resolved form that does not hold together (made by hand: a channel of
// the wrong length, a start out of place) is refused with SequenceError.
MemoryImage ComposeImage(const ResolvedSequence& seq);
// That check alone.
void CheckResolved(const ResolvedSequence& seq);

// The side nibbles (bits 15-12) a load puts into one segment's command rows,
// markers left out: the last three rows of its data region and of its
// trailing block (all 0 there for a segment that does not wait for a trigger).
struct CommandRowFields {
  std::array<uint16_t, 48> data{}, trailing{};
};
CommandRowFields CommandRowsOf(const ResolvedSequence& seq, int segment);

// What a memory word of the chain is.
struct WordPlace {
  enum class Part { kLead, kData, kTrailing, kOutside };
  int segment = -1;  // index; -1 outside the chain
  Part part = Part::kOutside;
  int channel = 0;     // 1..8 for a data word
  int64_t sample = -1; // its sample in that channel
  bool command_row = false;  // one of the three rows that carry an end's fields
  int row_word = 0;    // 0..15
};
WordPlace PlaceOfWord(const ResolvedSequence& seq, int64_t word);
const char* PartName(WordPlace::Part part);  // "lead", "data", "trailing", "outside"

// ---- from a card's memory

// Rebuilds the sequence a memory image holds (through the decoder): the
// segments from word 0 up to the last one the play path reaches, each with
// its samples per channel (a channel that holds only 2047 is left unnamed),
// repeat, trigger, next, lead, trail and markers; segments are named "s1",
// "s2", ... Notes (what does not look like a chain, leftovers after it) go to
// *notes. Throws SequenceError when the image holds no program.
Sequence SequenceFromImage(const MemoryImage& image, std::vector<Problem>* notes = nullptr);

// ---- verify

struct SequenceDifference {
  int64_t word = 0;
  uint16_t expected = 0, read = 0;
  WordPlace place;
  std::string segment;  // its name
  std::string text;     // "segment \"a\", channel 3, sample 17: expected 2047, read 0" ...
};

struct SequenceVerify {
  int64_t compared = 0;     // words compared (the whole chain)
  int64_t differences = 0;  // words that differ
  std::vector<SequenceDifference> first;  // the first kMaxDifferencesKept, in address order
  bool ok() const { return differences == 0; }
};
constexpr size_t kMaxDifferencesKept = 20;
SequenceVerify CompareSequence(const ResolvedSequence& seq, const MemoryImage& expected, const MemoryImage& card);

// ---- the Session's results (its sequence methods are in session.h)

struct SequenceLoad {
  int64_t words = 0;          // the chain's words, from word 0
  int64_t written = 0;        // words written (all of them unless cancelled)
  bool cancelled = false;     // stopped between blocks: the card holds part of the chain and is left stopped
  std::vector<Problem> warnings;
};

struct SequenceUpdate {
  int segments = 0;
  int64_t words_read = 0;     // command rows read to check the layout, and read back
  int64_t words_written = 0;  // only words whose fields change
  int64_t mismatches = 0;     // words that do not read back as written
  bool ok() const { return mismatches == 0; }
};

struct SequenceReadBack {
  Sequence sequence;
  std::vector<Problem> notes;
  int64_t words = 0;  // the chain's words
};

// ---- preview: a model of the sequencer

// When triggers come: at once (every wait ends as it starts), or at these
// output sample times (ascending; each ends at most one wait, the first that
// is waiting at or before it; one that comes while nothing waits is lost).
struct Triggers {
  bool at_once = true;
  std::vector<int64_t> times;
};

enum class PlayEventKind { kSegmentEntered, kRepeat, kWaitingForTrigger, kTriggered, kStopped };
const char* PlayEventName(PlayEventKind kind);  // "segment", "repeat", "waiting", "triggered", "stopped"

struct PlayEvent {
  int64_t sample = 0;  // output sample time
  PlayEventKind kind = PlayEventKind::kSegmentEntered;
  int segment = -1;    // index in memory order
  int64_t repeat = 0;  // kRepeat: which repeat (1 .. the count)
  std::string text;    // "segment \"b\" entered", "segment \"b\" repeat 2 of 3", ...
};

struct Rendering {
  int64_t samples = 0;
  std::array<std::vector<uint16_t>, kSequenceChannels> channels;  // what each output plays
  // The marker nibbles of the row each output sample comes from: first in
  // bits 7-4, second in bits 3-0.
  std::vector<uint8_t> markers;
  std::vector<PlayEvent> events;
  std::vector<std::string> segment_names;  // by index, for the events
  std::string assumptions;  // kPlayAssumptions: shown with every preview
};

// The first `samples` output samples of the sequence, or of the program in a
// card's memory image (decoded first; segment names are "s1", "s2", ...).
// More than kMaxRenderSamples is refused (SequenceError).
constexpr int64_t kMaxRenderSamples = int64_t{1} << 26;
Rendering RenderSequence(const ResolvedSequence& seq, int64_t samples, const Triggers& triggers = {});
Rendering RenderImage(const MemoryImage& image, int64_t samples, const Triggers& triggers = {});

}  // namespace kv6420::core

#endif
