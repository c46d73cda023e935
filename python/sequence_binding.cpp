// kv6420.Sequence and the types of its results: a translation of the core's
// sequence model (core/sequence.h). The model, its file, its check, its image,
// its update in place, its read-back and its preview are the core's; the
// files beside this one turn Python values into the model
// (sequence_values.cpp), bind its shapes and segments and the Card's
// sequence methods (card_sequences.cpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <optional>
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

// Starts from the core's default policy and changes only the mode, so allow_files=True means
// whatever a default FilePolicy permits.
FilePolicy Policy(bool allow_files) {
  FilePolicy p;
  if (!allow_files) p.mode = FilePolicy::Mode::kRefuse;
  return p;
}

// Reads a sequence file or JSON text. A file whose form is wrong raises
// SequenceError with every problem the check finds, as kv6420ctl sequence
// check lists them (the form's first, no follow-on ones).
template <class Read>
SequencePtr ReadChecked(Read&& read) {
  // This list only decides whether to raise. The exception carries what a fresh CheckSequence
  // finds in the sequence as far as it was read, and a list with warnings alone is dropped here.
  std::vector<Problem> problems;
  Sequence seq = read(&problems);
  if (HasErrors(problems)) RaiseProblems(CheckSequence(seq));
  return NewSequence(std::move(seq));
}

// A sequence's clock: what set_clock takes, of the card's own clocks (a
// sequence file names no external clock).
std::optional<int64_t> SequenceClock(const std::optional<ClockArg>& hz) {
  // A missing argument and an explicit Python None both give nullopt, the value that leaves the
  // card's clock as it is.
  if (!hz || hz->is_none()) return std::nullopt;
  const int64_t value = ClockHz(*hz);
  // The rule is applied to the converted number, so a named clock, an int and a float such as
  // 150e6 all meet the same test.
  rules::CheckClock(value, "clock");
  return value;
}

// Builds the segment in a local and appends it as the last step but one, so an exception from any
// conversion or from CheckSegment leaves the sequence as it was. Keep new steps that can throw
// above the push_back.
SegmentObject Add(const SequencePtr& self, StrArg name, OptionalIntArg samples, SourcesArg channels, IntArg repeat,
                  BoolArg trigger, OptionalStrArg next, IntArg lead, IntArg trail, MarkersArg markers) {
  // An append can reallocate the vector of segments. While check() or render() reads that vector
  // with the interpreter lock released, this would pull it from under them, so the call is refused
  // first.
  self->Changing();
  if (!py::isinstance<py::str>(name)) throw py::type_error("name must be a str, not " + TypeName(name));
  // The size before the append is the 0-based place the segment will take. With two segments
  // present it is 2, which Problem.segment_number shows as 3. ToChannels, CheckSegment and
  // SegmentOf all get this same number.
  const size_t index = self->seq.segments.size();
  SequenceSegment seg;
  seg.name = name.cast<std::string>();
  seg.channels = ToChannels(channels, {seg.name, static_cast<int>(index)});
  if (!samples.is_none()) {
    seg.samples = WholeNumber(samples, "samples");
  } else if (const ChannelSource* given = std::as_const(seg.channels).FirstValues()) {
    // With channels={3: sixteen codes} and no samples argument, the segment gets 16 samples. An
    // explicit samples takes precedence over this length.
    seg.samples = static_cast<int64_t>(given->values.size());  // the first channel given as values
  } else {
    // Shapes, files and an absent channels dict bring no length that is known here, so there is
    // nothing to derive samples from.
    throw py::value_error("segment \"" + seg.name + "\": samples is needed when no channel is given as values");
  }
  seg.repeat = WholeNumber(repeat, "repeat");
  seg.trigger = Flag(trigger, "trigger");
  seg.next = NextName(next);
  seg.lead = WholeNumber(lead, "lead");
  seg.trail = WholeNumber(trail, "trail");
  seg.markers = ToMarkers(markers);
  // The segment is not yet in self->seq, so index is one past the last existing segment.
  // CheckSegment takes seg by non-const reference, which is another reason to call it before the
  // move below.
  CheckSegment(*self, seg, index);
  self->seq.segments.push_back(std::move(seg));
  return SegmentOf(self, index);
}

