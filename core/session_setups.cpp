// The fixed set-ups of the special test page, on card 1.
#include "core/session.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <stdexcept>

#include "core/conversion.h"
#include "core/files.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_pci.h"
#include "memory_layout.h"
#include "core/session_internal.h"

namespace kv6420::core {

using namespace internal;

// The card is stopped before its clock and memory change, and Run comes last, once the segments
// and first data row are in place. The other two set-ups keep this order.
void Session::TwoSegmentSetUp() {
  MemoryRewritten(1);
  // Both waveforms hold whole periods, 3584 / 16 = 224 and 3584 / 8 = 448, so neither breaks off
  // mid-period at its segment's end.
  const std::vector<uint16_t> a = MakeCosine(3584, 16), b = MakeCosine(3584, 8);
  SegmentDescriptor d[2] = {{0, a.data(), 3584, 0, 2047, 2047, 0, 1}, {1, b.data(), 3584, 0, 2047, 2047, 1, 0}};
  Open(1);
  Stop(1);
  kv6420_SetClock(1, 300000000);
  RecordClock(1, 300000000);
  kv6420_CreateSegments(1, 1, 2, d);
  MarkFirstDataRow({1, 1, false, true});
  Run(1, true);
}

void Session::FourSegmentSetUp(uint32_t channels) {
  MemoryRewritten(1);
  const std::vector<uint16_t> a(1024, 31), b(1024, 3), c(1024, 7), e(1024, 11);
  // Each segment takes only the first 384 of its vector's 1024 equal values. The last fields run
  // 1, 2, 3, 0 and so close a ring.
  SegmentDescriptor d[4] = {{0, a.data(), 384, 2, 0, 0, 0, 1},
                            {1, b.data(), 384, 0, 0, 0, 0, 2},
                            {2, c.data(), 384, 0, 0, 0, 0, 3},
                            {3, e.data(), 384, 0, 0, 0, 0, 0}};
  Open(1);
  Stop(1);
  kv6420_SetClock(1, 75000000);
  RecordClock(1, 75000000);
  kv6420_CreateSegments(1, channels, 4, d);
  MarkFirstDataRow({1, channels, false, true});
  Run(1, false);
}

void Session::ClearedChannelsSetUp() {
  MemoryRewritten(1);
  // Clears the buffer up to kMaxFileValues, not just the 1024 values used below, so samples left
  // there by earlier work are lost.
  std::fill(SampleBuffer.begin(), SampleBuffer.begin() + kMaxFileValues, uint16_t{0});
  Open(1);
  Stop(1);
  kv6420_SetClock(1, 150000000);
  RecordClock(1, 150000000);
  for (uint32_t k = 1; k <= 8; ++k) kv6420_CreateSingleSegment(1, k, 1024, 0, SampleBuffer.data(), 0);
  MarkFirstDataRow({1, 0xFF, false, true});
  Run(1, false);
}

}  // namespace kv6420::core
