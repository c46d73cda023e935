// What the sequence core's source files share and no front end needs.
#ifndef KV6420_CORE_SEQUENCE_INTERNAL_H
#define KV6420_CORE_SEQUENCE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/conversion.h"
#include "core/sequence/shapes.h"

namespace kv6420::core::internal {

// A name from a file in a message: quoted, its control characters escaped.
inline std::string Quoted(const std::string& name) { return "\"" + Printable(name) + "\""; }

// Whether every value is a 12-bit code: an OR of them all has a bit above the
// sample bits exactly when one is above 4095. Four at a time, so that the
// check of 16 Mi words costs less than a copy of them.
inline bool AllCodes(const uint16_t* v, size_t n) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t four;
    std::memcpy(&four, v + i, sizeof four);
    any |= four;
  }
  for (; i < n; ++i) any |= v[i];
  return (any & 0xF000F000F000F000ull) == 0;
}

// A place in a sequence, as a problem names it: segment index, key,
// channel, item, element (the reader's and the checker's alike).
struct Place {
  int segment = -1;
  std::string key;
  int channel = 0;
  std::string item;
  int64_t element = -1;

  Place With(std::string i, int64_t e = -1) const {
    Place p = *this;
    p.item = std::move(i);
    p.element = e;
    return p;
  }
};

// ShapeCodes, counting the samples clipped to 0 or 4095.
std::vector<uint16_t> ShapeCodesCounted(const Shape& shape, int64_t samples, size_t& clipped);

}  // namespace kv6420::core::internal

#endif
