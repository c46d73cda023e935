// What the session's source files share and no front end needs.
#ifndef KV6420_CORE_SESSION_INTERNAL_H
#define KV6420_CORE_SESSION_INTERNAL_H

#include <cstdint>

#include "core/session.h"

namespace kv6420::core::internal {

// Memory work reads in blocks of this many words between progress reports.
constexpr int64_t kReadChunk = 65536;

void CheckTarget(const Target& to);
// The first data row carries the markers.
void MarkFirstDataRow(const Target& to);

}  // namespace kv6420::core::internal

#endif