// Works in three stages: Python arguments become plain C++ values, the core computes with the
// interpreter lock released, and the result becomes Python objects once the lock is held again.
// Nothing inside the inner block may touch a Python object.
RenderingObject Render(const SequencePtr& self, IntArg samples, TriggersArg triggers, bool external_trigger) {
  const RenderOptions o{external_trigger, ToTriggers(triggers)};
  const int64_t n = WholeNumber(samples, "samples");
  // Declared outside the block so that the result outlives the released lock and FromRendering can
  // build arrays from it with the lock held.
  Rendering r;
  {
    // The order of these two lines matters. The mark is set while the lock is still held, and
    // since locals are destroyed in reverse order, the lock is taken back before the mark is
    // removed. Another Python thread therefore cannot pass Changing() while the core is still
    // reading, and this also holds when the core throws.
    InUse using_it(self);
    py::gil_scoped_release unlocked;
    r = RenderSequence(ResolveSequence(self->seq), n, o);
  }
  return FromRendering(std::move(r));
}

// Sequence[key]: a segment by its name, or by its Python index (from 0, -1 the last).
size_t IndexOf(const SequencePtr& self, KeyArg key) {
  // Kept signed because the index arithmetic below goes through negative values, which a size_t
  // would wrap to huge ones.
  const auto n = static_cast<int64_t>(self->seq.segments.size());
  if (py::isinstance<py::str>(key)) {
    const std::string name = key.cast<std::string>();
    for (int64_t i = 0; i < n; ++i)
      if (self->seq.segments[static_cast<size_t>(i)].name == name) return static_cast<size_t>(i);
    // An unknown name is a KeyError and a bad number an IndexError, as with Python's own dict and
    // list.
    throw py::key_error("no segment \"" + name + "\"");
  }
  if (!IsInteger(key)) throw py::type_error("a segment is found by its name (str) or index (int), not " + TypeName(key));
  int64_t i = IntegerOf(key);
  // With three segments, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and is refused by the
  // next test.
  if (i < 0) i += n;
  // The exception type matters beyond the message: Python iterates over an object that has
  // __getitem__ but no __iter__ by asking for 0, 1, 2 and so on until an IndexError. A for loop
  // over three segments ends when index 3 raises here.
  if (i < 0 || i >= n) throw py::index_error("segment index out of range");
  return static_cast<size_t>(i);
}

void BindProblem(py::module_& m) {
  // The core counts segment_index from 0 and has -1 for the sequence as a whole, so adding 1
  // yields both the number from 1 and the 0 that the docstring promises.
  py::class_<Problem>(m, "Problem", "One thing wrong with a sequence, or worth knowing about it, with its place.")
      .def_readonly("segment", &Problem::segment, "The segment's name; empty for the sequence as a whole.")
      .def_property_readonly(
          "segment_number", [](const Problem& p) { return p.segment_index + 1; },
          "The segment's number in memory order, from 1 (as the read-back names s1, s2, ... count); 0 for the\n"
          "sequence as a whole.")
      .def_readonly("key", &Problem::key, "The file's key it is about: 'samples', 'channels', 'markers', ...")
      .def_readonly("channel", &Problem::channel, "The channel (1 to 32) of a channel source; 0 otherwise.")
      .def_readonly("item", &Problem::item, "Within a channel source or marker: 'values', 'file', 'phase', 'first', ...")
      .def_readonly("element", &Problem::element, "The index in a list (a channel's sample, a marker); -1: none.")
      .def_readonly("field", &Problem::field, "The file's path to the place, for a field column: 'channels.3.values[17]'.")
      .def_readonly("file", &Problem::file, "The file the problem is in, when it is in one.")
      .def_readonly("line", &Problem::line, "Its line in that file (1-based); 0 when not known.")
      .def_readonly("text", &Problem::text, "What is wrong, in the card's units and the user's words.")
      .def_readonly("error", &Problem::error, "True for an error, False for a warning (the sequence still loads).")
      .def_readonly("rule", &Problem::rule, "The card rule broken, when a card limit is.")
      .def_property_readonly("where", &Problem::Where, "The place in words: 'segment \"ramp\", channel 3, sample 17', 'wave.csv:12'.")
      .def("__str__", &Problem::Text)
      .def("__repr__", [](const Problem& p) { return "<kv6420.Problem " + p.Text() + ">"; });
  // Exposes PyEvent rather than the core's PlayEvent: FromRendering has already replaced the
  // segment index by a name and a number and the kind by its text, so an event stays readable
  // without the rendering it came from.
  py::class_<PyEvent>(m, "PlayEvent", "Something the sequencer does in a rendering.")
      .def_readonly("sample", &PyEvent::sample, "The output sample it happens at.")
      .def_readonly("kind", &PyEvent::kind, "'segment', 'repeat', 'waiting', 'triggered' or 'stopped'.")
      .def_readonly("segment", &PyEvent::segment, "The segment's name.")
      .def_readonly("number", &PyEvent::number, "The segment's number in memory order, from 1 (s1, s2, ... count so).")
      .def_readonly("repeat", &PyEvent::repeat, "For 'repeat': which repeat (1 to the count).")
      .def_readonly("text", &PyEvent::text, "The event in words.")
      .def("__repr__", [](const PyEvent& e) { return "<kv6420.PlayEvent " + std::to_string(e.sample) + ": " + e.text + ">"; });
}

