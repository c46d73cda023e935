// The sequence a card's memory holds.
#ifndef KV6420_CORE_SEQUENCE_READ_BACK_H
#define KV6420_CORE_SEQUENCE_READ_BACK_H

#include <vector>

#include "core/sequence/model.h"
#include "core/session.h"

namespace kv6420::core {

struct Program;

// ---- from a card's memory

// Rebuilds the sequence a memory image holds (through the decoder): the
// segments from word 0 up to the last one the play path reaches, each with
// its samples per channel (a channel that holds only 2047 is left unnamed),
// repeat, trigger, next, lead, trail and markers; segments are named "s1",
// "s2", ... Notes (what does not look like a chain, leftovers after it) go to
// *notes. Throws SequenceError when the image holds no program.
Sequence SequenceFromImage(const MemoryImage& image, std::vector<Problem>* notes = nullptr);
// The same from `decoded`, what Decode(image) returned: for a caller that
// decoded the image already.
Sequence SequenceFromImage(const MemoryImage& image, const Program& decoded, std::vector<Problem>* notes = nullptr);

}  // namespace kv6420::core

#endif
