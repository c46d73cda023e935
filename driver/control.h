// Control-register operations on the current card (after SelectTarget), as
// the exports and the open use them, and the bus bracket around memory work.
#ifndef KV6420_CONTROL_H
#define KV6420_CONTROL_H

#include <cstdint>

#include "library_state.h"

namespace kv6420 {

// CTRL0 bits
constexpr uint16_t ATT_DATA = 0x0001, ATT_CLOCK = 0x0002, ATT_LOAD1 = 0x0004,
                   CLOCK_SEL = 0x0FC0, START_PULSE = 0x2000, PCI_BUS_EN = 0x4000,
                   EXT_TRIG_EN = 0x8000;
// CTRL1 bits
constexpr uint16_t HOLD = 0x0001, RESET = 0x0080, SOFT_TRIG = 0x0100, RAM_OFFSET = 0x0E00,
                   RUN = 0x1000;

inline void SetBits(int reg, uint16_t mask) { WriteCtrlReg(reg, Shadow(reg) | mask); }
inline void ClearBits(int reg, uint16_t mask) { WriteCtrlReg(reg, Shadow(reg) & ~mask); }

// hold == 1 also records the new state in the bus-hold flag.
void BusEnable(bool enable, uint8_t hold);
void TriggerMode(uint8_t mode, uint8_t level);

// A trigger-mode change split around the one write that takes effect on the
// output (starting: the last, HOLD off; stopping: the first, HOLD on), so that
// several cards can make that write back to back (kv6420_group.h). The effect
// is computed from the shadow, not written.
struct CtrlStep {
  int reg;
  uint16_t value;
};
void TriggerModeLead(uint8_t mode, uint8_t level);
CtrlStep TriggerModeEffect(uint8_t mode);
void TriggerModeTail(uint8_t mode);
void RamOffset(uint16_t offset);
void Markers(int32_t address, uint8_t marker1, uint8_t marker2);

// Enables PCI bus access for the memory work of one operation and disables it
// afterwards, unless the caller holds the bus (bus-hold flag).
class BusBracket {
 public:
  BusBracket() : own_(State().working.bus_hold == 0) {
    if (own_) BusEnable(true, 0);
  }
  ~BusBracket() {
    if (own_) BusEnable(false, 0);
  }
  BusBracket(const BusBracket&) = delete;
  BusBracket& operator=(const BusBracket&) = delete;

 private:
  bool own_;
};

}  // namespace kv6420

#endif
