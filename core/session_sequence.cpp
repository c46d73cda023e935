// The Session's sequence operations: load, read back and verify; the update
// in place is in session_update.cpp, the model, its checks and its memory
// image in sequence/.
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
