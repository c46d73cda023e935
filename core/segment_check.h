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

// A download read back and compared with what it should have left: every
// word the download wrote, and the field and marker bits it ORed in.
struct Verify {
  int64_t compared = 0;           // words checked
  int64_t differences = 0;
  int64_t first_difference = -1;  // word address; -1 when none
  uint16_t expected = 0, read = 0;  // there (the bits the download fixes)
  // Every sample word whose 12 sample bits differ: written, and the word read.
  std::vector<WordMismatch> samples;
  bool ok() const { return differences == 0; }
};
// "N of M words differ; the first at word W reads XXXX, written YYYY".
std::string DescribeDifferences(const Verify& v);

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

// One lane of a download: its channels and the samples they were sent.
struct LaneSamples {
  uint32_t channels;
  const uint16_t* samples;
};

// A single segment download's whole check, the one every front end makes
// after MAKE, a file or samples: every lane's words against what the
// download leaves there (lead and trailing block, samples, the end field and
// first-row markers it ORs in), then the area through the decoder.
struct SegmentVerify {
  std::vector<Verify> lanes;  // in the order given
  ProgramCheck program;
  bool ok() const;
};
// Reads words [0, SingleSegmentEnd) once, then checks them.
SegmentVerify VerifySingleSegment(Session& session, const Target& to, int32_t n, const std::vector<LaneSamples>& lanes,
                                  const Progress& progress = {});
// The same against words read before; an image that does not hold the whole
// area says so in the program check.
SegmentVerify VerifySingleSegment(const MemoryImage& image, const Target& to, int32_t n,
                                  const std::vector<LaneSamples>& lanes);

}  // namespace kv6420::core

#endif
