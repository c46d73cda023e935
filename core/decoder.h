// The waveform program a card's memory holds, decoded back from its words:
// the command rows, the lead, data and trailing stretches they delimit, the
// segments in play order and what a bench technician should look at. The
// layout comes from the library's memory_layout.h; how the card acts on the
// fields is assumed (sequence/play_model.h) and every field is also shown as it
// is stored. Widget-free; works on a copy of the memory (an image) so that it
// can be tested on any words and run off the card's worker (Session::ReadImage
// reads one from a card).
#ifndef KV6420_CORE_DECODER_H
#define KV6420_CORE_DECODER_H

#include <QByteArray>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sequence/play_model.h"
#include "core/session.h"

namespace kv6420::core {

enum class StretchKind { kLead, kData, kTrailing };
const char* KindName(StretchKind kind);  // "lead", "data", "trailing"

// The sequencing fields of one stretch end, taken from its three command rows
// (two copies that agree outvote a third).
struct EndFields {
  int end_code = 0;  // bits 15-14 of word 0: 1 (01) or 3 (11) as the library writes them
  uint32_t next_block = 0;
  uint32_t loop_block = 0;
  uint32_t repeat = 0;
  bool copies_agree = true;  // every field nibble equal in all three rows
};

// The marker nibbles of one row (words 3 and 11).
struct RowMarkers {
  int64_t row;  // word address of the row
  uint8_t first, second;
};

struct Stretch {
  int64_t start = 0, end = 0;  // words [start, end)
  StretchKind kind = StretchKind::kData;
  int segment = -1;            // index in Program::segments
  bool has_end = false;        // command rows end it; `fields` valid
  EndFields fields;
  std::vector<RowMarkers> markers;  // rows with a marker nibble, the first kMaxMarkersKept
  int64_t marker_rows = 0;          // all of them
  bool reached = false;             // on the play path from the first word
  int64_t samples_per_channel() const { return (end - start) / 8; }
};

// A segment as the chain layout places it: lead block, data, trailing block.
struct Segment {
  int index = 0;
  int64_t start = 0;                  // lead block start
  int64_t data_start = 0, data_end = 0;
  int64_t end = 0;                    // past the trailing block (data_end when there is none)
  int lead = -1, data = -1, trailing = -1;  // stretch indices; -1 when absent
  bool triggered = false;  // its trailing block carries an end field: it returns through a lead block
  uint16_t lead_value = 0, trail_value = 0;  // first word of each block
  bool has_trailing() const { return trailing >= 0; }
  // The end that leaves the segment (trailing end when triggered, else data end); -1: none.
  int leaving = -1;
  int next_segment = -1;      // the segment its next block lies in; -1: none
  bool reached = false;
  int64_t samples_per_channel() const { return (data_end - data_start) / 8; }
};

enum class FindingKind {
  kNoProgram,        // no command row anywhere in the range
  kCopiesDisagree,   // the three copies of a command row differ
  kPointsNowhere,    // a next or loop block is the start of no stretch
  kEndMissing,       // data runs to the end of the range with no end field
  kNeverReturns,     // the play path does not come back to its first segment
  kNotPlayed,        // a segment the play path never reaches
  kAbove4095,        // sample lanes whose values reach into the side nibbles
  kTooManyEnds,      // more command rows than any chain can have: not a program
};
const char* FindingName(FindingKind kind);

struct Finding {
  FindingKind kind;
  int64_t word;  // the word address it concerns
  std::string text;
  bool error;    // false: worth knowing, not wrong in itself
};

struct Program {
  int64_t first = 0, end = 0;        // decoded words
  std::vector<Stretch> stretches;    // in address order; they tile [first, covered)
  std::vector<Segment> segments;     // in address order
  std::vector<int> play_order;       // segment indices along the play path, each once
  int returns_to = -1;               // the segment the play path comes back to; -1: it does not
  std::vector<Finding> findings;     // the first kMaxFindingsKept
  int64_t findings_total = 0;
  int64_t command_rows = 0;          // stretch ends found (each three rows)
  // The stretch holding `word`; -1 when none.
  int StretchAt(int64_t word) const;
  int StretchStartingAt(int64_t word) const;
  bool HasErrors() const;
};

constexpr size_t kMaxFindingsKept = 1000;
constexpr size_t kMaxMarkersKept = 64;
// Twice the longest chain the library writes (32,768 segments, two ends each).
constexpr int64_t kMaxEnds = 65536;

// Decodes the image. The first word of the image is taken as a segment start
// (word 0 of a card, or the start of a chosen range).
Program Decode(const MemoryImage& image);

// The samples of one channel (1..8) over whole rows [start, end), in play
// order: the inverse of the lane table. Values are the low 12 bits.
std::vector<uint16_t> ChannelSamples(const MemoryImage& image, int64_t start, int64_t end, int channel);
// All eight channels at once (one pass over the rows).
std::array<std::vector<uint16_t>, 8> AllChannelSamples(const MemoryImage& image, int64_t start, int64_t end);
// The marker nibbles of every row in [start, end): for row k, first in bits 7-4, second in bits 3-0.
std::vector<uint8_t> RowMarkerNibbles(const MemoryImage& image, int64_t start, int64_t end);

// A segment's number as users see it (listings, JSON, messages): from 1, as
// the read-back names segments s1, s2, ... Indices inside stay 0-based.
inline int SegmentNumber(int index) { return index + 1; }

// Bits 15-14 of a stretch end's word 0 as written: "00", "01", "10" or "11".
const char* EndCodeName(int code);

// The program as indented JSON with stable keys (kv6420ctl decode --json and
// the Python module's decode): "from", "to", "end_fields", "stretches" (start,
// end: the word after the stretch, kind, segment, end_code, next_block,
// loop_block, repeat, copies_agree, markers, marker_rows,
// samples_per_channel, reached), "segments" in play order, "returns_to"
// (segment numbers from 1, as SegmentNumber gives them),
// "findings" (kind, word, error, text), "findings_total", "assumptions".
// A field the stretch has not (no end field) is null. Not indented: one line.
QByteArray ProgramJson(const Program& p, bool indented = true);

}  // namespace kv6420::core

#endif
