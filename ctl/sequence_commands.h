// kv6420ctl's sequence commands (check, load, update, save, verify, render),
// `clean`, and what single segment downloads share: cleaning first and the
// verify that reads the segment's area through the decoder.
#ifndef KV6420_CTL_SEQUENCE_COMMANDS_H
#define KV6420_CTL_SEQUENCE_COMMANDS_H

#include <vector>

#include "core/segment_check.h"
#include "ctl/ctl_frame.h"

namespace kv6420::ctl {

// The table's rows with `clean` and the `sequence` commands after them.
std::vector<Command> WithSequenceCommands(std::vector<Command> rows);

// --clean of single segment downloads.
extern const Option kCleanFirst;
// Clears the area a segment of n samples occupies (with a trailing block),
// so that no side bit of an earlier program stays under the download.
void CleanFirst(Context& c, int32_t n);

// --verify of a single segment download: one read of its area, each lane's
// words against its samples, then the area through the decoder against the
// program the download means; exit 5 at the first that differs.
void VerifySingleSegmentDownload(Context& c, const Target& to, int32_t n, const std::vector<LaneSamples>& lanes);

}  // namespace kv6420::ctl

#endif
