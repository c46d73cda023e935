// A simulated KV6420: bridge, waveform memory and control registers, with a
// simulated bus clock that every access advances.
#ifndef KV6420_SIM_CARD_H
#define KV6420_SIM_CARD_H

#include <cstdint>
#include <string>
#include <vector>

#include "pci/pci_access.h"
#include "pci/sim/sim_bridge.h"

namespace kv6420::sim {

constexpr uint32_t kMemoryWords = 16u * 1024 * 1024;
constexpr uint32_t kCtrlWords = kBar3Size / 2;

// Bus access times the simulated clock advances by. Reads through the bridge
// are non-posted and wait for the local bus; writes are posted.
constexpr uint64_t kRegReadNs = 500;
constexpr uint64_t kRegWriteNs = 120;
constexpr uint64_t kConfigAccessNs = 1000;
constexpr uint64_t kSpaceReadNs = 600;
constexpr uint64_t kSpaceWriteNs = 120;

struct Card : PciCard {
  Card(int number, const Eeprom::Image& image);
  // Keeps the memory in PATH from now on (sim_memory_file.h).
  bool UseMemoryFile(const std::string& path, std::string* error);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Stores a memory word as the cells hold it (stuck bits forced).
  void StoreWord(uint32_t word, uint16_t value) {
    for (const auto& s : stuck)
      if (s.word == word) value = static_cast<uint16_t>((value & ~s.mask) | s.value);
    memory[word] = value;
  }

  struct Stuck {
    uint32_t word;
    uint16_t mask, value;
  };

  // Advances the card's bus clock by one access. At the card's own pace
  // (timing=real) the caller is also held back until the wall clock has
  // caught up, in steps the system's sleep can keep.
  void Advance(uint64_t ns) {
    now_ns += ns;
    if (real_time) Pace();
  }
  void Pace();

  int number;
  bool real_time = false;
  uint64_t paced_bus_ns = 0;     // bus time at the pacing origin
  int64_t paced_wall_ns = -1;    // wall time at the pacing origin (-1: none yet)
  uint16_t* memory = nullptr;  // kMemoryWords, mapped on demand: an idle card costs nothing
  int memory_fd = -1;          // memory=PATH: the file memory maps, else anonymous
  std::string memory_path;
  uint16_t ctrl[kCtrlWords] = {};
  Bridge bridge;
  uint64_t now_ns = 0;
  bool open = false;
  std::vector<Stuck> stuck;  // few; applied on store
  std::string eeprom_path;
};

}  // namespace kv6420::sim

#endif
