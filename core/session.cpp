#include "core/session.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <stdexcept>

#include "clocks.h"
#include "core/conversion.h"
#include "core/files.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_pci.h"
#include "memory_layout.h"

namespace kv6420::core {
namespace {

constexpr uint32_t kEepromBytes = 0x80;
constexpr uint32_t kSerialOffset = 0x74;
// Memory work reads in blocks of this many words between progress reports.
constexpr int64_t kReadChunk = 65536;

bool SlotInRange(int32_t slot) { return slot >= 1 && slot <= 4; }

}  // namespace

const std::vector<uint32_t>& CardClocks() {
  static const std::vector<uint32_t> clocks = [] {
    std::vector<uint32_t> v;
    for (const clocks::Clock& c : clocks::kClocks) v.push_back(c.hz);
    return v;
  }();
  return clocks;
}

bool IsCardClock(int64_t hz) {
  const auto& c = CardClocks();
  return std::find(c.begin(), c.end(), hz) != c.end();
}

QString CardClockList() {
  QStringList parts;
  for (uint32_t hz : CardClocks()) parts << QString::number(hz);
  return parts.join(QStringLiteral(", "));
}

int32_t MakeLength(int32_t n) { return n == 1048576 ? 1048448 : n; }

Session::Session() : SampleBuffer(kSampleBufferWords, 0) {}

RunMode Session::Mode(int32_t slot) const { return SlotInRange(slot) ? modes_[slot] : RunMode::kStopped; }

void Session::SetMode(int32_t slot, RunMode mode) {
  if (SlotInRange(slot)) modes_[slot] = mode;
}

// ---- discovery, open and close

Startup Session::OpenStartupCards(uint32_t clock_hz) {
  Startup s;
  s.cards = kv6420_CountCards();
  if (s.cards == 0) {
    SetDeviceID(kAlternativeCardId);
    s.alternative_id = true;
    s.cards = kv6420_CountCards();
  }
  // Stored as counted, 13 included: the opens below then report the failure.
  NumPLXCards = s.cards;
  if (s.cards == 0) {
    s.reason = LastFailure();
    return s;
  }
  for (int32_t slot = 1; slot <= std::min(s.cards, 4); ++slot) {
    const int32_t r = kv6420_Open(slot);
    if (r != 0 && s.reason.empty()) s.reason = LastFailure();
    s.status.push_back(r);
    if (r == 0) {
      Stop(slot);
      kv6420_SetClock(slot, clock_hz);
    }
  }
  return s;
}

// Every slot that start-up opened: cards 3 and 4 must not stay open behind
// the program either.
void Session::CloseStartupCards() {
  for (int32_t slot = 1; slot <= std::min(NumPLXCards, 4); ++slot) kv6420_Close(slot);
}

std::vector<CardInfo> Session::ListCards(uint32_t id) {
  SetDeviceID(id);
  std::vector<CardInfo> cards;
  const int32_t n = kv6420_CountCards();
  for (int32_t slot = 1; slot <= n && n != KV6420_STATUS_NO_DRIVER; ++slot) {
    CardInfo c;
    c.slot = slot;
    c.vendor = static_cast<uint16_t>(id >> 16);
    c.device = static_cast<uint16_t>(id & 0xFFFF);
    if (slot > 4) {
      c.open_status = KV6420_STATUS_SLOT_ABOVE_COUNT;
      c.reason = "slots 1 to 4 only";
      cards.push_back(c);
      continue;
    }
    const int32_t r = kv6420_Open(slot);
    if (r != KV6420_STATUS_OK && r != KV6420_STATUS_ALREADY_OPEN) {
      c.open_status = r;
      c.reason = LastFailure();
      cards.push_back(c);
      continue;
    }
    const uint32_t ids = kv6420_ReadPCIConfigReg(slot, 0);
    c.vendor = static_cast<uint16_t>(ids & 0xFFFF);
    c.device = static_cast<uint16_t>(ids >> 16);
    c.serial = SerialNumber(slot);
    if (r == KV6420_STATUS_OK) kv6420_Close(slot);  // left as it was found
    cards.push_back(c);
  }
  return cards;
}

int32_t Session::CountCards() { return kv6420_CountCards(); }

int32_t Session::Open(int32_t slot) { return kv6420_Open(slot); }

int32_t Session::Close(int32_t slot) {
  const int32_t r = kv6420_Close(slot);
  if (r == 0) SetMode(slot, RunMode::kStopped);
  return r;
}

void Session::SetDeviceId(uint32_t id) { SetDeviceID(id); }

int32_t Session::SerialNumber(int32_t slot) {
  return static_cast<int32_t>(kv6420_EEPROMReadDWord(slot, kSerialOffset));
}

std::string Session::LastFailure() { return kv6420_pci_last_error(); }

uint32_t Session::SelectStartupId() {
  SetDeviceID(kDefaultCardId);
  if (kv6420_CountCards() != 0) return kDefaultCardId;
  SetDeviceID(kAlternativeCardId);
  return kAlternativeCardId;
}

// ---- output and settings

void Session::Run(int32_t slot, bool external_trigger) {
  kv6420_SetTriggerMode(slot, external_trigger ? 2 : 1, 0);
  SetMode(slot, external_trigger ? RunMode::kExternalTrigger : RunMode::kRunning);
}

void Session::Stop(int32_t slot) {
  kv6420_SetTriggerMode(slot, 0, 0);
  SetMode(slot, RunMode::kStopped);
}

void Session::SoftTrigger(int32_t slot) { kv6420_SetSoftTrigger(slot); }

void Session::SetClock(int32_t slot, uint32_t hz) {
  const RunMode was = Mode(slot);
  Stop(slot);
  kv6420_SetClock(slot, hz);
  if (was != RunMode::kStopped) Run(slot, was == RunMode::kExternalTrigger);
}

void Session::SetAttenuation(int32_t slot, uint32_t channels, int32_t level) {
  kv6420_Set_Atten(slot, static_cast<int32_t>(channels), level);
}

void Session::SetMarkers(int32_t slot, int32_t word, uint8_t first, uint8_t second) {
  kv6420_SetMarkers(slot, word, first, second);
}

void Session::BusEnable(int32_t slot, bool on) { PCI_Bus_Enable(slot, on ? 1 : 0, 0); }

void Session::SetRamOffset(int32_t slot, uint16_t offset) { Set_RAM_Offset(slot, offset); }

// ---- waveforms

RunMode Session::Pause(int32_t slot) {
  const RunMode was = Mode(slot);
  if (was != RunMode::kStopped) Stop(slot);
  return was;
}

void Session::Resume(int32_t slot, RunMode was, bool triggered) {
  if (was != RunMode::kStopped) Run(slot, triggered);
}

void Session::Download(const Target& to, const uint16_t* samples, int32_t n) {
  last_download_ = DownloadRecord{to, n, QStringLiteral("Download")};
  const RunMode was = Pause(to.slot);
  kv6420_CreateSingleSegment(to.slot, to.channels, n, 0, samples, to.triggered ? 1 : 0);
  // The first data row carries the markers.
  if (to.marker) kv6420_SetMarkers(to.slot, 64, 255, 255);
  Resume(to.slot, was, to.triggered);
}

void Session::MakeSine(const Target& to, int32_t n, double divisor, const Progress& progress) {
  n = std::clamp(n, 0, static_cast<int32_t>(SampleBuffer.size()));
  last_download_ = DownloadRecord{to, n, QStringLiteral("MAKE")};
  const RunMode was = Pause(to.slot);
  core::MakeSine(SampleBuffer.data(), n, divisor);
  if (progress) progress(1, 2);
  kv6420_CreateSingleSegment(to.slot, to.channels, n, 0, SampleBuffer.data(), to.triggered ? 1 : 0);
  if (to.marker) kv6420_SetMarkers(to.slot, 64, 255, 255);
  if (progress) progress(2, 2);
  Resume(to.slot, was, to.triggered);
}

WaveformFile ReadWaveformFile(const QString& path) {
  const QByteArray text = ReadFileBytes(path, kMaxWaveformFileBytes);
  WaveformFile file;
  file.path = path;
  file.samples.resize(kMaxFileValues);
  const std::string_view view(text.constData(), static_cast<size_t>(text.size()));
  FileLoad& load = file.load;
  load.values = ReadWaveformText(view, file.samples.data(), kMaxFileValues, &load.stop_offset);
  file.samples.resize(load.values);
  load.above_4095 = static_cast<size_t>(std::count_if(file.samples.begin(), file.samples.end(),
                                                      [](uint16_t v) { return v > 4095; }));
  load.stopped_early = load.stop_offset < view.size();
  if (load.stopped_early) {
    const std::string_view before = view.substr(0, load.stop_offset);
    load.stop_line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    load.stop_column = load.stop_offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    load.stop_text = PrintableBytes(text.mid(static_cast<qsizetype>(load.stop_offset), 16));
  }
  return file;
}

QString DescribeLoad(const FileLoad& load) {
  QString text = QStringLiteral("read %1 values").arg(load.values);
  if (load.stopped_early)
    text += QStringLiteral("; stopped at line %1, column %2 (byte %3), where no value 0 to 65535 is: '%4'")
                .arg(load.stop_line)
                .arg(load.stop_column)
                .arg(load.stop_offset)
                .arg(load.stop_text);
  return text;
}

FileLoad Session::LoadWaveform(const Target& to, const WaveformFile& file) {
  std::fill(SampleBuffer.begin(), SampleBuffer.begin() + kMaxFileValues, uint16_t{0});
  std::copy(file.samples.begin(), file.samples.end(), SampleBuffer.begin());
  Download(to, SampleBuffer.data(), static_cast<int32_t>(file.load.values));
  last_download_->source = file.path;
  return file.load;
}

FileLoad Session::LoadWaveformFile(const Target& to, const QString& path) {
  // Read first: a file that cannot be read must not replace the card's waveform.
  return LoadWaveform(to, ReadWaveformFile(path));
}

void Session::DownloadChannels(const Target& to, const WaveformFileData& data) {
  const auto n = static_cast<int32_t>(data.report.frames);
  const uint32_t triggered = to.triggered ? 1 : 0;
  const RunMode was = Pause(to.slot);
  if (data.report.channels == 1) {
    kv6420_CreateSingleSegment(to.slot, to.channels, n, 0, data.channel(0).data(), triggered);
  } else {
    // One lane per call: each call writes its own channel's words, then the
    // lead block and end fields, which every call writes alike.
    for (int k = 0; k < data.report.channels; ++k)
      kv6420_CreateSingleSegment(to.slot, 1u << k, n, 0, data.channel(k).data(), triggered);
  }
  if (to.marker) kv6420_SetMarkers(to.slot, 64, 255, 255);
  Resume(to.slot, was, to.triggered);
  // Several lanes from outside the sample buffer: no single-segment record
  // to check them against, and the previous one no longer holds.
  MemoryRewritten(to.slot);
}

WaveformFileReport Session::LoadWaveformDataFile(const Target& to, const QString& path, SampleScaling scaling) {
  const WaveformFileData data = ReadWaveformDataFile(QFile::encodeName(path).toStdString(), scaling);
  if (data.ok()) DownloadChannels(to, data);
  return data.report;
}

std::vector<WordMismatch> Session::LoadSamples(const Target& to, const uint16_t* samples, size_t n, bool verify) {
  if (n > static_cast<size_t>(kMaxSegmentSamples))
    throw SampleError(std::to_string(n) + " samples do not fit one segment (at most " +
                          std::to_string(kMaxSegmentSamples) + ")",
                      n);
  const uint16_t* bad = std::find_if(samples, samples + n, [](uint16_t v) { return v > layout::kSampleMask; });
  if (bad != samples + n) {
    const size_t i = static_cast<size_t>(bad - samples);
    throw SampleError("sample " + std::to_string(i) + " is " + std::to_string(*bad) + ", not 0 to 4095", i);
  }
  // Fewer would write an empty segment over the card's waveform.
  if (n < 8)
    throw SampleError(std::to_string(n) + " samples: the card plays whole groups of 8, so at least 8 are needed", n);
  Download(to, samples, static_cast<int32_t>(n));
  std::vector<WordMismatch> mismatches;
  if (!verify) return mismatches;
  // Only the sample bits: markers and sequencing fields share the words.
  const int64_t played = layout::SingleSegmentWords(static_cast<int64_t>(n)) / layout::kChannels;
  for (int c = 1; c <= layout::kChannels; ++c) {
    if ((to.channels & (1u << (c - 1))) == 0) continue;
    const layout::Lane lane = layout::LaneOf(c);
    for (int64_t i = 0; i < played; ++i) {
      const int64_t word = layout::kBlockWords + (i / 2) * layout::kRowWords + (i % 2 == 0 ? lane.first : lane.second);
      const uint16_t read = kv6420_ReadPoint(to.slot, 0, static_cast<int32_t>(word));
      if ((read & layout::kSampleMask) != samples[i]) mismatches.push_back({word, samples[i], read});
    }
  }
  return mismatches;
}

namespace {

// The part of a word a single segment download fixes: its value in the
// bits `known`.
struct Expected {
  uint16_t value = 0, known = 0;
};

// What kv6420_CreateSingleSegment and the first-row markers leave in each
// word: lead block, selected lanes and trailing block written, then the end
// fields and markers ORed in.
class SingleSegmentModel {
 public:
  SingleSegmentModel(const Target& to, const uint16_t* samples, int32_t n)
      : to_(to), samples_(samples),
        L_(std::clamp<int64_t>(layout::SingleSegmentWords(n), 0, layout::kMemoryWords - 2 * layout::kBlockWords)),
        end_(layout::kBlockWords + L_ + (to.triggered ? layout::kBlockWords : 0)) {
    for (int c = 0; c < layout::kChannels; ++c) {
      if (!(to.channels & (1u << c))) continue;
      lane_[layout::kLanes[c].first] = 0;   // sample 2k
      lane_[layout::kLanes[c].second] = 1;  // sample 2k+1
    }
  }
  int64_t end() const { return end_; }
  int64_t marked_end() const { return to_.marker ? std::max<int64_t>(end_, 80) : end_; }

