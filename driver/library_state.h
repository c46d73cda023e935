// The library's process-wide state: identifier, the four card slots, the
// working card context and the saved contexts, and the slot switch.
#ifndef KV6420_LIBRARY_STATE_H
#define KV6420_LIBRARY_STATE_H

#include <cstdint>

#include "pci/pci_access.h"

namespace kv6420 {

constexpr int kSlots = 4;

// The settings that follow a card from slot switch to slot switch.
struct CardContext {
  uint16_t ctrl[3] = {0x499F, 0x0041, 0};  // CTRL0..CTRL2 shadows
  uint32_t clock_hz = 0;                   // recorded only
  uint8_t bus_hold = 0;
  uint16_t memory_size = 16;  // span factor of the whole-memory tests
};

struct LibraryState {
  uint32_t vendor = 0x10B5;
  uint32_t device = 0x9052;
  PciCard* slot_handle[kSlots] = {};
  bool first_open_done[kSlots] = {};
  int32_t last_card_count = 0;
  int32_t current_slot = 0;  // 0: none selected yet
  PciCard* target = nullptr;
  CardContext working;
  uint16_t ctrl3 = 0, ctrl4 = 0;  // working context only, never saved per slot
  CardContext saved[kSlots];
  uint32_t eeprom_control_copy = 0;
};

extern LibraryState g_state;
inline LibraryState& State() { return g_state; }

// Makes the slot's card context live; false (and nothing changed) when the
// slot is not 1..4 or not open. A slot's first open inherits the context of
// the previous current card.
bool SelectSlot(int32_t slot);
void SaveCardContext(int32_t slot);
void LoadCardContext(int32_t slot);
// SelectSlot, then aim every access at the slot's card.
bool SelectTarget(int32_t slot);

// The shadow of control register 0..4.
inline uint16_t& Shadow(int index) {
  if (index == 3) return g_state.ctrl3;
  if (index == 4) return g_state.ctrl4;
  return g_state.working.ctrl[index];
}
// Stores the value in the shadow and writes it as one 16-bit word to address
// space 3 at 2 * index. Nothing without a target or for an index outside 0..4.
void WriteCtrlReg(int index, uint16_t value);

constexpr uint32_t kCtrlSpace = 3;

}  // namespace kv6420

#endif
