// The card's sample clocks and the CTRL0 clock-select bit each one sets. The
// one list: the library selects from it and the front ends offer it.
#ifndef KV6420_CLOCKS_H
#define KV6420_CLOCKS_H

#include <cstdint>

namespace kv6420::clocks {

struct Clock {
  uint32_t hz;
  uint16_t select_bit;  // in CTRL0's clock-select field
};

// In the order the tester lists them; the first is the default.
constexpr Clock kClocks[] = {{150000000u, 1u << 10}, {75000000u, 1u << 6}, {37500000u, 1u << 7}};

// Any request above this selects the external clock input.
constexpr uint32_t kExternalAbove = 300000000u;
constexpr uint16_t kExternalBit = 1u << 11;

// The select bit for a request, or 0 when it names no clock (nothing changes).
constexpr uint16_t SelectBit(uint32_t hz) {
  if (hz > kExternalAbove) return kExternalBit;
  for (const Clock& c : kClocks)
    if (c.hz == hz) return c.select_bit;
  return 0;
}

}  // namespace kv6420::clocks

#endif
