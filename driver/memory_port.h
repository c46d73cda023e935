// Word access to the target card's waveform memory by word address. Goes
// through the backend's direct window when it offers one (one volatile load or
// store per word) and through the access layer otherwise. Word addresses are
// 64-bit so that no caller arithmetic can wrap into the memory: anything
// outside reads 0 and writes nothing.
#ifndef KV6420_MEMORY_PORT_H
#define KV6420_MEMORY_PORT_H

#include <cstdint>

#include "library_state.h"
#include "memory_layout.h"

namespace kv6420 {

class MemoryPort {
 public:
  MemoryPort() : card_(State().target), window_(PciSpaceWindow(card_, layout::kMemorySpace)) {}

  static constexpr bool Inside(int64_t word) { return word >= 0 && word < layout::kMemoryWords; }

  uint16_t Read(int64_t word) const {
    if (!Inside(word)) return 0;
    if (window_.words != nullptr) return word < window_.count ? window_.words[word] : 0;
    return PciReadSpaceWord(card_, layout::kMemorySpace, static_cast<uint32_t>(2 * word));
  }

  void Write(int64_t word, uint16_t value) const {
    if (!Inside(word)) return;
    if (window_.words != nullptr) {
      if (word < window_.count) window_.words[word] = value;
      return;
    }
    PciWriteSpaceWord(card_, layout::kMemorySpace, static_cast<uint32_t>(2 * word), value);
  }

  void Or(int64_t word, uint16_t bits) const { Write(word, Read(word) | bits); }
  void And(int64_t word, uint16_t bits) const { Write(word, Read(word) & bits); }

 private:
  PciCard* card_;
  PciWindow window_;
};

}  // namespace kv6420

#endif
