// The download check: what a single segment download should have left in
// each word, compared with what the card holds.
#include "core/session.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <stdexcept>

#include "core/conversion.h"
#include "core/files.h"
#include "core/segment_check.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_pci.h"
#include "memory_layout.h"
#include "core/session_internal.h"

namespace kv6420::core {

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
        end_(SingleSegmentEnd(to, n)),
        L_(end_ - layout::kBlockWords - (to.triggered ? layout::kBlockWords : 0)) {
    for (int c = 0; c < layout::kChannels; ++c) {
      if (!(to.channels & (1u << c))) continue;
      lane_[layout::kLanes[c].first] = 0;   // sample 2k
      lane_[layout::kLanes[c].second] = 1;  // sample 2k+1
    }
  }
  int64_t end() const { return end_; }
  // Words [kBlockWords, data_end()) hold the samples.
  int64_t data_end() const { return layout::kBlockWords + L_; }
  // The word holds a sample of a selected channel.
  bool HoldsSample(int64_t w) const {
    return w >= layout::kBlockWords && w < data_end() && lane_[(w - layout::kBlockWords) % layout::kRowWords] >= 0;
  }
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
  int64_t end_, L_;  // end_ first: L_ is taken from it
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

std::vector<WordMismatch> Session::SampleMismatches(const Target& to, const uint16_t* samples, int32_t n) {
  const SingleSegmentModel model(to, samples, n);
  const MemoryImage image = ReadImage(to.slot, 0, model.data_end());
  std::vector<WordMismatch> mismatches;
  // Only the sample bits: markers and sequencing fields share the words.
  for (int64_t w = layout::kBlockWords; w < model.data_end(); ++w) {
    if (!model.HoldsSample(w)) continue;
    const uint16_t want = model.At(w).value & layout::kSampleMask, read = image.at(w);
    if ((read & layout::kSampleMask) != want) mismatches.push_back({w, want, read});
  }
  return mismatches;
}

}  // namespace kv6420::core
