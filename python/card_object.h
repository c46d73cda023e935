// The Python side's open card, kv6420.Card, and the results of its calls:
// each method checks its Python arguments, converts arrays and calls the
// session on the library lock. Bound in card.cpp, its only includer.
#ifndef KV6420_PYTHON_CARD_OBJECT_H
#define KV6420_PYTHON_CARD_OBJECT_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/call_progress.h"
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

namespace kv6420::python {

namespace py = pybind11;
using namespace kv6420::core;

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

  int64_t MemTest(int64_t times, ProgressArg progress) {
    return RunTest(std::string(rules::kMemoryTest), times, progress);
  }

  int64_t PatternTest(const std::string& name, int64_t times, ProgressArg progress) {
    return RunTest(name, times, progress);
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
  // A run is one library call: a ticker follows it, and the callback runs on
  // the ticker's thread then, lent this call.
  int64_t RunTest(const std::string& test, int64_t times, ProgressArg progress) {
    const int32_t slot = OpenSlot();
    ProgressBridge bridge(progress, "(done, total)");
    const int64_t errors = OnOpenCard([&](Session& s) {
      LibraryCall* call = LibraryCall::Here();
      Progress report;
      if (bridge.report)
        report = [&bridge, call](int64_t done, int64_t total) {
          LibraryCall::Lent lent(call);
          bridge.report(done, total);
        };
      return WatchCallProgress(s, report, [&](const Progress& p) { return s.RunTest(slot, test, times, p); });
    });
    bridge.RaiseIfRaised();
    return errors;
  }

  int32_t slot_;
  std::atomic<bool> open_{false};
};

}  // namespace kv6420::python

#endif
