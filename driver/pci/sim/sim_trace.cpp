// The simulated bus trace: the trace file (KV6420_SIM trace=PATH) and the
// in-memory record (kv6420_sim_record).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "pci/pci_access.h"
#include "pci/sim/sim_world.h"

namespace kv6420::sim {

void Trace(const Card& card, const char* op, int space, uint32_t offset, uint32_t value, bool wide) {
  World& w = W();
  if (w.trace_file != nullptr) {
    char space_text[12];
    if (space < 0) std::strcpy(space_text, "-");
    else std::snprintf(space_text, sizeof space_text, "%d", space);
    std::fprintf(w.trace_file, wide ? "%d %s %s %04X %08X\n" : "%d %s %s %04X %04X\n", card.number,
                 op, space_text, offset, value);
    if (!w.trace_dirty) PciNoteUnflushed();
    w.trace_dirty = true;
  }
  if (w.record) {
    kv6420_sim_access a{};
    a.card = card.number;
    std::strncpy(a.op, op, sizeof a.op - 1);
    a.space = space;
    a.offset = offset;
    a.value = value;
    try {
      w.recorded.push_back(a);
      w.recorded_ns.push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::steady_clock::now().time_since_epoch())
                                                         .count()));
    } catch (...) {
      // Out of memory for the in-memory trace: the access itself still happens.
    }
  }
}

void FlushTrace() {
  World& w = W();
  if (w.trace_dirty) {
    std::fflush(w.trace_file);
    w.trace_dirty = false;
  }
}

}  // namespace kv6420::sim
