// What the sequence commands share: a sequence file read and checked whole
// while the steps are prepared, its problems printed, a number judged by its
// rule. `sequence render` (sequence_render.cpp) is one of them.
#ifndef KV6420_CTL_SEQUENCE_FILE_H
#define KV6420_CTL_SEQUENCE_FILE_H

#include <memory>
#include <string>
#include <vector>

#include "core/sequence.h"
#include "ctl/ctl_frame.h"

namespace kv6420::ctl {

struct Checked {
  std::string path;
  Sequence sequence;
  std::vector<ResolvedSequence> shares;  // one a card of the group (channels 8(k - 1) + 1 to 8k)
  std::vector<Problem> warnings;
  int cards = 1;  // checked for this many cards (a group's channels 1 to 8 x cards)
  const ResolvedSequence& resolved() const { return shares.front(); }
};

// Reads and checks the whole file: every violation is printed, then the run
// stops (exit 2) before any step has run. group_cards as Args gives it.
std::shared_ptr<const Checked> CheckFile(const std::string& path, int group_cards = 0, bool as_named = false);

// Each with its place, on stderr.
void PrintProblems(const std::vector<Problem>& problems, const char* prefix = "");

// A number option checked against its rule.
int64_t RuleNumber(const std::string& text, const rules::Range& range, const char* what);

Step SeqRender(const Args& a);

}  // namespace kv6420::ctl

#endif
