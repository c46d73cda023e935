// What the parts of the Python module share: the library lock, the errors,
// the array conversions, running a call on the card a Python Card object
// holds, and each part's definitions.
#ifndef KV6420_PYTHON_BINDING_H
#define KV6420_PYTHON_BINDING_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv6420::core {
class Session;
struct SegmentVerify;
namespace rules {
struct Range;
}
}  // namespace kv6420::core

namespace kv6420::python {

// ---- the library lock (kv6420_module.cpp)

std::mutex& LibraryMutex();
// The one session of the process: its run states and sample buffer belong to
// the cards, which every Card object of the process shares.
core::Session& TheSession();

template <class F>
auto OnLibrary(F&& f) {
  pybind11::gil_scoped_release unlocked;
  std::lock_guard<std::mutex> lock(LibraryMutex());
  return f(TheSession());
}

// ---- errors (errors.cpp)

// The exception classes, defined in Python at import.
extern PyObject* g_card_error;
extern PyObject* g_verify_error;
extern PyObject* g_eeprom_verify_error;

[[noreturn]] void Raise(PyObject* type, pybind11::object instance);
[[noreturn]] void ValueError(const std::string& text);
std::string StatusText(int32_t status, const std::string& reason);
[[noreturn]] void RaiseCardError(int32_t status, const std::string& text);
// The reason the PCI layer gives exists only for these two.
std::string ReasonFor(int32_t status);
// VerifyError for a single segment download that does not verify: its
// sample words, else its other words, else its area's program.
void RaiseUnlessVerified(const core::SegmentVerify& v);
// The exception classes and the translation of the session's refusals.
void BindErrors(pybind11::module_& m);

// ---- arrays (arrays.cpp)

// An array-like of integers as 16-bit words, made in one pass. Values that
// are not integers from 0 to 65535 become 0xFFFF, and the first one's index
// is kept, so that the caller can refuse them by index and quote what the
// caller passed.
struct Words {
  pybind11::array source;  // the caller's values as numpy sees them
  std::unique_ptr<uint16_t[]> converted;
  const uint16_t* data = nullptr;
  size_t n = 0;
  std::optional<size_t> first_bad;
  // Every bit any word has (all of them ORed): no word is above 4095 when
  // this is not.
  uint16_t bits = 0;

  // The caller's value at i, as Python shows it.
  std::string Shown(size_t i) const {
    pybind11::object v = source[pybind11::int_(i)];
    if (pybind11::hasattr(v, "item")) v = v.attr("item")();
    return pybind11::repr(v).cast<std::string>();
  }
};

// `count`, when given, is checked on the number of values before any value
// is looked at or copied.
Words ToWords(pybind11::handle values, const char* what, const core::rules::Range* count = nullptr);
pybind11::array_t<uint16_t> ToArray(std::vector<uint16_t>&& words);
void CheckRange(const char* what, int64_t value, int64_t min, int64_t max);
bool IsInteger(pybind11::handle v);
// An integer of any size (numpy's included); those beyond 64 bits as the
// nearest 64-bit limit, which every range check refuses.
int64_t IntegerOf(pybind11::handle v);
// A channel 1..8, or a sequence of them, as the channel mask.
uint32_t ChannelMask(pybind11::handle channel);
QString PathText(const std::filesystem::path& p);
// A clock as Python users write it: an int, or a float with a whole value
// (150e6); else ValueError. The card's rules judge the number (card.cpp).
int64_t ClockHz(pybind11::handle value);

// ---- the parts

// kv6420.Card, kv6420.cards and their result types (card.cpp).
void BindCard(pybind11::module_& m);
// kv6420.sim (sim.cpp).
void BindSim(pybind11::module_& m);

// Runs f(session, slot) on the card `card` (a kv6420.Card) holds, as every
// Card method does: the interpreter lock released, the library lock held, and
// CardError when the card is closed (before or meanwhile). TypeError when
// `card` is no Card.
void OnCard(pybind11::handle card, const std::function<void(core::Session&, int32_t slot)>& f);

// kv6420.CardGroup (card_group.cpp).
void BindCardGroup(pybind11::module_& m);

// kv6420.Sequence, kv6420.shape and the Card's sequence methods; called once
// the Card class exists.
void BindSequences(pybind11::module_& m);

}  // namespace kv6420::python

#endif
