// PCI configuration registers, the bridge's local registers and the serial
// EEPROM, which is driven bit by bit through the EEPROM control register.
#include "export_guard.h"
#include "library_state.h"

namespace kv6420 {
namespace {

constexpr uint32_t kEepromControl = 0x50;
constexpr uint32_t kClock = 1u << 24, kSelect = 1u << 25, kDataIn = 1u << 26, kDataOut = 1u << 27;
constexpr uint32_t kCmdWriteEnable = 0x130, kCmdRead = 0x180, kCmdWrite = 0x140;
constexpr uint32_t kLastWord = 62;  // a dword needs words w and w + 1
constexpr int kDelayReads = 500;
constexpr int kProgramDelays = 500;

// The serial interface of one card. Its pace is the duration of the register
// reads of the delay; there is no timer.
class EepromPort {
 public:
  explicit EepromPort(PciCard* card) : card_(card) {}

  void Delay() {
    uint32_t& copy = State().eeprom_control_copy;
    for (int i = 0; i < kDelayReads; ++i) copy = PciReadRegDWord(card_, kEepromControl);
  }
  void Refresh() { State().eeprom_control_copy = PciReadRegDWord(card_, kEepromControl); }
  uint32_t Sample() { return PciReadRegDWord(card_, kEepromControl); }
  // Writes the working copy with some interface bits set and others cleared.
  void Write(uint32_t set, uint32_t clear) {
    PciWriteRegDWord(card_, kEepromControl, (State().eeprom_control_copy & ~clear) | set);
  }

  void ClockCycle(bool bit) {
    Delay();
    Write(0, kClock | kDataIn);
    Delay();
    if (bit) Write(kDataIn, 0);
    Delay();
    Write(kClock, 0);
    Delay();
    Write(0, kClock | kDataIn);
    Delay();
  }

  void Send(uint32_t word, int bits) {
    for (int b = bits - 1; b >= 0; --b) ClockCycle((word >> b) & 1);
  }

 private:
  PciCard* card_;
};

// Word address of a dword byte offset, or -1 when the dword does not exist.
int64_t WordAddress(uint32_t offset) {
  uint32_t w = offset >> 1;
  return w > kLastWord ? -1 : static_cast<int64_t>(w);
}

PciCard* SlotCard(int32_t slot) {
  return SelectSlot(slot) ? State().slot_handle[slot - 1] : nullptr;
}

}  // namespace
}  // namespace kv6420

using namespace kv6420;

extern "C" {

KV6420_API uint32_t kv6420_ReadPCIConfigReg(int32_t slot, uint32_t offset) {
  return Export([&] { return PciReadConfigDWord(SlotCard(slot), offset); });
}

KV6420_API void kv6420_WritePCIConfigReg(int32_t slot, uint32_t offset, uint32_t value) {
  Export([&] { PciWriteConfigDWord(SlotCard(slot), offset, value); });
}

KV6420_API uint32_t kv6420_ReadPCILocalReg(int32_t slot, uint32_t offset) {
  return Export([&] { return PciReadRegDWord(SlotCard(slot), offset); });
}

KV6420_API void kv6420_WritePCILocalReg(int32_t slot, uint32_t offset, uint32_t value) {
  Export([&] { PciWriteRegDWord(SlotCard(slot), offset, value); });
}

KV6420_API uint32_t kv6420_EEPROMReadDWord(int32_t slot, uint32_t offset) {
  return Export([&]() -> uint32_t {
    PciCard* card = SlotCard(slot);
    int64_t w = WordAddress(offset);
    if (card == nullptr || w < 0) return 0;
    EepromPort port(card);
    port.Refresh();
    port.Write(0, kClock | kDataIn);
    port.Delay();
    port.Write(kSelect, 0);
    port.Delay();
    port.Send(kCmdWriteEnable, 9);
    port.Delay();
    port.Write(0, kSelect);
    port.Delay();
    port.Write(kSelect, 0);
    port.Delay();
    port.Send(kCmdRead | static_cast<uint32_t>(w), 9);
    port.Delay();
    port.ClockCycle(false);  // past the chip's dummy zero
    port.Delay();
    uint32_t result = 0;
    for (int i = 0; i < 32; ++i) {
      uint32_t v = port.Sample();
      port.Delay();
      result = (result << 1) | ((v & kDataOut) ? 1u : 0u);
      port.ClockCycle(false);
    }
    port.Delay();
    port.Write(0, kSelect);
    return result;
  });
}

KV6420_API void kv6420_EEPROMWriteDWord(int32_t slot, uint32_t offset, uint32_t value) {
  Export([&] {
    PciCard* card = SlotCard(slot);
    int64_t w = WordAddress(offset);
    if (card == nullptr || w < 0) return;
    EepromPort port(card);
    port.Delay();
    port.Refresh();
    port.Delay();
    port.Write(0, kClock | kDataIn);
    port.Delay();
    port.Write(kSelect, 0);
    port.Send(kCmdWriteEnable, 9);
    port.Delay();
    port.Write(0, kSelect);
    for (int half = 0; half < 2; ++half) {
      port.Delay();
      port.Write(0, kClock | kDataIn);
      port.Delay();
      port.Write(kSelect, 0);
      port.Send(kCmdWrite | static_cast<uint32_t>(w + half), 9);
      port.Send(half == 0 ? value >> 16 : value & 0xFFFF, 16);
      port.Delay();
      port.Write(0, kSelect);  // the chip programs the word now
      for (int i = 0; i < kProgramDelays; ++i) port.Delay();
    }
  });
}

}  // extern "C"
