// What the session's source files share and no front end needs.
#ifndef KV6420_CORE_SESSION_INTERNAL_H
#define KV6420_CORE_SESSION_INTERNAL_H

#include <cstdint>

#include "core/session.h"

namespace kv6420::core::internal {

// Memory work reads in blocks of this many words between progress reports.
constexpr int64_t kReadChunk = 65536;

void CheckTarget(const Target& to);
// The bus accesses of one kv6420_CreateSingleSegment, but for the bus
// switching around it.
int64_t SingleSegmentAccesses(uint32_t channels, int32_t samples, bool triggered);
// The first data row carries the markers.
void MarkFirstDataRow(const Target& to);

}  // namespace kv6420::core::internal

#endif
