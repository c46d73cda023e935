// A sequence of 8 x N channels on a card group: each card the same chain
// with its own eight channels, loaded, updated, verified and read back
// through the single-card operations, the group checked whole first.
#include <algorithm>
#include <string>
#include <vector>

#include "core/sequence.h"
#include "core/session.h"

namespace kv6420::core {

namespace {

std::vector<Problem> Errors(std::vector<Problem> problems) {
  std::erase_if(problems, [](const Problem& p) { return !p.error; });
  return problems;
}

// Card k's share of a group-wide count: the calls before it done.
Progress Share(const Progress& progress, size_t k, size_t cards) {
  // An empty callback stays empty, so the single-card operations skip their reports as they would
  // without a group.
  if (!progress) return {};
  // The callback is captured by reference, so the result must not outlive it. The scaling takes
  // every card's total to be equal: for k = 1 of 3 cards, 50 of 100 becomes 150 of 300.
  return [&progress, k, cards](int64_t done, int64_t total) {
    progress(static_cast<int64_t>(k) * total + done, static_cast<int64_t>(cards) * total);
  };
}

Problem ChainProblem(int32_t card, int32_t first, const SequenceSegment* s, int index, const std::string& key,
                     const std::string& what) {
  Problem p;
  // A null segment marks a problem of the chain as a whole, such as a different segment count; the
  // segment's name and index then keep their defaults.
  if (s != nullptr) {
    p.segment = s->name;
    p.segment_index = index;
  }
  p.key = key;
  p.field = key;
  p.text = "card " + std::to_string(card) + " holds another chain than card " + std::to_string(first) + ": " + what +
           "; load the sequence on the group again";
  return p;
}

// The first field in which card `k`'s program differs from the first card's.
std::optional<Problem> ChainDiffers(const Sequence& a, const Sequence& b, int32_t card, int32_t first) {
  // The counts are compared first, so that the loop below can index both lists with the same i.
  if (a.segments.size() != b.segments.size())
    return ChainProblem(card, first, nullptr, -1, "segments",
                        std::to_string(b.segments.size()) + " segments, card " + std::to_string(first) + " " +
                            std::to_string(a.segments.size()));
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const SequenceSegment &x = a.segments[i], &y = b.segments[i];
    // The first difference in this order names the problem. Channel samples are left out, since
    // each card carries its own channels.
    const char* key = x.samples != y.samples   ? "samples"
                      : x.repeat != y.repeat   ? "repeat"
                      : x.trigger != y.trigger ? "trigger"
                      : x.next != y.next       ? "next"
                      : x.lead != y.lead       ? "lead"
                      : x.trail != y.trail     ? "trail"
                      : x.markers != y.markers ? "markers"
                                               : nullptr;
    // The text counts segments from 1, while the problem's index counts from 0.
    if (key != nullptr)
      return ChainProblem(card, first, &x, static_cast<int>(i), key,
                          std::string("its ") + key + " differs in segment " + std::to_string(i + 1));
  }
  return std::nullopt;
}

}  // namespace

// Returns the cards that were not stopped, in group order. If at least one ran, the whole group is
// stopped; if none did, the hardware is left alone and the empty list makes ResumeGroup do
// nothing.
std::vector<int32_t> Session::PauseGroup(std::span<const int32_t> cards) {
  std::vector<int32_t> ran;
  for (int32_t slot : cards)
    if (Mode(slot) != RunMode::kStopped) ran.push_back(slot);
  if (!ran.empty()) StopGroup(cards);
  return ran;
}

void Session::ResumeGroup(const std::vector<int32_t>& ran, bool triggered) {
  if (!ran.empty()) RunGroup(ran, triggered);
}

