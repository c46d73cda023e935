#include "pci/sim/sim_bridge.h"

#include <cstring>

namespace kv6420::sim {
namespace {

// Address a BIOS would have assigned. BAR0 deliberately has bit 7 set, the
// placement the bridge mishandles and the fix-BAR0 open option moves away from.
constexpr uint32_t kBar0Assigned = 0xFEAFF080;
constexpr uint32_t kBar1Assigned = 0x0000E001;
constexpr uint32_t kBar2Assigned = 0xFC000000;
constexpr uint32_t kBar3Assigned = 0xFEAFE000;

// Which configuration dword each of the first four EEPROM dwords loads.
constexpr uint32_t kConfigFromEeprom[4] = {0x00, 0x08, 0x2C, 0x3C};
// EEPROM dwords 10h..60h load local registers 00h..50h in order.
constexpr int kFirstLocalDword = 4;
constexpr int kLocalRegisters = 21;

struct BarLayout {
  uint32_t size;
  uint32_t kind;  // low bits that read back: 1 = I/O, 0 = 32-bit memory
};
constexpr BarLayout kBars[6] = {{kBar0Size, 0}, {kBar1Size, 1}, {kBar2Size, 0},
                              {kBar3Size, 0}, {0, 0},         {0, 0}};

}  // namespace

Eeprom::Image DefaultEepromImage(uint32_t id, uint32_t serial) {
  const uint32_t vendor = id >> 16, device = id & 0xFFFF;
  const uint32_t dwords[32] = {
      (device << 16) | vendor,  // 00h device | vendor
      0x11800001,               // 04h data acquisition controller, other; revision 1
      (0x6420u << 16) | vendor, // 08h subsystem 6420h | subsystem vendor
      0x00000100,               // 0Ch interrupt pin A
      0xFE000000,               // 10h space 0: 32 MiB memory (waveform memory)
      0xFFFFFFF0,               // 14h space 1: 16 bytes memory (control registers)
      0x00000000,               // 18h space 2: unused
      0x00000000,               // 1Ch space 3: unused
      0x00000000,               // 20h no expansion ROM
      0x00000001,               // 24h space 0 at local 0, enabled
      0x02000001,               // 28h space 1 at local 2000000h, enabled
      0x00000000, 0x00000000, 0x00000000,
      0x00400022,               // 38h space 0: 16-bit bus, wait states
      0x00400022,               // 3Ch space 1: 16-bit bus, wait states
      0x00000000, 0x00000000, 0x00000000,
      0x01000001,               // 4Ch chip select 0 over space 0
      0x02000009,               // 50h chip select 1 over space 1
      0x00000000, 0x00000000,
      0x00000000,               // 5Ch interrupts disabled
      0x00780000,               // 60h EEPROM control, init control
      0x6420000C,               // 64h board type 6420 | 12-bit resolution
      0x00200001,               // 68h 32 MiB memory | PCI platform
      0x20260301,               // 6Ch EEPROM programmed (BCD date)
      0x00000002,               // 70h RAM offset calibration
      serial,                   // 74h serial number
      0x20260310,               // 78h build date
      0x20260310,               // 7Ch last modified
  };
  Eeprom::Image image{};
  for (int i = 0; i < 32; ++i) {
    image[2 * i] = static_cast<uint16_t>(dwords[i] >> 16);  // lower address holds the upper half
    image[2 * i + 1] = static_cast<uint16_t>(dwords[i]);
  }
  return image;
}

Bridge::Bridge(const Eeprom::Image& image) : eeprom_(image) { LoadFromEeprom(); }

uint32_t Bridge::EepromDword(int index) const {
  const auto& w = eeprom_.image();
  return (static_cast<uint32_t>(w[2 * index]) << 16) | w[2 * index + 1];
}

void Bridge::LoadFromEeprom() {
  config_.fill(0);
  for (int i = 0; i < 4; ++i) config_[kConfigFromEeprom[i] / 4] = EepromDword(i);
  config_[0x04 / 4] = 0x02800003;  // status: medium DEVSEL; command: memory and I/O on
  config_[0x10 / 4] = kBar0Assigned;
  config_[0x14 / 4] = kBar1Assigned;
  config_[0x18 / 4] = kBar2Assigned;
  config_[0x1C / 4] = kBar3Assigned;
  config_[0x3C / 4] = (config_[0x3C / 4] & ~0xFFu) | 0x0B;  // line assigned by the BIOS
  local_.fill(0);
  for (int r = 0; r < kLocalRegisters; ++r) local_[r] = EepromDword(kFirstLocalDword + r);
  local_[kEepromControl / 4] &= ~(kEepromClock | kEepromSelect | kEepromDataIn | kEepromDataOut);
}

uint32_t Bridge::ReadConfig(uint32_t offset) const {
  if (offset > kConfigBytes - 4) return 0;
  // Configuration reads may be unaligned: assemble the bytes.
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(config_.data()) + offset, 4);
  return value;
}

void Bridge::WriteConfig(uint32_t offset, uint32_t value) {
  if (offset > kConfigBytes - 4 || (offset & 3) != 0) return;
  uint32_t& reg = config_[offset / 4];
  switch (offset) {
    case 0x04: {
      // Command: I/O, memory, parity and SERR enables are writable; status
      // error bits clear when written with 1.
      uint32_t command = value & 0x0143;
      uint32_t status = (reg >> 16) & ~((value >> 16) & 0xF900);
      reg = (status << 16) | command;
      break;
    }
    case 0x10: case 0x14: case 0x18: case 0x1C: case 0x20: case 0x24: {
      const BarLayout& bar = kBars[(offset - 0x10) / 4];
      if (bar.size == 0) break;  // unimplemented: reads 0
      reg = (value & ~(bar.size - 1)) | bar.kind;
      break;
    }
    case 0x3C:  // only the interrupt line is writable
      reg = (reg & ~0xFFu) | (value & 0xFF);
      break;
    default:
      break;  // identifiers, class, subsystem and the rest are read-only
  }
}

uint32_t Bridge::ReadLocal(uint64_t now, uint32_t offset) const {
  if (offset >= kLocalBytes || (offset & 3) != 0) return 0;
  uint32_t value = local_[offset / 4];
  if (offset == kEepromControl) {
    value &= ~kEepromDataOut;
    if (eeprom_.DataOut(now)) value |= kEepromDataOut;
  }
  return value;
}

void Bridge::WriteLocal(uint64_t now, uint32_t offset, uint32_t value) {
  if (offset >= kLocalBytes || (offset & 3) != 0) return;
  if (offset / 4 >= kLocalRegisters) return;  // nothing behind the rest of the block
  local_[offset / 4] = value;
  if (offset == kEepromControl) {
    local_[offset / 4] &= ~kEepromDataOut;  // driven by the EEPROM, not writable
    eeprom_.Drive(now, value & kEepromSelect, value & kEepromClock, value & kEepromDataIn);
  }
}

}  // namespace kv6420::sim
