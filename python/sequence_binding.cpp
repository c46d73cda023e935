// kv6420.Sequence, kv6420.shape and the Card's sequence methods: a
// translation of the core's sequence model (core/sequence.h). The model, its
// file, its check, its image, its update in place, its read-back and its
// preview are the core's; this file only turns Python values into the model
// and results into Python values.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <utility>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/files.h"
#include "core/sequence.h"
#include "core/session.h"
#include "python/binding.h"
#include "python/sequence_object.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

const char* const kSequenceExceptions = R"PY(
class SequenceError(ValueError):
    """A sequence was refused: nothing was written.

    ``problems`` holds every problem found (kv6420.Problem: segment, field,
    file, line, text, error), errors and warnings alike; str() shows the
    errors one a line.
    """

    def __init__(self, problems):
        self.problems = list(problems)
        errors = [p for p in self.problems if p.error] or self.problems
        super().__init__("\n".join(str(p) for p in errors))
)PY";

PyObject* g_sequence_error = nullptr;

// One segment of a Sequence, by index: segments are only ever added.
struct SegmentView {
  SequencePtr owner;
  size_t index = 0;
  SequenceSegment& get() const { return owner->seq.segments.at(index); }
  SequenceSegment& change() const {
    owner->Changing();
    return get();
  }
};

// ---- values

