// kv6420.Shape and kv6420.shape: the core's computed waveforms. The
// parameters are the core's table (core/sequence/shapes.h): the file's keys,
// their ranges and which shapes take them; a value is judged where it is given.
#include <pybind11/pybind11.h>

#include <string>

#include "core/card_rules.h"
#include "core/sequence.h"
#include "python/binding.h"
#include "python/sequence_object.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

// One parameter of a shape, as the file's reader judges it: taken by the
// shape, a number, within its range.
void SetParameter(Shape& s, const ShapeParameter& p, py::handle value, const std::string& who) {
  // A parameter the shape does not take is refused before its value is looked at, so the error
  // names the real cause even when the value is bad too.
  if (!p.TakenBy(s.kind)) throw py::type_error(who + ": " + NotTakenText(s.kind, p));
  const double v = RealNumber(value, who + ": " + p.key);
  const std::string why = RangeText(p, v);
  if (!why.empty()) throw py::value_error(who + ": " + why);
  // Reached only after every check has passed, so a refused value leaves the shape as it was.
  p.set(s, v);
}

py::object GetParameter(const Shape& s, const ShapeParameter& p) {
  // Parameters marked whole are stored as doubles like the others, but Python gets them back as
  // int.
  if (p.whole) return py::int_(static_cast<int64_t>(p.get(s)));
  return py::float_(p.get(s));
}

// SequenceJson writes whole sequences, so the shape is put on the first channel of a one-segment
// sequence and its part is cut out of the text. The name and the 8 samples only fill the segment
// in.
std::string ShapeRepr(const Shape& s) {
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
  // The cut keeps both the key and the closing brace, hence the + 1: with at 10 and end 30 it
  // takes 21 characters. If either mark is not found, the shape's bare name is shown instead.
  const std::string body = end < 0 ? ShapeName(s.kind) : json.mid(at, end - at + 1).toStdString();
  return "<kv6420.Shape " + body + ">";
}

}  // namespace

// Starts from a default Shape, so a parameter not given keeps its default. The first refused
// keyword throws, and no half-made shape is returned. `who` begins each error text.
Shape MakeShape(ShapeKind kind, py::handle params, const std::string& who) {
  Shape s;
  s.kind = kind;
  for (auto [key, value] : params.cast<py::dict>()) {
    const std::string k = py::str(key).cast<std::string>();
    const ShapeParameter* p = ShapeParameterNamed(k);
    // Only a key that no shape knows ends here; one that belongs to another shape is found in the
    // table and refused by SetParameter.
    if (p == nullptr)
      throw py::type_error(who + " got an unexpected keyword argument '" + k + "' (it takes " + ShapeParameterKeys(kind) + ")");
    SetParameter(s, *p, value, who);
  }
  return s;
}

void BindShapes(py::module_& m) {
  py::class_<Shape> shape_class(m, "Shape",
                                "A computed waveform for a channel of a segment; made by the functions of kv6420.shape.\n\n"
                                "Its parameters can be set as attributes, judged as the shape's keywords are.");
  shape_class.def_property_readonly(
      "kind", [](const Shape& s) { return std::string(ShapeName(s.kind)); }, "The shape's name.");
  for (const ShapeParameter& p : ShapeParameters()) {
    // The getters and setters keep this pointer after the loop ends, so the core's table must stay
    // in place for as long as the class is used.
    const ShapeParameter* at = &p;
    // Every shape object has an attribute for every parameter in the table. Reading one that the
    // kind does not take returns the stored value; setting it raises TypeError through
    // SetParameter.
    shape_class.def_property(
        p.key, [at](const Shape& s) { return GetParameter(s, *at); },
        [at](Shape& s, py::handle v) { SetParameter(s, *at, v, std::string(ShapeName(s.kind)) + "()"); },
        (std::string(p.about) + "; " + p.range + ".").c_str());
  }
  shape_class
      .def(
          "codes",
          [](const Shape& s, IntArg samples) {
            const int64_t n = WholeNumber(samples, "samples");
            // Checked before ShapeCodes, so a count the card's rules refuse is never computed.
            rules::kChainSamples.Check(n, "samples");
            return CodesArray(ShapeCodes(s, n));
          },
          py::arg("samples"),
          "The shape's codes (0 to 4095) for a segment of `samples` samples, as a load computes them:\n"
          "a numpy uint16 array.")
      .def("__eq__",
           [](const Shape& a, const Shape& b) {
             // Parameters are compared as exact doubles, without tolerance, and those that the
             // kind does not take count as well.
             if (a.kind != b.kind) return false;
             for (const ShapeParameter& p : ShapeParameters())
               if (p.get(a) != p.get(b)) return false;
             return true;
           })
      .def("__repr__", &ShapeRepr);

  py::module_ shape = m.def_submodule("shape", R"(Computed waveforms for Sequence.add's channels.

Each function takes the shape's parameters as keywords, the sequence file's
keys: cycles (periods over the segment; start_cycles and end_cycles for
chirp), amplitude and offset as fractions of full scale, phase in degrees,
duty (square, pulse), width (gaussian) and seed (noise). A shape takes only
the parameters it uses (its help names them): any other, or a value that is
no number, raises TypeError naming it, and a value out of its range raises
ValueError, as a sequence file's reader refuses them. Values are computed as
fractions of full scale and turned into codes as WAV and CSV samples are.)");
  py::tuple names(ShapeNames().size());
  for (size_t i = 0; i < ShapeNames().size(); ++i) names[i] = ShapeNames()[i];
  shape.attr("SHAPES") = names;
  for (const std::string& name : ShapeNames()) {
    // Dereferenced unchecked: each name in ShapeNames must be one that ShapeKindNamed knows.
    const ShapeKind kind = *ShapeKindNamed(name);
    // kind and name are captured by value because the function is called long after this loop has
    // ended.
    shape.def(
        name.c_str(), [kind, name](py::kwargs kw) { return MakeShape(kind, kw, name + "()"); },
        ("A " + name + "; keywords: " + ShapeParameterKeys(kind) + " (see the module's help).").c_str());
  }
}

}  // namespace kv6420::python
