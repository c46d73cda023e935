/*
 * Checks that a card's memory holds what a single segment download was meant to leave there.
 * CompareLane sets the words against SingleSegmentModel, which says which bits of each word the
 * download fixes, while CheckProgram runs the same memory through Decode and lists as obstacles
 * whatever keeps it from being that one segment. VerifySingleSegment does the first for each set
 * of lanes and the second once; its Session form reads the image beforehand. The two complement
 * each other: stale bits in lanes nobody wrote escape the comparison but show up in the decoded
 * program.
 */
#include "core/segment_check.h"

#include <algorithm>
#include <cstdio>

#include "core/conversion.h"
#include "core/decoder.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;

// Lead block, data and, when triggered, a trailing block. The clamp leaves room for both blocks
// even when there is no trailing one, and turns a negative length into 0. With 64-word blocks, 160
// words of data end at word 224, or at 288 when triggered.
int64_t SingleSegmentEnd(const Target& to, int32_t n) {
  const int64_t data = std::clamp<int64_t>(SingleSegmentWords(n), 0, kMemoryWords - 2 * kBlockWords);
  return kBlockWords + data + (to.triggered ? kBlockWords : 0);
}

namespace {

std::string FieldsText(int end_code, uint32_t next, uint32_t loop, uint32_t repeat) {
  return std::string("end code ") + EndCodeName(end_code) + ", next block " + Thousands(next) + ", loop block " + Thousands(loop) +
         ", repeat " + Thousands(repeat);
}

// Counts every obstacle but keeps the text of only the first kMaxObstaclesKept. It writes into the
// caller's ProgramCheck, which must outlive it.
class Obstacles {
 public:
  explicit Obstacles(ProgramCheck* check) : c_(check) {}
  void Add(std::string text) {
    ++c_->obstacles_total;
    if (c_->obstacles.size() < kMaxObstaclesKept) c_->obstacles.push_back(std::move(text));
  }

 private:
  ProgramCheck* c_;
};

// The part of a word a single segment download fixes: its value in the
// bits `known`.
struct Expected {
  // Bits outside `known` are not compared; known = 0 means the download says nothing about the
  // word.
  uint16_t value = 0, known = 0;
};

// What kv6420_CreateSingleSegment and the first-row markers leave in each
// word: lead block, selected lanes and trailing block written, then the end
// fields and markers ORed in.
class SingleSegmentModel {
 public:
  // L_ is the data length recovered from end_, so it carries the same clamp as SingleSegmentEnd.
  SingleSegmentModel(const Target& to, const uint16_t* samples, int32_t n)
      : to_(to), samples_(samples),
        end_(SingleSegmentEnd(to, n)),
        L_(end_ - layout::kBlockWords - (to.triggered ? layout::kBlockWords : 0)) {
    for (int c = 0; c < layout::kChannels; ++c) {
      // Lanes of channels not selected stay at -1, which makes their words unknown rather than
      // expected to be zero.
      if (!(to.channels & (1u << c))) continue;
      lane_[layout::kLanes[c].first] = 0;   // sample 2k
      lane_[layout::kLanes[c].second] = 1;  // sample 2k+1
    }
  }
  int64_t end() const { return end_; }
  // Words [kBlockWords, data_end()) hold the samples.
  int64_t data_end() const { return layout::kBlockWords + L_; }
  // The word holds a sample of a selected channel.
  bool HoldsSample(int64_t w) const {
    return w >= layout::kBlockWords && w < data_end() && lane_[(w - layout::kBlockWords) % layout::kRowWords] >= 0;
  }
  // The first data row ends at word 80, so its markers at words 67 and 75 are compared even when
  // the segment itself is shorter.
  int64_t marked_end() const { return to_.marker ? std::max<int64_t>(end_, 80) : end_; }

