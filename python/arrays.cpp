// Python values in and out: array-likes of integers as 16-bit words (numpy
// arrays narrowed without a copy where they can be), words as numpy arrays,
// integers, ranges and channel masks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/card_rules.h"
#include "python/binding.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

template <class T>
bool NotAWord(T v) {
  if constexpr (std::is_floating_point_v<T>) return !(v >= 0 && v <= 65535) || std::trunc(v) != v;
  else if constexpr (std::is_signed_v<T>) return v < 0 || v > 0xFFFF;
  else if constexpr (sizeof(T) > 2) return v > 0xFFFF;
  else return false;
}

// Narrows values to 16-bit words in one pass without branches, which the
// compiler vectorises, ORing together every bit the words have (w.bits);
// returns whether any value is not a word, which only then is looked for.
// Floats: a whole number within range survives the trip through a clamped
// int32 unchanged; fractions, NaN and the rest do not.
template <class T>
bool NarrowLoop(const T* p, size_t n, uint16_t* out, uint16_t* word_bits) {
  if constexpr (std::is_floating_point_v<T>) {
    unsigned changed = 0;
    uint16_t bits = 0;
    for (size_t i = 0; i < n; ++i) {
      const T v = p[i];
      const T clamped = v > T(0) ? (v < T(65535) ? v : T(65535)) : T(0);
      const int32_t k = static_cast<int32_t>(clamped);
      changed |= static_cast<T>(k) != v;
      out[i] = static_cast<uint16_t>(k);
      bits |= out[i];
    }
    *word_bits = bits;
    return changed != 0;
  } else {
    // Every bit the values have: a negative value sets the sign bit. A
    // 16-bit unsigned value is a word as it is: the pass only copies.
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    for (size_t i = 0; i < n; ++i) {
      bits |= static_cast<U>(p[i]);
      out[i] = static_cast<uint16_t>(p[i]);
    }
    *word_bits = static_cast<uint16_t>(bits);
    bool bad = false;
    if constexpr (sizeof(T) > 2) bad = bits > 0xFFFF;
    if constexpr (std::is_signed_v<T>) bad = bad || (bits >> (8 * sizeof(T) - 1)) != 0;
    return bad;
  }
}

// An array of a native numeric type T; false when it is of another type.
template <class T>
bool Narrow(const py::array& a, Words& w) {
  if (!a.dtype().equal(py::dtype::of<T>())) return false;
  const auto contiguous = py::array_t<T, py::array::c_style>::ensure(a);
  const T* p = contiguous.data();
  w.converted.reset(new uint16_t[w.n]);
  uint16_t* out = w.converted.get();
  if (NarrowLoop(p, w.n, out, &w.bits)) {
    for (size_t i = 0; i < w.n; ++i) {
      if (!NotAWord(p[i])) continue;
      out[i] = 0xFFFF;
      if (!w.first_bad) w.first_bad = i;
    }
  }
  w.data = out;
  return true;
}

// uint16 first: taken as it is, it is copied (while the interpreter lock is
// held: the card is written with it released, and another thread could
// change the caller's array between the check of the values and the write).
bool NarrowNative(const py::array& a, Words& w) {
  return Narrow<uint16_t>(a, w) || Narrow<int64_t>(a, w) || Narrow<double>(a, w) || Narrow<int32_t>(a, w) ||
         Narrow<float>(a, w) || Narrow<uint32_t>(a, w) || Narrow<uint64_t>(a, w) || Narrow<int16_t>(a, w) ||
         Narrow<int8_t>(a, w) || Narrow<uint8_t>(a, w);
}

}  // namespace

Words ToWords(py::handle values, const char* what, const rules::Range* count) {
  Words w;
  w.source = py::array::ensure(values);
  if (!w.source) ValueError(std::string(what) + " must be a one-dimensional array-like of integers");
  // A string, a number or None become 0-dimensional arrays: say what was passed.
  if (w.source.ndim() == 0)
    ValueError(std::string(what) + " must be a sequence of integers (a list or a numpy array), not " +
               std::string(Py_TYPE(values.ptr())->tp_name));
  if (w.source.ndim() != 1)
    ValueError(std::string(what) + " must be one-dimensional, not " + std::to_string(w.source.ndim()) + "-dimensional");
  w.n = static_cast<size_t>(w.source.shape(0));
  if (count != nullptr) count->Check(static_cast<int64_t>(w.n));
  const char kind = w.source.dtype().kind();
  if (NarrowNative(w.source, w)) return w;
  if (kind == 'i' || kind == 'u' || kind == 'f') {
    // Other byte orders and widths, through numpy's own conversion.
    const char* type = kind == 'f' ? "float64" : kind == 'u' ? "uint64" : "int64";
    if (NarrowNative(py::module_::import("numpy").attr("asarray")(w.source, type), w)) return w;
  }
  w.converted.reset(new uint16_t[w.n]);
  for (size_t i = 0; i < w.n; ++i) {
    // Python integers of any size; text, booleans, complex numbers and
    // dates are no integers at all.
    long long x = -1;
    if (kind == 'O') {
      py::object v = w.source[py::int_(i)];
      if (py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v)) {
        int overflow = 0;
        x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow != 0) x = -1;
      }
    }
    const bool bad = x < 0 || x > 0xFFFF;
    w.converted[i] = bad ? 0xFFFF : static_cast<uint16_t>(x);
    w.bits |= w.converted[i];
    if (bad && !w.first_bad) w.first_bad = i;
  }
  w.data = w.converted.get();
  return w;
}

