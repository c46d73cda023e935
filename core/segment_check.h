// Whether a single segment download left the program it means. A download
// writes its own lanes, the lead (and trailing) block and ORs its end field
// in; the other lanes keep what they held, side bits included, and a memory
// test leaves side bits everywhere that read as end fields, repeat counts or
// markers. Comparing the words the download wrote cannot see that, so the
// area the segment occupies is also read through the decoder and compared
// with the one segment the download means.
#ifndef KV6420_CORE_SEGMENT_CHECK_H
#define KV6420_CORE_SEGMENT_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace kv6420::core {

// The decoder's reading of a single segment's area against the program the
// download means: one segment from word 0, its end field (end code 11, next
// block 1, or 0 when triggered, loop block 0, repeat 0), the markers of its
// first data row when it has them and no others, no finding.
struct ProgramCheck {
  int64_t end = 0;         // words [0, end) were read
  int64_t segments = 0;    // segments the decoder reads there
  int64_t findings = 0;    // the decoder's findings there
  int64_t marker_rows = 0;  // rows carrying marker bits the download did not set
  // What stands in the way, in words, the first kMaxObstaclesKept; empty
  // when the area holds exactly the program.
  std::vector<std::string> obstacles;
  int64_t obstacles_total = 0;
  bool ok() const { return obstacles_total == 0; }
};

constexpr size_t kMaxObstaclesKept = 8;

// The words a single segment of n samples for `to` occupies from word 0:
// lead block, data and, when triggered, the trailing block.
int64_t SingleSegmentEnd(const Target& to, int32_t n);

// Reads the image (which holds words [0, SingleSegmentEnd) at least) through
// the decoder.
ProgramCheck CheckSingleSegmentProgram(const MemoryImage& image, const Target& to, int32_t n);

// One lane of a download: its channels and the samples they were sent.
struct LaneSamples {
  uint32_t channels;
  const uint16_t* samples;
};

// A download's whole check from one read of its area: every lane's words as
// Session::CompareDownload compares them, then the program.
struct SegmentVerify {
  std::vector<Verify> lanes;  // in the order given
  ProgramCheck program;
  bool ok() const;
};
SegmentVerify VerifySingleSegment(Session& session, const Target& to, int32_t n, const std::vector<LaneSamples>& lanes,
                                  const Progress& progress = {});

}  // namespace kv6420::core

#endif
