// Python values in the sequence model and out of it: channel sources (numpy
// arrays, shapes, paths and the file's own dicts), markers, trigger times and
// renderings. Each wrong type is a TypeError naming its place; a value that
// is no code at all is a problem at its sample, in the core's words.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/sequence.h"
#include "python/binding.h"
#include "python/sequence_object.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

// The problem of a value that is no code (a fraction, NaN, a negative value,
// one beyond 16 bits), at its sample as the check names one above 4095.
[[noreturn]] void RaiseNoCode(const SegmentPlace& at, int channel, int64_t element, py::handle value, bool whole) {
  // Fills in the place by hand, in the form the core's own problems have, so Python code handling
  // a SequenceError sees the same fields whether the value failed here or in the check.
  Problem p;
  p.segment = at.name;
  p.segment_index = at.index;
  p.key = "channels";
  p.channel = channel;
  p.item = "values";
  p.element = element;
  p.field = FieldPath(p.key, channel, p.item, element);
  // A numpy scalar's item() gives the plain Python number, so the message reads 2.5 and not
  // np.float64(2.5). An element of an object array may be an ordinary Python int, which has no
  // item() and is used as it is.
  const py::object plain = py::hasattr(value, "item") ? value.attr("item")() : py::reinterpret_borrow<py::object>(value);
  const std::string shown = py::repr(plain).cast<std::string>();
  // The flag picks the wording: 70000 and -1 are whole but out of range and give "value 70000 is
  // not ...", while 2.5 and NaN give "2.5 is not a whole number ...".
  p.text = whole ? "value " + shown + " is not " + rules::kSampleValue.Describe()
                 : shown + " is not a whole number " + rules::kSampleValue.Describe();
  p.rule = "sample value";
  RaiseProblems({p});
}

