// kv6420.Card, one open card, and kv6420.cards(): each method checks its
// Python arguments, converts arrays and calls the session on the library lock.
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

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {

namespace {

struct EepromResult {
  std::string backup_path;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> changes;
};

// What Card.load_file() took.
struct FileLoadResult {
  size_t values;
  int channels;
  size_t above_4095;
  std::vector<std::string> warnings;
};

class Card {
 public:
  Card(int32_t slot, std::optional<uint32_t> id) : slot_(slot) {
    rules::CheckSlot(slot);
    const auto [status, reason] = OnLibrary([&](Session& s) {
      if (id) s.SetDeviceId(*id);
      else s.SelectStartupId();
      const int32_t r = s.Open(slot);
      return std::make_pair(r, ReasonFor(r));
    });
    if (status != KV6420_STATUS_OK) RaiseCardError(status, StatusText(status, reason));
    open_ = true;
    // A write a killed process left unfinished is said at once, with its backup.
    for (const auto& [text, backup] : InterruptedEepromWrites())
      if (PyErr_WarnEx(PyExc_RuntimeWarning, ("card " + std::to_string(slot) + ": " + text).c_str(), 1) != 0)
        throw py::error_already_set();
  }

  std::vector<std::pair<std::string, std::string>> InterruptedEepromWrites() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const InterruptedEepromWrite& w : OnLibrary([&](Session& s) { return s.InterruptedEepromWrites(slot_); }))
      out.emplace_back(Printable(w.Text()), w.backup_path);
    return out;
  }
  ~Card() {
    // Left to the collector: the slot is given back, as close() would.
    if (open_) CloseCollected(slot_);
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Under the library lock, so that a call already past its open check
  // cannot run on a slot closed meanwhile (it finds the card closed instead).
  void Close() {
    OnLibrary([&](Session& s) {
      if (open_.exchange(false)) s.Close(slot_);
    });
  }
  bool closed() const { return !open_; }
  int32_t slot() const { return slot_; }

  // The slot, for a card that is still open.
  int32_t OpenSlot() const {
    if (!open_) RaiseClosed();
    return slot_;
  }
  [[noreturn]] void RaiseClosed() const {
    RaiseCardError(KV6420_STATUS_NOT_OPEN,
                   StatusText(KV6420_STATUS_NOT_OPEN, "card " + std::to_string(slot_) + " was closed"));
  }

  // A call on this card: like OnLibrary, with the card checked again under
  // the lock, as another thread may have closed it since OpenSlot.
  template <class F>
  auto OnOpenCard(F&& f) const {
    struct Closed {};
    try {
      return OnLibrary([&](Session& s) {
        if (!open_) throw Closed{};
        return f(s);
      });
    } catch (const Closed&) {
      RaiseClosed();  // the interpreter lock is held again here
    }
  }

  void SetClock(ClockArg value) {
    const int32_t slot = OpenSlot();
    const int64_t hz = ClockHz(value);
    OnOpenCard([&](Session& s) { s.SetClock(slot, hz); });
  }

  // None: the trigger source as last set (a sequence load sets it by the
  // core's rule), as kv6420ctl sequence load --run and SCPI OUTP ON start.
  void Run(std::optional<bool> external_trigger) {
    const int32_t slot = OpenSlot();
    OnOpenCard([&](Session& s) { s.Run(slot, external_trigger.value_or(s.Settings(slot).external_trigger)); });
  }
  void Stop() {
    const int32_t slot = OpenSlot();
    OnOpenCard([&](Session& s) { s.Stop(slot); });
  }
  void SoftTrigger() {
    const int32_t slot = OpenSlot();
    OnOpenCard([&](Session& s) { s.SoftTrigger(slot); });
  }
  // The one card call a progress callback may make: the session's record.
  bool Running() const {
    const int32_t slot = OpenSlot();
    if (LibraryCall::HeldHere()) return TheSession().Running(slot);
    return OnOpenCard([&](Session& s) { return s.Running(slot); });
  }

  void SetAttenuation(int64_t channel, int64_t level) {
    const int32_t slot = OpenSlot();
    rules::kAttenuatorChannel.Check(channel);
    OnOpenCard([&](Session& s) { s.SetAttenuation(slot, 1u << (channel - 1), level); });
  }

  void SetMarkers(int64_t word, int64_t first, int64_t second) {
    const int32_t slot = OpenSlot();
    OnOpenCard([&](Session& s) { s.SetMarkers(slot, word, first, second); });
  }

  void RamOffset(int64_t n) {
    const int32_t slot = OpenSlot();
    OnOpenCard([&](Session& s) { s.SetRamOffset(slot, n); });
  }

  py::array_t<uint16_t> MakeSine(int64_t divisor, int64_t length, bool skew, ChannelsArg channel, bool trigger,
                                 bool marker) {
    const int32_t slot = OpenSlot();
    const MakeSineRequest request{divisor, length, skew};
    request.Check();  // before the channels, as the arguments come
    const Target to{slot, ChannelMask(channel), trigger, marker};
    return ToArray(OnOpenCard([&](Session& s) {
      const int32_t n = s.MakeSine(to, request);
      return std::vector<uint16_t>(s.SampleBuffer.begin(), s.SampleBuffer.begin() + n);
    }));
  }

  int64_t Load(ArrayLike samples, ChannelsArg channel, bool trigger, bool marker, bool verify) {
    const int32_t slot = OpenSlot();
    const Target to{slot, ChannelMask(channel), trigger, marker};
    const Words w = ToWords(samples, "samples", &rules::kSegmentSamples);
    // What is no 16-bit integer at all never reaches the card's rules.
    if (w.first_bad)
      ValueError("samples[" + std::to_string(*w.first_bad) + "] is " + w.Shown(*w.first_bad) +
                 "; samples are integers from " + std::to_string(rules::kSampleValue.min) + " to " +
                 std::to_string(rules::kSampleValue.max) + "; nothing written");
    const auto n = static_cast<int32_t>(w.n);
    // Values from 4096 on are refused by the session, in its words; the pass
    // that made the words tells whether there are any, so that it need not
    // look at them again.
    const bool values_checked = w.bits <= rules::kSampleValue.max;
    const std::optional<SegmentVerify> v = OnOpenCard([&](Session& s) -> std::optional<SegmentVerify> {
      s.LoadSamples(to, w.data, w.n, values_checked);
      if (!verify) return std::nullopt;
      return VerifySingleSegment(s, to, n, {{to.channels, w.data}});
    });
    if (v) RaiseUnlessVerified(*v);
    return rules::PlayedSamples(static_cast<int64_t>(w.n));
  }

  FileLoadResult LoadFile(const std::filesystem::path& path, std::optional<ChannelsArg> channel, bool trigger,
                          bool marker, bool raw, bool strict, bool force, bool verify) {
    const int32_t slot = OpenSlot();
    const Target to{slot, channel ? ChannelMask(*channel) : 1u << (rules::kDefaultChannel - 1), trigger, marker};
    const std::string name = path.string();
    const bool text = WaveformFileKindOf(name) == WaveformFileKind::kText;
    if (text && raw) ValueError("raw is for WAV and CSV files; a text file's values are always kept");
    if (!text && strict) ValueError("strict is for text files; a WAV or CSV file is always read whole");
    PlayableFile file;
    {
      py::gil_scoped_release unlocked;
      file = ReadPlayableFile(name, {raw ? SampleScaling::kRaw : SampleScaling::kFullScale, strict, force,
                                     channel.has_value()});
    }
    switch (file.refusal) {
      case FileRefusal::kNone: break;
      case FileRefusal::kForceable: ValueError(file.why + " (force=True loads it anyway)");
      case FileRefusal::kNotAtEnd: ValueError(file.why + " (strict=True)");
      case FileRefusal::kChannelNamed: ValueError(file.why + "; channel is for one-channel files");
      case FileRefusal::kContent: ValueError(file.why);
    }
    const auto n = static_cast<int32_t>(file.frames());
    const std::optional<SegmentVerify> v = OnOpenCard([&](Session& s) -> std::optional<SegmentVerify> {
      s.LoadPlayableFile(to, file);
      if (!verify) return std::nullopt;
      return VerifySingleSegment(s, to, n, file.Lanes(to));
    });
    if (v) RaiseUnlessVerified(*v);
    return {file.frames(), file.channels(), file.text.load.above_4095, file.warnings};
  }

  // Zeroes a single segment's area, Clean_16MEG's by default.
  void Clean(std::optional<int64_t> samples) {
    const int32_t slot = OpenSlot();
    const int64_t n = samples.value_or(kv6420::core::rules::kCleanSamples);
    kv6420::core::rules::kSegmentSamples.Check(n, "samples");
    OnOpenCard([&](Session& s) { s.CleanSegmentArea(slot, static_cast<int32_t>(n)); });
  }

  py::array_t<uint16_t> ReadWords(int64_t address, int64_t count) {
    const int32_t slot = OpenSlot();
    rules::CheckSpan(address, count);
    return ToArray(OnOpenCard([&](Session& s) { return s.ReadWords(slot, address, count); }));
  }

  // The JSON form kv6420ctl decode --json prints, as Python objects: one
  // place says what a decoded program holds.
  py::dict Decode(int64_t start, std::optional<int64_t> end) {
    const int32_t slot = OpenSlot();
    const int64_t stop = end.value_or(rules::MemoryWords());
    rules::CheckSpan(start, 0);
    if (stop <= start) ValueError("end (" + std::to_string(stop) + ") must lie above start (" + std::to_string(start) + ")");
    rules::CheckSpan(start, stop - start);
    const QByteArray json =
        OnOpenCard([&](Session& s) { return ProgramJson(kv6420::core::Decode(s.ReadImage(slot, start, stop))); });
    return py::module_::import("json").attr("loads")(py::bytes(json.constData(), static_cast<size_t>(json.size())));
  }

  void WriteWords(int64_t address, ArrayLike values) {
    const int32_t slot = OpenSlot();
    // The span first: an array larger than the memory is refused before any
    // of it is copied or converted (a broadcast view costs nothing until then).
    if (const py::array a = py::array::ensure(values); a && a.ndim() == 1) rules::CheckSpan(address, a.shape(0));
    const Words w = ToWords(values, "values");
    if (w.first_bad)
      ValueError("values[" + std::to_string(*w.first_bad) + "] is " + w.Shown(*w.first_bad) +
                 "; memory words are integers from 0 to 65535; nothing written");
    rules::CheckSpan(address, static_cast<int64_t>(w.n));
    OnOpenCard([&](Session& s) { s.WriteWords(slot, address, w.data, static_cast<int64_t>(w.n)); });
  }

  int64_t MemTest(int64_t times) { return RunTest(std::string(rules::kMemoryTest), times); }

  int64_t PatternTest(const std::string& name, int64_t times) {
    return RunTest(name, times);
  }

  uint32_t Register(RegisterKind kind, int64_t offset) {
    const int32_t slot = OpenSlot();
    Session::CheckRegisterOffset(kind, offset);
    return OnOpenCard([&](Session& s) { return s.ReadRegister(slot, kind, static_cast<uint32_t>(offset)); });
  }
  void WriteRegister(RegisterKind kind, int64_t offset, uint32_t value) {
    const int32_t slot = OpenSlot();
    Session::CheckRegisterOffset(kind, offset);
    OnOpenCard([&](Session& s) { s.WriteRegister(slot, kind, static_cast<uint32_t>(offset), value); });
  }

  std::vector<std::string> EepromListing() {
    const int32_t slot = OpenSlot();
    const QStringList rows = OnOpenCard([&](Session& s) { return Session::EepromListingRows(s.ReadEeprom(slot)); });
    std::vector<std::string> out;
    for (const QString& r : rows) out.push_back(r.toStdString());
    return out;
  }

  EepromResult EepromWriteFile(const std::filesystem::path& path, bool force) {
    const int32_t slot = OpenSlot();
    const std::string file = PathText(path);
    const StrictEepromFile image = ReadEepromFileStrict(ReadFileBytes(file, kMaxEepromFileBytes));
    if (!image.error.isEmpty()) ValueError(path.string() + ": " + image.error.toStdString() + "; nothing written");
    std::optional<std::string> mismatch;
    const std::optional<EepromWrite> written = OnOpenCard([&](Session& s) -> std::optional<EepromWrite> {
      try {
        s.CheckImageIdentifier(slot, image.dwords, force);
      } catch (const IdentifierMismatch& e) {
        mismatch = e.what();
        return std::nullopt;
      }
      return s.WriteEeprom(slot, image.dwords, EepromBackupPath(file));
    });
    if (!written) ValueError(path.string() + ": " + *mismatch + " (force=True writes it anyway)");
    const EepromWrite& w = *written;
    EepromResult r{w.backup_path, {}};
    for (const EepromChange& c : w.changes) r.changes.emplace_back(c.offset, c.from, c.to);
    if (!w.verified) {
      py::list rows;
      for (const EepromChange& m : w.mismatches) rows.append(py::make_tuple(m.offset, m.from, m.to));
      const std::string text = Session::VerifyFailureText(w);
      Raise(g_eeprom_verify_error, py::reinterpret_borrow<py::object>(g_eeprom_verify_error)(
                                       text, rows, w.restored, r.backup_path));
    }
    return r;
  }

 private:
  int64_t RunTest(const std::string& test, int64_t times) {
    const int32_t slot = OpenSlot();
    return OnOpenCard([&](Session& s) { return s.RunTest(slot, test, times); });
  }

  int32_t slot_;
  std::atomic<bool> open_{false};
};

}  // namespace

