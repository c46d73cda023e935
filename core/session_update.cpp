// Session::UpdateSequence: a sequence's fields and markers written over the
// chain a card holds, after checking that the card holds this sequence's
// layout and samples in every word the update reads.
//
// Per segment of n samples per channel it reads (its bus cost, n + 91 reads):
//  - the six command rows, 96 words: the end fields, every channel's last 6
//    samples and the trailing block's last 48 words;
//  - words 3 and 11 of every other data row, n - 6 words: the marker nibbles
//    and, in their sample bits, channel 1's samples;
//  - the first word of the lead block.
// Each of those words must hold this sequence's 12 sample bits, and each
// data end must lie where this sequence ends it, else nothing is written
// (and, to say where the card's data ends, word 0 of each row from that
// data start on is read, to the memory's end at most).
// A word whose side nibble differs is written as a load writes it and read
// back. Only a verify compares the rest: channels 2 to 8 before their last 6
// samples, the other 63 lead words and the trailing block's first row.
#include <algorithm>
#include <string>
#include <vector>

#include "chain_layout.h"
#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/sequence.h"
#include "core/session.h"
#include "kv6420.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;

namespace {

constexpr size_t kMaxProblems = 20;

// The bus held enabled over many single accesses, so that no bracket
// register writes come between them; released also when work throws.
struct BusHeld {
  int32_t slot;
  explicit BusHeld(int32_t s) : slot(s) { PCI_Bus_Enable(slot, 1, 1); }
  ~BusHeld() { PCI_Bus_Enable(slot, 0, 1); }
  BusHeld(const BusHeld&) = delete;
  BusHeld& operator=(const BusHeld&) = delete;
};

Problem SegmentProblem(const std::string& segment, std::string field, std::string text) {
  Problem p;
  p.segment = segment;
  p.field = std::move(field);
  p.text = std::move(text);
  return p;
}

class Updater {
 public:
  Updater(int32_t slot, const ResolvedSequence& seq, const MemoryImage& want) : slot_(slot), seq_(seq), want_(want) {}

  // Reads and compares every segment; the words to write, or problems.
  void Check() {
    for (const ResolvedSegment& s : seq_.segments) {
      if (!LayoutHolds(s)) return;  // the segments after it lie elsewhere on the card
      Read(s.start);
      for (int64_t row = s.data_start(); row < CommandRow(s.data_end(), 2); row += kRowWords)
        for (int w : kMarkerWords) Read(row + w);
      Compare(s);
      if (problems.size() >= kMaxProblems) return;
    }
  }

  std::vector<Problem> problems;
  std::vector<std::pair<int64_t, uint16_t>> writes;  // word, value
  int64_t reads = 0;

 private:
  uint16_t ReadWord(int64_t w) {
    ++reads;
    return kv6420_ReadPoint(slot_, 0, static_cast<int32_t>(w));
  }
  void Read(int64_t w) { held_.emplace_back(w, ReadWord(w)); }

  // The card's data end of this segment lies where this sequence puts it,
  // looping to the data start, and its trailing rows carry no end or this
  // segment's own trailing end. Two rows of the three decide, as in the
  // decoder: a third that disagrees is rewritten like any other field.
  bool LayoutHolds(const ResolvedSegment& s) {
    held_.clear();
    for (int64_t w = CommandRow(s.data_end(), 2); w < s.data_end(); ++w) Read(w);
    for (int64_t w = CommandRow(s.end(), 2); w < s.end(); ++w) Read(w);
    uint16_t rows[6][kRowWords];
    for (size_t k = 0; k < held_.size(); ++k) rows[k / kRowWords][k % kRowWords] = held_[k].second;
    int data_ends = 0, foreign = 0;
    for (int r = 0; r < 3; ++r) {
      const RowFields data = FieldsOfRow(rows[r]), trailing = FieldsOfRow(rows[3 + r]);
      data_ends += data.end_code == 1 && data.loop == BlockOf(s.data_start());
      foreign += trailing.end_code != 0 && (trailing.end_code != 3 || trailing.loop != BlockOf(s.start));
    }
    if (data_ends < 2) {
      problems.push_back(SegmentProblem(s.name, "samples", LengthText(s)));
      return false;
    }
    if (foreign >= 2) {
      problems.push_back(SegmentProblem(s.name, "samples",
                                        "the card's words " + Thousands(s.data_end()) + " to " + Thousands(s.end() - 1) +
                                            ", this segment's trailing block, carry another segment's end: the card "
                                            "holds another chain; a full load is needed"));
      return false;
    }
    return true;
  }