using SequenceClass = py::class_<PySequence, SequencePtr>;

void BindMaking(SequenceClass& c) {
  // The factory returns a SequencePtr, which is also the class's holder type. Python and the C++
  // side thus share ownership of one object, and an InUse or a segment can keep it alive.
  c.def(py::init([](std::optional<ClockArg> clock, std::optional<std::filesystem::path> base_dir) {
          Sequence seq;
          seq.clock = SequenceClock(clock);
          // The current directory is read once, when the object is made, so a later os.chdir does
          // not move its file sources. A base_dir that is given is stored as spelled.
          seq.base_dir = base_dir ? base_dir->string() : Cwd();
          return NewSequence(std::move(seq));
        }),
        py::arg("clock") = py::none(), py::arg("base_dir") = py::none(),
        "An empty sequence. `clock` (Hz) is set by a load: one of CLOCKS, an int or a float with a whole value\n"
        "(150e6), as set_clock takes it; file sources are found relative to `base_dir` (the current\n"
        "directory by default).")
      .def("add", &Add, py::arg("name"), py::arg("samples") = py::none(), py::arg("channels") = py::none(),
           py::arg("repeat") = 0, py::arg("trigger") = false, py::arg("next") = py::none(), py::arg("lead") = 2047,
           py::arg("trail") = 2047, py::arg("markers") = py::none(),
           R"(Adds a segment at the end and returns it.

samples: per channel, a multiple of 8 (default: the length of the first
channel given as values); channels: {channel: source}, the channel an int or
the file's text ("1"), the source a numpy array of codes, a kv6420.shape.*, a
path, (path, channel) or the file's dict ({"values": ...}, {"file": ...,
"channel": ..., "scaling": ...}, {"shape": "sine", "cycles": 4}); channels
left out hold 2047. repeat: the segment plays repeat + 1 times; trigger: it
ends with a wait for a trigger when the card runs with the external trigger
(see Segment.trigger); next: the name of the segment that follows (default
the following one, the last back to the first); lead, trail: block values;
markers: [(sample, first, second)].

Everything about the segment itself is checked here, by the core's rules: a
wrong type raises TypeError naming the argument; a bad value (samples not a
multiple of 8, repeat, lead or trail out of range, a code that is no whole
number 0 to 4095, a marker outside the samples or a nibble above 15, a name
used already) raises SequenceError, a ValueError, naming the place: segment,
channel and sample. Nothing is added then. What depends on the rest (a next
no segment has, file sources, the chain fitting the memory) is checked by
check() and every load.)")
      .def_static(
          "load",
          [](const std::filesystem::path& path, bool allow_files) {
            // The lambda gives the reader the one-argument form ReadChecked expects. Capturing by
            // reference is fine because ReadChecked calls it before returning and does not keep
            // it.
            return ReadChecked([&](std::vector<Problem>* problems) {
              return ReadSequenceFile(path.string(), Policy(allow_files), problems);
            });
          },
          py::arg("path"), py::arg("allow_files") = true,
          "Reads a sequence file; SequenceError with every problem when its form is wrong, OSError when it\n"
          "cannot be read. With allow_files=False, `file` sources are refused.")
      .def_static(
          "from_json",
          [](const std::string& text, std::optional<std::filesystem::path> base_dir, bool allow_files) {
            return ReadChecked([&](std::vector<Problem>* problems) {
              // Text has no directory of its own, so base_dir is settled the same way as in the
              // constructor.
              return ParseSequenceJson(QByteArray::fromStdString(text), base_dir ? base_dir->string() : Cwd(),
                                       Policy(allow_files), problems, "JSON");
            });
          },
          py::arg("text"), py::arg("base_dir") = py::none(), py::arg("allow_files") = true,
          "A sequence from the file format's JSON text; file sources are found relative to base_dir.");
}

