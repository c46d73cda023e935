// What the Session's sequence methods return.
#ifndef KV6420_CORE_SEQUENCE_RESULTS_H
#define KV6420_CORE_SEQUENCE_RESULTS_H

#include <cstdint>
#include <vector>

#include "core/sequence/model.h"

namespace kv6420::core {

// ---- the Session's results (its sequence methods are in session.h)

struct SequenceLoad {
  int64_t words = 0;          // the chain's words, from word 0
  int64_t written = 0;        // words written (all of them unless cancelled)
  bool cancelled = false;     // stopped between blocks: the card holds part of the chain and is left stopped
  std::vector<Problem> warnings;
};

struct SequenceUpdate {
  int segments = 0;
  int64_t words_read = 0;     // n + 91 a segment of n samples, and each written word read back
  int64_t words_written = 0;  // only words whose fields or markers change
  int64_t mismatches = 0;     // words that do not read back as written
  bool ok() const { return mismatches == 0; }
};

struct SequenceReadBack {
  Sequence sequence;
  std::vector<Problem> notes;
  int64_t words = 0;  // the chain's words
};

}  // namespace kv6420::core

#endif