  // Works in two layers: first the whole-word value of the block or sample, then the end fields
  // and markers ORed over it, as the command rows lie on top of words already written.
  Expected At(int64_t w) const {
    using namespace layout;
    Expected e;
    if (w < kBlockWords) {
      e = {kMidScale, 0xFFFF};
    } else if (w < kBlockWords + L_) {
      // Each row holds two samples per channel. A word in the third data row has k = 2, so its
      // lane stands for samples[4] or samples[5].
      const int64_t k = (w - kBlockWords) / kRowWords;
      const int which = lane_[(w - kBlockWords) % kRowWords];
      if (which >= 0 && samples_ != nullptr) e = {samples_[2 * k + which], 0xFFFF};
    } else if (to_.triggered && w < end_) {
      e = {kMidScale, 0xFFFF};
    }
    // The three copies of the command row are consecutive rows, so the same bits are expected in
    // each, found by the position within the row.
    const int64_t from_rows = w - CommandRow(end_, 2);
    if (from_rows >= 0 && from_rows < 3 * kRowWords) {
      const int64_t word = from_rows % kRowWords;
      if (word == kEndCodeWord) Or(&e, kEndOfSegment);
      // A segment that is not triggered goes back to its data in block 1. A triggered one goes to
      // block 0, which sets no bits, so there is nothing to OR; CheckProgram tests that the field
      // really reads 0.
      if (!to_.triggered && word == kNextWords[3]) Or(&e, 0x1000);  // next block 1
    }
    if (to_.marker && (w == kBlockWords + kMarkerWords[0] || w == kBlockWords + kMarkerWords[1])) Or(&e, 0xF000);
    return e;
  }

