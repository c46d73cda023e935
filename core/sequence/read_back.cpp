// The sequence a card's memory holds, rebuilt through the decoder.
#include "core/sequence/read_back.h"

#include <algorithm>

#include "core/conversion.h"
#include "core/decoder.h"
#include "core/sequence/check.h"
#include "core/sequence/image.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;

// ---- from a card's memory

Sequence SequenceFromImage(const MemoryImage& image, std::vector<Problem>* notes) {
  return SequenceFromImage(image, Decode(image), notes);
}

Sequence SequenceFromImage(const MemoryImage& image, const Program& prog, std::vector<Problem>* notes) {
  std::vector<Problem> found;
  auto note = [&](std::string segment, std::string text, bool error) {
    Problem p;
    p.segment = std::move(segment);
    p.text = std::move(text);
    p.error = error;
    found.push_back(std::move(p));
  };
  int last = -1;
  // Segments before the last reached one are kept even if the path skips them, so index i still
  // matches segment i in memory.
  for (const Segment& seg : prog.segments)
    if (seg.reached) last = std::max(last, seg.index);
  if (prog.segments.empty() || last < 0) {
    note({}, prog.findings.empty() ? "the memory holds no waveform program" : prog.findings.front().text, true);
    // Here the notes travel in the exception; *notes is left untouched.
    throw SequenceError(std::move(found));
  }
  auto name_of = [](int i) { return "s" + std::to_string(i + 1); };
  Sequence seq;
  for (int i = 0; i <= last; ++i) {
    const Segment& seg = prog.segments[static_cast<size_t>(i)];
    SequenceSegment s;
    s.name = name_of(i);
    // A part that is no proper segment still takes its place as an empty one, so the later names
    // and next links keep their numbers. Its error note also turns off the comparison below.
    if (seg.lead < 0 || seg.data < 0 || seg.leaving < 0 || !prog.stretches[static_cast<size_t>(seg.leaving)].has_end) {
      note(s.name, "words " + Thousands(seg.start) + " to " + Thousands(seg.end - 1) + " are not a segment of a chain", true);
      seq.segments.push_back(std::move(s));
      continue;
    }
    s.samples = seg.samples_per_channel();
    const auto lanes = AllChannelSamples(image, seg.data_start, seg.data_end);
    for (int c = 0; c < kChannels; ++c) {
      const std::vector<uint16_t>& v = lanes[static_cast<size_t>(c)];
      // A channel wholly at mid scale keeps its default source, and so does one with no samples.
      if (std::all_of(v.begin(), v.end(), [](uint16_t x) { return x == kMidScale; })) continue;
      ChannelSource& src = s.channels[static_cast<size_t>(c)];
      src.kind = ChannelSource::Kind::kValues;
      src.values.assign(v.begin(), v.end());
    }
    s.lead = seg.lead_value & kSampleMask;
    s.trail = seg.has_trailing() ? (seg.trail_value & kSampleMask) : kMidScale;
    s.trigger = seg.triggered;
    const Stretch& leave = prog.stretches[static_cast<size_t>(seg.leaving)];
    s.repeat = leave.fields.repeat;
    // A link past the last kept segment would name one that is not in the result.
    if (seg.next_segment < 0 || seg.next_segment > last) {
      note(s.name, "its next block " + Thousands(leave.fields.next_block) + " leads to no segment of the chain", true);
    } else {
      // The default is the following segment, and the first after the last. Of three segments, s3
      // leading to s1 needs no next, but s2 leading to s1 gets "s1".
      const int following = i == last ? 0 : i + 1;
      if (seg.next_segment != following) s.next = name_of(seg.next_segment);
    }
    // One byte per row, and a row holds two samples per channel, so row 5 gives a marker at sample
    // 10. Rows without marker bits add nothing.
    const std::vector<uint8_t> marks = RowMarkerNibbles(image, seg.data_start, seg.data_end);
    for (size_t k = 0; k < marks.size(); ++k)
      if (marks[k] != 0) s.markers.push_back({static_cast<int64_t>(2 * k), marks[k] >> 4, marks[k] & 0xF});
    seq.segments.push_back(std::move(s));
  }
  // Composing needs a sequence that passes its check, so this runs only without errors so far.
  // Warnings from that check are dropped; its problems are passed on only if one is an error.
  if (!HasErrors(found)) {
    // What the rebuilt sequence would write against what the memory holds:
    // anything the model cannot say (uneven blocks, odd fields) shows here.
    std::vector<Problem> problems;
    ResolvedSequence r;
    problems = CheckSequence(seq, &r);
    if (HasErrors(problems)) {
      for (Problem& p : problems) found.push_back(std::move(p));
    } else {
      const MemoryImage expected = ComposeImage(r);
      const SequenceVerify v = CompareSequence(r, expected, image);
      for (const SequenceDifference& d : v.first)
        note(d.segment, "the memory differs from what this sequence writes: " + d.text, false);
      // The total is noted only when there are more differences than the list holds.
      if (v.differences > static_cast<int64_t>(v.first.size()))
        note({}, Thousands(v.differences) + " words in all differ from what this sequence writes", false);
    }
  }
  // With last = 2 and five decoded segments, 5 - 2 - 1 = 2 are left out.
  if (last + 1 < static_cast<int>(prog.segments.size())) {
    const Segment& after = prog.segments[static_cast<size_t>(last + 1)];
    note({}, "words from " + Thousands(after.start) + " on hold " + Thousands(static_cast<int64_t>(prog.segments.size()) - last - 1) +
                 " more segment(s) that the play path never reaches; they are left out",
         false);
  }
  // Notes are appended, so earlier entries stay. Errors among them do not throw here: the caller
  // must look at them before using the sequence.
  if (notes != nullptr) notes->insert(notes->end(), found.begin(), found.end());
  return seq;
}

}  // namespace kv6420::core
