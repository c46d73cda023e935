// KV6420_SIM as the simulated cards parse it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pci/sim/sim_card.h"
#include "pci/sim/sim_settings.h"

// Accepted text must yield settings within the card's limits, and refused text must leave a
// message; breaking either rule aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv6420::sim::Settings s;
  std::string error;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (kv6420::sim::ParseSettings(text, &s, &error)) {
    if (s.cards > kv6420::sim::kMaxCards || s.eeprom_stuck_bit > 15) std::abort();
    // A stuck bit numbered 15 passes and 16 aborts, as does a word equal to kMemoryWords.
    for (const auto& b : s.stuck)
      if (b.word >= kv6420::sim::kMemoryWords || b.bit < 0 || b.bit > 15 || b.value < 0 || b.value > 1) std::abort();
  } else if (error.empty()) {
    std::abort();  // a refusal always says which item
  }
  return 0;
}