void BindUse(SequenceClass& c) {
  // json and save hold the interpreter lock for the whole call, so they need no InUse mark, unlike
  // check and render. Releasing the lock here would require one.
  c.def("json", [](const SequencePtr& self) { return SequenceJson(self->seq).toStdString(); },
        "The sequence in the file format, as JSON text.")
      .def("save", [](const SequencePtr& self, const std::filesystem::path& path) { WriteSequenceFile(path.string(), self->seq); },
           py::arg("path"), "Writes the sequence file, complete or not at all (OSError).")
      .def(
          "check",
          [](const SequencePtr& self) {
            // Same order as in Render: mark first, then release. The vector of problems is turned
            // into a Python list by pybind11 after this lambda returns, when the lock is held
            // again.
            InUse using_it(self);
            py::gil_scoped_release unlocked;
            return CheckSequence(self->seq);
          },
          "Every problem (kv6420.Problem), errors and warnings, with its place; [] when the sequence can be loaded.")
      .def("render", &Render, py::arg("samples"), py::arg("triggers") = py::none(), py::arg("external_trigger") = false,
           R"(What the outputs play over the first `samples` output samples: (codes, markers, events).

codes: a (8, samples) uint16 array, row c - 1 for channel c; markers: a uint8
array, the row's first nibble in bits 7-4 and second in bits 3-0; events:
PlayEvent list. external_trigger: the card runs with the external trigger
enabled (run(external_trigger=True)), so a triggered segment's end waits;
without it nothing waits. triggers (with the external trigger only): None
(every wait ends at once), [] (no trigger comes) or output sample times, each
after the one before and none negative (ValueError otherwise). How the card
acts at an end is assumed: see PLAY_ASSUMPTIONS. SequenceError when the
sequence cannot be loaded or trigger times are given without the external
trigger.)")
      .def_property(
          "clock", [](const SequencePtr& self) { return self->seq.clock; },
          [](const SequencePtr& self, std::optional<ClockArg> hz) {
            // The conversion runs first, so a bad clock raises and the old value stays. Changing()
            // then stands directly before the write, with no Python code run between the test and
            // the assignment.
            const std::optional<int64_t> clock = SequenceClock(hz);
            self->Changing();
            self->seq.clock = clock;
          },
          "The sample clock a load sets (Hz, as Sequence(clock=...) takes it), or None to leave the card's.")
      .def_property_readonly(
          "segments",
          [](const SequencePtr& self) {
            // A new list is built on each access, so appending to it or deleting from it does not
            // alter the sequence; segments are added through add(). The entries refer to the
            // sequence by pointer and index.
            py::list l;
            for (size_t i = 0; i < self->seq.segments.size(); ++i) l.append(SegmentOf(self, i));
            return l;
          },
          "The segments in memory order.")
      .def_property_readonly(
          "names",
          [](const SequencePtr& self) {
            std::vector<std::string> n;
            for (const SequenceSegment& s : self->seq.segments) n.push_back(s.name);
            return n;
          },
          "The segments' names in memory order.")
      .def_property_readonly(
          "notes", [](const SequencePtr& self) { return self->notes; },
          "For a sequence read back from a card: what the card's memory held besides the chain.")
      .def("__len__", [](const SequencePtr& self) { return self->seq.segments.size(); })
      .def("__getitem__", [](const SequencePtr& self, KeyArg key) { return SegmentOf(self, IndexOf(self, key)); },
           py::arg("key"))
      .def("__repr__", [](const SequencePtr& self) {
        return "<kv6420.Sequence of " + std::to_string(self->seq.segments.size()) + " segments>";
      });
}

