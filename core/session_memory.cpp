// The session's memory work: fills, tests, word reads and writes, images
// and the memory display.
#include "core/session.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <stdexcept>

#include "core/conversion.h"
#include "core/files.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_pci.h"
#include "memory_layout.h"
#include "core/session_internal.h"

namespace kv6420::core {

using namespace internal;

// ---- memory

void Session::Fill(int32_t slot, uint16_t value, const Progress& progress) {
  RequireCard(slot);
  MemoryRewritten(slot);
  for (int32_t a = 0; a < rules::kFillWords; ++a) {
    kv6420_WritePoint(slot, 0, a, value);
    // True on the last word of each 65536-word block: the first report comes at a = 65535 and says
    // 65536 words.
    if (progress && (a & 0xFFFF) == 0xFFFF) progress(a + 1, rules::kFillWords);
  }
}

int64_t Session::RunTest(int32_t slot, std::string_view name, int64_t runs, const Progress& progress) {
  RequireCard(slot);
  rules::CheckTest(name);
  rules::kTestRuns.Check(runs);
  const rules::TestFunction test = rules::TestFunctionOf(name);
  MemoryRewritten(slot);  // the tests leave their own words
  const int64_t per_run = rules::TestAccesses(name);
  int64_t errors = 0;
  for (int64_t i = 0; i < runs; ++i) {
    // Passing the accesses of the finished runs as the start lets CallProgress move on inside a
    // run. With 1000 accesses per run and 5 runs, run i = 2 starts at 2000 of 5000 and shows at
    // most 2999 until it returns. The progress callback below counts whole runs instead.
    Counted(slot, i * per_run, per_run, runs * per_run, [&] { errors += test(slot); });
    if (progress) progress(i + 1, runs);
  }
  return errors;
}

std::vector<uint16_t> Session::ReadWords(int32_t slot, int64_t first, int64_t count, const Progress& progress) {
  RequireCard(slot);
  rules::CheckSpan(first, count);
  std::vector<uint16_t> words(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    words[static_cast<size_t>(i)] = kv6420_ReadPoint(slot, 0, static_cast<int32_t>(first + i));
    if ((i + 1) % kReadChunk == 0) {
      RequirePresent(slot);  // a card gone mid-read reads zeros: never handed on as data
      if (progress) progress(i + 1, count);
    }
  }
  // Covers the words after the last full block, which the check inside the loop does not reach.
  RequirePresent(slot);
  if (progress) progress(count, count);
  return words;
}

MemoryImage Session::ReadImage(int32_t slot, int64_t from, int64_t to, const Progress& progress) {
  RequireCard(slot);
  // The end is exclusive, so the span holds to - from words. When both are equal, the loop below
  // does not run and no progress is reported.
  rules::CheckSpan(from, to - from);
  MemoryImage image;
  image.first = from;
  const int64_t count = to - from;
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
    // The last block takes what is left: 100000 words are read as 65536 and then 34464.
    const int64_t chunk = std::min(kReadChunk, count - done);
    const int32_t base = static_cast<int32_t>(image.first + done);
    for (int32_t i = 0; i < chunk; ++i) out[done + i] = kv6420_ReadPoint(slot, 0, base + i);
    done += chunk;
    RequirePresent(slot);  // a card gone mid-read reads zeros: never handed on as data
    if (progress) progress(done, count);
  }
  return image;
}

void Session::WriteImage(int32_t slot, const MemoryImage& image, const Progress& progress) {
  RequireCard(slot);
  const int64_t count = static_cast<int64_t>(image.words.size());
  rules::CheckSpan(image.first, count);
  MemoryRewritten(slot);
  for (int64_t done = 0; done < count;) {
    const int64_t chunk = std::min(kReadChunk, count - done);
    // The block write takes a byte address but a length in words, hence the factor 2 on the
    // address alone: word 65536 is written at byte 131072.
    kv6420_WriteBlock(slot, 0, static_cast<uint32_t>(2 * (image.first + done)), static_cast<uint32_t>(chunk),
                      image.words.data() + done);
    done += chunk;
    RequirePresent(slot);  // the block write itself reports nothing
    if (progress) progress(done, count);
  }
}

void Session::WriteWord(int32_t slot, int64_t word, uint16_t value) {
  RequireCard(slot);
  rules::CheckSpan(word, 1);
  MemoryRewritten(slot);
  kv6420_WritePoint(slot, 0, static_cast<int32_t>(word), value);
}

void Session::WriteWords(int32_t slot, int64_t first, const uint16_t* words, int64_t count) {
  RequireCard(slot);
  rules::CheckSpan(first, count);
  // An empty write ends here, after the card and span checks but before the memory is marked as
  // rewritten.
  if (count == 0) return;
  MemoryRewritten(slot);
  kv6420_WriteBlock(slot, 0, static_cast<uint32_t>(2 * first), static_cast<uint32_t>(count), words);
}

QStringList Session::MemoryDump(int32_t slot, int64_t rows) {
  RequireCard(slot);
  rules::kDumpRows.Check(rows);
  // Going through ReadWords means that a card that disappears during the read fails the dump
  // instead of being listed as zeros.
  const std::vector<uint16_t> words = ReadWords(slot, 0, rows * layout::kRowWords);
  QStringList lines{QLatin1String(kMemoryHeader1), QLatin1String(kMemoryHeader2)};
  // Each row is labelled with the index of its first word, r * kRowWords, which is also its place
  // in the words read from 0.
  for (int64_t r = 0; r < rows; ++r)
    lines << MemoryDisplayRow(static_cast<int32_t>(r * layout::kRowWords), &words[static_cast<size_t>(r * layout::kRowWords)]);
  return lines;
}

QStringList Session::MemoryDisplay(int32_t slot) {
  return QStringList{QString()} + MemoryDump(slot, rules::kDisplayRows);
}

}  // namespace kv6420::core
