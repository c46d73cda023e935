// kv6420.Card, one open card (card_object.h), kv6420.cards() and the types
// of their results.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/decoder.h"
#include "core/files.h"
#include "core/listings.h"
#include "core/segment_check.h"
#include "core/session.h"
#include "core/single_segment.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "python/binding.h"
#include "python/card_object.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {

// Lets Python drive one card: the bound methods hand their arguments to Card, which calls the
// session it shares with the other cards. OnCard gives other binding code the same way in, running
// a function on the session for a Python card object that is still open. BindCard registers the
// result types and cards() first, then creates the class and passes that one class object through
// three functions that add the output, memory and register methods. Lambdas stand where a member
// needs a fixed argument or a result has to be assembled.
void OnCard(py::handle card, const std::function<void(Session&, int32_t)>& f) {
  // The cast yields a reference to the object inside the Python instance and throws when the
  // handle holds another type. A py::handle owns no reference count, so the caller must keep the
  // card alive until this call returns.
  const Card& c = card.cast<const Card&>();
  // A closed card is refused here, before waiting for the library lock. The slot number never
  // changes after construction, so the copy stays right for the call below.
  const int32_t slot = c.OpenSlot();
  // OnOpenCard tests the open flag again under the library lock, as another thread may have closed
  // the card since OpenSlot. The interpreter lock is released while f runs, so f must not touch
  // Python objects; convert them before calling OnCard.
  c.OnOpenCard([&](Session& s) { f(s, slot); });
}

