// The Session's card groups: several open cards run, stopped, triggered and
// clocked as one instrument.
#include <algorithm>
#include <string>
#include <vector>

#include "core/session.h"
#include "kv6420.h"
#include "kv6420_group.h"

namespace kv6420::core {

// Slots are checked first, then each card's presence, and only then are clocks compared, with the
// first card's recorded clock as the reference. A mismatch throws before the callers here touch
// the hardware.
void Session::CheckGroup(std::span<const int32_t> cards) const {
  rules::CheckGroupSlots(cards);
  for (int32_t slot : cards) RequireCard(slot);
  const uint32_t clock = Settings(cards.front()).clock;
  for (int32_t slot : cards)
    if (Settings(slot).clock != clock)
      throw rules::ArgumentError("group", "", "group: card " + std::to_string(slot) + " runs at " +
                                                  std::to_string(Settings(slot).clock) + " Hz, card " +
                                                  std::to_string(cards.front()) + " at " + std::to_string(clock) +
                                                  " Hz; a group has one clock (set it with the group's clock)");
}

void Session::RunGroup(std::span<const int32_t> cards, bool external_trigger) {
  CheckGroup(cards);
  // The first card's recorded level is used for the whole group, and the loop below records it for
  // the other cards too. Without the external trigger the recorded levels stay as they were.
  const uint8_t level = external_trigger ? Settings(cards.front()).trigger_level : 0;
  kv6420_SetGroupTriggerMode(cards.data(), static_cast<uint32_t>(cards.size()), external_trigger ? 2 : 1, level);
  for (int32_t slot : cards)
    Update(slot, [&](CardSettings& c) {
      c.mode = external_trigger ? RunMode::kExternalTrigger : RunMode::kRunning;
      c.external_trigger = external_trigger;
      if (external_trigger) c.trigger_level = level;
    });
}

void Session::StopGroup(std::span<const int32_t> cards) {
  CheckGroup(cards);
  kv6420_SetGroupTriggerMode(cards.data(), static_cast<uint32_t>(cards.size()), 0, 0);
  for (int32_t slot : cards) SetMode(slot, RunMode::kStopped);
}

void Session::SoftTriggerGroup(std::span<const int32_t> cards) {
  CheckGroup(cards);
  kv6420_SetGroupSoftTrigger(cards.data(), static_cast<uint32_t>(cards.size()));
}

void Session::SetGroupClock(std::span<const int32_t> cards, int64_t hz) {
  // Cards of different clocks are what this mends: only their cards are checked.
  rules::CheckGroupSlots(cards);
  for (int32_t slot : cards) RequireCard(slot);
  rules::CheckClockRequest(hz);
  // The modes must be collected before the group is stopped, because the loop below records every
  // card as stopped.
  std::vector<int32_t> running, external;
  for (int32_t slot : cards) {
    if (Mode(slot) == RunMode::kRunning) running.push_back(slot);
    if (Mode(slot) == RunMode::kExternalTrigger) external.push_back(slot);
  }
  kv6420_SetGroupTriggerMode(cards.data(), static_cast<uint32_t>(cards.size()), 0, 0);
  for (int32_t slot : cards) {
    SetMode(slot, RunMode::kStopped);
    kv6420_SetClock(slot, static_cast<uint32_t>(hz));
    // The new clock is recorded before any restart, since RunGroup compares the recorded clocks
    // and would refuse cards still showing different ones.
    Update(slot, [hz](CardSettings& c) { c.clock = static_cast<uint32_t>(hz); });
  }
  // RunGroup puts all its cards in one mode, so each former mode restarts separately. If cards 1
  // and 3 were running and 2 waited for its trigger, {1, 3} restarts first, then {2}; a card that
  // was stopped is in neither list.
  if (!running.empty()) RunGroup(running, false);
  if (!external.empty()) RunGroup(external, true);
}

}  // namespace kv6420::core
