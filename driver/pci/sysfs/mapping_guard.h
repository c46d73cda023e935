// Keeps a bus error in a card's mapping from ending the process.
//
// A mapping of a plain file faults (SIGBUS) once the file shrinks below a
// mapped page, and a device mapping faults once the kernel revokes it (the
// device removed). Neither can be checked before each access: a size test
// races with the truncation, and the library's memory loops store straight
// through the mapping. So a SIGBUS handler looks the faulting address up among
// the guarded mappings; for one of them it replaces the whole mapping with
// zero pages, says on stderr which file went away, and lets the access run
// again. That space of the card is then lost: its flag is set and its direct
// window withdrawn, so from the next library call on its accesses read 0 and
// write nothing, as for any offset outside a space. Faults elsewhere go to the
// handler that was there before (or end the process as before).
#ifndef KV6420_PCI_SYSFS_MAPPING_GUARD_H
#define KV6420_PCI_SYSFS_MAPPING_GUARD_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pci/pci_access.h"

namespace kv6420 {

// What the handler touches when a guarded mapping faults.
struct GuardedCard {
  std::atomic<bool> lost[kPciSpaces] = {};
  PciCard* card = nullptr;  // a lost space's window is cleared
};

// Registers [base, base + bytes), the mapping of the owner's space `space`.
// `path` must stay valid until MappingUnguard. False when no slot is free.
bool MappingGuard(void* base, size_t bytes, const char* path, GuardedCard* owner, uint32_t space);
void MappingUnguard(void* base);

}  // namespace kv6420

#endif