namespace {

using CardClass = py::class_<Card>;

// The results of cards() and of the Card's calls, and cards() itself.
void BindResults(py::module_& m) {
  // No constructor is bound, so Python cannot build a CardInfo itself. The fields are read-only
  // and describe the card at the time of the listing.
  py::class_<CardInfo>(m, "CardInfo", "One card as cards() finds it.")
      .def_readonly("slot", &CardInfo::slot, "Slot number: the n-th card with the identifier.")
      .def_readonly("vendor", &CardInfo::vendor, "PCI vendor identifier.")
      .def_readonly("device", &CardInfo::device, "PCI device identifier.")
      .def_property_readonly(
          "serial", [](const CardInfo& c) -> std::optional<int32_t> {
            // The serial means something only after a successful open, so the status decides
            // first. The empty optional reaches Python as None, which keeps a failed open apart
            // from a card whose serial is 0.
            if (c.open_status != KV6420_STATUS_OK) return std::nullopt;
            return c.serial;
          },
          "Serial number (EEPROM dword 74h), or None when the card could not be opened.")
      .def_readonly("status", &CardInfo::open_status, "The open's status code; 0 when the card could be read.")
      .def_readonly("reason", &CardInfo::reason, "Why the card could not be opened; empty when it could.")
      .def("__repr__", [](const CardInfo& c) {
        // Two four-digit halves, the colon and the closing zero take 10 bytes, as in 10B5:9052.
        // %04X pads short values, so 42h shows as 0042, and snprintf cuts a longer text instead of
        // writing past the array.
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X:%04X", c.vendor, c.device);
        std::string r = "<CardInfo slot " + std::to_string(c.slot) + " " + ids;
        // Uses the same test as the serial property, so the two agree: a readable card in slot 2
        // ends in "serial 17", say, and one that failed with status 13 ends in "status 13".
        if (c.open_status == KV6420_STATUS_OK) r += " serial " + std::to_string(c.serial);
        else r += " status " + std::to_string(c.open_status);
        return r + ">";
      });

  m.def(
      "cards",
      [](uint32_t id) {
        // The list and the count come from one library call, so no other thread's call falls
        // between them. CountCards is given no identifier, hence it runs after ListCards has been
        // handed id.
        const auto [cards, count] = OnLibrary([&](Session& s) {
          std::vector<CardInfo> found = s.ListCards(id);
          return std::make_pair(found, s.CountCards());
        });
        // The count doubles as a status here. An empty list alone could not tell "no such card"
        // from "no driver", so only the driver status raises and an empty result is otherwise
        // returned as it is. The error is raised outside the library calls because creating a
        // Python exception needs the interpreter lock.
        if (count == KV6420_STATUS_NO_DRIVER)
          RaiseCardError(count, StatusText(count, OnLibrary([](Session&) { return Session::LastFailure(); })));
        // The vector is converted to a new Python list, so a caller may change its list without
        // affecting later calls.
        return cards;
      },
      py::arg("id") = rules::kDefaultCardId,
      R"(The cards that carry the PCI identifier id (vendor << 16 | device).

Each CardInfo gives slot, vendor, device and serial number (EEPROM 74h); a card
that cannot be opened is listed with its status and reason instead of a serial.
Cards already open stay open; the others are opened only to be read. Selects
id for the cards opened afterwards. Raises CardError (status 13) when the
kernel driver is not reachable.)");

  // Help texts that name limits are built at import from the constants in rules, so they follow a
  // changed limit; the field name above_4095 would not. The temporary string lives to the end of
  // the statement, and pybind11 keeps its own copy. Reading warnings builds a new list each time,
  // so appending to it does not alter the result.
  py::class_<FileLoadResult>(m, "FileLoad", "What Card.load_file() read and downloaded.")
      .def_readonly("values", &FileLoadResult::values, "Samples a channel downloaded: text values, or WAV/CSV frames.")
      .def_readonly("channels", &FileLoadResult::channels, "The file's channels; a text file has one.")
      .def_readonly("above_4095", &FileLoadResult::above_4095,
                    ("Text values above " + std::to_string(rules::kSampleValue.max) +
                     " (force=True only): their top bits reach the sequencing fields.")
                        .c_str())
      .def_readonly("warnings", &FileLoadResult::warnings,
                    "What to know of the file: a sample rate that is none of the card's clocks, clipped samples, "
                    "frames past the last whole group of 8.")
      .def("__repr__", [](const FileLoadResult& f) {
        // values counts samples per channel, so 1000 frames in 2 channels show as values=1000
        // channels=2, not as 2000.
        return "<FileLoad values=" + std::to_string(f.values) + " channels=" + std::to_string(f.channels) +
               " above_4095=" + std::to_string(f.above_4095) + ">";
      });

  // Python receives this object only after the read-back matched. On a mismatch EepromWriteFile
  // raises EepromVerifyError instead, which carries the mismatched rows, the restored flag and the
  // backup path.
  py::class_<EepromResult>(m, "EepromWrite", "The outcome of a verified Card.eeprom_write_file().")
      .def_readonly("backup_path", &EepromResult::backup_path, "Where the card's EEPROM was saved before writing.")
      .def_readonly("changes", &EepromResult::changes,
                    "The dwords written, as (offset, old, new); empty when the EEPROM already held the file.")
      .def("__repr__", [](const EepromResult& r) {
        // Shows "0 dwords changed" when the card already held the file's content; the backup path
        // is named in that case too.
        return "<EepromWrite " + std::to_string(r.changes.size()) + " dwords changed, backup " + r.backup_path + ">";
      });

}

// Opening, closing, the clock, output and its settings.
void BindOutput(CardClass& cls) {
  // An id of None arrives as an empty optional, which makes the constructor call SelectStartupId
  // rather than SetDeviceId. __enter__ returns by reference because pybind11 would by default copy
  // an lvalue, and Card forbids copies. __exit__ returns None, so an exception from the with block
  // goes on to the caller. After close(), slot and closed still answer, while running raises like
  // the card calls. The None default of run() must stay distinct from False: None takes the
  // trigger source from the session's settings, False forces free-running.
  cls.def(py::init<int32_t, std::optional<uint32_t>>(), py::arg("slot") = 1, py::arg("id") = py::none())
      .def("close", &Card::Close, "Gives the slot back; does nothing when already closed.")
      .def("__enter__", [](Card& c) -> Card& { return c; }, py::return_value_policy::reference)
      .def(
          "__exit__", [](Card& c, py::args) { c.Close(); }, "Closes the card.")
      .def_property_readonly("slot", &Card::slot, "The card's slot, 1 to 4.")
      .def_property_readonly("closed", &Card::closed, "True once close() was called.")
      .def_property_readonly("running", &Card::Running,
                             "True while output runs as this process last set it (run(), stop(), set_clock()).")
      .def("__repr__",
           [](const Card& c) {
             // Reads slot() and not OpenSlot(), which would raise, so a closed card can still be
             // printed.
             return "<kv6420.Card slot " + std::to_string(c.slot()) + (c.closed() ? " closed>" : " open>");
           })
      .def("set_clock", &Card::SetClock, py::arg("hz"),
           ("Selects the sample clock, one of CLOCKS (" + rules::ClockHelp() +
            "), as an int or a float with a whole value (150e6); else ValueError.\n\n"
            "Output is stopped for the change and restarted as it ran.")
               .c_str())
      .def("run", &Card::Run, py::arg("external_trigger") = py::none(),
           "Starts output; with external_trigger, each pass waits for the external trigger. None: the\n"
           "trigger source as last set (load_sequence sets the external trigger when a segment waits for\n"
           "one, free-running otherwise).")
      .def("stop", &Card::Stop, "Stops output.")
      .def("soft_trigger", &Card::SoftTrigger, "Pulses the software trigger line once.")
      .def("set_attenuation", &Card::SetAttenuation, py::arg("channel"), py::arg("level"),
           ("Sets the attenuator of channel " + rules::kAttenuatorChannel.Describe() + " to level " +
            rules::kAttenuatorLevel.Describe() + ".")
               .c_str())
      .def("set_markers", &Card::SetMarkers, py::arg("word"), py::arg("first"), py::arg("second"),
           ("ORs marker bits into the row holding memory word `word`: the low four bits of first (" +
            rules::kMarkerValue.Describe() +
            ") into\n"
            "bits 12-15 of the row's word 3, those of second into its word 11. Markers can only be added;\n"
            "rewriting the words clears them. load() and make_sine() mark the first data row (word " +
            std::to_string(rules::kFirstDataRowWord) + ").")
               .c_str())
      .def("ram_offset", &Card::RamOffset, py::arg("n"), ("Sets the RAM offset code, " + rules::kRamOffset.Describe() + ".").c_str())
      .def("make_sine", &Card::MakeSine, py::arg("divisor") = MakeSineRequest{}.divisor,
           py::arg("length") = MakeSineRequest{}.length, py::arg("skew") = false,
           py::arg("channel") = 1, py::arg("trigger") = false, py::arg("marker") = rules::kMarkFirstDataRow,
           ("The tester's MAKE: a sine of `divisor` samples a period, downloaded as one segment.\n\n"
            "divisor is one of " + rules::SineDivisorList() + "; length " + rules::kMakeSamples.Describe() + " (" +
            std::to_string(rules::kMakeSamples.max) + " becomes " + std::to_string(rules::MakeLength(rules::kMakeSamples.max)) +
            ",\nwhich leaves room for the lead and trailing blocks); skew stretches the period\n"
            "by about 3% so that whole periods fill the segment. trigger gives the segment a\n"
            "trailing block whose end waits for a trigger when the card runs with the external\n"
            "trigger (one burst per trigger); marker marks its first data row. Output that runs is\n"
            "stopped for the download and restarted afterwards.\n\n"
            "Returns the samples written, a numpy uint16 array.")
               .c_str());
}

// A run of a test is one card call, which a ticker follows (card_object.h).
#define TEST_PROGRESS                                                                              \
  "progress(done, total), when given, is called as a run goes on, from another thread during\n"    \
  "the run (a card call from it is refused); what it raises is raised once the test has ended."

// Downloads, the memory and its tests.
void BindMemory(CardClass& cls) {
  // Arrays are converted before the library lock is taken. In load(), 70000 or -1 fits no 16-bit
  // word and is refused here by index; 5000 does fit and is refused by the session. 21 good
  // samples return 16, the length played. load_file() needs None as its channel default: LoadFile
  // passes on whether a channel was named, and a default of 1 would count as named and have files
  // of several channels refused. memtest() and pattern_test() both end in RunTest, which raises a
  // callback's exception only after the test has returned.
  cls.def("load", &Card::Load, py::arg("samples"), py::arg("channel") = 1, py::arg("trigger") = false,
           py::arg("marker") = rules::kMarkFirstDataRow, py::arg("verify") = false,
           R"(Downloads samples as one segment on the channel(s).

samples is any one-dimensional array-like of integers 0 to 4095 (numpy arrays
of any integer type, or whole-valued floats, or a list). 8 to MAX_SAMPLES
samples, which is checked first; the card plays the length rounded down to a
multiple of 8. Anything else raises ValueError naming the first bad index,
and nothing is written. Output that
runs is stopped for the download and restarted afterwards.

With verify, every sample is read back from the channels' lanes; a mismatch
raises VerifyError listing the words. Then the segment's whole area is read
through the memory decoder: when it holds more than this segment's program
(the other lanes keep their side bits, which a memory test leaves everywhere
and the card reads as end fields and markers), VerifyError says what, with an
empty list. Returns the samples per channel the segment plays.)")
      .def("load_file", &Card::LoadFile, py::arg("path"), py::arg("channel") = py::none(), py::arg("trigger") = false,
           py::arg("marker") = rules::kMarkFirstDataRow, py::arg("raw") = false, py::arg("strict") = false, py::arg("force") = false,
           py::arg("verify") = false,
           R"(Downloads a waveform file as one segment, judged as kv6420ctl load judges it.

A text file (any name but .wav and .csv): decimal values separated by white
space, at most 1048575; reading stops at the first item that is not a 16-bit
number (strict refuses such a file). A file of fewer than 8 values, or with a
value above 4095, is refused unless force. A WAV or CSV file is read whole
(see the README's "Waveform files"); raw keeps its integer codes. Text and
one-channel files go to `channel` (default 1); in a file of 2 to 8 channels,
file channel k goes to card channel k, and naming a channel is refused.
A refused file raises ValueError with the reason, and nothing is written;
OSError when a text file cannot be read. verify checks the download as load()
does. Returns a FileLoad.)")
      .def("read_words", &Card::ReadWords, py::arg("address"), py::arg("count"),
           "count waveform memory words from word `address` on, as a numpy uint16 array.")
      .def("decode", &Card::Decode, py::arg("start") = 0, py::arg("end") = py::none(),
           R"(Reads words [start, end) of the memory (all of it by default) and decodes the
waveform program they hold, as kv6420ctl decode --json shows it: a dict with
"stretches" (start, end, kind, end_code, next_block, loop_block, repeat,
markers, samples_per_channel, ...), "segments" in play order, "findings"
(kind, word, error, text) and "assumptions", how the play order was found.)")
      .def("write_words", &Card::WriteWords, py::arg("address"), py::arg("values"),
           "Writes values (integers 0 to 65535, an array-like) to consecutive memory words from `address` on.\n\n"
           "A value out of range raises ValueError naming its index, and nothing is written.")
      .def("clean", &Card::Clean, py::arg("samples") = py::none(),
           "Zeroes the area of a single segment of `samples` samples a channel and its blocks (default\n"
           "2,097,024, the tester's Clean_16MEG): after a memory test, the lanes a download does not write\n"
           "no longer hold the test's words, which read as end codes. kv6420ctl clean does the same.")
      .def("memtest", &Card::MemTest, py::arg("times") = 1, py::arg("progress") = py::none(),
           "The memory test (0000h, FFFFh, addresses, random words over the whole memory), `times` runs;\n"
           "returns the mismatches summed. It leaves random words in the memory.\n\n" TEST_PROGRESS)
      .def("pattern_test", &Card::PatternTest, py::arg("name"), py::arg("times") = 1, py::arg("progress") = py::none(),
           "One of the pattern tests in PATTERN_TESTS ('Sine_64x' ... 'Zeros'), `times` runs;\n"
           "returns the mismatches summed. The pattern stays in the memory.\n\n" TEST_PROGRESS);
#undef TEST_PROGRESS
}

// Registers and the EEPROM.
void BindRegisters(CardClass& cls) {
  // The six lambdas fix the RegisterKind, so one pair of Card members serves all three register
  // spaces. Offsets are taken as int64_t so that a negative or huge one reaches
  // CheckRegisterOffset before it is narrowed to 32 bits; values are uint32_t, so pybind11 itself
  // refuses -1 with a TypeError. Offsets count bytes: the serial number's 74h is 116, dword 29
  // counting from 0, and 7Ch is the last, dword 31. eeprom_restore() runs the ordinary file write
  // with force set, so it too saves a backup and reads back.
  cls.def(
          "config", [](Card& c, int64_t offset) { return c.Register(RegisterKind::kConfig, offset); },
          py::arg("offset"), "The PCI configuration register at byte offset 0 to FCh (a multiple of 4).")
      .def(
          "local", [](Card& c, int64_t offset) { return c.Register(RegisterKind::kLocal, offset); },
          py::arg("offset"), "The bridge's local register at byte offset 0 to 7Ch (a multiple of 4).")
      .def(
          "eeprom", [](Card& c, int64_t offset) { return c.Register(RegisterKind::kEeprom, offset); },
          py::arg("offset"), "The EEPROM dword at byte offset 0 to 7Ch (a multiple of 4).")
      .def(
          "write_config",
          [](Card& c, int64_t offset, uint32_t value) { c.WriteRegister(RegisterKind::kConfig, offset, value); },
          py::arg("offset"), py::arg("value"), "Writes a PCI configuration register (offset as config()).")
      .def(
          "write_local",
          [](Card& c, int64_t offset, uint32_t value) { c.WriteRegister(RegisterKind::kLocal, offset, value); },
          py::arg("offset"), py::arg("value"), "Writes a bridge local register (offset as local()).")
      .def(
          "write_eeprom",
          [](Card& c, int64_t offset, uint32_t value) { c.WriteRegister(RegisterKind::kEeprom, offset, value); },
          py::arg("offset"), py::arg("value"),
          "Writes one EEPROM dword (offset as eeprom()), without backup or verify: see eeprom_write_file().")
      .def("eeprom_listing", &Card::EepromListing,
           "The 32 rows of the EEPROM listing, as the tester shows and saves them ('00h  905210B5   Device ID|...').")
      .def("interrupted_eeprom_writes", &Card::InterruptedEepromWrites,
           "EEPROM writes a killed process left unfinished on this card, as (text, backup_path): the text names "
           "each dword that does not hold what was to be written; eeprom_restore(backup_path) writes the EEPROM "
           "from before back. Opening the card warns of them (RuntimeWarning).")
      .def(
          "eeprom_restore", [](Card& c, const std::filesystem::path& path) { return c.EepromWriteFile(path, true); },
          py::arg("path"),
          "Writes a backup (see interrupted_eeprom_writes()) back to the card, as eeprom_write_file(path, force=True).")
      .def("eeprom_write_file", &Card::EepromWriteFile, py::arg("path"), py::arg("force") = false,
           R"(Writes an EEPROM listing file back to the card, transactionally.

The file must hold exactly 32 rows with eight hexadecimal digits in columns
6 to 13 (ValueError naming the line otherwise). A file with another card's
identifier (dword 00h) is refused unless force. The card's EEPROM is saved
beside the file first (NAME.backup-YYYYMMDD-HHMMSS.txt), then only the dwords
that differ are written and all 32 are read back. On a mismatch the backup is
written back and EepromVerifyError is raised (its `restored` says whether the
backup reads back). Returns an EepromWrite; OSError when a file cannot be read
or the backup cannot be saved (nothing written then).)");
}

}  // namespace

void BindCard(py::module_& m) {
  // The result types come before the methods that return them, because pybind11 writes a method's
  // signature into its help when the method is defined and would show the C++ name of a type not
  // yet registered.
  BindResults(m);
  // The module keeps the class alive after this local object is gone. The instance owns its Card,
  // so collecting a card that was never closed runs ~Card, which gives the slot back.
  CardClass card(m, "Card", R"(One open card.

Card(slot=1, id=None) opens the card in slot 1 to 4: the slot-th card with the
PCI identifier id, or, with id None, with the identifier the tester finds cards
by (0x10B59052, else 0x11970313 when no card carries it). A status other than 0
raises CardError. The first open of a slot in a process sets the card's control
registers to their start values (output stopped).

Use it as a context manager, or call close(); closing twice is harmless. After
close() every card call raises CardError with status 5. Closing does not stop
the output: a waveform that runs keeps running.

Channels are numbered 1 to 8; where a method takes channel, a sequence of
channels writes the same samples to each of them.)");
  // The three functions share no method name, so their order is free. A name defined twice would
  // become an overload of the first, not replace it.
  BindOutput(card);
  BindMemory(card);
  BindRegisters(card);
}

}  // namespace kv6420::python