// Codes as given: one from 4096 to 65535 is kept, so that the check names it
// by its sample and value; what is no 16-bit whole number at all is refused
// here, since the model cannot hold it.
std::vector<uint16_t> ToCodes(py::handle values, const SegmentPlace& at, int channel) {
  const std::string what = "channels[" + std::to_string(channel) + "]";
  // numpy would turn text into a zero-dimensional array, and the caller would then read a
  // complaint about dimensions instead of about the type.
  if (py::isinstance<py::str>(values) || py::isinstance<py::bytes>(values))
    throw py::type_error(what + " must be codes 0 to 4095 (a list or a numpy array), not " + TypeName(values));
  py::module_ np = py::module_::import("numpy");
  py::array a = np.attr("asarray")(values);
  // A single number becomes a zero-dimensional array and a list of equal rows a two-dimensional
  // one; both stop here. An empty list has one dimension and passes.
  if (a.ndim() != 1)
    throw py::value_error(what + " must be one-dimensional, not " + std::to_string(a.ndim()) + "-dimensional");
  const char kind = a.dtype().kind();
  // numpy makes a list that mixes numbers and text into an array of text, so one stray string in a
  // list is caught here too.
  if (kind == 'U' || kind == 'S') throw py::type_error(what + " must be codes 0 to 4095, not text");
  // Booleans are named apart because the conversion below would quietly make True the code 1.
  // Object arrays are let through, since numpy uses them for ints too large for its own types;
  // their elements are judged after the conversion.
  if (kind == 'b' || (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O'))
    throw py::type_error(what + " must be codes 0 to 4095, not " + py::str(a.dtype()).cast<std::string>());
  py::array f;
  try {
    // One float64 copy lets a single set of tests cover signed, unsigned, floating and object
    // input. Whole numbers from 0 to 65535 are exact in float64, and the rounding of very large
    // ints does not bring them back into that range.
    f = np.attr("asarray")(a, "float64");
  } catch (py::error_already_set& e) {
    // A list holding text or None.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    throw py::type_error(what + " must be codes 0 to 4095 (numbers), not " + py::str(e.value()).cast<std::string>());
  }
  // isfinite is needed because trunc(inf) equals inf; NaN fails the comparison anyway, as it
  // equals nothing. The result is kept apart from fit because the error message needs to know
  // which of the two tests failed.
  py::array whole = np.attr("logical_and")(np.attr("isfinite")(f), np.attr("equal")(np.attr("trunc")(f), f));
  // The bounds are those of uint16_t, not of a code: 4096 passes here and is left for the check.
  py::array fit = np.attr("logical_and")(whole, np.attr("logical_and")(np.attr("greater_equal")(f, 0),
                                                                      np.attr("less_equal")(f, 65535)));
  // all() of an empty array is true, so argmin, which raises on empty input, is not reached for
  // one.
  if (!np.attr("all")(fit).cast<bool>()) {
    // False sorts below True, so argmin returns the first element that does not fit. For [100,
    // 70000, 2.5] fit is true, false, false and the element named is 1.
    const auto bad = np.attr("argmin")(fit).cast<int64_t>();
    // The value is taken from a and not from f, so the message shows what the caller gave rather
    // than its float64 form.
    RaiseNoCode(at, channel, bad, a[py::int_(bad)], whole[py::int_(bad)].cast<bool>());
  }
  // forcecast would truncate or wrap unsuitable values, which is harmless only because the tests
  // above let none through. c_style guarantees contiguous memory, which the pointer range in the
  // return statement relies on.
  auto codes = py::array_t<uint16_t, py::array::c_style | py::array::forcecast>::ensure(f);
  if (!codes) throw py::error_already_set();
  return std::vector<uint16_t>(codes.data(), codes.data() + codes.size());
}

// A whole number the model keeps as an int (a marker nibble, a file's
// channel): one beyond an int is kept as the int's limit, which the check
// refuses as it refuses every value out of range.
int SmallWhole(py::handle v, const std::string& name) {
  // The clamp has to come before the narrowing: a plain cast would typically turn 4294967297 into
  // 1, a valid nibble or channel, and the mistake would pass unseen.
  return static_cast<int>(std::clamp<int64_t>(WholeNumber(v, name), INT32_MIN, INT32_MAX));
}

bool IsPath(py::handle p) {
  return py::isinstance<py::str>(p) || py::isinstance(p, py::module_::import("os").attr("PathLike"));
}

std::string PathOf(py::handle p) { return py::str(py::module_::import("os").attr("fspath")(p)).cast<std::string>(); }

// The file's own spelling of a source: {"values": [...]}, {"file": path,
// "channel": k, "scaling": "full_scale" | "raw"} or {"shape": name, ...}.
ChannelSource FromFileDict(const py::dict& d, const SegmentPlace& at, int channel) {
  const std::string what = "channels[" + std::to_string(channel) + "]";
  ChannelSource src;
  // Each contains() counts as 0 or 1, so an empty dict gives 0 and one with both "values" and
  // "file" gives 2; both are refused. The branches below can then test one key at a time.
  const int kinds = d.contains("values") + d.contains("file") + d.contains("shape");
  if (kinds != 1) throw py::type_error(what + ": give exactly one of \"values\", \"file\" or \"shape\"");
  // Refuses a key outside the list, so a misspelt "chanel" raises instead of being ignored. The
  // shape branch does not call it and leaves its parameter names to MakeShape.
  auto only = [&](std::initializer_list<const char*> keys) {
    for (auto [key, value] : d) {
      const std::string k = py::str(key).cast<std::string>();
      if (std::none_of(keys.begin(), keys.end(), [&](const char* known) { return k == known; }))
        throw py::type_error(what + ": unknown key '" + k + "'");
    }
  };
  if (d.contains("values")) {
    only({"values"});
    src.kind = ChannelSource::Kind::kValues;
    src.values = ToCodes(d["values"], at, channel);
  } else if (d.contains("file")) {
    only({"file", "channel", "scaling"});
    if (!IsPath(d["file"])) throw py::type_error(what + "[\"file\"] must be a path, not " + TypeName(d["file"]));
    src.kind = ChannelSource::Kind::kFile;
    src.path = PathOf(d["file"]);
    if (d.contains("channel"))
      src.file_channel = SmallWhole(d["channel"], what + "[\"channel\"]");
    if (d.contains("scaling")) {
      const py::object s = d["scaling"];
      // The type test comes first and the || stops there, so the casts to std::string run only on
      // a str.
      if (!py::isinstance<py::str>(s) || (s.cast<std::string>() != "raw" && s.cast<std::string>() != "full_scale"))
        throw py::value_error(what + "[\"scaling\"] must be \"full_scale\" or \"raw\", not " + py::repr(s).cast<std::string>());
      // Only "raw" sets the field; "full_scale" and a missing key both keep ChannelSource's
      // default.
      if (s.cast<std::string>() == "raw") src.scaling = SampleScaling::kRaw;
    }
  } else {
    const py::object name = d["shape"];
    // A name that is no str and a str that names no shape both end as nullopt and share one
    // message.
    const std::optional<ShapeKind> kind = py::isinstance<py::str>(name) ? ShapeKindNamed(name.cast<std::string>()) : std::nullopt;
    if (!kind) throw py::value_error(what + ": unknown shape " + py::repr(name).cast<std::string>());
    // Copies the parameters without "shape", so MakeShape sees only those, and the caller's dict
    // is left untouched.
    py::dict params;
    for (auto [key, value] : d)
      if (py::str(key).cast<std::string>() != "shape") params[key] = value;
    src.kind = ChannelSource::Kind::kShape;
    src.shape = MakeShape(*kind, params, what);
  }
  return src;
}

// A channel's source from Python (see ToChannels).
ChannelSource ToSource(py::handle v, const SegmentPlace& at, int channel) {
  // The order of the tests settles the ambiguous forms. A bare str is a path, never codes. A tuple
  // of two is a file and channel only when its first item is a path, so (100, 200) falls through
  // to ToCodes as two codes, as does anything else not recognised.
  ChannelSource src;
  if (py::isinstance<Shape>(v)) {
    src.kind = ChannelSource::Kind::kShape;
    src.shape = v.cast<Shape>();
    return src;
  }
  if (py::isinstance<py::dict>(v)) return FromFileDict(v.cast<py::dict>(), at, channel);
  if (IsPath(v)) {
    src.kind = ChannelSource::Kind::kFile;
    src.path = PathOf(v);
    return src;
  }
  if (py::isinstance<py::tuple>(v) && py::len(v) == 2 && IsPath(v.cast<py::tuple>()[0])) {
    const py::tuple t = v.cast<py::tuple>();
    src.kind = ChannelSource::Kind::kFile;
    src.path = PathOf(t[0]);
    src.file_channel = SmallWhole(t[1], "channels[" + std::to_string(channel) + "][1]");
    return src;
  }
  src.kind = ChannelSource::Kind::kValues;
  src.values = ToCodes(v, at, channel);
  return src;
}

// Goes back to the shortest form that ToSource reads as the same source. kMid becomes None, which
// ToSource does not take, so FromChannels leaves such channels out.
py::object FromSource(const ChannelSource& src) {
  switch (src.kind) {
    case ChannelSource::Kind::kMid: return py::none();
    case ChannelSource::Kind::kValues: return CodesArray(src.values);
    case ChannelSource::Kind::kShape: return py::cast(src.shape);
    case ChannelSource::Kind::kFile:
      // The path and tuple forms have no room for a scaling, so a raw source needs the dict.
      // Otherwise channel 1 of "a.csv" comes back as "a.csv" and channel 2 as ("a.csv", 2).
      if (src.scaling == SampleScaling::kRaw) {
        py::dict d;
        d["file"] = src.path;
        d["channel"] = src.file_channel;
        d["scaling"] = "raw";
        return d;
      }
      if (src.file_channel == 1) return py::str(src.path);
      return py::make_tuple(src.path, src.file_channel);
  }
  return py::none();
}

// A channel number as the file spells it ("3") or as Python does (3).
int ChannelNumber(py::handle key) {
  int64_t c = 0;
  if (py::isinstance<py::str>(key)) {
    const std::string text = key.cast<std::string>();
    // At most three digits keeps stoll far from overflow, and digits alone exclude signs and
    // spaces: "+3" and " 3" are refused, while "999" goes on to the range check.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      throw py::value_error("channels: " + py::repr(key).cast<std::string>() + " is no channel number " +
                            rules::kGroupChannel.Describe());
    c = std::stoll(text);
  } else if (IsInteger(key)) {
    c = IntegerOf(key);
  } else {
    throw py::type_error("channels: a channel is a number " + rules::kGroupChannel.Describe() +
                         " (an int, or its text as the file has it), not " + TypeName(key));
  }
  // ToChannels uses the result minus 1 as an array index without a further test, so this check
  // must stay ahead of the return.
  rules::kGroupChannel.Check(c, "channels");
  return static_cast<int>(c);
}


}  // namespace