 private:
  // Marks the bits as known too, so that a word in an unwritten lane is compared in just those
  // bits.
  static void Or(Expected* e, uint16_t bits) {
    e->value |= bits;
    e->known |= bits;
  }
  Target to_;
  const uint16_t* samples_;
  int64_t end_, L_;  // end_ first: L_ is taken from it
  int lane_[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

// Words [0, SingleSegmentEnd) through the decoder against the one segment
// the download means.
ProgramCheck CheckProgram(const MemoryImage& image, const Target& to, int32_t n) {
  ProgramCheck check;
  check.end = SingleSegmentEnd(to, n);
  Obstacles add(&check);
  // Must return here: the copy below takes check.end words from the image and would run past a
  // shorter one.
  if (image.first > 0 || image.end() < check.end) {
    add.Add("words 0 to " + Thousands(check.end - 1) + " were not all read");
    return check;
  }
  // Cut at the segment's end, so that whatever older words lie beyond it cannot add stretches or
  // findings.
  const MemoryImage area{0, std::vector<uint16_t>(image.words.begin(), image.words.begin() + check.end)};
  const Program p = Decode(area);
  check.segments = static_cast<int64_t>(p.segments.size());
  check.findings = p.findings_total;
  const uint32_t next = to.triggered ? 0 : 1;  // its own lead block, or its data

  // The end fields: only the download's own, with the fields it means.
  std::vector<int64_t> foreign;
  const Stretch* own = nullptr;
  // Only the stretch ending exactly at check.end can be the download's own; an end field anywhere
  // else splits the segment.
  for (const Stretch& s : p.stretches) {
    if (!s.has_end) continue;
    if (s.end == check.end) own = &s;
    else foreign.push_back(CommandRow(s.end, 2));
  }
  if (!foreign.empty()) {
    std::string where;
    // Names at most three addresses, though the message gives the full count.
    for (size_t i = 0; i < foreign.size() && i < 3; ++i) where += (i ? ", " : "") + Thousands(foreign[i]);
    if (foreign.size() > 3) where += " ...";
    add.Add("words 0 to " + Thousands(check.end - 1) + " decode as " + Thousands(check.segments) + " segments, not one: " +
            Thousands(static_cast<int64_t>(foreign.size())) + " end field" + (foreign.size() == 1 ? "" : "s") +
            " the download did not write (command rows at words " + where +
            ") come from side bits that lanes it did not write kept");
  }
  if (own == nullptr) {
    add.Add("no end field ends the segment at word " + Thousands(check.end - 1) + " (command rows at words " +
            Thousands(CommandRow(check.end, 2)) + " to " + Thousands(check.end - 1) + ")");
  } else {
    const EndFields& f = own->fields;
    if (f.end_code != 3 || f.next_block != next || f.loop_block != 0 || f.repeat != 0)
      add.Add("the end field at word " + Thousands(CommandRow(check.end, 2)) + " reads " +
              FieldsText(f.end_code, f.next_block, f.loop_block, f.repeat) + "; the download means " +
              FieldsText(3, next, 0, 0) + " (side bits it does not write were set before)");
  }
  // With several segments there is no single one whose triggering could be compared.
  if (p.segments.size() == 1 && p.segments[0].triggered != to.triggered)
    add.Add(std::string("the segment decodes as ") + (p.segments[0].triggered ? "triggered" : "not triggered") +
            ", written " + (to.triggered ? "triggered" : "not triggered"));

  // Markers: the first data row's when the download sets them, no others.
  int64_t first_stray = -1;
  uint8_t stray_first = 0, stray_second = 0;
  for (const Stretch& s : p.stretches) {
    // Starts from the full count, because s.markers is capped; the download's own row is taken off
    // again below.
    check.marker_rows += s.marker_rows;
    for (const RowMarkers& m : s.markers) {
      // Only the row's address is tested here. That its nibbles are the right ones is for
      // CompareLane, which expects 0xF000 in both marker words.
      if (to.marker && m.row == kBlockWords) {
        --check.marker_rows;
        continue;
      }
      // Stretches come in address order, so the first one met is the lowest.
      if (first_stray < 0) {
        first_stray = m.row;
        stray_first = m.first;
        stray_second = m.second;
      }
    }
  }
  if (check.marker_rows > 0) {
    char nibbles[8];
    std::snprintf(nibbles, sizeof nibbles, "%X/%X", stray_first, stray_second);
    add.Add(Thousands(check.marker_rows) + (check.marker_rows == 1 ? " row carries" : " rows carry") +
            " marker bits the download did not set" +
            (first_stray >= 0 ? ", the first at word " + Thousands(first_stray) + " (" + nibbles + ")" : std::string()));
  }

  // Findings that are not errors become obstacles as well.
  for (const Finding& f : p.findings) add.Add(f.text);
  // Findings beyond those kept still count.
  check.obstacles_total += p.findings_total - static_cast<int64_t>(p.findings.size());
  return check;
}

// Every word the download wrote, and the bits it ORed in, against the image.
Verify CompareLane(const MemoryImage& image, const Target& to, const uint16_t* samples, int32_t n) {
  const SingleSegmentModel model(to, samples, n);
  Verify v;
  // An image that stops early only shortens the comparison; it is CheckProgram that reports the
  // words as not read.
  const int64_t end = std::min(model.marked_end(), image.end());
  for (int64_t w = std::max<int64_t>(image.first, 0); w < end; ++w) {
    const Expected e = model.At(w);
    // Skipped before counting, so `compared` covers only words the download fixes at least partly.
    if (e.known == 0) continue;
    ++v.compared;
    const uint16_t read = image.at(w);
    if ((read & e.known) == (e.value & e.known)) continue;
    // The increment comes after the test, so only the first mismatch is stored, with both sides
    // cut to the known bits.
    if (v.differences++ == 0) {
      v.first_difference = w;
      v.expected = e.value & e.known;
      v.read = read & e.known;
    }
    // Markers and sequencing fields share the sample words: the sample bits alone.
    if (model.HoldsSample(w) && ((read ^ e.value) & kSampleMask) != 0)
      v.samples.push_back({w, static_cast<uint16_t>(e.value & kSampleMask), read});
  }
  return v;
}

}  // namespace

// all_of is true for an empty list, so with no lanes the program check alone decides.
bool SegmentVerify::ok() const {
  return program.ok() && std::all_of(lanes.begin(), lanes.end(), [](const Verify& v) { return v.ok(); });
}

// Meant for a Verify with at least one difference, since CompareLane fills in the first word and
// its values only at a mismatch. A typical text is "3 of 160 words differ; the first at word 70
// reads 0801, written 0800".
std::string DescribeDifferences(const Verify& v) {
  char words[32];
  std::snprintf(words, sizeof words, "%04X, written %04X", v.read, v.expected);
  return std::to_string(v.differences) + " of " + std::to_string(v.compared) + " words differ; the first at word " +
         std::to_string(v.first_difference) + " reads " + words;
}

SegmentVerify VerifySingleSegment(const MemoryImage& image, const Target& to, int32_t n,
                                  const std::vector<LaneSamples>& lanes) {
  SegmentVerify v;
  // Each entry has its own samples, so it is compared with only its own channels selected;
  // otherwise its samples would be expected in the other entries' lanes too.
  for (const LaneSamples& lane : lanes) {
    Target t = to;
    t.channels = lane.channels;
    v.lanes.push_back(CompareLane(image, t, lane.samples, n));
  }
  // Runs once with the caller's target, as it looks at end fields and markers, which are common to
  // all lanes.
  v.program = CheckProgram(image, to, n);
  return v;
}

SegmentVerify VerifySingleSegment(Session& session, const Target& to, int32_t n, const std::vector<LaneSamples>& lanes,
                                  const Progress& progress) {
  // A forced download of fewer than 8 samples still marks words 67 and 75.
  const int64_t end = std::max<int64_t>(SingleSegmentEnd(to, n), 2 * kBlockWords);
  // Reads from word 0, as CheckProgram needs the lead block as well as the data.
  return VerifySingleSegment(session.ReadImage(to.slot, 0, end, progress), to, n, lanes);
}

}  // namespace kv6420::core
