// The Session's sequence operations: load, update in place, read back and
// verify. The model, its checks and its memory image are in sequence/.
#include <algorithm>
#include <optional>

#include "core/card_rules.h"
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

Problem SegmentProblem(const std::string& segment, std::string field, std::string text) {
  Problem p;
  p.segment = segment;
  p.field = std::move(field);
  p.text = std::move(text);
  return p;
}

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
    Update(slot, [hz = *seq.clock](CardSettings& c) { c.clock = static_cast<uint32_t>(hz); });
  }
  for (int64_t done = 0; done < count;) {
    if (cancel && cancel()) {
      // Part of the chain is on the card: not a program to start.
      load.cancelled = true;
      return load;
    }
    const int64_t chunk = std::min(kWriteChunk, count - done);
    kv6420_WriteBlock(slot, 0, static_cast<uint32_t>(2 * done), static_cast<uint32_t>(chunk), image.words.data() + done);
    done += chunk;
    load.written = done;
    if (progress) progress(done, count);
  }
  Resume(slot, was, seq.triggered());
  return load;
}

SequenceUpdate Session::UpdateSequence(int32_t slot, const Sequence& seq) {
  return UpdateSequence(slot, ResolveSequence(seq));
}

SequenceUpdate Session::UpdateSequence(int32_t slot, const ResolvedSequence& seq) {
  rules::CheckSlot(slot);
  CheckResolved(seq);
  SequenceUpdate up;
  up.segments = static_cast<int>(seq.segments.size());
  const size_t n = seq.segments.size();
  // The six command rows of every segment as the card holds them.
  std::vector<uint16_t> held(n * 96);
  const RunMode was = Pause(slot);
  {
    BusHeld bus(slot);
    for (size_t i = 0; i < n; ++i) {
      const ResolvedSegment& s = seq.segments[i];
      uint16_t* to = &held[i * 96];
      for (int k = 0; k < 48; ++k) {
        to[k] = kv6420_ReadPoint(slot, 0, static_cast<int32_t>(CommandRow(s.data_end(), 2) + k));
        to[48 + k] = kv6420_ReadPoint(slot, 0, static_cast<int32_t>(CommandRow(s.end(), 2) + k));
      }
    }
  }
  up.words_read = static_cast<int64_t>(held.size());
  // The layout: every segment's data ends where this sequence ends it and
  // loops to its own data start; a trailing end, where there is one, loops
  // to the segment's start.
  std::vector<Problem> wrong;
  for (size_t i = 0; i < n && wrong.size() < 20; ++i) {
    const ResolvedSegment& s = seq.segments[i];
    const uint16_t* rows = &held[i * 96];
    auto loop_of = [](const uint16_t* row) {
      uint32_t b = uint32_t{(row[kLoopHighWord] >> 12) & 3u} << 16;
      for (int k = 0; k < 4; ++k) b |= static_cast<uint32_t>(row[kLoopWords[k]] >> 12) << (12 - 4 * k);
      return b;
    };
    bool data_end = true;
    for (int r = 0; r < 3; ++r) {
      const uint16_t* row = rows + kRowWords * r;
      data_end = data_end && (row[kEndCodeWord] >> 14) == 1 && loop_of(row) == s.data_start() / kBlockWords;
    }
    if (!data_end) {
      wrong.push_back(SegmentProblem(s.name, "samples",
                                     "the card holds no end of this segment's data at words " +
                                         std::to_string(CommandRow(s.data_end(), 2)) + " to " +
                                         std::to_string(s.data_end() - 1) +
                                         ": its program has another layout; a full load is needed"));
      continue;
    }
    for (int r = 0; r < 3; ++r) {
      const uint16_t* row = rows + 48 + kRowWords * r;
      const int code = row[kEndCodeWord] >> 14;
      if (code == 0 || (code == 3 && loop_of(row) == s.start / kBlockWords)) continue;
      wrong.push_back(SegmentProblem(s.name, "samples",
                                     "the card's trailing block at words " + std::to_string(s.data_end()) + " to " +
                                         std::to_string(s.end() - 1) +
                                         " is not this segment's: its program has another layout; a full load is needed"));
      break;
    }
    // The sample bits there must be this sequence's: an update keeps them,
    // so a changed sample or trailing value would silently stay as it was.
    for (int k = 0; k < 96 && wrong.size() < 20; ++k) {
      const int w = k % kRowWords;
      uint16_t want = s.trail;
      std::string what = "the trailing value";
      if (k < 48) {
        const LaneWord lane = LaneAt(w);
        const int64_t sample = s.samples - 6 + 2 * (k / kRowWords) + (lane.second ? 1 : 0);
        want = s.channels[static_cast<size_t>(lane.channel - 1)][static_cast<size_t>(sample)];
        what = "channel " + std::to_string(lane.channel) + ", sample " + std::to_string(sample);
      }
      const uint16_t got = rows[k] & kSampleMask;
      if (got == want) continue;
      wrong.push_back(SegmentProblem(s.name, k < 48 ? "channels" : "trail",
                                     what + " reads " + std::to_string(got) + " on the card, " + std::to_string(want) +
                                         " in this sequence: an update changes only repeat, trigger and next; a "
                                         "full load is needed"));
      break;
    }
  }
  if (!wrong.empty()) {
    Resume(slot, was, seq.triggered());
    throw SequenceError(std::move(wrong));
  }
  // New side nibbles on the samples the card holds; the marker words
  // (3 and 11) carry no field and are left alone.
  std::vector<std::pair<int64_t, uint16_t>> writes;
  for (size_t i = 0; i < n; ++i) {
    const ResolvedSegment& s = seq.segments[i];
    const CommandRowFields f = CommandRowsOf(seq, static_cast<int>(i));
    for (int k = 0; k < 96; ++k) {
      const int word = k % kRowWords;
      if (word == kMarkerWords[0] || word == kMarkerWords[1]) continue;
      const uint16_t old = held[i * 96 + static_cast<size_t>(k)];
      const uint16_t side = k < 48 ? f.data[static_cast<size_t>(k)] : f.trailing[static_cast<size_t>(k - 48)];
      const uint16_t now = static_cast<uint16_t>((old & kSampleMask) | side);
      if (now == old) continue;
      const int64_t at = k < 48 ? CommandRow(s.data_end(), 2) + k : CommandRow(s.end(), 2) + (k - 48);
      writes.emplace_back(at, now);
    }
  }
  MemoryRewritten(slot);
  {
    BusHeld bus(slot);
    for (const auto& [word, value] : writes) kv6420_WritePoint(slot, 0, static_cast<int32_t>(word), value);
    for (const auto& [word, value] : writes)
      if (kv6420_ReadPoint(slot, 0, static_cast<int32_t>(word)) != value) ++up.mismatches;
  }
  up.words_written = static_cast<int64_t>(writes.size());
  up.words_read += up.words_written;
  Resume(slot, was, seq.triggered());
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
