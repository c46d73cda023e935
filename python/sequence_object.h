// What the files binding sequences share: the Python side's sequence (the
// core's model, and whether a card call is using it with the interpreter lock
// released, when it must not change), the conversions of Python values to
// the model and back, and each file's definitions.
#ifndef KV6420_PYTHON_SEQUENCE_OBJECT_H
#define KV6420_PYTHON_SEQUENCE_OBJECT_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/sequence.h"
#include "python/binding.h"

namespace kv6420::python {

using core::Problem;
using core::Sequence;

struct PySequence {
  Sequence seq;
  std::vector<Problem> notes;  // from a read-back: what the card held besides the chain
  std::atomic<int> in_use{0};

  void Changing() const {
    if (in_use.load() > 0)
      throw std::runtime_error("the sequence is in use by a card call on another thread; change it after that returns");
  }
};
using SequencePtr = std::shared_ptr<PySequence>;

// Marks a sequence as in use for a call that releases the interpreter lock.
class InUse {
 public:
  explicit InUse(const SequencePtr& s) : s_(s) { ++s_->in_use; }
  ~InUse() { --s_->in_use; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  SequencePtr s_;
};

SequencePtr NewSequence(Sequence seq);
// The directory a sequence made in Python takes its file sources from.
std::string Cwd();

// ---- Python values in and out (sequence_values.cpp)

// The segment a value is given for, named in its problem.
struct SegmentPlace {
  std::string name;
  int index = 0;  // 0-based, in memory order
};

// {channel: source}, channel an int or the file's text ("1"); a source is an
// array-like of codes, a kv6420.Shape, a path, (path, channel) or the file's
// own dict ({"values": ...}, {"file": ..., "channel": ..., "scaling": ...},
// {"shape": "sine", "cycles": 4, ...}). TypeError naming the place for a
// wrong type; SequenceError for a value no code can be (NaN, 2.5, -1, 70000).
core::SegmentChannels ToChannels(pybind11::handle channels, const SegmentPlace& at);
pybind11::dict FromChannels(const core::SegmentChannels& channels);
// [(sample, first, second)] or the file's [{"sample": ..., "first": ..., "second": ...}].
std::vector<core::Marker> ToMarkers(pybind11::handle markers);
pybind11::list FromMarkers(const std::vector<core::Marker>& markers);
// None: every wait ends at once; else output sample times, checked by the
// core's one rule (ValueError naming the time).
core::Triggers ToTriggers(pybind11::handle triggers);
pybind11::array_t<uint16_t> CodesArray(const std::vector<uint16_t>& codes);
// True or False (numpy's too); TypeError naming `name` otherwise.
bool Flag(pybind11::handle v, const char* name);
// A segment's next: a name, or None for the following one (empty here).
std::string NextName(pybind11::handle next);

// One event of a rendering, as Python shows it.
struct PyEvent {
  int64_t sample;
  std::string kind;
  std::string segment;
  int number;  // the segment's number from 1, as the read-back's names count
  int64_t repeat;
  std::string text;
};
// (codes (8, samples), markers (samples,), [PyEvent]).
KV6420_PYTHON_ARG(RenderingObject, "Tuple[numpy.ndarray[numpy.uint16], numpy.ndarray[numpy.uint8], List[kv6420.PlayEvent]]");
RenderingObject FromRendering(core::Rendering&& r);

// ---- the parts

// kv6420.Shape and kv6420.shape (shape_binding.cpp). MakeShape: the shape of
// `kind` with the parameters of `params` (a dict, the file's keys), refused
// as the file's reader refuses them; `who` begins the messages.
core::Shape MakeShape(core::ShapeKind kind, pybind11::handle params, const std::string& who);
void BindShapes(pybind11::module_& m);
// kv6420.Segment (segment_binding.cpp). CheckSegment: the core's check of a
// segment as it is given (see there), SequenceError for its errors.
void CheckSegment(const PySequence& self, core::SequenceSegment& seg, size_t index, std::string_view key = {});
KV6420_PYTHON_ARG(SegmentObject, "kv6420.Segment");
SegmentObject SegmentOf(const SequencePtr& seq, size_t index);
void BindSegments(pybind11::module_& m);
// Card.load_sequence, update_sequence, read_sequence, verify_sequence,
// render_program and the same on CardGroup (card_sequences.cpp); called
// once the result types exist.
void BindCardSequences(pybind11::module_& m);

}  // namespace kv6420::python

#endif