  Expected At(int64_t w) const {
    using namespace layout;
    Expected e;
    if (w < kBlockWords) {
      e = {kMidScale, 0xFFFF};
    } else if (w < kBlockWords + L_) {
      const int64_t k = (w - kBlockWords) / kRowWords;
      const int which = lane_[(w - kBlockWords) % kRowWords];
      if (which >= 0 && samples_ != nullptr) e = {samples_[2 * k + which], 0xFFFF};
    } else if (to_.triggered && w < end_) {
      e = {kMidScale, 0xFFFF};
    }
    const int64_t from_rows = w - CommandRow(end_, 2);
    if (from_rows >= 0 && from_rows < 3 * kRowWords) {
      const int64_t word = from_rows % kRowWords;
      if (word == kEndCodeWord) Or(&e, kEndOfSegment);
      if (!to_.triggered && word == kNextWords[3]) Or(&e, 0x1000);  // next block 1
    }
    if (to_.marker && (w == kBlockWords + kMarkerWords[0] || w == kBlockWords + kMarkerWords[1])) Or(&e, 0xF000);
    return e;
  }

 private:
  static void Or(Expected* e, uint16_t bits) {
    e->value |= bits;
    e->known |= bits;
  }
  Target to_;
  const uint16_t* samples_;
  int64_t L_, end_;
  int lane_[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

}  // namespace

Verify Session::CompareDownload(const MemoryImage& image, const Target& to, const uint16_t* samples, int32_t n) {
  const SingleSegmentModel model(to, samples, n);
  Verify v;
  const int64_t end = std::min(model.marked_end(), image.end());
  for (int64_t w = std::max<int64_t>(image.first, 0); w < end; ++w) {
    const Expected e = model.At(w);
    if (e.known == 0) continue;
    ++v.compared;
    const uint16_t read = image.at(w);
    if ((read & e.known) == (e.value & e.known)) continue;
    if (v.differences++ == 0) {
      v.first_difference = w;
      v.expected = e.value & e.known;
      v.read = read & e.known;
    }
  }
  return v;
}

Verify Session::VerifyDownload(const Target& to, const uint16_t* samples, int32_t n, const Progress& progress) {
  const SingleSegmentModel model(to, samples, n);
  return CompareDownload(ReadImage(to.slot, 0, model.marked_end(), progress), to, samples, n);
}

void Session::MemoryRewritten(int32_t slot) {
  if (last_download_ && last_download_->to.slot == slot) last_download_.reset();
}

void Session::CleanSegmentArea(int32_t slot, int32_t samples) {
  MemoryRewritten(slot);
  kv6420_CleanSingleSegmentArea(slot, samples);
}

void Session::TwoSegmentSetUp() {
  MemoryRewritten(1);
  const std::vector<uint16_t> a = MakeCosine(3584, 16), b = MakeCosine(3584, 8);
  SegmentDescriptor d[2] = {{0, a.data(), 3584, 0, 2047, 2047, 0, 1}, {1, b.data(), 3584, 0, 2047, 2047, 1, 0}};
  kv6420_Open(1);
  Stop(1);
  kv6420_SetClock(1, 300000000);
  kv6420_CreateSegments(1, 1, 2, d);
  kv6420_SetMarkers(1, 64, 255, 255);
  Run(1, true);
}

void Session::FourSegmentSetUp(uint32_t channels) {
  MemoryRewritten(1);
  const std::vector<uint16_t> a(1024, 31), b(1024, 3), c(1024, 7), e(1024, 11);
  SegmentDescriptor d[4] = {{0, a.data(), 384, 2, 0, 0, 0, 1},
                            {1, b.data(), 384, 0, 0, 0, 0, 2},
                            {2, c.data(), 384, 0, 0, 0, 0, 3},
                            {3, e.data(), 384, 0, 0, 0, 0, 0}};
  kv6420_Open(1);
  Stop(1);
  kv6420_SetClock(1, 75000000);
  kv6420_CreateSegments(1, channels, 4, d);
  kv6420_SetMarkers(1, 64, 255, 255);
  Run(1, false);
}

void Session::ClearedChannelsSetUp() {
  MemoryRewritten(1);
  std::fill(SampleBuffer.begin(), SampleBuffer.begin() + kMaxFileValues, uint16_t{0});
  kv6420_Open(1);
  Stop(1);
  kv6420_SetClock(1, 150000000);
  for (uint32_t k = 1; k <= 8; ++k) kv6420_CreateSingleSegment(1, k, 1024, 0, SampleBuffer.data(), 0);
  kv6420_SetMarkers(1, 64, 255, 255);
  Run(1, false);
}

// ---- memory

void Session::Fill(int32_t slot, uint16_t value, const Progress& progress) {
  MemoryRewritten(slot);
  for (int32_t a = 0; a < kFillWords; ++a) {
    kv6420_WritePoint(slot, 0, a, value);
    if (progress && (a & 0xFFFF) == 0xFFFF) progress(a + 1, kFillWords);
  }
}

int64_t Session::RunTest(int32_t slot, int32_t (*test)(int32_t), int runs, const Progress& progress) {
  MemoryRewritten(slot);  // the tests leave their own words
  int64_t errors = 0;
  for (int i = 0; i < runs; ++i) {
    errors += test(slot);
    if (progress) progress(i + 1, runs);
  }
  return errors;
}

std::vector<uint16_t> Session::ReadWords(int32_t slot, int64_t first, int64_t count, const Progress& progress) {
  first = std::clamp<int64_t>(first, 0, layout::kMemoryWords);
  count = std::clamp<int64_t>(count, 0, layout::kMemoryWords - first);
  std::vector<uint16_t> words(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    words[static_cast<size_t>(i)] = kv6420_ReadPoint(slot, 0, static_cast<int32_t>(first + i));
    if (progress && (i + 1) % kReadChunk == 0) progress(i + 1, count);
  }
  if (progress) progress(count, count);
  return words;
}

MemoryImage Session::ReadImage(int32_t slot, int64_t from, int64_t to, const Progress& progress) {
  MemoryImage image;
  image.first = std::clamp<int64_t>(from, 0, layout::kMemoryWords);
  to = std::clamp<int64_t>(to, image.first, layout::kMemoryWords);
  const int64_t count = to - image.first;
  image.words.resize(static_cast<size_t>(count));
  // Held, the bus stays enabled between reads instead of being switched on
  // and off around each word; released as the per-word bracket leaves it,
  // also when a progress report throws.
  struct BusHeld {
    int32_t slot;
    explicit BusHeld(int32_t s) : slot(s) { PCI_Bus_Enable(slot, 1, 1); }
    ~BusHeld() { PCI_Bus_Enable(slot, 0, 1); }
  } held(slot);
  uint16_t* out = image.words.data();
  for (int64_t done = 0; done < count;) {
    const int64_t chunk = std::min(kReadChunk, count - done);
    const int32_t base = static_cast<int32_t>(image.first + done);
    for (int32_t i = 0; i < chunk; ++i) out[done + i] = kv6420_ReadPoint(slot, 0, base + i);
    done += chunk;
    if (progress) progress(done, count);
  }
  return image;
}

void Session::WriteImage(int32_t slot, const MemoryImage& image, const Progress& progress) {
  const int64_t count = static_cast<int64_t>(image.words.size());
  if (image.first < 0 || image.first > layout::kMemoryWords || count > layout::kMemoryWords - image.first)
    throw std::invalid_argument("words " + std::to_string(image.first) + " to " +
                                std::to_string(image.first + count - 1) + " run past the memory (words 0 to " +
                                std::to_string(layout::kMemoryWords - 1) + ")");
  MemoryRewritten(slot);
  for (int64_t done = 0; done < count;) {
    const int64_t chunk = std::min(kReadChunk, count - done);
    kv6420_WriteBlock(slot, 0, static_cast<uint32_t>(2 * (image.first + done)), static_cast<uint32_t>(chunk),
                      image.words.data() + done);
    done += chunk;
    if (progress) progress(done, count);
  }
}

void Session::WriteWord(int32_t slot, int64_t word, uint16_t value) {
  MemoryRewritten(slot);
  if (word >= 0 && word < layout::kMemoryWords) kv6420_WritePoint(slot, 0, static_cast<int32_t>(word), value);
}

void Session::WriteWords(int32_t slot, int64_t first, const uint16_t* words, int64_t count) {
  if (first < 0 || first >= layout::kMemoryWords || count <= 0) return;
  MemoryRewritten(slot);
  count = std::min(count, layout::kMemoryWords - first);
  kv6420_WriteBlock(slot, 0, static_cast<uint32_t>(2 * first), static_cast<uint32_t>(count), words);
}

QStringList Session::MemoryDump(int32_t slot, int64_t rows) {
  rows = std::clamp<int64_t>(rows, 0, layout::kMemoryWords / layout::kRowWords);
  const std::vector<uint16_t> words = ReadWords(slot, 0, rows * layout::kRowWords);
  QStringList lines{QLatin1String(kMemoryHeader1), QLatin1String(kMemoryHeader2)};
  for (int64_t r = 0; r < rows; ++r)
    lines << MemoryDisplayRow(static_cast<int32_t>(r * layout::kRowWords), &words[static_cast<size_t>(r * layout::kRowWords)]);
  return lines;
}

QStringList Session::MemoryDisplay(int32_t slot) {
  constexpr int64_t kDisplayRows = 64;
  return QStringList{QString()} + MemoryDump(slot, kDisplayRows);
}

// ---- registers and EEPROM

std::vector<RegisterValue> Session::ConfigRegisters(int32_t slot) {
  std::vector<RegisterValue> v;
  for (const RegisterRow& row : ConfigRows()) v.push_back({row, kv6420_ReadPCIConfigReg(slot, row.offset)});
  return v;
}

std::vector<RegisterValue> Session::LocalRegisters(int32_t slot) {
  std::vector<RegisterValue> v;
  for (const RegisterRow& row : LocalRows()) v.push_back({row, kv6420_ReadPCILocalReg(slot, row.offset)});
  return v;
}

EepromDwords Session::ReadEeprom(int32_t slot, const Progress& progress) {
  EepromDwords d{};
  for (uint32_t k = 0; k < d.size(); ++k) {
    d[k] = kv6420_EEPROMReadDWord(slot, 4 * k);
    if (progress) progress(k + 1, static_cast<int64_t>(d.size()));
  }
  return d;
}

QStringList Session::EepromListingRows(const EepromDwords& dwords) {
  return EepromListing([&](uint32_t offset) { return dwords[offset / 4]; });
}

uint32_t Session::ReadRegister(int32_t slot, RegisterKind kind, uint32_t offset) {
  switch (kind) {
    case RegisterKind::kConfig: return kv6420_ReadPCIConfigReg(slot, offset);
    case RegisterKind::kLocal: return kv6420_ReadPCILocalReg(slot, offset);
    case RegisterKind::kEeprom: return kv6420_EEPROMReadDWord(slot, offset);
    case RegisterKind::kRam: return kv6420_ReadPoint(slot, 0, static_cast<int32_t>(offset));
    case RegisterKind::kPort: break;
  }
  return 0;
}

void Session::WriteRegister(int32_t slot, RegisterKind kind, uint32_t offset, uint32_t value) {
  switch (kind) {
    case RegisterKind::kConfig: kv6420_WritePCIConfigReg(slot, offset, value); break;
    case RegisterKind::kLocal: kv6420_WritePCILocalReg(slot, offset, value); break;
    case RegisterKind::kEeprom:
      if (offset < kEepromBytes) kv6420_EEPROMWriteDWord(slot, offset, value);
      break;
    case RegisterKind::kRam:
      MemoryRewritten(slot);
      kv6420_WritePoint(slot, 0, static_cast<int32_t>(offset), static_cast<uint16_t>(value));
      break;
    case RegisterKind::kPort: break;
  }
}

EepromWrite Session::WriteEeprom(int32_t slot, const EepromDwords& image, const QString& backup_path,
                                 const Progress& progress) {
  EepromWrite w;
  const EepromDwords backup = ReadEeprom(slot);
  // The backup is on disk, complete, before the first dword changes: one
  // that does not read back as the card's EEPROM could not restore it.
  w.backup_path = SaveNewFile(backup_path, FileText(EepromListingRows(backup)));
  const StrictEepromFile saved = ReadEepromFileStrict(ReadFileBytes(w.backup_path, kMaxEepromFileBytes));
  if (!saved.error.isEmpty() || saved.dwords != backup)
    throw FileError(QStringLiteral("The backup \"%1\" does not read back as the card's EEPROM%2")
                        .arg(QDir::toNativeSeparators(w.backup_path),
                             saved.error.isEmpty() ? QString() : QStringLiteral(" (") + saved.error + QLatin1Char(')'))
                        .toStdString());
  for (uint32_t k = 0; k < image.size(); ++k)
    if (image[k] != backup[k]) w.changes.push_back({4 * k, backup[k], image[k]});
  int64_t done = 0;
  const int64_t total = static_cast<int64_t>(w.changes.size()) + 32;
  for (const EepromChange& c : w.changes) {
    kv6420_EEPROMWriteDWord(slot, c.offset, c.to);
    if (progress) progress(++done, total);
  }
  const EepromDwords after = ReadEeprom(slot, [&](int64_t k, int64_t) {
    if (progress) progress(done + k, total);
  });
  for (uint32_t k = 0; k < image.size(); ++k)
    if (after[k] != image[k]) w.mismatches.push_back({4 * k, image[k], after[k]});
  w.verified = w.mismatches.empty();
  if (!w.verified) {
    for (uint32_t k = 0; k < image.size(); ++k)
      if (after[k] != backup[k]) kv6420_EEPROMWriteDWord(slot, 4 * k, backup[k]);
    w.restored = ReadEeprom(slot) == backup;
  }
  return w;
}

}  // namespace kv6420::core
