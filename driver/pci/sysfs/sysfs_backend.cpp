// Real cards through Linux sysfs: placeholder until the backend lands.
#include "pci/pci_access.h"

namespace kv6420 {
namespace {
bool Available() {
  PciSetLastError("kernel driver not reachable");
  return false;
}
uint32_t Count(uint32_t, uint32_t) { return 0; }
PciCard* Open(uint32_t, uint32_t, uint32_t, uint32_t) { return nullptr; }
const PciBackend kSysfs = {"sysfs", Available, Count, Open, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace
const PciBackend& SysfsBackend() { return kSysfs; }
}  // namespace kv6420