// Codes as given: one above 4095 is kept, so that the check names it by its
// index and value; what is no 16-bit whole number at all is refused here,
// since the model cannot hold it.
std::vector<uint16_t> ToCodes(py::handle values, const std::string& what) {
  py::module_ np = py::module_::import("numpy");
  if (py::isinstance<py::str>(values) || py::isinstance<py::bytes>(values))
    throw py::type_error(what + " must be integers 0 to 4095 (a list or a numpy array), not " +
                         std::string(Py_TYPE(values.ptr())->tp_name));
  py::array a = np.attr("asarray")(values);
  if (a.ndim() != 1)
    throw py::value_error(what + " must be one-dimensional, not " + std::to_string(a.ndim()) + "-dimensional");
  const char kind = a.dtype().kind();
  if (kind == 'b' || (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O'))
    throw py::type_error(what + " must be integers 0 to 4095, not " + py::str(a.dtype()).cast<std::string>());
  py::array f = np.attr("asarray")(a, "float64");
  py::array fit = np.attr("logical_and")(np.attr("equal")(np.attr("trunc")(f), f),
                                         np.attr("logical_and")(np.attr("greater_equal")(f, 0),
                                                                np.attr("less_equal")(f, 65535)));
  if (!np.attr("all")(fit).cast<bool>()) {
    const auto bad = np.attr("argmin")(fit).cast<int64_t>();
    throw py::value_error(what + "[" + std::to_string(bad) + "] is " + py::repr(a[py::int_(bad)]).cast<std::string>() +
                          "; values are integers 0 to 4095");
  }
  auto codes = py::array_t<uint16_t, py::array::c_style | py::array::forcecast>::ensure(f);
  if (!codes) throw py::error_already_set();
  return std::vector<uint16_t>(codes.data(), codes.data() + codes.size());
}

py::object CodesArray(const std::vector<uint16_t>& v) {
  py::array_t<uint16_t> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// A channel's source from Python: an array-like of codes, a kv6420.shape,
// a path (str or os.PathLike) or a (path, channel) pair for a file of
// several channels.
ChannelSource ToSource(py::handle v, int channel) {
  ChannelSource src;
  const std::string what = "channel " + std::to_string(channel);
  if (py::isinstance<Shape>(v)) {
    src.kind = ChannelSource::Kind::kShape;
    src.shape = v.cast<Shape>();
    return src;
  }
  py::module_ os = py::module_::import("os");
  auto is_path = [&](py::handle p) {
    return py::isinstance<py::str>(p) || py::isinstance(p, os.attr("PathLike"));
  };
  if (is_path(v)) {
    src.kind = ChannelSource::Kind::kFile;
    src.path = py::str(os.attr("fspath")(v)).cast<std::string>();
    return src;
  }
  if (py::isinstance<py::tuple>(v) && py::len(v) == 2 && is_path(v.cast<py::tuple>()[0])) {
    const py::tuple t = v.cast<py::tuple>();
    src.kind = ChannelSource::Kind::kFile;
    src.path = py::str(os.attr("fspath")(t[0])).cast<std::string>();
    src.file_channel = t[1].cast<int>();
    return src;
  }
  src.kind = ChannelSource::Kind::kValues;
  src.values = ToCodes(v, what + " values");
  return src;
}

py::object FromSource(const ChannelSource& src) {
  switch (src.kind) {
    case ChannelSource::Kind::kMid: return py::none();
    case ChannelSource::Kind::kValues: return CodesArray(src.values);
    case ChannelSource::Kind::kShape: return py::cast(src.shape);
    case ChannelSource::Kind::kFile:
      if (src.file_channel == 1) return py::str(src.path);
      return py::make_tuple(src.path, src.file_channel);
  }
  return py::none();
}

// Channels 1 to 8 of a card, 9 to 32 for a card group (a card's load refuses them).
SegmentChannels ToChannels(py::handle channels) {
  SegmentChannels out;
  if (channels.is_none()) return out;
  if (!py::isinstance<py::dict>(channels))
    throw py::type_error("channels must be a dict {channel: source}, channels 1 to 8 (to 32 for a card group)");
  for (auto [key, value] : channels.cast<py::dict>()) {
    const int c = key.cast<int>();
    rules::kGroupChannel.Check(c, "channels");
    out[static_cast<size_t>(c - 1)] = ToSource(value, c);
  }
  return out;
}

py::dict FromChannels(const SegmentChannels& channels) {
  py::dict d;
  for (int c = 1; c <= kGroupChannels; ++c) {
    const ChannelSource& src = channels[static_cast<size_t>(c - 1)];
    if (src.kind != ChannelSource::Kind::kMid) d[py::int_(c)] = FromSource(src);
  }
  return d;
}

std::vector<Marker> ToMarkers(py::handle markers) {
  std::vector<Marker> out;
  if (markers.is_none()) return out;
  for (py::handle m : markers) {
    Marker k;
    if (py::isinstance<py::dict>(m)) {
      const py::dict d = m.cast<py::dict>();
      k.sample = d["sample"].cast<int64_t>();
      k.first = d.contains("first") ? d["first"].cast<int>() : 0;
      k.second = d.contains("second") ? d["second"].cast<int>() : 0;
    } else {
      const py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(m));
      if (t.size() != 3) throw py::value_error("a marker is (sample, first, second) or a dict with those keys");
      k.sample = t[0].cast<int64_t>();
      k.first = t[1].cast<int>();
      k.second = t[2].cast<int>();
    }
    out.push_back(k);
  }
  return out;
}

py::list FromMarkers(const std::vector<Marker>& markers) {
  py::list l;
  for (const Marker& m : markers) l.append(py::make_tuple(m.sample, m.first, m.second));
  return l;
}

// ---- results

[[noreturn]] void RaiseProblems(const std::vector<Problem>& problems) {
  py::list list;
  for (const Problem& p : problems) list.append(py::cast(p));
  PyErr_SetObject(g_sequence_error, py::reinterpret_borrow<py::object>(g_sequence_error)(list).ptr());
  throw py::error_already_set();
}

// None: every wait ends at once; else output sample times, checked by the
// core's one rule (ValueError naming the time).
Triggers ToTriggers(py::handle triggers) {
  if (triggers.is_none()) return {};
  if (py::isinstance<py::str>(triggers)) return ParseTriggerTimes(triggers.cast<std::string>());
  std::vector<int64_t> times;
  for (py::handle v : triggers) times.push_back(v.cast<int64_t>());
  return TriggersAt(times);
}

struct PyEvent {
  int64_t sample;
  std::string kind;
  std::string segment;
  int index;
  int64_t repeat;
  std::string text;
};

// Segment.trigger's docstring: the play model's own words.
const std::string& TriggerDoc() {
  static const std::string doc = std::string("True: ") + kTriggerMeaning;
  return doc;
}

py::tuple FromRendering(Rendering&& r) {
  const auto n = static_cast<py::ssize_t>(r.samples);
  py::array_t<uint16_t> out({static_cast<py::ssize_t>(kSequenceChannels), n});
  auto w = out.mutable_unchecked<2>();
  for (size_t c = 0; c < kSequenceChannels; ++c)
    for (py::ssize_t i = 0; i < n; ++i) w(static_cast<py::ssize_t>(c), i) = r.channels[c][static_cast<size_t>(i)];
  py::array_t<uint8_t> markers(n);
  std::copy(r.markers.begin(), r.markers.begin() + n, markers.mutable_data());
  py::list events;
  for (const PlayEvent& e : r.events) {
    const std::string name =
        e.segment >= 0 && static_cast<size_t>(e.segment) < r.segment_names.size() ? r.segment_names[e.segment] : "";
    events.append(PyEvent{e.sample, PlayEventName(e.kind), name, e.segment, e.repeat, e.text});
  }
  return py::make_tuple(out, markers, events);
}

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
  std::vector<Problem> problems;
  Sequence seq = read(&problems);
  if (HasErrors(problems)) RaiseProblems(CheckSequence(seq));
  return NewSequence(std::move(seq));
}

}  // namespace

