// kv6420.Segment, one segment of a Sequence, and the check of a segment as
// it is given: Sequence.add and each field set on a Segment raise there, in
// the core's words, for what the core's check would find in that segment
// alone.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "core/card_rules.h"
#include "core/sequence.h"
#include "python/binding.h"
#include "python/sequence_object.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

// One segment of a Sequence, by index: segments are only ever added.
struct SegmentView {
  SequencePtr owner;
  size_t index = 0;
  SequenceSegment& get() const { return owner->seq.segments.at(index); }
  SegmentPlace place() const { return {get().name, static_cast<int>(index)}; }
};

Problem NameProblem(const std::string& name, size_t index, std::string text) {
  Problem p;
  p.segment = name;
  p.segment_index = static_cast<int>(index);
  p.key = p.field = "name";
  p.text = std::move(text);
  return p;
}

// A field set on its own: checked with the segment's name and samples (what
// the field is judged against), then set; nothing changes when it is refused.
template <class T>
void Change(const SegmentView& v, T SequenceSegment::*field, std::string_view key, T value) {
  v.owner->Changing();
  SequenceSegment candidate;
  candidate.name = v.get().name;
  candidate.samples = v.get().samples;
  candidate.*field = std::move(value);
  CheckSegment(*v.owner, candidate, v.index, key);
  v.get().*field = std::move(candidate.*field);
}

}  // namespace

// The core's check of one segment as given, before it joins the sequence
// (`index` is its place there): the errors in that segment alone, with the
// place of each. Its `next` (which may name a segment added later) and its
// file sources (read at a check or load, from the sequence's directory) are
// check()'s; a shape's parameters were judged when it was made. `key`: only
// the problems of that field, for a field set on its own, since the others
// may be on their way to agree with it.
void CheckSegment(const PySequence& self, SequenceSegment& seg, size_t index, std::string_view key) {
  std::vector<Problem> problems;
  if (key.empty()) {
    if (seg.name.empty()) problems.push_back(NameProblem(seg.name, index, "a segment needs a name"));
    for (size_t i = 0; i < self.seq.segments.size(); ++i)
      if (i != index && self.seq.segments[i].name == seg.name)
        problems.push_back(NameProblem(seg.name, index, "the name is used already by segment " + std::to_string(i + 1) +
                                                            "; names must differ"));
  }
  // The segment is moved into a sequence of its own and back, without those.
  std::string next = std::exchange(seg.next, {});
  std::vector<std::pair<size_t, ChannelSource>> aside;
  for (size_t c = 0; c < SegmentChannels::size(); ++c) {
    const ChannelSource::Kind kind = std::as_const(seg.channels)[c].kind;
    if (kind == ChannelSource::Kind::kFile || kind == ChannelSource::Kind::kShape)
      aside.emplace_back(c, std::exchange(seg.channels[c], ChannelSource{}));
  }
  Sequence one;
  one.segments.push_back(std::move(seg));
  std::vector<Problem> found = CheckGroupSequence(one, kGroupCards);
  seg = std::move(one.segments.front());
  seg.next = std::move(next);
  for (auto& [c, src] : aside) seg.channels[c] = std::move(src);
  for (Problem& p : found) {
    if (!p.error || (!key.empty() && p.key != key)) continue;
    p.segment_index = static_cast<int>(index);
    problems.push_back(std::move(p));
  }
  if (!problems.empty()) RaiseProblems(problems);
}

SegmentObject SegmentOf(const SequencePtr& seq, size_t index) {
  return py::reinterpret_steal<SegmentObject>(py::cast(SegmentView{seq, index}).release());
}

void BindSegments(py::module_& m) {
  py::class_<SegmentView>(m, "Segment",
                          "One segment of a Sequence. Its fields can be changed in place, each checked as\n"
                          "Sequence.add checks it (against the segment's samples); update_sequence then writes\n"
                          "what changed in repeat, trigger, next and markers to the card.")
      .def_property_readonly(
          "name", [](const SegmentView& v) { return v.get().name; }, "The segment's name.")
      .def_property(
          "samples", [](const SegmentView& v) { return v.get().samples; },
          [](const SegmentView& v, IntArg n) { Change(v, &SequenceSegment::samples, "samples", WholeNumber(n, "samples")); },
          ("Samples per channel, " + rules::kChainSamples.Describe() + ".").c_str())
      .def_property(
          "repeat", [](const SegmentView& v) { return v.get().repeat; },
          [](const SegmentView& v, IntArg n) { Change(v, &SequenceSegment::repeat, "repeat", WholeNumber(n, "repeat")); },
          ("The repeat field, " + rules::kRepeat.Describe() + ": the segment plays repeat + 1 times (see PLAY_ASSUMPTIONS).")
              .c_str())
      .def_property(
          "trigger", [](const SegmentView& v) { return v.get().trigger; },
          [](const SegmentView& v, BoolArg t) { Change(v, &SequenceSegment::trigger, "trigger", Flag(t, "trigger")); },
          (std::string("True: ") + kTriggerMeaning).c_str())
      .def_property(
          "next",
          [](const SegmentView& v) -> py::object {
            return v.get().next.empty() ? py::object(py::none()) : py::object(py::str(v.get().next));
          },
          [](const SegmentView& v, OptionalStrArg next) { Change(v, &SequenceSegment::next, "next", NextName(next)); },
          "The name of the segment that follows; None: the following one (the last goes back to the first).\n"
          "A name no segment has is refused by check() and every load.")
      .def_property(
          "lead", [](const SegmentView& v) { return v.get().lead; },
          [](const SegmentView& v, IntArg x) { Change(v, &SequenceSegment::lead, "lead", WholeNumber(x, "lead")); },
          "The lead block's value, 0 to 4095.")
      .def_property(
          "trail", [](const SegmentView& v) { return v.get().trail; },
          [](const SegmentView& v, IntArg x) { Change(v, &SequenceSegment::trail, "trail", WholeNumber(x, "trail")); },
          "The trailing block's value, 0 to 4095.")
      .def_property(
          "channels", [](const SegmentView& v) { return FromChannels(v.get().channels); },
          [](const SegmentView& v, SourcesArg channels) {
            Change(v, &SequenceSegment::channels, "channels", ToChannels(channels, v.place()));
          },
          "{channel: source}: a numpy array of codes, a kv6420.Shape, a file path, (path, channel) or\n"
          "the file's dict. Channels left out hold 2047. Setting it replaces every channel.")
      .def_property(
          "markers", [](const SegmentView& v) { return FromMarkers(v.get().markers); },
          [](const SegmentView& v, MarkersArg markers) {
            Change(v, &SequenceSegment::markers, "markers", ToMarkers(markers));
          },
          "[(sample, first, second)]: marker nibbles 0 to 15 in the row of that sample.")
      .def("__repr__", [](const SegmentView& v) {
        const SequenceSegment& s = v.get();
        return "<kv6420.Segment \"" + s.name + "\" " + std::to_string(s.samples) + " samples, repeat " +
               std::to_string(s.repeat) + (s.trigger ? ", trigger" : "") + (s.next.empty() ? "" : ", next \"" + s.next + "\"") +
               ">";
      });
}

}  // namespace kv6420::python
