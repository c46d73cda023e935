#include "core/sequence/play_model.h"

#include <algorithm>
#include <vector>

#include "core/decoder.h"
#include "memory_layout.h"

namespace kv6420::core {

// Chosen so that every set-up the card's own tester makes does what it is
// plainly for: a triggered single segment plays one burst per trigger, an
// untriggered one loops, the two-segment test waits once a cycle in trigger
// mode 2 and the four-segment test plays freely in mode 1.
const char* const kPlayAssumptions =
    "Play order assumed, not known from the card: output starts at word 0 when started and runs through "
    "the words; a lead block runs on into its data. At the command rows of an end field it goes back to "
    "the end's loop block while the end's repeat count is not used up (the stretch plays repeat + 1 "
    "times), then on to its next block. An end with end code 11 (a triggered segment's trailing block, "
    "or a single segment's end) waits for a trigger before it goes on, when the card runs with the "
    "external trigger enabled (trigger mode 2); the output holds the last value played. Without the "
    "external trigger (mode 1) nothing waits. Markers show on both samples of their row. The fields "
    "are also shown as stored.";

const char* const kPlayAssumptionsInShort =
    "Play order assumed: from word 0; an end field goes back to its loop block until it has played "
    "repeat + 1 times, then on to its next block; with the external trigger on, an end with code 11 "
    "(a triggered segment's trailing block) first waits for a trigger";

const char* const kTriggerMeaning =
    "After each play the segment ends with its trailing block. With the external trigger enabled, the "
    "output holds the trailing value there until a trigger, then plays the segment again (repeat) or "
    "goes on to next, which starts at its lead block. Without the external trigger it goes on at once.";

PlayStep NextStretch(const Program& p, int stretch, uint32_t repeats_done, bool external_trigger) {
  const auto& st = p.stretches;
  const Stretch& s = st[static_cast<size_t>(stretch)];
  PlayStep step;
  if (!s.has_end) {
    step.word = s.end;
    const size_t k = static_cast<size_t>(stretch) + 1;
    step.to = k < st.size() && st[k].start == s.end ? static_cast<int>(k) : -1;
    return step;
  }
  step.waits = external_trigger && s.fields.end_code == 3;
  step.go = repeats_done < s.fields.repeat ? PlayStep::Go::kLoop : PlayStep::Go::kNext;
  step.word = int64_t{step.go == PlayStep::Go::kLoop ? s.fields.loop_block : s.fields.next_block} * layout::kBlockWords;
  step.to = p.StretchStartingAt(step.word);
  return step;
}

int64_t PlaysForRepeat(int64_t repeat_field) { return repeat_field + 1; }

int64_t PassSamples(const Program& p, int64_t limit) {
  const auto& st = p.stretches;
  if (st.empty()) return 0;
  std::vector<uint32_t> used(st.size(), 0);
  std::vector<bool> played(st.size(), false);
  int64_t looping = 0;  // ends part way through their repeats
  int64_t n = 0;
  for (int cur = 0; n < limit;) {
    const Stretch& s = st[static_cast<size_t>(cur)];
    played[static_cast<size_t>(cur)] = true;
    n += (s.end - s.start) / 8;
    uint32_t& k = used[static_cast<size_t>(cur)];
    const PlayStep step = NextStretch(p, cur, k, false);
    if (step.to < 0) break;
    if (step.go == PlayStep::Go::kLoop) {
      looping += k++ == 0;
      // A stretch that loops on itself plays the rest of its repeats on end:
      // all but the last counted at once (the last ends the loop as usual).
      if (step.to == cur && k < s.fields.repeat) {
        n += int64_t{s.fields.repeat - k} * ((s.end - s.start) / 8);
        k = s.fields.repeat;
      }
    } else if (step.go == PlayStep::Go::kNext) {
      looping -= k != 0;
      k = 0;
      // Back where it has been with no repeat under way: the path goes round again from here.
      if (played[static_cast<size_t>(step.to)] && looping == 0) break;
    }
    cur = step.to;
  }
  return std::min(n, limit);
}

}  // namespace kv6420::core
