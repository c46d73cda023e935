// Every exported call runs through Export: no C++ exception crosses the C
// interface, and the call's bus accesses are flushed (the bus trace) before
// it returns.
#ifndef KV6420_EXPORT_GUARD_H
#define KV6420_EXPORT_GUARD_H

#include <type_traits>

#include "kv6420.h"
#include "pci/pci_access.h"

namespace kv6420 {

template <class Body>
auto Export(Body&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
      PciFlush();
    } else {
      Result r = body();
      PciFlush();
      return r;
    }
  } catch (...) {
    try {
      PciFlush();
    } catch (...) {
    }
    if constexpr (!std::is_void_v<Result>) return Result{};
  }
}

}  // namespace kv6420

#endif
