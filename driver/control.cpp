// Control registers and card settings: clock, trigger mode, soft trigger,
// bus enable, RAM offset, attenuators and markers.
#include "control.h"

#include "clocks.h"
#include "export_guard.h"
#include "memory_layout.h"
#include "memory_port.h"

namespace kv6420 {

// Only hold 1 changes the bus-hold flag. While it is set, BusBracket leaves the bus alone; the
// bracket itself passes hold 0 so that the flag stays as it was.
void BusEnable(bool enable, uint8_t hold) {
  // The flag changes before the register write.
  if (hold == 1) State().working.bus_hold = enable ? 1 : 0;
  if (enable) SetBits(0, PCI_BUS_EN);
  else ClearBits(0, PCI_BUS_EN);
}

// Prepares a start; a stop needs no lead. HOLD goes on before RUN drops and is still on when RUN
// returns, so the output waits for the write TriggerModeEffect computes.
void TriggerModeLead(uint8_t mode, uint8_t level) {
  if (mode == 0 || mode > 2) return;
  SetBits(1, HOLD);
  ClearBits(1, RUN);
  SetBits(0, START_PULSE);
  ClearBits(0, START_PULSE);
  SetBits(1, RESET);
  ClearBits(1, RESET);
  if (mode == 2) {
    SetBits(0, EXT_TRIG_EN);
    if (level == 1) SetBits(1, SOFT_TRIG);
    else ClearBits(1, SOFT_TRIG);
  } else {
    ClearBits(0, EXT_TRIG_EN);
  }
  SetBits(1, RUN);
}

// Call it after the lead: the value comes from the shadow of that moment, and a CTRL1 change made
// before it is written would be undone.
CtrlStep TriggerModeEffect(uint8_t mode) {
  // Stopping takes effect as HOLD goes on, starting as it goes off.
  return {1, static_cast<uint16_t>(mode == 0 ? Shadow(1) | HOLD : Shadow(1) & ~HOLD)};
}

// A stop leaves RESET set; the next start's lead clears it.
void TriggerModeTail(uint8_t mode) {
  if (mode != 0) return;
  ClearBits(0, EXT_TRIG_EN);
  SetBits(1, RESET);
  ClearBits(1, RUN);
}

void TriggerMode(uint8_t mode, uint8_t level) {
  // TriggerModeEffect takes every nonzero mode for a start, so a mode above 2 would drop HOLD if
  // it got past here.
  if (mode > 2) return;
  TriggerModeLead(mode, level);
  const CtrlStep effect = TriggerModeEffect(mode);
  WriteCtrlReg(effect.reg, effect.value);
  TriggerModeTail(mode);
}

void RamOffset(uint16_t offset) {
  // The field is three bits wide; a larger code (the tester passes 65535 for
  // typed text) is refused rather than wrapped into some other offset.
  if (offset > 7) return;
  // SetBits only adds bits, so the old code must go first. Offset 2 becomes 0x0400 within the
  // 0x0E00 field.
  ClearBits(1, RAM_OFFSET);
  SetBits(1, static_cast<uint16_t>(offset << 9));
}

void Markers(int32_t address, uint8_t marker1, uint8_t marker2) {
  BusBracket bracket;
  MemoryPort mem;
  // Rounds the word address down to a row of 16: 37 doubles to 74, is cut to 64 and halves to 32.
  int64_t row = (int64_t{address} * 2 & ~int64_t{31}) / 2;
  mem.Or(row + layout::kMarkerWords[0], static_cast<uint16_t>((marker1 & 0xF) << 12));
  mem.Or(row + layout::kMarkerWords[1], static_cast<uint16_t>((marker2 & 0xF) << 12));
}

}  // namespace kv6420

using namespace kv6420;

extern "C" {

KV6420_API void kv6420_SetClock(int32_t slot, uint32_t hz) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    const uint16_t bit = clocks::SelectBit(hz);
    if (bit != 0) WriteCtrlReg(0, static_cast<uint16_t>((Shadow(0) & 0xF03F) | bit));
    State().working.clock_hz = hz;
  });
}

KV6420_API void kv6420_SetTriggerMode(int32_t slot, uint8_t mode, uint8_t level) {
  Export([&] {
    if (SelectTarget(slot)) TriggerMode(mode, level);
  });
}

KV6420_API void kv6420_SetSoftTrigger(int32_t slot) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    // Pulses away from the present level and back, so the line ends at the level it had.
    if (Shadow(1) & SOFT_TRIG) {
      ClearBits(1, SOFT_TRIG);
      SetBits(1, SOFT_TRIG);
    } else {
      SetBits(1, SOFT_TRIG);
      ClearBits(1, SOFT_TRIG);
    }
  });
}

KV6420_API void kv6420_SetMarkers(int32_t slot, int32_t address, uint8_t marker1, uint8_t marker2) {
  Export([&] {
    if (SelectTarget(slot)) Markers(address, marker1, marker2);
  });
}

KV6420_API void PCI_Bus_Enable(int32_t slot, uint8_t enable, uint8_t hold) {
  Export([&] {
    if (SelectTarget(slot)) BusEnable(enable != 0, hold);
  });
}

KV6420_API void Set_RAM_Offset(int32_t slot, uint16_t offset) {
  Export([&] {
    if (SelectTarget(slot)) RamOffset(offset);
  });
}

KV6420_API void kv6420_Set_Atten(int32_t slot, int32_t channel_mask, int32_t level) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    level &= 0x3F;
    ClearBits(0, 0x003F);
    for (int bit = 5; bit >= 0; --bit) {
      // Highest bit first, data set before the clock pulse: level 0x25 goes out as 1, 0, 0, 1, 0,
      // 1.
      if ((level >> bit) & 1) SetBits(0, ATT_DATA);
      else ClearBits(0, ATT_DATA);
      SetBits(0, ATT_CLOCK);
      ClearBits(0, ATT_CLOCK);
    }
    int load = 0;
    // One channel per call: mask 8 gives load 3 and strobe 0x0020, while a combined mask such as 3
    // loads nothing.
    switch (channel_mask) {
      case 1: load = 0; break;
      case 2: load = 1; break;
      case 4: load = 2; break;
      case 8: load = 3; break;
      default: return;  // shifted out but not loaded
    }
    uint16_t strobe = static_cast<uint16_t>(ATT_LOAD1 << load);
    SetBits(0, strobe);
    ClearBits(0, strobe);
  });
}

}  // extern "C"