void BindResults(py::module_& m) {
  // words is the length of the whole chain and written the part that got out. A load stopped by
  // its progress callback can therefore show fewer words written than the chain has.
  py::class_<SequenceLoad>(m, "SequenceLoad", "What Card.load_sequence wrote.")
      .def_readonly("words", &SequenceLoad::words, "The chain's words, from word 0.")
      .def_readonly("written", &SequenceLoad::written, "Words written.")
      .def_readonly("cancelled", &SequenceLoad::cancelled, "Stopped by the progress callback.")
      .def_readonly("warnings", &SequenceLoad::warnings, "The check's warnings (kv6420.Problem).")
      .def("__repr__", [](const SequenceLoad& l) {
        return "<kv6420.SequenceLoad " + std::to_string(l.written) + " of " + std::to_string(l.words) + " words>";
      });
  py::class_<SequenceUpdate>(m, "SequenceUpdate", "What Card.update_sequence read and wrote.")
      .def_readonly("segments", &SequenceUpdate::segments, "Segments updated.")
      .def_readonly("words_read", &SequenceUpdate::words_read, "Words read: n + 91 a segment of n samples (command rows, marker words, the lead's first word), and each written word read back.")
      .def_readonly("words_written", &SequenceUpdate::words_written, "Words written: only those whose fields or markers change.")
      .def("__repr__", [](const SequenceUpdate& u) {
        return "<kv6420.SequenceUpdate " + std::to_string(u.words_written) + " words written>";
      });
  py::class_<SequenceVerify>(m, "SequenceVerify", "The card against a sequence, word by word over the chain.")
      .def_readonly("compared", &SequenceVerify::compared, "Words compared.")
      .def_readonly("differences", &SequenceVerify::differences, "Words that differ.")
      .def_property_readonly(
          "first",
          [](const SequenceVerify& v) {
            // Plain tuples are built by hand, so SequenceDifference needs no Python class of its
            // own. Changing the order of the four fields would break callers that unpack them.
            py::list l;
            for (const SequenceDifference& d : v.first) l.append(py::make_tuple(d.word, d.expected, d.read, d.text));
            return l;
          },
          "The first differences: (word, expected, read, text), in address order.")
      .def_property_readonly("ok", &SequenceVerify::ok, "True when the card holds the sequence.")
      .def("__repr__", [](const SequenceVerify& v) {
        return "<kv6420.SequenceVerify " + std::to_string(v.differences) + " of " + std::to_string(v.compared) +
               " words differ>";
      });
}

}  // namespace

// std::filesystem::current_path() throws a filesystem_error when the directory cannot be
// determined, for instance after it was deleted.
std::string Cwd() { return std::filesystem::current_path().string(); }

// PySequence holds a std::atomic and so can be neither copied nor moved. It is created in place
// and only the model is moved in, with in_use at 0 and notes empty until a caller fills them.
SequencePtr NewSequence(Sequence seq) {
  auto p = std::make_shared<PySequence>();
  p->seq = std::move(seq);
  return p;
}

void BindSequences(py::module_& m) {
  m.attr("PLAY_ASSUMPTIONS") = std::string(kPlayAssumptions);
  m.attr("SEQUENCE_FORMAT") = std::string(kSequenceFormat);
  m.attr("SEQUENCE_VERSION") = kSequenceVersion;
  // pybind11 writes a function's signature text when the function is bound, and a type not
  // registered by then appears in it under its C++ name. Problem therefore precedes
  // Sequence.check, and the result types precede the Card methods that return them.
  BindProblem(m);
  BindShapes(m);
  BindSegments(m);
  // The class is created once here and filled by the two calls below, which add their methods to
  // this same object.
  SequenceClass sequence(m, "Sequence", R"(The card's program as named segments in memory order.

Build one with add(), or read one with Sequence.load(path) or
Sequence.from_json(text); check() lists every problem with its place;
render() models what the outputs play; Card.load_sequence() writes it.
Everything is checked, composed and rendered by the same core as
kv6420ctl sequence and the SCPI server's SEQuence commands.)");
  BindMaking(sequence);
  BindUse(sequence);
  BindResults(m);
  BindCardSequences(m);
}

}  // namespace kv6420::python
