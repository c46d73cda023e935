// kv6420 for Python: the card session the tester and kv6420ctl use, bound
// with pybind11 for lab scripts that work with numpy arrays. Nothing here
// does card work of its own; it checks Python arguments, converts arrays and
// calls the session.
//
// The library keeps process-wide state and takes no locks, so every call into
// it goes through OnLibrary: the interpreter lock is released (other Python
// threads run during downloads and memory tests) and one module-wide mutex is
// held (library calls never overlap). Nothing waits for that mutex while it
// holds the interpreter lock, destructors included, so a progress callback,
// which takes the interpreter lock back under the mutex, cannot deadlock. A
// callback runs on the thread holding the mutex (a test's, during its one
// library call, on a progress ticker's thread lent the call): the reads it
// may make run at once, other card calls are refused, and a Card it lets go
// is closed once the call is done. Between blocks a call looks for Ctrl-C.
//
// This file defines the module and its constants; the parts are bound in
// errors.cpp, card.cpp, card_group.cpp, sim.cpp and sequence_binding.cpp
// (with the sequence files beside it).
#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/session.h"
#include "core/version.h"
#include "python/binding.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {

namespace {

std::mutex& LibraryMutex() {
  static std::mutex m;
  return m;
}

// The call this thread holds the library lock for, and the slots whose Card
// was collected meanwhile.
thread_local LibraryCall* t_call = nullptr;

}  // namespace

LibraryCall::LibraryCall() {
  LibraryMutex().lock();
  t_call = this;
}

LibraryCall::~LibraryCall() {
  for (int32_t slot : deferred_closes_) TheSession().Close(slot);
  t_call = nullptr;
  LibraryMutex().unlock();
}

bool LibraryCall::HeldHere() { return t_call != nullptr; }

LibraryCall* LibraryCall::Here() { return t_call; }

LibraryCall::Lent::Lent(LibraryCall* call) : before_(t_call) { t_call = call; }

LibraryCall::Lent::~Lent() { t_call = before_; }

void RefuseInsideCallback() {
  if (LibraryCall::HeldHere())
    throw std::runtime_error(
        "kv6420: a progress callback cannot make card calls (the card is busy with the call it reports on); "
        "it may read Card.running, closed and slot");
}

void RaiseInterrupt() {
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

void CloseCollected(int32_t slot) {
  if (LibraryCall::HeldHere()) {
    t_call->deferred_closes_.push_back(slot);
    return;
  }
  // A collector may run with or without the interpreter lock.
  std::optional<py::gil_scoped_release> unlocked;
  if (PyGILState_Check()) unlocked.emplace();
  LibraryCall call;
  TheSession().Close(slot);
}

// Between a load's blocks, on the thread running it: Python's signal
// handlers run (the interpreter lock taken back for them, as a callback
// takes it), and one that raises stops the call; OnLibrary raises it.
bool CheckSignalsBetweenBlocks() {
  LibraryCall* call = t_call;
  if (call == nullptr) return false;
  if (call->interrupted_) return true;
  py::gil_scoped_acquire held;
  if (PyErr_CheckSignals() != 0) call->interrupted_ = true;
  return call->interrupted_;
}

// The one session of the process: its run states and sample buffer belong to
// the cards, which every Card object of the process shares.
Session& TheSession() {
  static Session* s = new Session;  // never destroyed: it may outlive the interpreter
  return *s;
}

}  // namespace kv6420::python

PYBIND11_MODULE(kv6420, m) {
  m.doc() = R"(The KV6420 arbitrary waveform generator from Python.

The same card session the tester and kv6420ctl use: find cards with cards(),
open one with Card (a context manager), make or load waveforms from numpy
arrays, read and write the waveform memory, run the memory tests, read and
write the registers and the EEPROM. kv6420.sim drives simulated cards
(KV6420_PCI=sim, or kv6420.sim.configure()) for tests and demos without a card.

Calls into the card library are serialised across threads; while one runs,
the interpreter lock is released, so other Python threads keep running.)";

  m.attr("__version__") = kVersion;
  kv6420::python::BindErrors(m);

  py::list clocks;
  for (const rules::Named& c : rules::Clocks()) clocks.append(c.value);
  m.attr("CLOCKS") = py::tuple(clocks);
  py::list tests;
  for (const rules::Named& t : rules::Tests())
    if (t.name != rules::kMemoryTest) tests.append(std::string(t.name));
  m.attr("PATTERN_TESTS") = py::tuple(tests);
  py::list lanes;
  for (int c = 1; c <= rules::kChannel.max; ++c) lanes.append(py::make_tuple(rules::ChannelLanes(c).first, rules::ChannelLanes(c).second));
  m.attr("CHANNEL_LANES") = py::tuple(lanes);
  m.attr("MEMORY_WORDS") = rules::MemoryWords();
  m.attr("MAX_SAMPLES") = rules::kSegmentSamples.max;
  m.attr("DEFAULT_ID") = rules::kDefaultCardId;
  m.attr("ALTERNATIVE_ID") = rules::kAlternativeCardId;

  kv6420::python::TheSession().SetBetweenBlocks(kv6420::python::CheckSignalsBetweenBlocks);
  kv6420::python::BindCard(m);
  kv6420::python::BindCardGroup(m);
  kv6420::python::BindSim(m);
  kv6420::python::BindSequences(m);
}
