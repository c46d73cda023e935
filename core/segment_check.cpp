/*
 * Checks that card memory decodes as exactly the one segment a download meant to write.
 * VerifySingleSegment reads the image once, compares each lane's samples against it, then has
 * CheckSingleSegmentProgram decode the same words and compare end fields, trigger state and
 * markers with the target. Deviations are collected as obstacle texts instead of stopping at the
 * first, except when the image does not cover the segment.
 */
#include "core/segment_check.h"

#include <algorithm>
#include <cstdio>

#include "core/conversion.h"
#include "core/decoder.h"
#include "memory_layout.h"

namespace kv6420::core {
namespace {

using namespace layout;

// Used for both the fields read and the fields meant, so the two halves of a message can be
// compared directly.
std::string FieldsText(int end_code, uint32_t next, uint32_t loop, uint32_t repeat) {
  return std::string("end code ") + EndCodeName(end_code) + ", next block " + Thousands(next) + ", loop block " + Thousands(loop) +
         ", repeat " + Thousands(repeat);
}

// Counts each obstacle but keeps only the first kMaxObstaclesKept texts, so the total may exceed
// the list. It writes into the caller's ProgramCheck, which must outlive it.
class Obstacles {
 public:
  explicit Obstacles(ProgramCheck* check) : c_(check) {}
  void Add(std::string text) {
    ++c_->obstacles_total;
    if (c_->obstacles.size() < kMaxObstaclesKept) c_->obstacles.push_back(std::move(text));
  }

 private:
  ProgramCheck* c_;
};

}  // namespace

int64_t SingleSegmentEnd(const Target& to, int32_t n) {
  // The clamp leaves room for a lead and a trailing block even when the segment is not triggered,
  // so the end cannot pass kMemoryWords.
  const int64_t data = std::clamp<int64_t>(SingleSegmentWords(n), 0, kMemoryWords - 2 * kBlockWords);
  return kBlockWords + data + (to.triggered ? kBlockWords : 0);
}

ProgramCheck CheckSingleSegmentProgram(const MemoryImage& image, const Target& to, int32_t n) {
  ProgramCheck check;
  check.end = SingleSegmentEnd(to, n);
  Obstacles add(&check);
  if (image.first > 0 || image.end() < check.end) {
    add.Add("words 0 to " + Thousands(check.end - 1) + " were not all read");
    return check;
  }
  // Cut at the expected end, so that whatever memory holds after the segment does not enter the
  // decoding.
  const MemoryImage area{0, std::vector<uint16_t>(image.words.begin(), image.words.begin() + check.end)};
  const Program p = Decode(area);
  check.segments = static_cast<int64_t>(p.segments.size());
  check.findings = p.findings_total;
  // Block 0 is the lead block and the data starts at block 1.
  const uint32_t next = to.triggered ? 0 : 1;  // its own lead block, or its data

  // The end fields: only the download's own, with the fields it means.
  std::vector<int64_t> foreign;
  // Points into `p.stretches`. An end belongs to the download only if it falls exactly on
  // check.end; one anywhere else is foreign.
  const Stretch* own = nullptr;
  for (const Stretch& s : p.stretches) {
    if (!s.has_end) continue;
    if (s.end == check.end) own = &s;
    else foreign.push_back(CommandRow(s.end, 2));
  }
  if (!foreign.empty()) {
    std::string where;
    // At most three addresses are listed: five foreign ends give three and " ...".
    for (size_t i = 0; i < foreign.size() && i < 3; ++i) where += (i ? ", " : "") + Thousands(foreign[i]);
    if (foreign.size() > 3) where += " ...";
    add.Add("words 0 to " + Thousands(check.end - 1) + " decode as " + Thousands(check.segments) + " segments, not one: " +
            Thousands(static_cast<int64_t>(foreign.size())) + " end field" + (foreign.size() == 1 ? "" : "s") +
            " the download did not write (command rows at words " + where +
            ") come from side bits that lanes it did not write kept");
  }
  if (own == nullptr) {
    add.Add("no end field ends the segment at word " + Thousands(check.end - 1) + " (command rows at words " +
            Thousands(CommandRow(check.end, 2)) + " to " + Thousands(check.end - 1) + ")");
  } else {
    const EndFields& f = own->fields;
    if (f.end_code != 3 || f.next_block != next || f.loop_block != 0 || f.repeat != 0)
      add.Add("the end field at word " + Thousands(CommandRow(check.end, 2)) + " reads " +
              FieldsText(f.end_code, f.next_block, f.loop_block, f.repeat) + "; the download means " +
              FieldsText(3, next, 0, 0) + " (side bits it does not write were set before)");
  }
  // With any other number of segments there is no single trigger state to compare.
  if (p.segments.size() == 1 && p.segments[0].triggered != to.triggered)
    add.Add(std::string("the segment decodes as ") + (p.segments[0].triggered ? "triggered" : "not triggered") +
            ", written " + (to.triggered ? "triggered" : "not triggered"));

  // Markers: the first data row's when the download sets them, no others.
  int64_t first_stray = -1;
  // Nibbles of the first stray row, kept for the message.
  uint8_t stray_first = 0, stray_second = 0;
  for (const Stretch& s : p.stretches) {
    check.marker_rows += s.marker_rows;
    for (const RowMarkers& m : s.markers) {
      // The stretch total includes the row the download marked itself, the first after the lead
      // block, so it is taken off again: 5 marked rows with that one among them leave 4.
      if (to.marker && m.row == kBlockWords) {
        --check.marker_rows;
        continue;
      }
      if (first_stray < 0) {
        first_stray = m.row;
        stray_first = m.first;
        stray_second = m.second;
      }
    }
  }
  // The count covers all rows while `markers` holds a limited number per stretch, so the first
  // stray address is added only if one was seen.
  if (check.marker_rows > 0) {
    char nibbles[8];
    std::snprintf(nibbles, sizeof nibbles, "%X/%X", stray_first, stray_second);
    add.Add(Thousands(check.marker_rows) + (check.marker_rows == 1 ? " row carries" : " rows carry") +
            " marker bits the download did not set" +
            (first_stray >= 0 ? ", the first at word " + Thousands(first_stray) + " (" + nibbles + ")" : std::string()));
  }

  // The `error` flag is not consulted, so a finding that is merely worth knowing becomes an
  // obstacle too.
  for (const Finding& f : p.findings) add.Add(f.text);
  // Findings beyond those kept still count.
  check.obstacles_total += p.findings_total - static_cast<int64_t>(p.findings.size());
  return check;
}

// With no lanes the result rests on the program check alone.
bool SegmentVerify::ok() const {
  return program.ok() && std::all_of(lanes.begin(), lanes.end(), [](const Verify& v) { return v.ok(); });
}

SegmentVerify VerifySingleSegment(Session& session, const Target& to, int32_t n, const std::vector<LaneSamples>& lanes,
                                  const Progress& progress) {
  const MemoryImage image = session.ReadImage(to.slot, 0, SingleSegmentEnd(to, n), progress);
  SegmentVerify v;
  for (const LaneSamples& lane : lanes) {
    // `to` describes the whole download; each comparison needs a copy narrowed to the channels of
    // its lane. Results keep the order of `lanes`.
    Target t = to;
    t.channels = lane.channels;
    v.lanes.push_back(Session::CompareDownload(image, t, lane.samples, n));
  }
  v.program = CheckSingleSegmentProgram(image, to, n);
  return v;
}

}  // namespace kv6420::core