std::string Cwd() { return std::filesystem::current_path().string(); }

SequencePtr NewSequence(Sequence seq) {
  auto p = std::make_shared<PySequence>();
  p->seq = std::move(seq);
  return p;
}

void BindSequences(py::module_& m) {
  py::exec(kSequenceExceptions, m.attr("__dict__"));
  g_sequence_error = m.attr("SequenceError").ptr();
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const SequenceError& e) {
      py::gil_scoped_acquire held;
      try {
        RaiseProblems(e.problems());
      } catch (py::error_already_set& raised) {
        raised.restore();
      }
    } catch (const rules::ArgumentError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  m.attr("PLAY_ASSUMPTIONS") = std::string(kPlayAssumptions);
  m.attr("SEQUENCE_FORMAT") = std::string(kSequenceFormat);
  m.attr("SEQUENCE_VERSION") = kSequenceVersion;

  py::class_<Problem>(m, "Problem", "One thing wrong with a sequence, or worth knowing about it, with its place.")
      .def_readonly("segment", &Problem::segment, "The segment's name; empty for the sequence as a whole.")
      .def_readonly("segment_index", &Problem::segment_index, "The segment's index in memory order; -1 for the sequence.")
      .def_readonly("key", &Problem::key, "The file's key it is about: 'samples', 'channels', 'markers', ...")
      .def_readonly("channel", &Problem::channel, "The channel (1 to 8) of a channel source; 0 otherwise.")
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

  // ---- shapes
  py::class_<Shape>(m, "Shape",
                    "A computed waveform for a channel of a segment; made by the functions of kv6420.shape.")
      .def_property_readonly(
          "kind", [](const Shape& s) { return std::string(ShapeName(s.kind)); }, "The shape's name.")
      .def_readwrite("cycles", &Shape::cycles, "Periods over the segment.")
      .def_readwrite("start_cycles", &Shape::start_cycles, "Chirp: the rate at the start, periods a segment.")
      .def_readwrite("end_cycles", &Shape::end_cycles, "Chirp: the rate at the end, periods a segment.")
      .def_readwrite("amplitude", &Shape::amplitude, "A fraction of full scale.")
      .def_readwrite("offset", &Shape::offset, "A fraction of full scale.")
      .def_readwrite("phase", &Shape::phase, "Degrees.")
      .def_readwrite("duty", &Shape::duty, "Square and pulse: the part of each period that is high, 0 to 1.")
      .def_readwrite("width", &Shape::width, "Gaussian: the standard deviation as a part of the period.")
      .def_readwrite("seed", &Shape::seed, "Noise: the generator's seed (the same noise on every machine).")
      .def("codes", &ShapeCodes, py::arg("samples"),
           "The shape's codes (0 to 4095) for a segment of `samples` samples, as a load computes them.")
      .def("__eq__",
           [](const Shape& a, const Shape& b) {
             return a.kind == b.kind && a.cycles == b.cycles && a.start_cycles == b.start_cycles &&
                    a.end_cycles == b.end_cycles && a.amplitude == b.amplitude && a.offset == b.offset &&
                    a.phase == b.phase && a.duty == b.duty && a.width == b.width && a.seed == b.seed;
           })
      .def("__repr__", [](const Shape& s) {
        Sequence one;
        SequenceSegment seg;
        seg.name = "x";
        seg.samples = 8;
        seg.channels[0].kind = ChannelSource::Kind::kShape;
        seg.channels[0].shape = s;
        one.segments.push_back(seg);
        // The file's own form of the shape, from the core's writer.
        const QByteArray json = SequenceJson(one);
        const int at = json.indexOf("\"shape\"");
        const int end = at < 0 ? -1 : json.indexOf('}', at);
        const std::string body = end < 0 ? ShapeName(s.kind) : json.mid(at, end - at + 1).toStdString();
        return "<kv6420.Shape " + body + ">";
      });

  py::module_ shape = m.def_submodule("shape", R"(Computed waveforms for Sequence.add's channels.

Each function takes the shape's parameters as keywords: cycles (periods over
the segment; start_cycles and end_cycles for chirp), amplitude and offset as
fractions of full scale, phase in degrees, duty (square, pulse), width
(gaussian) and seed (noise); a shape takes only the parameters it uses (its
help names them), and any other is refused with TypeError, as a sequence
file's reader refuses it. Values are computed as fractions of full scale
and turned into codes as WAV and CSV samples are; ranges are checked with the
rest of the sequence.)");
  py::tuple names(ShapeNames().size());
  for (size_t i = 0; i < ShapeNames().size(); ++i) names[i] = ShapeNames()[i];
  shape.attr("SHAPES") = names;
  for (const std::string& name : ShapeNames()) {
    const ShapeKind kind = *ShapeKindNamed(name);
    shape.def(
        name.c_str(),
        [kind, name](py::kwargs kw) {
          Shape s;
          s.kind = kind;
          // The keywords are the table's keys (shapes.h): a parameter the
          // shape does not take is refused, as the file reader refuses it.
          for (auto [key, value] : kw) {
            const std::string k = key.cast<std::string>();
            const ShapeParameter* p = ShapeParameterNamed(k);
            if (p == nullptr)
              throw py::type_error(name + "() got an unexpected keyword argument '" + k + "' (it takes " +
                                   ShapeParameterKeys(kind) + ")");
            if (!p->TakenBy(kind)) throw py::type_error(name + "(): " + NotTakenText(kind, *p));
            if (p->whole) {
              const int64_t v = value.cast<int64_t>();
              if (!p->Holds(static_cast<double>(v))) throw py::value_error(name + "(): " + RangeText(*p, static_cast<double>(v)));
              p->set(s, static_cast<double>(v));
            } else {
              p->set(s, value.cast<double>());
            }
          }
          return s;
        },
        ("A " + name + "; keywords: " + ShapeParameterKeys(kind) + " (see the module's help).").c_str());
  }

  // ---- segments
  py::class_<PyEvent>(m, "PlayEvent", "Something the sequencer does in a rendering.")
      .def_readonly("sample", &PyEvent::sample, "The output sample it happens at.")
      .def_readonly("kind", &PyEvent::kind, "'segment', 'repeat', 'waiting', 'triggered' or 'stopped'.")
      .def_readonly("segment", &PyEvent::segment, "The segment's name.")
      .def_readonly("index", &PyEvent::index, "The segment's index in memory order.")
      .def_readonly("repeat", &PyEvent::repeat, "For 'repeat': which repeat (1 to the count).")
      .def_readonly("text", &PyEvent::text, "The event in words.")
      .def("__repr__", [](const PyEvent& e) { return "<kv6420.PlayEvent " + std::to_string(e.sample) + ": " + e.text + ">"; });

  py::class_<SegmentView>(m, "Segment",
                          "One segment of a Sequence. Its fields can be changed in place; update_sequence\n"
                          "then writes what changed in repeat, trigger and next to the card.")
      .def_property_readonly(
          "name", [](const SegmentView& v) { return v.get().name; }, "The segment's name.")
      .def_property(
          "samples", [](const SegmentView& v) { return v.get().samples; },
          [](const SegmentView& v, int64_t n) { v.change().samples = n; }, "Samples per channel.")
      .def_property(
          "repeat", [](const SegmentView& v) { return v.get().repeat; },
          [](const SegmentView& v, int64_t n) { v.change().repeat = n; },
          "The repeat field: the segment plays repeat + 1 times (see PLAY_ASSUMPTIONS).")
      .def_property(
          "trigger", [](const SegmentView& v) { return v.get().trigger; },
          [](const SegmentView& v, bool t) { v.change().trigger = t; }, TriggerDoc().c_str())
      .def_property(
          "next",
          [](const SegmentView& v) -> py::object {
            return v.get().next.empty() ? py::object(py::none()) : py::object(py::str(v.get().next));
          },
          [](const SegmentView& v, std::optional<std::string> next) { v.change().next = next.value_or(""); },
          "The name of the segment that follows; None: the following one (the last goes back to the first).")
      .def_property(
          "lead", [](const SegmentView& v) { return v.get().lead; },
          [](const SegmentView& v, int64_t x) { v.change().lead = x; }, "The lead block's value, 0 to 4095.")
      .def_property(
          "trail", [](const SegmentView& v) { return v.get().trail; },
          [](const SegmentView& v, int64_t x) { v.change().trail = x; }, "The trailing block's value, 0 to 4095.")
      .def_property(
          "channels", [](const SegmentView& v) { return FromChannels(v.get().channels); },
          [](const SegmentView& v, py::handle channels) {
            auto sources = ToChannels(channels);
            v.change().channels = std::move(sources);
          },
          "{channel: source}: a numpy array of codes, a kv6420.Shape, a file path or (path, channel).\n"
          "Channels left out hold 2047. Setting it replaces every channel.")
      .def_property(
          "markers", [](const SegmentView& v) { return FromMarkers(v.get().markers); },
          [](const SegmentView& v, py::handle markers) {
            auto list = ToMarkers(markers);
            v.change().markers = std::move(list);
          },
          "[(sample, first, second)]: marker nibbles 0 to 15 in the row of that sample.")
      .def("__repr__", [](const SegmentView& v) {
        const SequenceSegment& s = v.get();
        return "<kv6420.Segment \"" + s.name + "\" " + std::to_string(s.samples) + " samples, repeat " +
               std::to_string(s.repeat) + (s.trigger ? ", trigger" : "") + (s.next.empty() ? "" : ", next \"" + s.next + "\"") +
               ">";
      });

  // ---- sequences
  py::class_<PySequence, SequencePtr>(m, "Sequence", R"(The card's program as named segments in memory order.

Build one with add(), or read one with Sequence.load(path) or
Sequence.from_json(text); check() lists every problem with its place;
render() models what the outputs play; Card.load_sequence() writes it.
Everything is checked, composed and rendered by the same core as
kv6420ctl sequence and the SCPI server's SEQuence commands.)")
      .def(py::init([](std::optional<int64_t> clock, std::optional<std::filesystem::path> base_dir) {
             Sequence seq;
             seq.clock = clock;
             seq.base_dir = base_dir ? base_dir->string() : Cwd();
             return NewSequence(std::move(seq));
           }),
           py::arg("clock") = py::none(), py::arg("base_dir") = py::none(),
           "An empty sequence; `clock` (Hz, one of CLOCKS) is set by a load when given; file sources are\n"
           "found relative to `base_dir` (the current directory by default).")
      .def(
          "add",
          [](const SequencePtr& self, const std::string& name, std::optional<int64_t> samples, py::handle channels,
             int64_t repeat, bool trigger, std::optional<std::string> next, int64_t lead, int64_t trail,
             py::handle markers) {
            self->Changing();
            SequenceSegment seg;
            seg.name = name;
            seg.channels = ToChannels(channels);
            if (samples) {
              seg.samples = *samples;
            } else {
              // The length of the first channel given as values.
              const ChannelSource* given = std::as_const(seg.channels).FirstValues();
              if (given == nullptr)
                throw py::value_error("segment \"" + name + "\": samples is needed when no channel is given as values");
              seg.samples = static_cast<int64_t>(given->values.size());
            }
            seg.repeat = repeat;
            seg.trigger = trigger;
            seg.next = next.value_or("");
            seg.lead = lead;
            seg.trail = trail;
            seg.markers = ToMarkers(markers);
            self->seq.segments.push_back(std::move(seg));
            return SegmentView{self, self->seq.segments.size() - 1};
          },
          py::arg("name"), py::arg("samples") = py::none(), py::arg("channels") = py::none(), py::arg("repeat") = 0,
          py::arg("trigger") = false, py::arg("next") = py::none(), py::arg("lead") = 2047, py::arg("trail") = 2047,
          py::arg("markers") = py::none(),
          "Adds a segment at the end and returns it.\n\n"
          "samples: per channel (default: the length of the first channel given as values); channels:\n"
          "{channel: numpy array of codes | kv6420.shape.* | path | (path, channel)}, channels left out\n"
          "hold 2047; repeat: the segment plays repeat + 1 times; trigger: it ends with a wait for a trigger\n"
          "when the card runs with the external trigger (see Segment.trigger); next: the\n"
          "name of the segment that follows (default the following one, the last back to the first);\n"
          "lead, trail: block values; markers: [(sample, first, second)]. Nothing is checked here:\n"
          "check() and every load check the whole sequence.")
      .def_static(
          "load",
          [](const std::filesystem::path& path, bool allow_files) {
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
              return ParseSequenceJson(QByteArray::fromStdString(text), base_dir ? base_dir->string() : Cwd(),
                                       Policy(allow_files), problems, "JSON");
            });
          },
          py::arg("text"), py::arg("base_dir") = py::none(), py::arg("allow_files") = true,
          "A sequence from the file format's JSON text; file sources are found relative to base_dir.")
      .def(
          "json", [](const SequencePtr& self) { return SequenceJson(self->seq).toStdString(); },
          "The sequence in the file format, as JSON text.")
      .def(
          "save", [](const SequencePtr& self, const std::filesystem::path& path) { WriteSequenceFile(path.string(), self->seq); },
          py::arg("path"), "Writes the sequence file, complete or not at all (OSError).")
      .def(
          "check",
          [](const SequencePtr& self) {
            InUse using_it(self);
            py::gil_scoped_release unlocked;
            return CheckSequence(self->seq);
          },
          "Every problem (kv6420.Problem), errors and warnings, with its place; [] when the sequence can be loaded.")
      .def(
          "render",
          [](const SequencePtr& self, int64_t samples, py::handle triggers, bool external_trigger) {
            const RenderOptions o{external_trigger, ToTriggers(triggers)};
            Rendering r;
            {
              InUse using_it(self);
              py::gil_scoped_release unlocked;
              r = RenderSequence(ResolveSequence(self->seq), samples, o);
            }
            return FromRendering(std::move(r));
          },
          py::arg("samples"), py::arg("triggers") = py::none(), py::arg("external_trigger") = false,
          "What the outputs play over the first `samples` output samples: (codes, markers, events).\n\n"
          "codes: a (8, samples) uint16 array, row c - 1 for channel c; markers: a uint8 array, the row's\n"
          "first nibble in bits 7-4 and second in bits 3-0; events: PlayEvent list. external_trigger: the\n"
          "card runs with the external trigger enabled (run(external_trigger=True)), so a triggered\n"
          "segment's end waits; without it nothing waits. triggers (with the external trigger only): None\n"
          "(every wait ends at once), [] (no trigger comes) or output sample times, each after the one\n"
          "before and none negative (ValueError otherwise). How the card acts at an end is assumed: see\n"
          "PLAY_ASSUMPTIONS. SequenceError when the sequence cannot be loaded or trigger times are given\n"
          "without the external trigger.")
      .def_property(
          "clock", [](const SequencePtr& self) { return self->seq.clock; },
          [](const SequencePtr& self, std::optional<int64_t> hz) {
            self->Changing();
            self->seq.clock = hz;
          },
          "The sample clock a load sets (Hz), or None to leave the card's.")
      .def_property_readonly(
          "segments",
          [](const SequencePtr& self) {
            py::list l;
            for (size_t i = 0; i < self->seq.segments.size(); ++i) l.append(SegmentView{self, i});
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
      .def("__getitem__",
           [](const SequencePtr& self, py::handle key) {
             if (py::isinstance<py::str>(key)) {
               const std::string name = key.cast<std::string>();
               for (size_t i = 0; i < self->seq.segments.size(); ++i)
                 if (self->seq.segments[i].name == name) return SegmentView{self, i};
               throw py::key_error("no segment \"" + name + "\"");
             }
             auto i = key.cast<int64_t>();
             const auto n = static_cast<int64_t>(self->seq.segments.size());
             if (i < 0) i += n;
             if (i < 0 || i >= n) throw py::index_error("segment index out of range");
             return SegmentView{self, static_cast<size_t>(i)};
           })
      .def("__repr__", [](const SequencePtr& self) {
        return "<kv6420.Sequence of " + std::to_string(self->seq.segments.size()) + " segments>";
      });

  // ---- results of card calls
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

  // ---- the Card's and the CardGroup's sequence methods
  BindCardSequences(m);
  py::object card = m.attr("Card");
  card.attr("render_program") = py::cpp_function(
      [](py::object self, int64_t samples, py::handle triggers, std::optional<bool> external_trigger) {
        const Triggers t = ToTriggers(triggers);
        MemoryImage image;
        RenderOptions o;
        OnCard(self, [&](Session& s, int32_t slot) {
          o = external_trigger ? RenderOptions{*external_trigger, t} : CardRenderOptions(s.Settings(slot), t);
          CheckRender(samples, o);
          image = s.ReadImage(slot, 0, rules::MemoryWords());
        });
        Rendering r;
        {
          py::gil_scoped_release unlocked;
          r = RenderImage(image, samples, o);
        }
        return FromRendering(std::move(r));
      },
      py::name("render_program"), py::is_method(card), py::arg("samples"), py::arg("triggers") = py::none(),
      py::arg("external_trigger") = py::none(),
      "What the outputs play from the program in the card's memory: as Sequence.render; external_trigger\n"
      "None takes the card's trigger source as this Card last set it.");
}

}  // namespace kv6420::python
