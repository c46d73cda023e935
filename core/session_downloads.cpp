// The session's downloads: MAKE, single segments from buffers and files,
// WAV and CSV channels, and the record of the last download.
#include "core/session.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <bit>
#include <stdexcept>

#include "core/conversion.h"
#include "core/files.h"
#include "core/single_segment.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_pci.h"
#include "memory_layout.h"
#include "core/session_internal.h"

namespace kv6420::core {

using namespace internal;

namespace internal {

void CheckTarget(const Target& to) { rules::kChannelMask.Check(to.channels, "channels"); }

int64_t SingleSegmentAccesses(uint32_t channels, int32_t samples, bool triggered) {
  // Two lane words a row for each channel, the lead block (and the trailing
  // one when triggered), and a read and a write for each of the command
  // rows' three end codes and three next fields.
  const int64_t rows = layout::SingleSegmentWords(samples) / layout::kRowWords;
  return 2 * rows * std::popcount(channels & 0xFFu) + layout::kBlockWords * (triggered ? 2 : 1) + (triggered ? 6 : 12);
}

void MarkFirstDataRow(const Target& to) {
  if (to.marker) kv6420_SetMarkers(to.slot, rules::kFirstDataRowWord, rules::kAllMarkers, rules::kAllMarkers);
}

}  // namespace internal

void Session::Download(const Target& to, const uint16_t* samples, int32_t n) {
  RequireCard(to.slot);
  CheckTarget(to);
  rules::kSegmentSamples.Check(n);
  WriteSingleSegment(to, samples, n, "Download");
}

void Session::WriteSingleSegment(const Target& to, const uint16_t* samples, int32_t n, const std::string& source) {
  last_download_ = DownloadRecord{to, n, source};
  CountWrite(to.slot);
  const RunMode was = Pause(to.slot);
  CreateSingleSegment(to, to.channels, n, samples);
  MarkFirstDataRow(to);
  Resume(to.slot, was, to.triggered);
}

void Session::CreateSingleSegment(const Target& to, uint32_t channels, int32_t n, const uint16_t* samples,
                                  const Progress& progress) {
  const int64_t accesses = SingleSegmentAccesses(channels, n, to.triggered);
  Counted(to.slot, 0, accesses, accesses,
          [&] { kv6420_CreateSingleSegment(to.slot, channels, n, 0, samples, to.triggered ? 1 : 0); });
  if (progress) progress(accesses, accesses);
}

int32_t Session::MakeSine(const Target& to, const MakeSineRequest& request, const Progress& progress) {
  RequireCard(to.slot);
  CheckTarget(to);
  request.Check();
  const int32_t n = request.samples();
  last_download_ = DownloadRecord{to, n, "MAKE"};
  CountWrite(to.slot);
  const RunMode was = Pause(to.slot);
  core::MakeSine(SampleBuffer.data(), n, request.period());
  CreateSingleSegment(to, to.channels, n, SampleBuffer.data(), progress);
  MarkFirstDataRow(to);
  Resume(to.slot, was, to.triggered);
  return n;
}

void Session::LoadWaveform(const Target& to, const WaveformFile& file) {
  RequireCard(to.slot);
  CheckTarget(to);
  std::fill(SampleBuffer.begin(), SampleBuffer.begin() + kMaxFileValues, uint16_t{0});
  std::copy(file.samples.begin(), file.samples.end(), SampleBuffer.begin());
  WriteSingleSegment(to, SampleBuffer.data(), static_cast<int32_t>(file.load.values), file.path);
}

void Session::DownloadChannels(const Target& to, const WaveformFileData& data) {
  RequireCard(to.slot);
  if (data.report.channels == 1) CheckTarget(to);
  const auto n = static_cast<int32_t>(data.report.frames);
  rules::kSegmentSamples.Check(n);
  const RunMode was = Pause(to.slot);
  if (data.report.channels == 1) {
    CreateSingleSegment(to, to.channels, n, data.channel(0).data());
  } else {
    // One lane per call: each call writes its own channel's words, then the
    // lead block and end fields, which every call writes alike.
    for (int k = 0; k < data.report.channels; ++k) CreateSingleSegment(to, 1u << k, n, data.channel(k).data());
  }
  MarkFirstDataRow(to);
  Resume(to.slot, was, to.triggered);
  // Several lanes from outside the sample buffer: no single-segment record
  // to check them against, and the previous one no longer holds.
  MemoryRewritten(to.slot);
}

void Session::LoadPlayableFile(const Target& to, const PlayableFile& file) {
  if (!file.ok()) throw rules::ArgumentError("waveform file", "", file.why);
  if (file.data) DownloadChannels(to, *file.data);
  else LoadWaveform(to, file.text);
}

void Session::LoadSamples(const Target& to, const uint16_t* samples, size_t n, bool values_checked) {
  RequireCard(to.slot);
  CheckTarget(to);
  rules::kSegmentSamples.Check(static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)));
  if (!values_checked) rules::CheckSamples(samples, n);
  Download(to, samples, static_cast<int32_t>(n));
}

void Session::MemoryRewritten(int32_t slot) {
  if (last_download_ && last_download_->to.slot == slot) last_download_.reset();
  CountWrite(slot);
}

void Session::CountWrite(int32_t slot) {
  if (rules::kSlot.Holds(slot)) ++memory_writes_[static_cast<size_t>(slot)];
}

uint64_t Session::MemoryWrites(int32_t slot) const {
  return rules::kSlot.Holds(slot) ? memory_writes_[static_cast<size_t>(slot)].load() : 0;
}

void Session::CleanSegmentArea(int32_t slot, int32_t samples) {
  RequireCard(slot);
  MemoryRewritten(slot);
  const int64_t words = std::min(layout::SingleSegmentWords(samples) + 2 * layout::kBlockWords, layout::kMemoryWords);
  Counted(slot, 0, words, words, [&] { kv6420_CleanSingleSegmentArea(slot, samples); });
}

}  // namespace kv6420::core