bool Flag(py::handle v, const char* name) {
  // numpy's bool_ does not derive from Python's bool, hence the second test. Ints are refused, so
  // 0 and 1 do not count as flags.
  if (!py::isinstance<py::bool_>(v) && !py::isinstance(v, py::module_::import("numpy").attr("bool_")))
    throw py::type_error(std::string(name) + " must be True or False, not " + TypeName(v));
  return v.cast<bool>();
}

std::string NextName(py::handle next) {
  if (next.is_none()) return {};
  if (!py::isinstance<py::str>(next))
    throw py::type_error("next must be a segment's name (str), or None for the following one, not " + TypeName(next));
  const std::string name = next.cast<std::string>();
  // In the model an empty name means the following segment, so an empty str from Python would
  // silently act like None if it were let through.
  if (name.empty()) throw py::value_error("next must name a segment, or be None for the following one");
  return name;
}

// Returns a copy with memory of its own, so writing to the array in Python does not change the
// model.
py::array_t<uint16_t> CodesArray(const std::vector<uint16_t>& v) {
  py::array_t<uint16_t> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// Channels 1 to 8 of a card, 9 to 32 for a card group (a card's load refuses them).
SegmentChannels ToChannels(py::handle channels, const SegmentPlace& at) {
  // Channels not named in the dict keep the default source of SegmentChannels, and with None that
  // is the whole set.
  SegmentChannels out;
  if (channels.is_none()) return out;
  if (!py::isinstance<py::dict>(channels))
    throw py::type_error("channels must be a dict {channel: source}, channels 1 to 8 (to 32 for a card group), not " +
                         TypeName(channels));
  for (auto [key, value] : channels.cast<py::dict>()) {
    const int c = ChannelNumber(key);
    out[static_cast<size_t>(c - 1)] = ToSource(value, at, c);
  }
  return out;
}

py::dict FromChannels(const SegmentChannels& channels) {
  py::dict d;
  // Keys come out as ints in ascending order, whatever order or spelling they were given in, and
  // the dict can be passed back to ToChannels.
  for (int c = 1; c <= kGroupChannels; ++c) {
    const ChannelSource& src = channels[static_cast<size_t>(c - 1)];
    if (src.kind != ChannelSource::Kind::kMid) d[py::int_(c)] = FromSource(src);
  }
  return d;
}

std::vector<Marker> ToMarkers(py::handle markers) {
  std::vector<Marker> out;
  if (markers.is_none()) return out;
  // Text and dicts are iterable too, so they are excluded by name; iterating a dict would yield
  // its keys as if they were markers.
  if (!py::isinstance<py::iterable>(markers) || py::isinstance<py::str>(markers) || py::isinstance<py::dict>(markers))
    throw py::type_error("markers must be a list of (sample, first, second), not " + TypeName(markers));
  for (py::handle m : markers) {
    // Counting by out.size() gives the position without needing a length, so a generator works as
    // well as a list.
    const std::string at = "markers[" + std::to_string(out.size()) + "]";
    Marker k;
    if (py::isinstance<py::dict>(m)) {
      const py::dict d = m.cast<py::dict>();
      for (auto [key, value] : d) {
        const std::string name = py::str(key).cast<std::string>();
        if (name != "sample" && name != "first" && name != "second")
          throw py::type_error(at + ": unknown key '" + name + "' (known: sample, first, second)");
      }
      if (!d.contains("sample")) throw py::type_error(at + " needs its \"sample\"");
      k.sample = WholeNumber(d["sample"], at + ".sample");
      // A nibble left out is 0: {"sample": 40, "first": 3} becomes (40, 3, 0). Only "sample" is
      // required.
      k.first = d.contains("first") ? SmallWhole(d["first"], at + ".first") : 0;
      k.second = d.contains("second") ? SmallWhole(d["second"], at + ".second") : 0;
    } else if (py::isinstance<py::sequence>(m) && !py::isinstance<py::str>(m) && py::len(m) == 3) {
      // Lists of three are taken like tuples. A str of three characters is also a sequence of
      // length 3, which is why the condition above rules it out.
      const py::sequence t = py::reinterpret_borrow<py::sequence>(m);
      k.sample = WholeNumber(t[0], at + ".sample");
      k.first = SmallWhole(t[1], at + ".first");
      k.second = SmallWhole(t[2], at + ".second");
    } else {
      throw py::type_error(at + " must be (sample, first, second) or a dict with those keys, not " + TypeName(m));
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

Triggers ToTriggers(py::handle triggers) {
  // None and an empty list are different: None gives the default Triggers, where waits end at
  // once, while [] goes through TriggersAt with no times, so that no trigger comes.
  if (triggers.is_none()) return {};
  // Has to precede the iterable test, which a str would pass, to be read character by character.
  if (py::isinstance<py::str>(triggers)) return ParseTriggerTimes(triggers.cast<std::string>());
  if (!py::isinstance<py::iterable>(triggers))
    throw py::type_error("triggers must be None, a list of output sample times or their text, not " + TypeName(triggers));
  std::vector<int64_t> times;
  for (py::handle v : triggers) times.push_back(WholeNumber(v, "triggers[" + std::to_string(times.size()) + "]"));
  return TriggersAt(times);
}

RenderingObject FromRendering(Rendering&& r) {
  const auto n = static_cast<py::ssize_t>(r.samples);
  py::array_t<uint16_t> out({static_cast<py::ssize_t>(kSequenceChannels), n});
  // The unchecked view skips bounds checks, so the loops rely on each channel holding at least
  // r.samples codes. Row 0 is channel 1.
  auto w = out.mutable_unchecked<2>();
  for (size_t c = 0; c < kSequenceChannels; ++c)
    for (py::ssize_t i = 0; i < n; ++i) w(static_cast<py::ssize_t>(c), i) = r.channels[c][static_cast<size_t>(i)];
  py::array_t<uint8_t> markers(n);
  std::copy(r.markers.begin(), r.markers.begin() + n, markers.mutable_data());
  py::list events;
  for (const PlayEvent& e : r.events) {
    // An event's index may lie outside the list of names; its name is then empty rather than read
    // out of bounds. An index of -1 also gives number 0, and index 3 gives number 4.
    const bool known = e.segment >= 0 && static_cast<size_t>(e.segment) < r.segment_names.size();
    events.append(PyEvent{e.sample, PlayEventName(e.kind), known ? r.segment_names[e.segment] : "", e.segment + 1,
                          e.repeat, e.text});
  }
  // release() gives up the tuple's reference and steal takes it over without adding one, so the
  // count stays right; borrowing here would leak the tuple.
  return py::reinterpret_steal<RenderingObject>(py::make_tuple(out, markers, events).release());
}

}  // namespace kv6420::python
