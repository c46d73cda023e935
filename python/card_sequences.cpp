// The sequence methods of kv6420.Card and kv6420.CardGroup: the session's
// load, update in place, read-back and verify, for one card or a group.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <optional>
#include <span>
#include <string>

#include "core/sequence.h"
#include "core/session.h"
#include "python/binding.h"
#include "python/sequence_object.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

[[noreturn]] void RaiseVerify(const SequenceVerify& v, const std::string& what) {
  py::list rows;
  for (const SequenceDifference& d : v.first) rows.append(py::make_tuple(d.word, d.expected, d.read));
  py::object type = py::module_::import("kv6420").attr("VerifyError");
  const std::string text = std::to_string(v.differences) + " words " + what + "; the first: " +
                           (v.first.empty() ? std::string("?") : v.first.front().text);
  PyErr_SetObject(type.ptr(), type(text, rows).ptr());
  throw py::error_already_set();
}

// A load's progress callback: it runs on the calling thread, the interpreter
// lock taken back for it; what it raises stops the load between blocks and
// is raised again once the library lock is given back.
class ProgressBridge {
 public:
  explicit ProgressBridge(py::object progress) : progress_(std::move(progress)) {
    if (progress_.is_none()) return;
    report = [this](int64_t done, int64_t total) {
      if (stop_) return;
      py::gil_scoped_acquire held;
      try {
        progress_(done, total);
      } catch (py::error_already_set& e) {
        raised_.emplace(std::move(e));
        stop_ = true;
      }
    };
  }
  Cancel stopped() {
    return [this] { return stop_.load(); };
  }
  void RaiseIfRaised() {
    if (raised_) throw std::move(*raised_);
  }
  Progress report;

 private:
  py::object progress_;
  std::optional<py::error_already_set> raised_;
  std::atomic<bool> stop_{false};
};

void RaiseIfMismatched(const SequenceUpdate& up) {
  if (up.ok()) return;
  SequenceVerify v;
  v.differences = up.mismatches;
  RaiseVerify(v, "of the updated words do not read back");
}

void BindGroupSequences(py::module_& m) {
  py::object group = m.attr("CardGroup");
  group.attr("load_sequence") = py::cpp_function(
      [](py::object self, const SequencePtr& seq, bool verify, py::object progress) {
        InUse using_it(seq);
        ProgressBridge bridge(progress);
        SequenceLoad load;
        SequenceVerify check;
        OnCardGroup(self, [&](Session& s, std::span<const int32_t> cards) {
          load = s.LoadGroupSequence(cards, seq->seq, bridge.report, bridge.stopped());
          if (verify && !load.cancelled) check = s.VerifyGroupSequence(cards, seq->seq);
        });
        bridge.RaiseIfRaised();
        if (verify && !check.ok()) RaiseVerify(check, "do not read back");
        return load;
      },
      py::name("load_sequence"), py::is_method(group), py::arg("sequence"), py::arg("verify") = false,
      py::arg("progress") = py::none(),
      R"(Loads a sequence of channels 1 to 8 x len(cards): channel c plays on the group's card
(c + 7) // 8, output (c - 1) % 8 + 1.

Every card holds the same chain (segments, samples, repeats, triggers, next,
lead, trail, markers) with its own eight channels; a channel not named holds
2047. The whole group is checked first: SequenceError (nothing written to any
card) for a sequence with errors or a channel beyond the group's cards, as
Card.load_sequence for one card. Output that runs on any card is stopped on
all of them together and restarted together afterwards. progress(done_words,
total_words) counts the whole group's words; an exception it raises stops the
load between blocks. Returns a SequenceLoad of the group's words.)");
  group.attr("update_sequence") = py::cpp_function(
      [](py::object self, const SequencePtr& seq) {
        InUse using_it(seq);
        SequenceUpdate up;
        OnCardGroup(self, [&](Session& s, std::span<const int32_t> cards) { up = s.UpdateGroupSequence(cards, seq->seq); });
        RaiseIfMismatched(up);
        return up;
      },
      py::name("update_sequence"), py::is_method(group), py::arg("sequence"),
      "As Card.update_sequence on every card of the group; every card is read and compared before any is\n"
      "written (SequenceError names the card that refuses, and nothing is written).");
  group.attr("verify_sequence") = py::cpp_function(
      [](py::object self, const SequencePtr& seq) {
        InUse using_it(seq);
        SequenceVerify v;
        OnCardGroup(self, [&](Session& s, std::span<const int32_t> cards) { v = s.VerifyGroupSequence(cards, seq->seq); });
        return v;
      },
      py::name("verify_sequence"), py::is_method(group), py::arg("sequence"),
      "Every card against its eight channels of the sequence: a SequenceVerify of the group; each\n"
      "difference's text names its card.");
  group.attr("read_sequence") = py::cpp_function(
      [](py::object self) {
        SequenceReadBack back;
        OnCardGroup(self, [&](Session& s, std::span<const int32_t> cards) { back = s.ReadGroupSequence(cards); });
        SequencePtr seq = NewSequence(std::move(back.sequence));
        seq->seq.base_dir = Cwd();
        seq->notes = std::move(back.notes);
        return seq;
      },
      py::name("read_sequence"), py::is_method(group),
      "The cards' programs as one Sequence of 8 x len(cards) channels; SequenceError when the cards hold\n"
      "different chains (naming the card and field) or no program.");
}

}  // namespace

