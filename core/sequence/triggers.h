// Trigger times for a preview, as every front end takes them: one parser and
// one check, so that kv6420ctl render --triggers, Python's render and the
// tester's "triggers at" refuse the same input with the same words.
#ifndef KV6420_CORE_SEQUENCE_TRIGGERS_H
#define KV6420_CORE_SEQUENCE_TRIGGERS_H

#include <cstdint>
#include <span>
#include <string_view>

#include "core/sequence/player.h"

namespace kv6420::core {

// Output sample times, 0 or more, each after the one before (two triggers
// at the same sample are one). Throws rules::ArgumentError ("trigger
// times") naming the time by its place: "trigger time 2 (100) comes before
// trigger time 1 (900): give the times in rising order".
void CheckTriggerTimes(std::span<const int64_t> times);
// The times as given; checked.
Triggers TriggersAt(std::span<const int64_t> times);
// Text: empty (every wait ends at once), "none" (no trigger comes), or whole
// numbers separated by commas, semicolons or white space. Anything else is
// refused with its place ("trigger time 3: 'x' is not a whole number").
Triggers ParseTriggerTimes(std::string_view text);

}  // namespace kv6420::core

#endif