SequenceLoad Session::LoadGroupSequence(std::span<const int32_t> cards, const Sequence& seq, const Progress& progress,
                                        const Cancel& cancel) {
  CheckGroup(cards);
  std::vector<ResolvedSequence> share;
  std::vector<Problem> problems = CheckGroupSequence(seq, static_cast<int>(cards.size()), &share);
  if (HasErrors(problems)) throw SequenceError(Errors(std::move(problems)));
  // The pause comes after the checks, so a refused sequence leaves the output running. With all
  // cards stopped here, LoadSequence finds nothing to resume on its own card, and the group starts
  // together at the end.
  const std::vector<int32_t> ran = PauseGroup(cards);
  SequenceLoad load;
  load.warnings = std::move(problems);
  for (size_t k = 0; k < cards.size(); ++k) {
    const SequenceLoad one = LoadSequence(cards[k], share[k], Share(progress, k, cards.size()), cancel);
    load.words += one.words;
    load.written += one.written;
    if (one.cancelled) {
      // Part of the chain is on the group: not a program to start.
      load.cancelled = true;
      // The total is scaled to the whole group, as the later cards were never reached. With 3
      // cards of 1000 words and a cancel 400 words into the second, words is 3000 and written is
      // 1400.
      load.words = one.words * static_cast<int64_t>(cards.size());
      return load;
    }
  }
  ResumeGroup(ran, ExternalTriggerAfterLoad(share.front()));
  return load;
}

SequenceUpdate Session::UpdateGroupSequence(std::span<const int32_t> cards, const Sequence& seq) {
  CheckGroup(cards);
  const std::vector<ResolvedSequence> share = ResolveGroupSequence(seq, static_cast<int>(cards.size()));
  const std::vector<int32_t> ran = PauseGroup(cards);
  SequenceUpdate up;
  try {
    // UpdateCards checks every card before it writes to the first, so a chain that does not match
    // on one card leaves the memory of all of them unchanged.
    up = UpdateCards(cards, share);
  } catch (...) {
    // A refused update must not leave the group silent: the cards that ran are started again
    // before the error goes on.
    ResumeGroup(ran, share.front().triggered());
    throw;
  }
  ResumeGroup(ran, share.front().triggered());
  return up;
}

SequenceVerify Session::VerifyGroupSequence(std::span<const int32_t> cards, const Sequence& seq,
                                            const Progress& progress) {
  CheckGroup(cards);
  const std::vector<ResolvedSequence> share = ResolveGroupSequence(seq, static_cast<int>(cards.size()));
  SequenceVerify all;
  for (size_t k = 0; k < cards.size(); ++k) {
    SequenceVerify one = VerifySequence(cards[k], share[k], Share(progress, k, cards.size()));
    all.compared += one.compared;
    all.differences += one.differences;
    // The difference count stays complete while only the kept texts are limited, across the whole
    // group. The prefix gives group channels: k = 1 is channels 9 to 16.
    for (SequenceDifference& d : one.first) {
      if (all.first.size() >= kMaxDifferencesKept) break;
      d.text = "card " + std::to_string(cards[k]) + " (channels " + std::to_string(8 * k + 1) + " to " +
               std::to_string(8 * k + 8) + "): " + d.text;
      all.first.push_back(std::move(d));
    }
  }
  return all;
}

SequenceReadBack Session::ReadGroupSequence(std::span<const int32_t> cards, int64_t words, const Progress& progress) {
  CheckGroup(cards);
  SequenceReadBack all;
  std::vector<Problem> differ;
  for (size_t k = 0; k < cards.size(); ++k) {
    SequenceReadBack one = ReadSequence(cards[k], words, Share(progress, k, cards.size()));
    for (Problem& n : one.notes) {
      if (cards.size() > 1) n.text = "card " + std::to_string(cards[k]) + ": " + n.text;
      all.notes.push_back(std::move(n));
    }
    // The first card's sequence is the frame into which the other cards' channels are moved, and
    // the reference for their chains.
    if (k == 0) {
      all.sequence = std::move(one.sequence);
      all.words = one.words;
      continue;
    }
    // A card with another chain is noted and skipped, because its segments may not line up with
    // the frame's. Reading goes on, so that the error at the end names every such card.
    if (auto p = ChainDiffers(all.sequence, one.sequence, cards[k], cards.front())) {
      differ.push_back(std::move(*p));
      continue;
    }
    all.words += one.words;
    // ChainDiffers has already shown equal segment counts, so i is valid in both. Each card fills
    // its own run of channels: with eight per card, channel index 3 of card k = 2 lands at index
    // 19.
    for (size_t i = 0; i < one.sequence.segments.size(); ++i)
      for (int c = 0; c < kSequenceChannels; ++c)
        all.sequence.segments[i].channels[kSequenceChannels * k + static_cast<size_t>(c)] =
            std::move(one.sequence.segments[i].channels[static_cast<size_t>(c)]);
  }
  if (!differ.empty()) throw SequenceError(std::move(differ));
  return all;
}

}  // namespace kv6420::core
