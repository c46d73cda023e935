// The simulated cards' process-wide state, shared by the backend operations
// (sim_backend.cpp), the C interface (sim_c_api.cpp), the EEPROM image files
// (sim_image_file.cpp) and the bus trace (sim_trace.cpp).
#ifndef KV6420_SIM_WORLD_H
#define KV6420_SIM_WORLD_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kv6420_sim.h"
#include "pci/sim/sim_card.h"
#include "pci/sim/sim_image_file.h"
#include "pci/sim/sim_settings.h"

namespace kv6420::sim {

struct World {
  Settings settings;
  std::string error;
  std::vector<std::unique_ptr<Card>> cards;
  std::FILE* trace_file = nullptr;
  bool trace_dirty = false;
  bool record = false;
  std::vector<kv6420_sim_access> recorded;
  std::vector<uint64_t> recorded_ns;  // when each recorded access happened (monotonic clock)
  bool configured = false;

  bool tracing() const { return trace_file != nullptr || record; }
};

inline World& W() {
  static World world;
  return world;
}

// The backend (sim_backend.cpp).
// The cards power up from KV6420_SIM the first time anything needs them,
// unless a program configured them first.
void EnsureConfigured();
// Publishes direct windows onto memory and control registers only where a
// plain store is all the card would do: no trace to write, no stuck cell to
// force. Called whenever tracing or faults change.
void RefreshWindows();

// The file card K keeps from an item's PATH (eeprom=, memory=): PATH for
// card 1, PATH.K for the others.
std::string CardFilePath(const std::string& base, int card);

// EEPROM image files (sim_image_file.cpp, sim_image_file.h).
// Saves the image after the chip programmed a word, or reports why it could
// not and takes the word back.
void SaveProgrammed(Card* card);

// The bus trace (sim_trace.cpp): one access to the trace file and the
// in-memory record, whichever are on.
void Trace(const Card& card, const char* op, int space, uint32_t offset, uint32_t value, bool wide);
// Pushes the trace file's buffered lines out (the backend's flush).
void FlushTrace();

}  // namespace kv6420::sim

#endif
