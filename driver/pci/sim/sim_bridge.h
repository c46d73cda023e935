// The simulated card's PCI bridge (9052 family): its configuration space, its
// local configuration registers and the serial EEPROM behind its EEPROM
// control register. At power-up it loads configuration and local registers
// from the EEPROM image, as the bridge does.
#ifndef KV6420_SIM_BRIDGE_H
#define KV6420_SIM_BRIDGE_H

#include <array>
#include <cstdint>

#include "pci/sim/sim_eeprom.h"

namespace kv6420::sim {

constexpr uint32_t kConfigBytes = 256;
constexpr uint32_t kLocalBytes = 128;  // BAR0 of the bridge
constexpr uint32_t kEepromControl = 0x50;
constexpr uint32_t kEepromClock = 1u << 24, kEepromSelect = 1u << 25, kEepromDataIn = 1u << 26,
                   kEepromDataOut = 1u << 27;

// Base address register sizes (bytes) and kinds of this card.
constexpr uint32_t kBar0Size = 128;        // local configuration registers
constexpr uint32_t kBar1Size = 128;        // the same registers in I/O space
constexpr uint32_t kBar2Size = 32u << 20;  // waveform memory, local space 0
constexpr uint32_t kBar3Size = 16;         // control registers, local space 1

// The EEPROM image a KV6420 leaves the factory with, for identifier id
// (vendor in bits 31..16) and serial number serial.
Eeprom::Image DefaultEepromImage(uint32_t id, uint32_t serial);

class Bridge {
 public:
  explicit Bridge(const Eeprom::Image& image);

  // Loads configuration and local registers from the EEPROM, as at power-up.
  void LoadFromEeprom();

  uint32_t ReadConfig(uint32_t offset) const;
  void WriteConfig(uint32_t offset, uint32_t value);
  uint32_t ReadLocal(uint64_t now, uint32_t offset) const;
  void WriteLocal(uint64_t now, uint32_t offset, uint32_t value);

  Eeprom& eeprom() { return eeprom_; }
  const Eeprom& eeprom() const { return eeprom_; }

 private:
  uint32_t EepromDword(int index) const;

  std::array<uint32_t, kConfigBytes / 4> config_{};
  std::array<uint32_t, kLocalBytes / 4> local_{};
  Eeprom eeprom_;
};

}  // namespace kv6420::sim

#endif
