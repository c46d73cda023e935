// The module's errors: CardError, VerifyError, EepromVerifyError and
// SequenceError (defined in Python at import), and the one place the core's
// refusals become Python exceptions.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "core/card_rules.h"
#include "core/files.h"
#include "core/segment_check.h"
#include "core/sequence.h"
#include "core/session.h"
#include "kv6420.h"
#include "python/binding.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

// The C++ below calls these constructors by position, so a changed parameter list must be changed
// there too. VerifyError has to stand before EepromVerifyError, which derives from it.
// SequenceError falls back to showing all problems when none is an error, so its text is not blank
// for a list of warnings.
const char* const kExceptions = R"PY(
class CardError(Exception):
    """A card could not be opened or used.

    ``status`` is the library's status code (1 no card found, 2 the card was
    found but could not be opened, 3 slot already open, 5 slot not open,
    6 slot number above the number of cards found, 13 kernel driver not
    reachable); ``text`` says it in words, with the reason where the system
    gives one.
    """

    def __init__(self, status, text):
        super().__init__(status, text)
        self.status = status
        self.text = text

    def __str__(self):
        return f"{self.text} (status {self.status})"


class VerifyError(RuntimeError):
    """What was written does not read back.

    ``mismatches`` lists ``(where, written, read)`` tuples: memory word
    addresses for waveform samples, byte offsets for EEPROM dwords.
    """

    def __init__(self, text, mismatches):
        super().__init__(text)
        self.mismatches = mismatches


class EepromVerifyError(VerifyError):
    """An EEPROM write-back did not verify.

    ``restored`` is True when the backup was written back and reads back
    again; ``backup_path`` is where the card's EEPROM was saved before the
    write.
    """

    def __init__(self, text, mismatches, restored, backup_path):
        super().__init__(text, mismatches)
        self.restored = restored
        self.backup_path = backup_path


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

}  // namespace

// The exception classes, defined in Python at import (see kExceptions).
PyObject* g_card_error = nullptr;
PyObject* g_verify_error = nullptr;
PyObject* g_eeprom_verify_error = nullptr;
PyObject* g_sequence_error = nullptr;

// Sets an instance that is already built as Python's current error, then throws error_already_set,
// which takes that error over and carries it through the C++ frames. The interpreter lock must be
// held.
[[noreturn]] void Raise(PyObject* type, py::object instance) {
  PyErr_SetObject(type, instance.ptr());
  throw py::error_already_set();
}

[[noreturn]] void ValueError(const std::string& text) { throw py::value_error(text); }

// Without a reason the status text stands alone, with no trailing colon.
std::string StatusText(int32_t status, const std::string& reason) {
  const std::string text = rules::StatusText(status);
  return reason.empty() ? text : text + ": " + reason;
}

[[noreturn]] void RaiseCardError(int32_t status, const std::string& text) {
  // The borrow takes a reference of its own for the call and drops it afterwards, so the global
  // pointer's class keeps its count.
  Raise(g_card_error, py::reinterpret_borrow<py::object>(g_card_error)(status, text));
}

// The reason the PCI layer gives exists only for these two.
std::string ReasonFor(int32_t status) {
  return status == KV6420_STATUS_OPEN_FAILED || status == KV6420_STATUS_NO_DRIVER ? Session::LastFailure() : "";
}

// Warnings go into the list as well: the Python class keeps them in `problems` and picks the
// errors for its text.
[[noreturn]] void RaiseProblems(const std::vector<Problem>& problems) {
  py::list list;
  for (const Problem& p : problems) list.append(py::cast(p));
  Raise(g_sequence_error, py::reinterpret_borrow<py::object>(g_sequence_error)(list));
}

namespace {

[[noreturn]] void RaiseVerifyError(const std::string& text, const py::list& rows) {
  Raise(g_verify_error, py::reinterpret_borrow<py::object>(g_verify_error)(text, rows));
}

}  // namespace

// The one download check's verdict as VerifyError: the sample words that do
// not read back, else the first other word, else what the decoder reads in
// the segment's area besides its program (the other lanes keep their side
// bits, which a memory test leaves everywhere).
void RaiseUnlessVerified(const SegmentVerify& v) {
  // The first lane that fails raises, so faults in later lanes are not part of the message.
  for (const Verify& lane : v.lanes) {
    if (lane.ok()) continue;
    py::list rows;
    if (!lane.samples.empty()) {
      for (const WordMismatch& m : lane.samples) rows.append(py::make_tuple(m.word, m.written, m.read));
      const WordMismatch& m = lane.samples.front();
      // The text shows the read word cut to its sample bits, comparable with the value written;
      // the rows keep the whole word as read.
      RaiseVerifyError(std::to_string(lane.samples.size()) + " sample words do not read back; the first, word " +
                           std::to_string(m.word) + ", reads " + std::to_string(m.read & rules::kSampleValue.max) +
                           " for " + std::to_string(m.written),
                       rows);
    }
    // Reached when the samples agree but other bits differ: a single row, the first such word.
    rows.append(py::make_tuple(lane.first_difference, lane.expected, lane.read));
    RaiseVerifyError(DescribeDifferences(lane) + " (in the bits the download sets)", rows);
  }
  const ProgramCheck& p = v.program;
  // Looked at only once every lane is ok. `end` is exclusive: an end of 512 reads "words 0 to
  // 511". Obstacles are texts, not word triples, so the list of mismatches stays empty.
  if (!p.ok())
    RaiseVerifyError("words 0 to " + std::to_string(p.end - 1) + " hold more than this segment's program: " +
                         p.obstacles.front() + " (" + std::to_string(p.obstacles_total) +
                         " in all); clear the area first",
                     py::list());
}

void BindErrors(py::module_& m) {
  // Running in the module's own dict makes the classes attributes of kv6420, which the lookups at
  // the end of this function rely on.
  py::exec(kExceptions, m.attr("__dict__"));
  // Registered as local, so it serves this module's functions and not other pybind11 modules. An
  // exception of a type not caught here leaves the lambda, and pybind11 tries its next translator.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const SequenceError& e) {
      try {
        RaiseProblems(e.problems());
      } catch (py::error_already_set& raised) {
        // A translator reports by leaving Python's error set, so the error that RaiseProblems
        // threw is put back as the current one.
        raised.restore();
      }
    } catch (const FileError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const rules::ArgumentError& e) {
      // The one place a value the card's rules refuse becomes Python's error.
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const NoCardError& e) {
      RaiseCardError(KV6420_STATUS_NOT_OPEN, e.what());
    }
  });
  // These pointers hold no reference of their own; the module's dict keeps the classes alive. They
  // are null until here, so nothing may raise through them earlier.
  g_card_error = m.attr("CardError").ptr();
  g_verify_error = m.attr("VerifyError").ptr();
  g_eeprom_verify_error = m.attr("EepromVerifyError").ptr();
  g_sequence_error = m.attr("SequenceError").ptr();
}

}  // namespace kv6420::python
