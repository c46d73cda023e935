// The play model: how the card is assumed to act on the sequencing fields it
// holds. The layout is known; what the card does at an end is not, so every
// view of a play order states this assumption. The decoder's play order, the
// preview and every front end take the step and the texts from here.
#ifndef KV6420_CORE_SEQUENCE_PLAY_MODEL_H
#define KV6420_CORE_SEQUENCE_PLAY_MODEL_H

#include <cstdint>

namespace kv6420::core {

struct Program;

// The assumption, shown beside every play-order view.
extern const char* const kPlayAssumptions;
// The same in one line, for a view too narrow for the whole (which it then
// offers, e.g. on hover).
extern const char* const kPlayAssumptionsInShort;
// What a sequence segment's `trigger` means under it, in the user's words
// (the tester's tooltip, the Python docstrings).
extern const char* const kTriggerMeaning;

// The one step of the model: where output goes when it has played stretch
// `stretch` of the program, whose end has sent it back `repeats_done` times
// since it last went on.
struct PlayStep {
  enum class Go {
    kFollowing,  // no end field: on into the words that follow (a lead block into its data)
    kLoop,       // back to the end's loop block (repeat count not used up)
    kNext,       // on to the end's next block
  };
  Go go = Go::kFollowing;
  int64_t word = 0;    // where it goes
  int to = -1;         // the stretch starting there; -1: none, the output stops
  bool waits = false;  // first holds the last value until a trigger (end code 11, external trigger on)
};
PlayStep NextStretch(const Program& p, int stretch, uint32_t repeats_done, bool external_trigger);

// Times a stretch plays each time it is entered, for its end's repeat field
// (NextStretch goes back to the loop block until the count is used up).
int64_t PlaysForRepeat(int64_t repeat_field);

// Output samples of one pass along the play path from word 0: every stretch
// as often as its ends play it, until an end sends it on to a stretch it has
// played while no end is part way through its repeats (or nowhere); waits
// not counted, at most `limit`.
int64_t PassSamples(const Program& p, int64_t limit);

}  // namespace kv6420::core

#endif
