/*
 * Keeps one live working context for the current card slot and a saved copy for each of the four
 * slots. SelectSlot swaps these contexts; SelectTarget does the same and then aims accesses at the
 * slot's card, so it has to come before WriteCtrlReg. All of them work on the single g_state.
 */
#include "library_state.h"

#include "export_guard.h"

namespace kv6420 {

// Constant-initialised: no start-up code runs when the library is loaded.
constinit LibraryState g_state;
constinit std::mutex g_library_lock;

namespace {
bool Usable(int32_t slot) {
  return slot >= 1 && slot <= kSlots && State().slot_handle[slot - 1] != nullptr;
}
}  // namespace

bool SelectSlot(int32_t slot) {
  LibraryState& s = State();
  if (!Usable(slot)) return false;
  if (s.current_slot != 0 && s.current_slot != slot) {
    SaveCardContext(s.current_slot);
    if (s.first_open_done[slot - 1]) LoadCardContext(slot);
  }
  s.current_slot = slot;
  return true;
}

void SaveCardContext(int32_t slot) {
  if (slot >= 1 && slot <= kSlots) State().saved[slot - 1] = State().working;
}

void LoadCardContext(int32_t slot) {
  if (slot >= 1 && slot <= kSlots) State().working = State().saved[slot - 1];
}

bool SelectTarget(int32_t slot) {
  if (!SelectSlot(slot)) return false;
  State().target = State().slot_handle[slot - 1];
  return true;
}

void WriteCtrlReg(int index, uint16_t value) {
  LibraryState& s = State();
  if (s.target == nullptr || index < 0 || index > 4) return;
  // The shadow changes only once target and index have passed the test. Index 4 goes to byte
  // offset 8.
  Shadow(index) = value;
  PciWriteSpaceWord(s.target, kCtrlSpace, static_cast<uint32_t>(2 * index), value);
}

}  // namespace kv6420

extern "C" KV6420_API void SetDeviceID(uint32_t vendor_device) {
  kv6420::Export([&] {
    // 0x10B59052 gives vendor 0x10B5 and device 0x9052.
    kv6420::State().device = vendor_device & 0xFFFF;
    kv6420::State().vendor = vendor_device >> 16;
  });
}
