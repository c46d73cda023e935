// The sequence methods of kv6420.Card and kv6420.CardGroup, bound once for
// both: the session's load, update in place, read-back and verify, on one
// card or on a group, and the preview of the program a card holds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/card_rules.h"
#include "core/sequence.h"
#include "core/session.h"
#include "python/binding.h"
#include "python/sequence_object.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

// Each kept difference becomes a (word, expected, read) tuple in the exception's mismatches, and
// `what` follows the count: 3 differences with "do not read back" start the text "3 words do not
// read back".
[[noreturn]] void RaiseVerify(const SequenceVerify& v, const std::string& what) {
  py::list rows;
  for (const SequenceDifference& d : v.first) rows.append(py::make_tuple(d.word, d.expected, d.read));
  // v.first may be empty although differences were counted, as when update_sequence hands over a
  // count alone. Then "?" stands for the first one, front() is not called on an empty list, and
  // mismatches is empty too.
  const std::string text = std::to_string(v.differences) + " words " + what + "; the first: " +
                           (v.first.empty() ? std::string("?") : v.first.front().text);
  Raise(g_verify_error, py::reinterpret_borrow<py::object>(g_verify_error)(text, rows));
}

// The session's calls on one card (its slot) and on a group (its slots).
struct OneCard {
  using Self = CardArg;
  // BindOn calls Load, Update, Verify and Read only inside the callback given to On. It is written
  // against these member names, so both structs must keep them alike.
  static void On(py::handle self, const std::function<void(Session&, int32_t)>& f) { OnCard(self, f); }
  static SequenceLoad Load(Session& s, int32_t slot, const Sequence& q, const Progress& p, const Cancel& c) {
    return s.LoadSequence(slot, q, p, c);
  }
  static SequenceUpdate Update(Session& s, int32_t slot, const Sequence& q) { return s.UpdateSequence(slot, q); }
  static SequenceVerify Verify(Session& s, int32_t slot, const Sequence& q) { return s.VerifySequence(slot, q); }
  static SequenceReadBack Read(Session& s, int32_t slot) { return s.ReadSequence(slot); }
};

// Takes a list of slots where OneCard takes one. The span owns nothing, so it must be used only
// while the callback runs.
struct Group {
  using Self = CardGroupArg;
  using Cards = std::span<const int32_t>;
  static void On(py::handle self, const std::function<void(Session&, Cards)>& f) { OnCardGroup(self, f); }
  static SequenceLoad Load(Session& s, Cards cards, const Sequence& q, const Progress& p, const Cancel& c) {
    return s.LoadGroupSequence(cards, q, p, c);
  }
  static SequenceUpdate Update(Session& s, Cards cards, const Sequence& q) { return s.UpdateGroupSequence(cards, q); }
  static SequenceVerify Verify(Session& s, Cards cards, const Sequence& q) { return s.VerifyGroupSequence(cards, q); }
  static SequenceReadBack Read(Session& s, Cards cards) { return s.ReadGroupSequence(cards); }
};

// Filled by position: the initialisers below must keep this order, because a swapped pair still
// compiles and puts the wrong help on a method.
struct Docs {
  const char* load;
  const char* update;
  const char* read;
  const char* verify;
};

// Sets the methods as attributes with is_method, since the class itself is bound elsewhere and
// arrives as a plain object. T picks card or group at compile time; `auto cards` in the lambdas
// becomes a slot or a span to match.
template <class T>
void BindOn(py::object cls, const Docs& docs) {
  using Self = typename T::Self;
  cls.attr("load_sequence") = py::cpp_function(
      [](Self self, const SequencePtr& seq, bool verify, ProgressArg progress) {
        // seq->seq goes by reference into a call during which other Python threads may run, so the
        // guard has to last until the lambda ends, by return or exception.
        InUse using_it(seq);
        ProgressBridge bridge(progress);
        SequenceLoad load;
        SequenceVerify check;
        T::On(self, [&](Session& s, auto cards) {
          load = T::Load(s, cards, seq->seq, bridge.report, bridge.stopped());
          // A cancelled load leaves only part of the chain on the card, so comparing it would
          // report words that were never written.
          if (verify && !load.cancelled) check = T::Verify(s, cards, seq->seq);
        });
        // Must come before the verdict below: an exception in the callback stops the load and the
        // verify is skipped, so check holds only its initial values. The caller gets that
        // exception in place of a SequenceLoad.
        bridge.RaiseIfRaised();
        if (verify && !check.ok()) RaiseVerify(check, "do not read back");
        return load;
      },
      py::name("load_sequence"), py::is_method(cls), py::arg("sequence"), py::arg("verify") = false,
      py::arg("progress") = py::none(), docs.load);
  cls.attr("update_sequence") = py::cpp_function(
      [](Self self, const SequencePtr& seq) {
        InUse using_it(seq);
        SequenceUpdate up;
        T::On(self, [&](Session& s, auto cards) { up = T::Update(s, cards, seq->seq); });
        if (!up.ok()) {
          SequenceVerify v;
          v.differences = up.mismatches;
          RaiseVerify(v, "of the updated words do not read back");
        }
        return up;
      },
      py::name("update_sequence"), py::is_method(cls), py::arg("sequence"), docs.update);
  cls.attr("read_sequence") = py::cpp_function(
      [](Self self) {
        SequenceReadBack back;
        T::On(self, [&](Session& s, auto cards) { back = T::Read(s, cards); });
        SequencePtr seq = NewSequence(std::move(back.sequence));
        // This sequence comes from no file, so the directory that file sources are read from has
        // to be set here, to the current one.
        seq->seq.base_dir = Cwd();
        seq->notes = std::move(back.notes);
        return seq;
      },
      py::name("read_sequence"), py::is_method(cls), docs.read);
  // Differences are returned here, not raised as load_sequence does with verify, so the caller has
  // to look at the result.
  cls.attr("verify_sequence") = py::cpp_function(
      [](Self self, const SequencePtr& seq) {
        InUse using_it(seq);
        SequenceVerify v;
        T::On(self, [&](Session& s, auto cards) { v = T::Verify(s, cards, seq->seq); });
        return v;
      },
      py::name("verify_sequence"), py::is_method(cls), py::arg("sequence"), docs.verify);
}

