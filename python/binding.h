// What the parts of the Python module share: the library lock, the errors,
// the array conversions, running a call on the card a Python Card object
// holds, and each part's definitions.
#ifndef KV6420_PYTHON_BINDING_H
#define KV6420_PYTHON_BINDING_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/session.h"

namespace kv6420::core {
class Session;
struct SegmentVerify;
struct Problem;
namespace rules {
struct Range;
}
}  // namespace kv6420::core

namespace kv6420::python {

// ---- the library lock (kv6420_module.cpp)

// The one session of the process: its run states and sample buffer belong to
// the cards, which every Card object of the process shares.
core::Session& TheSession();

// Held while a call runs in the library, always taken with the interpreter
// lock given up first, never the other way round: a progress callback takes
// the interpreter lock back while its call holds this one.
class LibraryCall {
 public:
  LibraryCall();   // the interpreter lock must be released
  ~LibraryCall();  // runs the closes deferred meanwhile, then unlocks
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
  // Whether this thread holds the lock: code running inside a call on it,
  // a progress callback.
  static bool HeldHere();
  // Whether Ctrl-C stopped this thread's call between blocks.
  bool interrupted() const { return interrupted_; }
  // The call this thread holds, or null.
  static LibraryCall* Here();
  // While it lives, this thread acts inside `call`, which another thread
  // holds and waits on it in: a progress callback a call progress ticker
  // makes is refused card calls and leaves closes to the call, as one made
  // on the holder's own thread is.
  class Lent {
   public:
    explicit Lent(LibraryCall* call);
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    LibraryCall* before_;
  };

 private:
  friend bool CheckSignalsBetweenBlocks();
  friend void CloseCollected(int32_t slot);
  bool interrupted_ = false;
  std::vector<int32_t> deferred_closes_;
};

// A call from a progress callback into the library would wait for the call
// the callback reports on, on the same thread: refused with RuntimeError.
void RefuseInsideCallback();
// The KeyboardInterrupt a call was stopped by, raised now that the
// interpreter lock is held again.
[[noreturn]] void RaiseInterrupt();
// Closes the slot a collected Card held, or, when the collector runs inside
// a callback on the thread holding the library lock, once its call is done.
void CloseCollected(int32_t slot);

template <class F>
auto OnLibrary(F&& f) {
  RefuseInsideCallback();
  bool interrupted = false;
  auto run = [&] {
    pybind11::gil_scoped_release unlocked;
    LibraryCall call;
    struct Note {
      LibraryCall& call;
      bool& to;
      ~Note() { to = call.interrupted(); }
    } note{call, interrupted};
    return f(TheSession());
  };
  if constexpr (std::is_void_v<decltype(run())>) {
    run();
    if (interrupted) RaiseInterrupt();
  } else {
    auto result = run();
    if (interrupted) RaiseInterrupt();
    return result;
  }
}

// ---- errors (errors.cpp)

// The exception classes, defined in Python at import.
extern PyObject* g_card_error;
extern PyObject* g_verify_error;
extern PyObject* g_eeprom_verify_error;
extern PyObject* g_sequence_error;

[[noreturn]] void Raise(PyObject* type, pybind11::object instance);
[[noreturn]] void ValueError(const std::string& text);
std::string StatusText(int32_t status, const std::string& reason);
[[noreturn]] void RaiseCardError(int32_t status, const std::string& text);
// SequenceError with these problems (kv6420.Problem is bound by then).
[[noreturn]] void RaiseProblems(const std::vector<core::Problem>& problems);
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
  // Every bit any word has (all of them ORed): no word is above the largest
  // sample code when this is not.
  uint16_t bits = 0;

  // The caller's value at i, as Python shows it.
  std::string Shown(size_t i) const {
    pybind11::object v = source[pybind11::int_(i)];
    if (pybind11::hasattr(v, "item")) v = v.attr("item")();
    return pybind11::repr(v).cast<std::string>();
  }
};

// An argument taken as it comes, so that the function converts it itself and
// names the argument when its type is wrong (pybind11's own casts say only
// "incompatible function arguments"); help() and the signatures show it as
// Tag::kName.
inline int AnyObject(PyObject*) { return 1; }
template <class Tag>
class Arg : public pybind11::object {
 public:
  PYBIND11_OBJECT_DEFAULT(Arg, pybind11::object, AnyObject)
};
#define KV6420_PYTHON_ARG(Type, Shown)                 \
  struct Type##Name {                                  \
    static constexpr char kName[] = Shown;             \
  };                                                   \
  using Type = Arg<Type##Name>
