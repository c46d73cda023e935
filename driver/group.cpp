// Several cards started, stopped and triggered together: each card's own
// register sequence, with the writes that take effect on the outputs issued
// for all cards back to back (kv6420_group.h).
#include <vector>

#include "control.h"
#include "export_guard.h"
#include "kv6420_group.h"

namespace kv6420 {
namespace {

// The open slots of the list, each once, in list order; none for a list the
// group cannot be.
std::vector<int32_t> GroupSlots(const int32_t* slots, uint32_t count) {
  std::vector<int32_t> out;
  if (slots == nullptr || count > kSlots) return out;
  for (uint32_t i = 0; i < count; ++i) {
    bool seen = false;
    for (int32_t s : out) seen = seen || s == slots[i];
    if (!seen && SelectTarget(slots[i])) out.push_back(slots[i]);
  }
  return out;
}

struct Pending {
  int32_t slot;
  PciCard* card;
  CtrlStep step;
};

// The writes of one round straight to each card: no slot switch between them.
void WriteTogether(const std::vector<Pending>& round) {
  for (const Pending& p : round)
    PciWriteSpaceWord(p.card, kCtrlSpace, static_cast<uint32_t>(2 * p.step.reg), p.step.value);
}

// What WriteCtrlReg would have left in each slot's shadow.
void RecordInShadows(const std::vector<Pending>& round) {
  for (const Pending& p : round) {
    SelectTarget(p.slot);
    Shadow(p.step.reg) = p.step.value;
  }
}

}  // namespace
}  // namespace kv6420

using namespace kv6420;

extern "C" {

KV6420_API void kv6420_SetGroupTriggerMode(const int32_t* slots, uint32_t count, uint8_t mode, uint8_t level) {
  Export([&] {
    const std::vector<int32_t> group = GroupSlots(slots, count);
    if (mode > 2) return;  // selected, as the single call selects, and nothing written
    std::vector<Pending> round;
    for (int32_t slot : group) {
      SelectTarget(slot);
      TriggerModeLead(mode, level);
      round.push_back({slot, State().target, TriggerModeEffect(mode)});
    }
    WriteTogether(round);
    for (const Pending& p : round) {
      RecordInShadows({p});
      TriggerModeTail(mode);
    }
  });
}

KV6420_API void kv6420_SetGroupSoftTrigger(const int32_t* slots, uint32_t count) {
  Export([&] {
    // The pulse leaves the resting level and comes back, on every card: all
    // first edges, then all second edges.
    std::vector<Pending> away, back;
    for (int32_t slot : GroupSlots(slots, count)) {
      SelectTarget(slot);
      const uint16_t rest = Shadow(1);
      away.push_back({slot, State().target, {1, static_cast<uint16_t>(rest ^ SOFT_TRIG)}});
      back.push_back({slot, State().target, {1, rest}});
    }
    WriteTogether(away);
    WriteTogether(back);
    RecordInShadows(back);
  });
}

}  // extern "C"
