/*
 * Holds the card's limits as Range constants and small tables, together with the checks that
 * compare a caller's value with them. A check returns silently when the value is allowed;
 * otherwise it throws ArgumentError with the rule, the caller's place and a sentence saying what
 * was wrong. Clock frequencies and memory sizes are read from the library's headers, so the checks
 * and the help texts follow the same numbers. Lists handed out as spans point into static storage,
 * so callers may keep them without copying.
 */
#include "core/card_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "chain_layout.h"
#include "clocks.h"
#include "kv6420.h"
#include "memory_layout.h"
#include "memory_tests.h"

namespace kv6420::core::rules {
namespace {

std::string Joined(std::string_view where, const std::string& reason) {
  return where.empty() ? reason : std::string(where) + ": " + reason;
}

constexpr int kDivisors[] = {4, 8, 16, 32, 64};

}  // namespace

// The base class is built before the members, so Joined reads where while it is still whole; only
// afterwards is it moved into where_.
ArgumentError::ArgumentError(std::string rule, std::string where, const std::string& reason)
    : std::invalid_argument(Joined(where, reason)), rule_(std::move(rule)), where_(std::move(where)), reason_(reason) {}

// kEepromOffset, for example, reads "0 to 124, a multiple of 4". Holds counts steps from min, so
// the words "a multiple of" are true only while a stepped range starts at a multiple of its step,
// as those here do.
std::string Range::Describe() const {
  std::string s = std::to_string(min) + " to " + std::to_string(max);
  if (!unit.empty()) s += " " + std::string(unit);
  if (step > 1) s += ", a multiple of " + std::to_string(step);
  return s;
}

// The key goes into the reason as well as the rule, so a message is complete without a place. Slot
// 5 checked with the place "group" reads "group: slot: 5 is not 1 to 4".
void Range::Check(int64_t v, std::string_view where) const {
  if (Holds(v)) return;
  throw ArgumentError(std::string(key), std::string(where),
                      std::string(key) + ": " + std::to_string(v) + " is not " + Describe());
}

// ---- sample clock

std::span<const Named> Clocks() {
  // Built once, on the first call, and not changed afterwards, which keeps every span already
  // handed out valid.
  static const std::vector<Named> clocks = [] {
    std::vector<Named> v;
    for (const clocks::Clock& c : clocks::kClocks) v.push_back({c.hz, {}, "internal sample clock"});
    return v;
  }();
  return clocks;
}

bool IsClock(int64_t hz) {
  const auto c = Clocks();
  return std::any_of(c.begin(), c.end(), [hz](const Named& n) { return n.value == hz; });
}

std::string ClockList() {
  std::string s;
  for (const Named& c : Clocks()) s += (s.empty() ? "" : ", ") + std::to_string(c.value);
  return s;
}

void CheckClock(int64_t hz, std::string_view where) {
  if (IsClock(hz)) return;
  throw ArgumentError("clock", std::string(where),
                      "the card has no clock of " + std::to_string(hz) + " Hz; its clocks are " + ClockList() + " Hz");
}

// Scans for the smallest distance, starting from the first clock, so the table must not be empty.
// The tie rule makes the result independent of table order: with clocks of 150 and 75 MHz, a
// request of 112.5 MHz is equally far from both and gives 75 MHz. A NaN fails every comparison and
// returns the first clock.
uint32_t NearestClock(double hz) {
  const auto c = Clocks();
  int64_t best = c.front().value;
  for (const Named& n : c) {
    const double d = std::fabs(static_cast<double>(n.value) - hz), b = std::fabs(static_cast<double>(best) - hz);
    if (d < b || (d == b && n.value < best)) best = n.value;
  }
  return static_cast<uint32_t>(best);
}

int64_t ExternalClockAbove() { return clocks::kExternalAbove; }

// The external threshold itself is not accepted unless it is also a listed clock. The upper bound
// keeps every accepted external request within 32 bits, so storing it in a uint32_t cannot wrap it
// round to another frequency.
bool IsClockRequest(int64_t hz) { return IsClock(hz) || (hz > ExternalClockAbove() && hz <= UINT32_MAX); }

void CheckClockRequest(int64_t hz, std::string_view where) {
  if (IsClockRequest(hz)) return;
  throw ArgumentError("clock", std::string(where),
                      "the card has no clock of " + std::to_string(hz) + " Hz; its clocks are " + ClockList() +
                          " Hz (a value above " + std::to_string(ExternalClockAbove()) +
                          " selects the external clock input)");
}

std::string ClockHelp() {
  return ClockList() + " Hz; a value above " + std::to_string(ExternalClockAbove()) +
         " selects the external clock input";
}

// ---- sine synthesis

std::span<const int> SineDivisors() { return kDivisors; }

std::string SineDivisorList() {
  std::string s;
  for (int d : kDivisors) s += (s.empty() ? "" : ", ") + std::to_string(d);
  return s;
}

// The comparison is made in 64 bits, so a large value is not cut down to a listed divisor before
// it is tested.
void CheckSineDivisor(int64_t divisor, std::string_view where) {
  if (std::find(std::begin(kDivisors), std::end(kDivisors), divisor) != std::end(kDivisors)) return;
  throw ArgumentError("sine divisor", std::string(where),
                      "sine divisor " + std::to_string(divisor) + " is not one of " + SineDivisorList());
}

const Range kMakeSamples{"MAKE samples", "samples", 8, 1048576, 1, "samples MAKE synthesises (1,048,576 plays 1,048,448)"};

// Only the exact full length is replaced, by one 128 samples shorter; every other length is
// returned unchanged and no range is checked here.
int32_t MakeLength(int32_t n) { return n == 1048576 ? 1048448 : n; }

// ---- samples and segments

const Range kSampleValue{"sample value", "", 0, layout::kSampleMask, 1, "a 12-bit code; 2047 is mid-scale"};
// 8 words a sample plus the lead and trailing blocks fill the memory.
const Range kSegmentSamples{"samples", "samples", 8, (layout::kMemoryWords - 2 * layout::kBlockWords) / 8, 1,
                            "samples per channel of one segment (played rounded down to a multiple of 8)"};
// Unlike a single segment, a length between multiples of 8 is refused and not rounded down: 12
// fails, 16 passes.
const Range kChainSamples{"samples", "samples", 8, (layout::kMemoryWords - 2 * layout::kBlockWords) / 8, 8,
                          "samples per channel of a chain segment"};
const Range kBlockValue{"block value", "", 0, layout::kSampleMask, 1, "the value of every lead or trailing block word"};

// Dividing the segment's word count by the number of channels gives samples per channel, so the
// rounding is whatever the layout applies to the words.
int64_t PlayedSamples(int64_t n) { return layout::SingleSegmentWords(n) / layout::kChannels; }

// The channel is checked before the lookup, so LaneOf is asked only about channels 1 to 8.
Lanes ChannelLanes(int channel) {
  kChannel.Check(channel);
  const layout::Lane l = layout::LaneOf(channel);
  return {l.first, l.second};
}

void CheckSamples(const uint16_t* samples, size_t n, std::string_view where) {
  // The largest value first, in a loop without an exit that the compiler
  // vectorises: a download's samples are checked on every load.
  uint16_t largest = 0;
  // With n of 0 the pointer is not read, largest stays 0 and the check passes.
  for (size_t i = 0; i < n; ++i) largest = std::max(largest, samples[i]);
  if (largest <= kSampleValue.max) return;
  // Reached only when some sample is too large, so this slower pass always finds one to throw on.
  // For 5, 5000, 6000 it names sample 1 with the value 5000.
  for (size_t i = 0; i < n; ++i)
    if (samples[i] > kSampleValue.max)
      throw ArgumentError("sample value", std::string(where),
                          "sample " + std::to_string(i) + " is " + std::to_string(samples[i]) +
                              ", above 4095: it would reach into the sequencing bits");
}

// ---- channels, attenuator, markers

const Range kChannel{"channel", "", 1, layout::kChannels, 1, "an output channel"};
// The 4 is the same limit as kSlot's maximum; the two have to change together.
const Range kGroupChannel{"channel", "", 1, 4 * layout::kChannels, 1, "a channel of a card group (8 a card)"};
// A mask of 0x05 selects channels 1 and 3. The minimum of 1 refuses a mask that selects nothing.
const Range kChannelMask{"channel mask", "", 1, 0xFF, 1, "bit c-1 selects channel c"};
const Range kAttenuatorChannel{"attenuator channel", "", 1, 4, 1, "channels with an attenuator"};
const Range kAttenuatorLevel{"attenuator level", "", 0, 63, 1, "attenuator setting"};
const Range kMarkerNibble{"marker", "", 0, 15, 1, "a marker nibble"};
const Range kMarkerValue{"marker value", "", 0, 255, 1, "SetMarkers' marker byte; its low four bits are ORed in"};
const Range kRamOffset{"RAM offset", "", 0, 7, 1, "the RAM offset code"};

void CheckAttenuatorMask(uint32_t mask, std::string_view where) {
  if (mask != 0 && (mask & ~0xFu) == 0) return;
  // Names the lowest bad channel: mask 0x12 has bits 1 and 4 set, so channel 2 passes and channel
  // 5 throws. A nonzero mask that gets here has a bit above the fourth and throws inside the loop,
  // which leaves the last throw for a mask of 0.
  for (int c = 1; c <= 32; ++c)
    if ((mask >> (c - 1)) & 1) kAttenuatorChannel.Check(c, where);
  throw ArgumentError("attenuator channel", std::string(where), "no attenuator channel selected");
}

// ---- memory

const Range kMemoryWord{"memory word", "", 0, layout::kMemoryWords - 1, 1, "a waveform memory word address"};
const Range kDumpRows{"rows", "rows", 1, layout::kMemoryWords / layout::kRowWords, 1, "rows of 16 words from word 0"};
int64_t MemoryWords() { return layout::kMemoryWords; }
int64_t RowWords() { return layout::kRowWords; }
int64_t BlockWords() { return layout::kBlockWords; }

void CheckSpan(int64_t first, int64_t count, std::string_view where) {
  // The start is tested first so that the room left after it, used in the next test, is at least
  // one word.
  if (first < 0 || first >= layout::kMemoryWords)
    throw ArgumentError("memory span", std::string(where),
                        "word " + std::to_string(first) + " is outside the memory (0 to " +
                            std::to_string(layout::kMemoryWords - 1) + ")");
  // A count of 0 passes from any word inside the memory; from the last word, only 0 and 1 do.
  if (count < 0 || count > layout::kMemoryWords - first)
    throw ArgumentError("memory span", std::string(where),
                        std::to_string(count) + " words from word " + std::to_string(first) + " run to word " +
                            std::to_string(first + count - 1) + ", past the memory's last word " +
                            std::to_string(layout::kMemoryWords - 1));
}

// ---- EEPROM

const Range kEepromOffset{"EEPROM offset", "", 0, kEepromBytes - 4, 4, "byte offset of an EEPROM dword"};
// The largest offset leaves room for the whole dword, here bytes FCh to FFh.
const Range kConfigOffset{"configuration offset", "", 0, 0xFC, 4, "byte offset of a configuration space dword"};
const Range kLocalOffset{"local register offset", "", 0, 0x7C, 4, "byte offset of a bridge local register"};

// ---- sequencing

const Range kSegments{"segments", "segments", 1, layout::kMaxSegments, 1, "segments in one chain"};
const Range kRepeat{"repeat", "", 0, 16383, 1, "the repeat count field (14 bits)"};
const Range kBlockNumber{"block", "blocks", 0, (1 << 18) - 1, 1, "an 18-bit block number"};

// Segments that each satisfy kChainSamples can still be too long together, as two of the longest
// are, so the total needs a range of its own.
const Range kChainWords{"chain words", "words", 0, layout::kMemoryWords, 1,
                        "a chain's words from word 0 (8 x samples + 128 a segment)"};

// Only adds up and refuses nothing; the sum is what kChainWords is meant to bound. Segments of 8
// and 16 samples take 192 and 256 words, 448 together, and an empty chain takes 0.
int64_t ChainWords(std::span<const int64_t> samples_per_segment) {
  int64_t words = 0;
  for (int64_t n : samples_per_segment) words += layout::SegmentWords(layout::DataWords(n));
  return words;
}

// ---- tests

namespace {
// One row ties a test's name to its function and its cost, so a new test is added in a single
// place and the list, the lookup and the access count all see it.
struct TestRow {
  Named named;
  TestFunction run;
  int accesses_per_word;  // over the test's span
};
// MemTest writes and reads each word four times; a pattern test writes and
// reads it once.
const TestRow kTests[] = {
    {{0, "MemTest", "walks every word of the memory"}, MemTest, 8},
    {{1, "Sine_64x", "a sine of 64 samples a period, written and read back"}, Sine_64x, 2},
    {{2, "Sine_32x", "a sine of 32 samples a period"}, Sine_32x, 2},
    {{3, "Sine_16x", "a sine of 16 samples a period"}, Sine_16x, 2},
    {{4, "Sine_8x", "a sine of 8 samples a period"}, Sine_8x, 2},
    {{5, "Sine_4x", "a sine of 4 samples a period"}, Sine_4x, 2},
    {{6, "PlacePoint", "single points"}, PlacePoint, 2},
    {{7, "PlacePoint2", "bit 0 = 0101..."}, PlacePoint2, 2},
    {{8, "PlacePoint3", "banks 1111/0000"}, PlacePoint3, 2},
    {{9, "PlacePoint4", "address points"}, PlacePoint4, 2},
    {{10, "Zeros", "zeros written and read back"}, Zeros, 2},
};
}  // namespace

// The Named items sit inside larger rows, so they are copied into a contiguous vector that a span
// can cover.
std::span<const Named> Tests() {
  static const std::vector<Named> names = [] {
    std::vector<Named> v;
    for (const TestRow& t : kTests) v.push_back(t.named);
    return v;
  }();
  return names;
}

// The match is exact, including upper and lower case.
TestFunction TestFunctionOf(std::string_view name) {
  for (const TestRow& t : kTests)
    if (t.named.name == name) return t.run;
  return nullptr;
}

bool IsTest(std::string_view name) { return TestFunctionOf(name) != nullptr; }

int64_t TestAccesses(std::string_view name) {
  // Every open selects the whole memory (memory size 16) for the tests.
  for (const TestRow& t : kTests)
    if (t.named.name == name) return t.accesses_per_word * TestSpanWords(16);
  // A caller that divides by this total has to allow for 0; ProgressMerge::Take treats such a
  // total as no progress.
  return 0;
}

const Range kTestRuns{"runs", "", 1, 1000, 1, "runs of one test"};

void CheckTest(std::string_view name, std::string_view where) {
  if (IsTest(name)) return;
  std::string names;
  for (const TestRow& t : kTests) names += (names.empty() ? "" : ", ") + std::string(t.named.name);
  throw ArgumentError("test", std::string(where), "no test named '" + std::string(name) + "'; the tests are " + names);
}

// ---- identifiers and status codes

std::span<const Named> CardIds() {
  static const Named ids[] = {{kDefaultCardId, "10B59052", "the library's default (PLX 9052)"},
                              {kAlternativeCardId, "11970313", "tried at start-up when no card carries the default"}};
  return ids;
}

std::span<const Named> StatusCodes() {
  static const Named codes[] = {
      {KV6420_STATUS_OK, "ok", "success"},
      {KV6420_STATUS_NO_CARD, "no card", "no card found"},
      {KV6420_STATUS_OPEN_FAILED, "open failed", "card found but the open failed"},
      {KV6420_STATUS_ALREADY_OPEN, "already open", "slot already open"},
      {KV6420_STATUS_NOT_OPEN, "not open", "slot not open"},
      {KV6420_STATUS_SLOT_ABOVE_COUNT, "above count", "slot number above the card count"},
      {KV6420_STATUS_NO_DRIVER, "no driver", "kernel driver not reachable"},
  };
  return codes;
}

// Gives the longer about text, not the short name: KV6420_STATUS_NO_CARD becomes "no card found".
std::string StatusText(int32_t code) {
  for (const Named& n : StatusCodes())
    if (n.value == code) return std::string(n.about);
  return "status " + std::to_string(code);
}

// ---- slots

const Range kSlot{"slot", "", 1, 4, 1, "a card slot"};
void CheckSlot(int64_t slot, std::string_view where) { kSlot.Check(slot, where); }

// A slot out of range is reported under the rule "slot" with the place "group". A wrong size or a
// repeated card is reported under the rule "group" with no place, and its reason carries the
// "group: " prefix itself, so all the messages start alike.
void CheckGroupSlots(std::span<const int32_t> cards) {
  if (cards.empty() || cards.size() > static_cast<size_t>(kSlot.max))
    throw ArgumentError("group", "", "group: " + std::to_string(cards.size()) + " cards; a group is 1 to " +
                                         std::to_string(kSlot.max) + " cards");
  for (size_t i = 0; i < cards.size(); ++i) {
    CheckSlot(cards[i], "group");
    // Compares each card with those before it, so the second mention is the one that throws: for
    // 1, 3, 1 that is the third entry.
    for (size_t j = 0; j < i; ++j)
      if (cards[j] == cards[i])
        throw ArgumentError("group", "", "group: card " + std::to_string(cards[i]) + " is named twice");
  }
}

}  // namespace kv6420::core::rules
