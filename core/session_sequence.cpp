// The Session's sequence operations: load, update in place, read back and
// verify. The model, its checks and its memory image are in sequence/.
#include <algorithm>
#include <optional>

#include "chain_layout.h"
#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/decoder.h"
#include "core/sequence.h"
#include "core/session.h"
#include "kv6420.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;

namespace {

// Words a load writes between progress reports and cancel checks.
constexpr int64_t kWriteChunk = 65536;
// Words read back at a time while looking for the end of the card's chain.
constexpr int64_t kReadBackChunk = 1 << 20;

// The bus held enabled over many single accesses, so that no bracket
// register writes come between them; released also when work throws.
struct BusHeld {
  int32_t slot;
  explicit BusHeld(int32_t s) : slot(s) { PCI_Bus_Enable(slot, 1, 1); }
  ~BusHeld() { PCI_Bus_Enable(slot, 0, 1); }
  BusHeld(const BusHeld&) = delete;
  BusHeld& operator=(const BusHeld&) = delete;
};

std::vector<Problem> Errors(std::vector<Problem> problems) {
  std::erase_if(problems, [](const Problem& p) { return !p.error; });
  return problems;
}

// Whether the play path can close in the image read so far when it did not
// before its last chunk (the words from `from` on). The path goes back only
// through a next block, so then the farthest end it reaches lies in that
// chunk, with a next block below itself; or a data end on the chunk's border
// had its trailing block still unread. The three copies of a command row are
// taken at their lowest nibbles, so that no end the decoder would read as
// going back is passed over.
bool MayClose(const MemoryImage& image, int64_t from) {
  const auto end_code_at = [&](int64_t block) {
    const uint16_t* b = &image.words[static_cast<size_t>(block - image.first)];
    return ((b[kRowWords] | b[2 * kRowWords] | b[3 * kRowWords]) & kEndOfSegment) != 0;
  };
  if (from >= kBlockWords && end_code_at(from - kBlockWords)) return true;
  for (int64_t block = from; block + kBlockWords <= image.end(); block += kBlockWords) {
    if (!end_code_at(block)) continue;
    const uint16_t* b = &image.words[static_cast<size_t>(block - image.first)];
    const auto lowest = [&](int word, int bits) {
      const int mask = (1 << bits) - 1;
      return static_cast<uint32_t>(std::min({(b[kRowWords + word] >> 12) & mask, (b[2 * kRowWords + word] >> 12) & mask,
                                             (b[3 * kRowWords + word] >> 12) & mask}));
    };
    uint32_t next = lowest(kNextHighWord, 2) << 16;
    for (int i = 0; i < 4; ++i) next |= lowest(kNextWords[i], 4) << (12 - 4 * i);
    if (int64_t{next} * kBlockWords < block + kBlockWords) return true;
  }
  return false;
}

// `key` is one of the segment's own keys ("samples", "trail").
Problem SegmentProblem(const std::string& segment, std::string key, std::string text) {
  Problem p;
  p.segment = segment;
  p.key = key;
  p.field = std::move(key);
  p.text = std::move(text);
  return p;
}

constexpr size_t kMaxProblems = 20;

// The update in place: a sequence's fields and markers written over the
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

SequenceLoad Session::LoadSequence(int32_t slot, const Sequence& seq, const Progress& progress, const Cancel& cancel) {
  ResolvedSequence r;
  std::vector<Problem> problems = CheckSequence(seq, &r);
  if (HasErrors(problems)) throw SequenceError(Errors(std::move(problems)));
  SequenceLoad load = LoadSequence(slot, r, progress, cancel);
  load.warnings = std::move(problems);
  return load;
}

SequenceLoad Session::LoadSequence(int32_t slot, const ResolvedSequence& seq, const Progress& progress,
                                   const Cancel& cancel) {
  rules::CheckSlot(slot);
  RequireCard(slot);
  const MemoryImage image = ComposeImage(seq);  // refuses a resolved form that does not hold together
  const int64_t count = static_cast<int64_t>(image.words.size());
  SequenceLoad load;
  load.words = count;
  MemoryRewritten(slot);
  const RunMode was = Pause(slot);
  if (seq.clock) {
    kv6420_SetClock(slot, *seq.clock);
    RecordClock(slot, *seq.clock);
  }
  for (int64_t done = 0; done < count;) {
    if ((cancel && cancel()) || (between_blocks_ && between_blocks_())) {
      // Part of the chain is on the card: not a program to start.
      load.cancelled = true;
      return load;
    }
    const int64_t chunk = std::min(kWriteChunk, count - done);
    kv6420_WriteBlock(slot, 0, static_cast<uint32_t>(2 * done), static_cast<uint32_t>(chunk), image.words.data() + done);
    RequirePresent(slot);  // the block write itself reports nothing
    done += chunk;
    load.written = done;
    if (progress) progress(done, count);
  }
  // One rule after every sequence load, whatever the front end and however
  // output ran: the trigger source becomes the sequence's (the external
  // trigger when a segment waits for one, else free-running). Output that
  // ran goes on in it; stopped output stays stopped, and a start that names
  // no source takes it.
  const bool external = ExternalTriggerAfterLoad(seq);
  Update(slot, [external](CardSettings& c) { c.external_trigger = external; });
  Resume(slot, was, external);
  return load;
}

SequenceUpdate Session::UpdateSequence(int32_t slot, const Sequence& seq) {
  return UpdateSequence(slot, ResolveSequence(seq));
}

SequenceUpdate Session::UpdateSequence(int32_t slot, const ResolvedSequence& seq) {
  return UpdateCards(std::span(&slot, 1), std::span(&seq, 1));
}

SequenceUpdate Session::UpdateCards(std::span<const int32_t> cards, std::span<const ResolvedSequence> seqs) {
  std::vector<MemoryImage> want;
  for (size_t i = 0; i < cards.size(); ++i) {
    rules::CheckSlot(cards[i]);
    want.push_back(ComposeImage(seqs[i]));  // refuses a resolved form that does not hold together
    RequireCard(cards[i]);
  }
  SequenceUpdate up;
  up.segments = static_cast<int>(seqs.front().segments.size());
  std::vector<RunMode> was;
  for (int32_t slot : cards) was.push_back(Pause(slot));
  const auto resume = [&] {
    for (size_t i = 0; i < cards.size(); ++i) Resume(cards[i], was[i], seqs[i].triggered());
  };
  std::vector<Updater> u;
  u.reserve(cards.size());
  std::vector<Problem> problems;
  for (size_t i = 0; i < cards.size(); ++i) {
    u.emplace_back(cards[i], seqs[i], want[i]);
    {
      BusHeld bus(cards[i]);
      u[i].Check();
    }
    up.words_read += u[i].reads;
    for (Problem& p : u[i].problems) {
      if (cards.size() > 1) p.text = "card " + std::to_string(cards[i]) + ": " + p.text;
      problems.push_back(std::move(p));
    }
  }
  if (!problems.empty()) {
    resume();
    throw SequenceError(std::move(problems));
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    const int32_t slot = cards[i];
    MemoryRewritten(slot);
    BusHeld bus(slot);
    for (const auto& [word, value] : u[i].writes) kv6420_WritePoint(slot, 0, static_cast<int32_t>(word), value);
    for (const auto& [word, value] : u[i].writes)
      if (kv6420_ReadPoint(slot, 0, static_cast<int32_t>(word)) != value) ++up.mismatches;
    up.words_written += static_cast<int64_t>(u[i].writes.size());
  }
  up.words_read += up.words_written;
  resume();
  return up;
}

SequenceReadBack Session::ReadSequence(int32_t slot, int64_t words, const Progress& progress) {
  rules::CheckSlot(slot);
  SequenceReadBack back;
  MemoryImage image;
  std::optional<Program> closed;  // the decoded image, when the path closed in it
  if (words >= 0) {
    image = ReadImage(slot, 0, std::min<int64_t>(words, kMemoryWords), progress);
  } else {
    // Read on until the play path closes over whole segments, rather than
    // the whole memory for a short chain. Only the decoder tells that, but
    // the path can first close only after a chunk that MayClose: one decode
    // for a chain, which the rebuild then uses.
    for (;;) {
      const int64_t from = image.end();
      const int64_t to = std::min<int64_t>(from + kReadBackChunk, kMemoryWords);
      MemoryImage more = ReadImage(slot, from, to);
      image.words.insert(image.words.end(), more.words.begin(), more.words.end());
      if (progress) progress(to, kMemoryWords);
      if (to == kMemoryWords) break;
      if (!MayClose(image, from)) continue;
      Program p = Decode(image);
      if (p.returns_to < 0) continue;
      int64_t reached_end = 0;
      for (const Segment& seg : p.segments)
        if (seg.reached) reached_end = std::max(reached_end, seg.data_end + kBlockWords);
      if (reached_end <= image.end()) {
        closed = std::move(p);
        break;
      }
    }
  }
  back.sequence = closed ? SequenceFromImage(image, *closed, &back.notes) : SequenceFromImage(image, &back.notes);
  // The card's clock, when this session set it (the card cannot be asked).
  if (const CardSettings c = Settings(slot); c.clock_known && rules::IsClock(c.clock)) back.sequence.clock = c.clock;
  for (const SequenceSegment& s : back.sequence.segments) back.words += 8 * s.samples + 2 * kBlockWords;
  return back;
}

SequenceVerify Session::VerifySequence(int32_t slot, const Sequence& seq, const Progress& progress) {
  return VerifySequence(slot, ResolveSequence(seq), progress);
}

SequenceVerify Session::VerifySequence(int32_t slot, const ResolvedSequence& seq, const Progress& progress) {
  rules::CheckSlot(slot);
  const MemoryImage expected = ComposeImage(seq);
  const MemoryImage card = ReadImage(slot, 0, expected.end(), progress);
  return CompareSequence(seq, expected, card);
}

}  // namespace kv6420::core
