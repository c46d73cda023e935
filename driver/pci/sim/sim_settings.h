// KV6420_SIM: the settings of the simulated cards.
#ifndef KV6420_SIM_SETTINGS_H
#define KV6420_SIM_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kv6420::sim {

constexpr uint32_t kMaxCards = 16;

struct StuckBit {
  uint32_t word;
  int bit;
  int value;
};

struct Settings {
  uint32_t cards = 2;
  uint32_t id = 0x10B59052;
  bool driver_down = false;
  std::vector<uint32_t> open_fail;
  std::vector<StuckBit> stuck;
  std::string trace_path;
  std::string eeprom_path;
  std::string memory_path;  // memory=PATH: card 1's memory file (card K: PATH.K)
  int eeprom_stuck_bit = -1;  // a worn EEPROM cell: bit of every programmed word
  int eeprom_stuck_value = 0;
  bool real_time = false;  // timing=real: each access takes the card's bus time
};

// Parses "cards=2,id=0x10B59052,...". On a bad item returns false and says
// which item in *error.
bool ParseSettings(const std::string& text, Settings* out, std::string* error);

}  // namespace kv6420::sim

#endif
