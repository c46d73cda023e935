// Every exported call runs through Export: no C++ exception crosses the C
// interface, the call's bus accesses are flushed (the bus trace) before it
// returns, and calls from several threads take turns.
#ifndef KV6420_EXPORT_GUARD_H
#define KV6420_EXPORT_GUARD_H

#include <mutex>
#include <type_traits>

#include "kv6420.h"
#include "pci/pci_access.h"

namespace kv6420 {

// The library lock. The state is process-wide (the working card context,
// the target handle): a call from a second thread must never interleave its
// slot switch with another's, nor close a card under another call. Not
// recursive: no export calls another export.
extern std::mutex g_library_lock;

template <class Body>
auto Export(Body&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  std::lock_guard<std::mutex> lock(g_library_lock);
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
