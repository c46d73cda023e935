// Direct memory access, the whole-memory tests and the register toggle loop.
#include "control.h"
#include "export_guard.h"
#include "memory_port.h"
#include "memory_tests.h"

namespace kv6420 {
namespace {

// Reads and writes card memory directly and counts the words that read back wrong. The pattern
// exports differ only in the function from word index to value that they hand to PatternTest,
// which overwrites the tested span; MemTest runs its own passes over the same span. Memory work
// sits in a BusBracket inside Export, so a long test keeps the library lock until it ends. A slot
// that cannot be selected returns 0, the same number as a test without errors.
template <class Pattern>
int32_t PatternTest(int32_t slot, Pattern pattern) {
  return Export([&]() -> int32_t {
    if (!SelectTarget(slot)) return 0;
    BusBracket bracket;
    int32_t errors = 0;
    const int64_t span = TestSpanWords(State().working.memory_size);
    MemoryPort().Run(0, span, [&](const auto& mem) {
      for (int64_t w = 0; w < span; ++w) {
        const uint16_t p = pattern(w);
        mem.Write(w, p);
        // The comparison adds 1 for a mismatch and 0 otherwise. Each word is read straight after
        // its own write, so a later write that disturbs it goes unnoticed here.
        errors += mem.Read(w) != p;
      }
    });
    // Must stay after the last memory access: Markers has a bracket of its own, whose end disables
    // the bus unless the caller holds it.
    Markers(0, 255, 255);
    return errors;
  });
}

}  // namespace
}  // namespace kv6420

using namespace kv6420;

extern "C" {

KV6420_API void kv6420_WritePoint(int32_t slot, uint32_t, int32_t address, uint16_t value) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    BusBracket bracket;
    MemoryPort().Write(address, value);
  });
}

KV6420_API uint16_t kv6420_ReadPoint(int32_t slot, uint32_t, int32_t address) {
  return Export([&]() -> uint16_t {
    if (!SelectTarget(slot)) return 0;
    BusBracket bracket;
    return MemoryPort().Read(address);
  });
}

KV6420_API void kv6420_WriteBlock(int32_t slot, uint32_t, uint32_t byte_offset, uint32_t count,
                                  const uint16_t* words) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    BusBracket bracket;
    // The byte count is a 32-bit word: a count that does not fit is cut to
    // what fits rather than wrapped to a small one.
    uint64_t bytes = uint64_t{count} * 2;
    // The limit is even, so the cut still ends on a whole word: a count of 2147483648 would need
    // 4294967296 bytes and is cut to 4294967294.
    if (bytes > 0xFFFFFFFEu) bytes = 0xFFFFFFFEu;
    PciWriteSpaceBlock(State().target, byte_offset, words, static_cast<uint32_t>(bytes),
                       layout::kMemorySpace, kPciWidth16);
  });
}

KV6420_API void RunTest(int32_t slot) {
  Export([&] {
    if (!SelectTarget(slot)) return;
    // Bypasses WriteCtrlReg on purpose: the shadow keeps its value.
    const uint16_t shadow = Shadow(0);
    // Two million register writes under the library lock; other exports wait until they are done.
    for (int i = 0; i < 1000000; ++i) {
      PciWriteSpaceWord(State().target, kCtrlSpace, 0, shadow & ~ATT_DATA);
      PciWriteSpaceWord(State().target, kCtrlSpace, 0, shadow | ATT_DATA);
    }
  });
}

KV6420_API int32_t MemTest(int32_t slot) {
  return Export([&]() -> int32_t {
    if (!SelectTarget(slot)) return 0;
    BusBracket bracket;
    const int64_t span = TestSpanWords(State().working.memory_size);
    int32_t errors = 0;
    MemoryPort().Run(0, span, [&](const auto& mem) {
      for (int64_t w = 0; w < span; ++w) {
        // Drives all 16 bits low and then high, so one bad word can add two errors in this pass.
        mem.Write(w, 0x0000);
        errors += mem.Read(w) != 0x0000;
        mem.Write(w, 0xFFFF);
        errors += mem.Read(w) != 0xFFFF;
      }
      // The whole span is written before any of it is read, so an address that lands on another
      // word's cell can show up. The value is cut to 16 bits and repeats every 32768 words.
      for (int64_t w = 0; w < span; ++w) mem.Write(w, static_cast<uint16_t>(2 * w));
      for (int64_t w = 0; w < span; ++w) errors += mem.Read(w) != static_cast<uint16_t>(2 * w);
      TestRandom fill(1);
      for (int64_t w = 0; w < span; ++w) mem.Write(w, fill.Next());
      // Starts again from the seed used for the fill, so both loops must visit the words in the
      // same order with one Next per word.
      TestRandom check(1);
      for (int64_t w = 0; w < span; ++w) errors += mem.Read(w) != check.Next();
    });
    return errors;
  });
}

KV6420_API int32_t Sine_64x(int32_t slot) { return PatternTest(slot, [](int64_t w) { return SinePattern(64, w); }); }
KV6420_API int32_t Sine_32x(int32_t slot) { return PatternTest(slot, [](int64_t w) { return SinePattern(32, w); }); }
KV6420_API int32_t Sine_16x(int32_t slot) { return PatternTest(slot, [](int64_t w) { return SinePattern(16, w); }); }
KV6420_API int32_t Sine_8x(int32_t slot) { return PatternTest(slot, [](int64_t w) { return SinePattern(8, w); }); }
KV6420_API int32_t Sine_4x(int32_t slot) { return PatternTest(slot, [](int64_t w) { return SinePattern(4, w); }); }

KV6420_API int32_t PlacePoint(int32_t slot) {
  // Words 0 and 8 of each 16 get 0xFFFF.
  return PatternTest(slot, [](int64_t w) -> uint16_t { return (w % 16 == 0 || w % 16 == 8) ? 0xFFFF : 0; });
}
KV6420_API int32_t PlacePoint2(int32_t slot) {
  return PatternTest(slot, [](int64_t w) -> uint16_t { return (w & 1) ? 0x0FFF : 0; });
}
KV6420_API int32_t PlacePoint3(int32_t slot) {
  return PatternTest(slot, [](int64_t w) -> uint16_t { return (w % 16 < 8) ? 0xFFFF : 0; });
}
KV6420_API int32_t PlacePoint4(int32_t slot) {
  // A ramp from 0 to 4095 that starts again at word 4096, so the top four bits stay 0.
  return PatternTest(slot, [](int64_t w) { return static_cast<uint16_t>(w % 4096); });
}
KV6420_API int32_t Zeros(int32_t slot) {
  // Despite the name, each word gets 2047, near the middle of the 0..4095 sample range.
  return PatternTest(slot, [](int64_t) -> uint16_t { return 0x07FF; });
}

}  // extern "C"