const Docs kCardDocs{
    R"(Checks the whole sequence, then writes its chain from word 0 in block writes, every word once.

A sequence with errors raises SequenceError (a ValueError) with every
problem, and nothing is written. Output is paused for the load and resumed
(on the external trigger when a segment waits for one); the sequence's clock
is set. The interpreter lock is released during the load, so other threads
run; progress(done_words, total_words) is called on this thread, between
blocks, and an exception it raises stops the load there and is raised again
(the card then holds part of the chain, stopped). With verify, the chain is
read back and VerifyError lists the first words that differ. Returns a
SequenceLoad. The sequence must not change while this runs (RuntimeError).)",
    R"(Writes the changed sequencing fields (repeat, trigger, next) and markers of a sequence the
card already holds, as a load writes them: no sample is sent again.

Per segment of n samples it reads n + 91 words (the six command rows, words 3
and 11 of every other data row, the lead block's first word). SequenceError
(nothing written), naming the segment and field, when the sequence has errors,
a segment's data ends elsewhere on the card (another length), or a word read
holds other sample bits (a sample, the lead or trailing value): then a full
load is needed. Written words are read back (VerifyError when they do not).
verify_sequence compares what this does not read. Returns a SequenceUpdate.)",
    R"(The card's program, decoded from its memory, as a Sequence: segments "s1", "s2", ... with their
samples as numpy arrays (channels that hold only 2047 left out), repeat, trigger, next, lead,
trail and markers. Saving it and loading that file gives the same memory. SequenceError when
the memory holds no program.)",
    "The card against the sequence, word by word over its chain: a SequenceVerify."};

// The mapping in numbers: channel 10 gives card (10 + 7) // 8 = 2 and output (10 - 1) % 8 + 1 = 2,
// while channel 8 is still card 1, output 8.
const Docs kGroupDocs{
    R"(Loads a sequence of channels 1 to 8 x len(cards): channel c plays on the group's card
(c + 7) // 8, output (c - 1) % 8 + 1.

Every card holds the same chain (segments, samples, repeats, triggers, next,
lead, trail, markers) with its own eight channels; a channel not named holds
2047. The whole group is checked first: SequenceError (nothing written to any
card) for a sequence with errors or a channel beyond the group's cards, as
Card.load_sequence for one card. Output that runs on any card is stopped on
all of them together and restarted together afterwards. progress(done_words,
total_words) counts the whole group's words; an exception it raises stops the
load between blocks. Returns a SequenceLoad of the group's words.)",
    "As Card.update_sequence on every card of the group; every card is read and compared before any is\n"
    "written (SequenceError names the card that refuses, and nothing is written).",
    "The cards' programs as one Sequence of 8 x len(cards) channels; SequenceError when the cards hold\n"
    "different chains (naming the card and field) or no program.",
    "Every card against its eight channels of the sequence: a SequenceVerify of the group; each\n"
    "difference's text names its card."};

RenderingObject RenderProgram(CardArg self, IntArg samples, TriggersArg triggers, std::optional<bool> external_trigger) {
  const Triggers t = ToTriggers(triggers);
  const int64_t n = WholeNumber(samples, "samples");
  MemoryImage image;
  RenderOptions o;
  OnCard(self, [&](Session& s, int32_t slot) {
    // The optional is tested for presence, not for its value: False is used as given, and only
    // None falls back to the card's settings. These are read in the same library call as the
    // image, so the two belong together.
    o = external_trigger ? RenderOptions{*external_trigger, t} : CardRenderOptions(s.Settings(slot), t);
    // Done before the read, so refused options do not cost a transfer of the whole memory.
    CheckRender(n, o);
    image = s.ReadImage(slot, 0, rules::MemoryWords());
  });
  Rendering r;
  {
    // Rendering needs only the copied image, so it runs after the library call and lets other
    // threads go on. The block ends before FromRendering, which makes Python objects and needs the
    // interpreter lock back.
    py::gil_scoped_release unlocked;
    r = RenderImage(image, n, o);
  }
  return FromRendering(std::move(r));
}

}  // namespace

// Looks the classes up on the module, so Card and CardGroup must be bound already; the module's
// init binds both before the sequences.
void BindCardSequences(py::module_& m) {
  BindOn<OneCard>(m.attr("Card"), kCardDocs);
  BindOn<Group>(m.attr("CardGroup"), kGroupDocs);
  py::object card = m.attr("Card");
  card.attr("render_program") = py::cpp_function(
      &RenderProgram, py::name("render_program"), py::is_method(card), py::arg("samples"),
      py::arg("triggers") = py::none(), py::arg("external_trigger") = py::none(),
      "What the outputs play from the program in the card's memory: as Sequence.render; external_trigger\n"
      "None takes the card's trigger source as this Card last set it.");
}

}  // namespace kv6420::python