void OnCard(py::handle card, const std::function<void(Session&, int32_t)>& f) {
  const Card& c = card.cast<const Card&>();
  const int32_t slot = c.OpenSlot();
  c.OnOpenCard([&](Session& s) { f(s, slot); });
}

void BindCard(py::module_& m) {
  py::class_<CardInfo>(m, "CardInfo", "One card as cards() finds it.")
      .def_readonly("slot", &CardInfo::slot, "Slot number: the n-th card with the identifier.")
      .def_readonly("vendor", &CardInfo::vendor, "PCI vendor identifier.")
      .def_readonly("device", &CardInfo::device, "PCI device identifier.")
      .def_property_readonly(
          "serial", [](const CardInfo& c) -> std::optional<int32_t> {
            if (c.open_status != KV6420_STATUS_OK) return std::nullopt;
            return c.serial;
          },
          "Serial number (EEPROM dword 74h), or None when the card could not be opened.")
      .def_readonly("status", &CardInfo::open_status, "The open's status code; 0 when the card could be read.")
      .def_readonly("reason", &CardInfo::reason, "Why the card could not be opened; empty when it could.")
      .def("__repr__", [](const CardInfo& c) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X:%04X", c.vendor, c.device);
        std::string r = "<CardInfo slot " + std::to_string(c.slot) + " " + ids;
        if (c.open_status == KV6420_STATUS_OK) r += " serial " + std::to_string(c.serial);
        else r += " status " + std::to_string(c.open_status);
        return r + ">";
      });

  m.def(
      "cards",
      [](uint32_t id) {
        const auto [cards, count] = OnLibrary([&](Session& s) {
          std::vector<CardInfo> found = s.ListCards(id);
          return std::make_pair(found, s.CountCards());
        });
        if (count == KV6420_STATUS_NO_DRIVER)
          RaiseCardError(count, StatusText(count, OnLibrary([](Session&) { return Session::LastFailure(); })));
        return cards;
      },
      py::arg("id") = rules::kDefaultCardId,
      R"(The cards that carry the PCI identifier id (vendor << 16 | device).

Each CardInfo gives slot, vendor, device and serial number (EEPROM 74h); a card
that cannot be opened is listed with its status and reason instead of a serial.
Cards already open stay open; the others are opened only to be read. Selects
id for the cards opened afterwards. Raises CardError (status 13) when the
kernel driver is not reachable.)");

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
        return "<FileLoad values=" + std::to_string(f.values) + " channels=" + std::to_string(f.channels) +
               " above_4095=" + std::to_string(f.above_4095) + ">";
      });

  py::class_<EepromResult>(m, "EepromWrite", "The outcome of a verified Card.eeprom_write_file().")
      .def_readonly("backup_path", &EepromResult::backup_path, "Where the card's EEPROM was saved before writing.")
      .def_readonly("changes", &EepromResult::changes,
                    "The dwords written, as (offset, old, new); empty when the EEPROM already held the file.")
      .def("__repr__", [](const EepromResult& r) {
        return "<EepromWrite " + std::to_string(r.changes.size()) + " dwords changed, backup " + r.backup_path + ">";
      });

  py::class_<Card>(m, "Card", R"(One open card.

Card(slot=1, id=None) opens the card in slot 1 to 4: the slot-th card with the
PCI identifier id, or, with id None, with the identifier the tester finds cards
by (0x10B59052, else 0x11970313 when no card carries it). A status other than 0
raises CardError. The first open of a slot in a process sets the card's control
registers to their start values (output stopped).

Use it as a context manager, or call close(); closing twice is harmless. After
close() every card call raises CardError with status 5. Closing does not stop
the output: a waveform that runs keeps running.

Channels are numbered 1 to 8; where a method takes channel, a sequence of
channels writes the same samples to each of them.)")
      .def(py::init<int32_t, std::optional<uint32_t>>(), py::arg("slot") = 1, py::arg("id") = py::none())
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
               .c_str())
      .def("load", &Card::Load, py::arg("samples"), py::arg("channel") = 1, py::arg("trigger") = false,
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
      .def("memtest", &Card::MemTest, py::arg("times") = 1,
           "The memory test (0000h, FFFFh, addresses, random words over the whole memory), `times` runs;\n"
           "returns the mismatches summed. It leaves random words in the memory.")
      .def("pattern_test", &Card::PatternTest, py::arg("name"), py::arg("times") = 1,
           "One of the pattern tests in PATTERN_TESTS ('Sine_64x' ... 'Zeros'), `times` runs;\n"
           "returns the mismatches summed. The pattern stays in the memory.")
      .def(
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

}  // namespace kv6420::python