  // Where the card's data from this segment's data start ends: the first
  // row on whose word 0 an end of data (01) loops back to that data start.
  // Read only when the sequence's own end is not there.
  std::string LengthText(const ResolvedSegment& s) {
    const std::string ours = Thousands(s.samples) + " samples in this file";
    for (int64_t row = s.data_start(); row + 3 * kRowWords <= kMemoryWords; row += kRowWords) {
      if ((ReadWord(row + kEndCodeWord) >> 14) != 1) continue;
      uint16_t words[kRowWords];
      for (int k = 0; k < kRowWords; ++k) words[k] = ReadWord(row + k);
      if (FieldsOfRow(words).loop != BlockOf(s.data_start())) continue;
      const int64_t end = row + 3 * kRowWords;
      return ours + ", " + Thousands((end - s.data_start()) / kChannels) + " on the card (its data ends at word " +
             Thousands(end - 1) + "): an update keeps every length; a full load is needed";
    }
    return ours + ", but the card holds no end of this segment's data after word " + Thousands(s.data_start()) +
           ": the card holds another chain; a full load is needed";
  }

  // Sample bits must be this sequence's: an update keeps them. Side nibbles
  // that differ (fields, markers) are written.
  void Compare(const ResolvedSegment& s) {
    std::sort(held_.begin(), held_.end());
    bool reported = false;
    for (const auto& [w, got] : held_) {
      const uint16_t want = want_.at(w);
      if (got == want) continue;
      if (((got ^ want) & kSampleMask) == 0) {
        writes.emplace_back(w, want);
        continue;
      }
      if (reported) continue;
      reported = true;
      const WordPlace at = PlaceOfWord(seq_, w);
      std::string field = "channels", what;
      if (at.part == WordPlace::Part::kData) {
        what = "channel " + std::to_string(at.channel) + ", sample " + Thousands(at.sample);
      } else {
        field = at.part == WordPlace::Part::kLead ? "lead" : "trail";
        what = std::string(at.part == WordPlace::Part::kLead ? "the lead" : "the trailing") + " value";
      }
      problems.push_back(SegmentProblem(s.name, field,
                                        what + " reads " + std::to_string(got & kSampleMask) + " on the card (word " +
                                            Thousands(w) + "), " + std::to_string(want & kSampleMask) +
                                            " in this file: an update writes only repeat, trigger, next and "
                                            "markers; a full load is needed"));
    }
  }

  int32_t slot_;
  const ResolvedSequence& seq_;
  const MemoryImage& want_;
  std::vector<std::pair<int64_t, uint16_t>> held_;  // one segment's words read
};

}  // namespace

SequenceUpdate Session::UpdateSequence(int32_t slot, const Sequence& seq) {
  return UpdateSequence(slot, ResolveSequence(seq));
}

SequenceUpdate Session::UpdateSequence(int32_t slot, const ResolvedSequence& seq) {
  rules::CheckSlot(slot);
  const MemoryImage want = ComposeImage(seq);  // refuses a resolved form that does not hold together
  RequireCard(slot);
  SequenceUpdate up;
  up.segments = static_cast<int>(seq.segments.size());
  const RunMode was = Pause(slot);
  Updater u(slot, seq, want);
  {
    BusHeld bus(slot);
    u.Check();
  }
  up.words_read = u.reads;
  if (!u.problems.empty()) {
    Resume(slot, was, seq.triggered());
    throw SequenceError(std::move(u.problems));
  }
  MemoryRewritten(slot);
  {
    BusHeld bus(slot);
    for (const auto& [word, value] : u.writes) kv6420_WritePoint(slot, 0, static_cast<int32_t>(word), value);
    for (const auto& [word, value] : u.writes)
      if (kv6420_ReadPoint(slot, 0, static_cast<int32_t>(word)) != value) ++up.mismatches;
  }
  up.words_written = static_cast<int64_t>(u.writes.size());
  up.words_read += up.words_written;
  Resume(slot, was, seq.triggered());
  return up;
}

}  // namespace kv6420::core
