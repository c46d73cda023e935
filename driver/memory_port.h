// Word access to the target card's waveform memory by word address, through
// the access layer (which goes through the backend's direct window where it
// has one). Word addresses are 64-bit so that no caller arithmetic can wrap
// into the memory: anything outside reads 0 and writes nothing.
#ifndef KV6420_MEMORY_PORT_H
#define KV6420_MEMORY_PORT_H

#include <algorithm>
#include <cstdint>

#include "library_state.h"
#include "memory_layout.h"

namespace kv6420 {

// Words of a window known to hold every address the work uses: no checks.
// Its accesses are counted as the access layer counts its own (PciTally),
// kept here and handed on every kTallyStep accesses and at the end (Run),
// so that the loops stay plain loads and stores.
struct DirectWords {
  static constexpr uint32_t kTallyStep = 4096;
  volatile uint16_t* words;
  const PciCard* card;
  mutable uint32_t untallied = 0;

  void Count() const {
    if (++untallied == kTallyStep) {
      PciTally(card, kTallyStep);
      untallied = 0;
    }
  }
  uint16_t Read(int64_t w) const {
    Count();
    return words[w];
  }
  void Write(int64_t w, uint16_t v) const {
    Count();
    words[w] = v;
  }
  void Or(int64_t w, uint16_t bits) const { Write(w, Read(w) | bits); }
  void And(int64_t w, uint16_t bits) const { Write(w, Read(w) & bits); }
  // Words [from, end) set to value: plain stores, counted a step at a time.
  void Fill(int64_t from, int64_t end, uint16_t value) const {
    for (int64_t w = from; w < end;) {
      const int64_t step = std::min<int64_t>(kTallyStep, end - w);
      for (const int64_t stop = w + step; w < stop; ++w) words[w] = value;
      PciTally(card, static_cast<uint64_t>(step));
    }
  }
};

class MemoryPort {
 public:
  MemoryPort() : card_(State().target) {}

  static constexpr bool Inside(int64_t word) { return word >= 0 && word < layout::kMemoryWords; }

  uint16_t Read(int64_t word) const {
    return Inside(word) ? PciReadSpaceWord(card_, layout::kMemorySpace, static_cast<uint32_t>(2 * word))
                        : 0;
  }

  void Write(int64_t word, uint16_t value) const {
    if (Inside(word)) PciWriteSpaceWord(card_, layout::kMemorySpace, static_cast<uint32_t>(2 * word), value);
  }

  void Or(int64_t word, uint16_t bits) const { Write(word, Read(word) | bits); }
  void And(int64_t word, uint16_t bits) const { Write(word, Read(word) & bits); }
  void Fill(int64_t from, int64_t end, uint16_t value) const {
    for (int64_t w = from; w < end; ++w) Write(w, value);
  }

  // Runs work(words) with unchecked direct words when every address in
  // [first, end) lies in the window, else with this checked port. The same
  // work thus compiles to plain loads and stores where the card allows it.
  template <class Work>
  void Run(int64_t first, int64_t end, Work&& work) const {
    const PciWindow window = PciSpaceWindow(card_, layout::kMemorySpace);
    if (window.words != nullptr && first >= 0 && end <= int64_t{window.count} &&
        end <= layout::kMemoryWords) {
      DirectWords direct{window.words, card_};
      work(direct);
      PciTally(card_, direct.untallied);
    } else {
      work(*this);
    }
  }

 private:
  PciCard* card_;
};

}  // namespace kv6420

#endif