py::array_t<uint16_t> ToArray(std::vector<uint16_t>&& words) {
  auto* owned = new std::vector<uint16_t>(std::move(words));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<uint16_t>*>(p); });
  return py::array_t<uint16_t>(static_cast<py::ssize_t>(owned->size()), owned->data(), owner);
}

void CheckRange(const char* what, int64_t value, int64_t min, int64_t max) {
  if (value < min || value > max)
    ValueError(std::string(what) + " " + std::to_string(value) + " is not from " + std::to_string(min) + " to " +
               std::to_string(max));
}

namespace {

// Python's bool and numpy's: no numbers to a user, though both convert.
bool IsBool(py::handle v) {
  return py::isinstance<py::bool_>(v) || py::isinstance(v, py::module_::import("numpy").attr("bool_"));
}

bool IsText(py::handle v) { return py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v); }

}  // namespace

std::string TypeName(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

bool IsInteger(py::handle v) { return !IsBool(v) && PyIndex_Check(v.ptr()) != 0; }

int64_t WholeNumber(py::handle v, const std::string& name) {
  if (IsInteger(v)) return IntegerOf(v);
  if (IsBool(v) || IsText(v) || !(PyFloat_Check(v.ptr()) || py::hasattr(v, "__float__")))
    throw py::type_error(name + " must be an int, not " + TypeName(v));
  const double f = RealNumber(v, name);
  if (!std::isfinite(f) || std::trunc(f) != f)
    throw py::value_error(name + " " + py::repr(v).cast<std::string>() + " is not a whole number");
  if (f >= 9.2e18) return INT64_MAX;
  if (f <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(f);
}

double RealNumber(py::handle v, const std::string& name) {
  if (IsBool(v) || IsText(v) || !(PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr()) || py::hasattr(v, "__float__")))
    throw py::type_error(name + " must be a number, not " + TypeName(v));
  const double f = PyFloat_AsDouble(v.ptr());
  if (f == -1.0 && PyErr_Occurred()) {
    // An int beyond a double's range: as infinite, which every range refuses.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return IntegerOf(v) < 0 ? -HUGE_VAL : HUGE_VAL;
  }
  return f;
}

// An integer of any size (numpy's included); those beyond 64 bits as the
// nearest 64-bit limit, which every range check refuses.
int64_t IntegerOf(py::handle v) {
  const auto i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  return overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : x;
}

// A channel 1..8, or a sequence of them, as the channel mask.
uint32_t ChannelMask(py::handle channel) {
  std::vector<int64_t> channels;
  if (IsInteger(channel)) {
    channels.push_back(IntegerOf(channel));
  } else if (py::isinstance<py::iterable>(channel) && !py::isinstance<py::str>(channel)) {
    for (py::handle c : channel) {
      if (!IsInteger(c)) throw py::type_error("channel numbers are integers 1 to 8");
      channels.push_back(IntegerOf(c));
    }
    if (channels.empty()) ValueError("no channel given");
  } else {
    throw py::type_error("channel must be a channel number 1 to 8 or a sequence of them");
  }
  uint32_t mask = 0;
  for (int64_t c : channels) {
    rules::kChannel.Check(c);
    mask |= 1u << (c - 1);
  }
  return mask;
}

std::string PathText(const std::filesystem::path& p) { return p.string(); }

int64_t ClockHz(py::handle value) {
  const std::string wanted = "; the card's clocks are " + rules::ClockList() + " Hz";
  int64_t hz = 0;
  if (py::isinstance<py::bool_>(value)) {
    throw py::type_error("clock must be a number of Hz, not bool" + wanted);
  } else if (py::isinstance<py::int_>(value) || py::hasattr(value, "__index__")) {
    int overflow = 0;
    hz = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(value)).ptr(), &overflow);
    if (overflow != 0) hz = -1;
  } else if (py::isinstance<py::float_>(value) || py::hasattr(value, "__float__")) {
    const double f = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (!(std::trunc(f) == f))
      ValueError("clock " + py::repr(value).cast<std::string>() + " is not a whole number of Hz" + wanted);
    if (std::fabs(f) > 1e15)
      ValueError("clock " + py::repr(value).cast<std::string>() + " Hz is not one of the card's clocks" + wanted);
    hz = static_cast<int64_t>(f);
  } else {
    throw py::type_error("clock must be a number of Hz, not " + TypeName(value) + wanted);
  }
  return hz;
}

}  // namespace kv6420::python