KV6420_PYTHON_ARG(ArrayLike, "numpy.typing.ArrayLike");
KV6420_PYTHON_ARG(ChannelsArg, "Union[int, Sequence[int]]");
KV6420_PYTHON_ARG(IntArg, "int");
KV6420_PYTHON_ARG(ClockArg, "Union[int, float]");
KV6420_PYTHON_ARG(SourcesArg, "Optional[Dict[Union[int, str], Source]]");
KV6420_PYTHON_ARG(MarkersArg, "Optional[Iterable[Marker]]");
KV6420_PYTHON_ARG(TriggersArg, "Optional[Iterable[int]]");
KV6420_PYTHON_ARG(CardArg, "kv6420.Card");
KV6420_PYTHON_ARG(CardGroupArg, "kv6420.CardGroup");
KV6420_PYTHON_ARG(ProgressArg, "Optional[Callable[[int, int], None]]");
KV6420_PYTHON_ARG(StrArg, "str");
KV6420_PYTHON_ARG(BoolArg, "bool");
KV6420_PYTHON_ARG(OptionalIntArg, "Optional[int]");
KV6420_PYTHON_ARG(OptionalStrArg, "Optional[str]");
KV6420_PYTHON_ARG(KeyArg, "Union[int, str]");

// A whole number as Python users write it: an int (numpy's too) or a float
// with a whole value; beyond 64 bits as the nearest 64-bit limit, which every
// range check refuses. TypeError naming `name` for another type (bool
// included), ValueError for a fraction, NaN or infinity.
int64_t WholeNumber(pybind11::handle v, const std::string& name);
// A real number (int, float, numpy's), finite or not; TypeError naming `name`
// for another type.
double RealNumber(pybind11::handle v, const std::string& name);
// The Python type's name, for messages: "str", "numpy.ndarray".
std::string TypeName(pybind11::handle v);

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
std::string PathText(const std::filesystem::path& p);
// A clock as Python users write it: an int, or a float with a whole value
// (150e6); TypeError for another type, ValueError for a fraction. The card's
// rules judge the number (card.cpp).
int64_t ClockHz(pybind11::handle value);

// A progress callback: it runs with the interpreter lock taken back for it,
// on the calling thread (or a call progress ticker's, lent the call); what it
// raises stops a load between blocks, stops further reports, and is raised
// again once the library lock is given back.
class ProgressBridge {
 public:
  explicit ProgressBridge(pybind11::object progress, const char* arguments = "(done_words, total_words)")
      : progress_(std::move(progress)) {
    if (progress_.is_none()) return;
    if (!PyCallable_Check(progress_.ptr()))
      throw pybind11::type_error(std::string("progress must be a function of ") + arguments + ", not " +
                                 TypeName(progress_));
    report = [this](int64_t done, int64_t total) {
      if (stop_) return;
      pybind11::gil_scoped_acquire held;
      try {
        progress_(done, total);
      } catch (pybind11::error_already_set& e) {
        raised_.emplace(std::move(e));
        stop_ = true;
      }
    };
  }
  core::Cancel stopped() {
    return [this] { return stop_.load(); };
  }
  void RaiseIfRaised() {
    if (raised_) throw std::move(*raised_);
  }
  core::Progress report;

 private:
  pybind11::object progress_;
  std::optional<pybind11::error_already_set> raised_;
  std::atomic<bool> stop_{false};
};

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
// Runs f(session, cards) on a kv6420.CardGroup's cards, as its methods do
// (OnCard's rules; CardError once the group is closed).
void OnCardGroup(pybind11::handle group, const std::function<void(core::Session&, std::span<const int32_t>)>& f);

// kv6420.Sequence, kv6420.shape and the Card's sequence methods; called once
// the Card class exists.
void BindSequences(pybind11::module_& m);

}  // namespace kv6420::python

namespace pybind11::detail {
template <class Tag>
struct handle_type_name<kv6420::python::Arg<Tag>> {
  static constexpr auto name = const_name(Tag::kName);
};
}  // namespace pybind11::detail

#endif