void BindCardSequences(py::module_& m) {
  py::object card = m.attr("Card");
  card.attr("load_sequence") = py::cpp_function(
      [](py::object self, const SequencePtr& seq, bool verify, py::object progress) {
        InUse using_it(seq);
        ProgressBridge bridge(progress);
        SequenceLoad load;
        SequenceVerify check;
        OnCard(self, [&](Session& s, int32_t slot) {
          load = s.LoadSequence(slot, seq->seq, bridge.report, bridge.stopped());
          if (verify && !load.cancelled) check = s.VerifySequence(slot, seq->seq);
        });
        bridge.RaiseIfRaised();
        if (verify && !check.ok()) RaiseVerify(check, "do not read back");
        return load;
      },
      py::name("load_sequence"), py::is_method(card), py::arg("sequence"), py::arg("verify") = false,
      py::arg("progress") = py::none(),
      R"(Checks the whole sequence, then writes its chain from word 0 in block writes, every word once.

A sequence with errors raises SequenceError (a ValueError) with every
problem, and nothing is written. Output is paused for the load and resumed
(on the external trigger when a segment waits for one); the sequence's clock
is set. The interpreter lock is released during the load, so other threads
run; progress(done_words, total_words) is called on this thread, between
blocks, and an exception it raises stops the load there and is raised again
(the card then holds part of the chain, stopped). With verify, the chain is
read back and VerifyError lists the first words that differ. Returns a
SequenceLoad. The sequence must not change while this runs (RuntimeError).)");
  card.attr("update_sequence") = py::cpp_function(
      [](py::object self, const SequencePtr& seq) {
        InUse using_it(seq);
        SequenceUpdate up;
        OnCard(self, [&](Session& s, int32_t slot) { up = s.UpdateSequence(slot, seq->seq); });
        if (!up.ok()) {
          SequenceVerify v;
          v.differences = up.mismatches;
          RaiseVerify(v, "of the updated words do not read back");
        }
        return up;
      },
      py::name("update_sequence"), py::is_method(card), py::arg("sequence"),
      R"(Writes the changed sequencing fields (repeat, trigger, next) and markers of a sequence the
card already holds, as a load writes them: no sample is sent again.

Per segment of n samples it reads n + 91 words (the six command rows, words 3
and 11 of every other data row, the lead block's first word). SequenceError
(nothing written), naming the segment and field, when the sequence has errors,
a segment's data ends elsewhere on the card (another length), or a word read
holds other sample bits (a sample, the lead or trailing value): then a full
load is needed. Written words are read back (VerifyError when they do not).
verify_sequence compares what this does not read. Returns a SequenceUpdate.)");
  card.attr("read_sequence") = py::cpp_function(
      [](py::object self) {
        SequenceReadBack back;
        OnCard(self, [&](Session& s, int32_t slot) { back = s.ReadSequence(slot); });
        SequencePtr seq = NewSequence(std::move(back.sequence));
        seq->seq.base_dir = Cwd();
        seq->notes = std::move(back.notes);
        return seq;
      },
      py::name("read_sequence"), py::is_method(card),
      R"(The card's program, decoded from its memory, as a Sequence: segments "s1", "s2", ... with their
samples as numpy arrays (channels that hold only 2047 left out), repeat, trigger, next, lead,
trail and markers. Saving it and loading that file gives the same memory. SequenceError when
the memory holds no program.)");
  card.attr("verify_sequence") = py::cpp_function(
      [](py::object self, const SequencePtr& seq) {
        InUse using_it(seq);
        SequenceVerify v;
        OnCard(self, [&](Session& s, int32_t slot) { v = s.VerifySequence(slot, seq->seq); });
        return v;
      },
      py::name("verify_sequence"), py::is_method(card), py::arg("sequence"),
      "The card against the sequence, word by word over its chain: a SequenceVerify.");
  BindGroupSequences(m);
}

}  // namespace kv6420::python
