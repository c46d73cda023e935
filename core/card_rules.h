// What the card allows, in one declared table: its options, their ranges and
// lists, and the check of each. Every front end (tester, kv6420ctl, the SCPI
// server, the Python module, the Tango server) reads its limits, lists, usage
// and help texts from here, and the session runs the checks before anything
// is written, so that every front end gives the same verdict with the same
// reason. A check that fails throws ArgumentError naming the rule and the
// place; each front end maps that one type once.
//
// The layout itself (lanes, field words) stays in the library's
// memory_layout.h; the numbers here are read from it, not copied.
#ifndef KV6420_CORE_CARD_RULES_H
#define KV6420_CORE_CARD_RULES_H

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv6420::core::rules {

// A value a rule refuses. `rule` is the table key ("samples", "attenuator
// channel", ...); `where` says where the value sits when the caller gave a
// place (a segment and field, an index, a file and line), empty otherwise.
// what() is the whole sentence, "where: reason" when there is a place.
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(std::string rule, std::string where, const std::string& reason);
  const std::string& rule() const { return rule_; }
  const std::string& where() const { return where_; }
  // The reason without the place.
  const std::string& reason() const { return reason_; }

 private:
  std::string rule_, where_, reason_;
};

// A whole-number option of the card: [min, max] in steps of `step` from min
// (step 1: every value). `unit` is the card's unit the messages use.
struct Range {
  std::string_view key;    // the rule's name in messages and errors
  std::string_view unit;   // "samples", "words", "Hz", "" ...
  int64_t min, max;
  int64_t step = 1;
  std::string_view about;  // one line for help texts

  bool Holds(int64_t v) const { return v >= min && v <= max && (v - min) % step == 0; }
  // Throws ArgumentError when v is outside; `where` is the place to name.
  void Check(int64_t v, std::string_view where = {}) const;
  // "8 to 2097136 samples, a multiple of 8" for help and error texts.
  std::string Describe() const;
};

// A named item of a list option (clocks, tests, identifiers, status codes).
struct Named {
  int64_t value;
  std::string_view name;
  std::string_view about;
};

// ---- sample clock
// The card's clocks, from the library's own table, in the tester's order; the
// first is the default.
std::span<const Named> Clocks();
bool IsClock(int64_t hz);
// Throws unless hz is one of Clocks(); the message lists them.
void CheckClock(int64_t hz, std::string_view where = {});
// The card's clock nearest to hz (the lower one on a tie).
uint32_t NearestClock(double hz);
// "150000000, 75000000, 37500000".
std::string ClockList();
// A request above this selects the external clock input.
int64_t ExternalClockAbove();
// What SetClock takes: one of Clocks(), or a value above ExternalClockAbove()
// for the external clock input. Anything else would select nothing.
bool IsClockRequest(int64_t hz);
void CheckClockRequest(int64_t hz, std::string_view where = {});
// One line for help texts: the clocks and what a value above 300 MHz selects.
std::string ClockHelp();

// ---- sine synthesis (MAKE)
std::span<const int> SineDivisors();  // samples a period, in the tester's order
void CheckSineDivisor(int64_t divisor, std::string_view where = {});
// "4, 8, 16, 32, 64".
std::string SineDivisorList();
extern const Range kMakeSamples;  // what MAKE synthesises
// What MAKE takes when a front end is not told: the tester's start-up choice.
constexpr int kDefaultSineDivisor = 32;
constexpr int32_t kDefaultMakeSamples = 32768;
// MAKE's length rule: the whole 1,048,576-sample buffer would leave no room
// for the lead and trailing blocks, so it becomes 1,048,448.
int32_t MakeLength(int32_t n);

// ---- samples and segments
extern const Range kSampleValue;       // 0..4095, a 12-bit code
extern const Range kSegmentSamples;    // one single segment: 8 .. whole memory
extern const Range kChainSamples;      // one chain segment: a multiple of 8
extern const Range kBlockValue;        // lead and trailing block values
constexpr uint16_t kMidScale = 2047;   // lead/trailing default and unnamed channels
// The samples one segment of n plays per channel: whole rows of 8.
int64_t PlayedSamples(int64_t n);
// The two words of a row (0..15) that hold channel c's samples 2k and 2k+1.
struct Lanes {
  int first, second;
};
Lanes ChannelLanes(int channel);
// Throws on the first value above 4095, naming its index.
void CheckSamples(const uint16_t* samples, size_t n, std::string_view where = {});

// ---- channels, attenuator, markers
extern const Range kChannel;             // 1..8
extern const Range kGroupChannel;        // 1..32: a sequence's channels, 8 on each card of a group
extern const Range kChannelMask;         // 1..0xFF
extern const Range kAttenuatorChannel;   // 1..4
extern const Range kAttenuatorLevel;     // 0..63
extern const Range kMarkerNibble;        // 0..15
extern const Range kMarkerValue;         // 0..255: SetMarkers' arguments (low nibble used)
extern const Range kRamOffset;           // the RAM offset code, 0..7
// The row the tester's markers go in: the first data row of a segment.
constexpr int32_t kFirstDataRowWord = 64;
// Whether a single-segment download marks its first data row when the
// caller does not say: yes, as the tester's "Marker at Beginning of Data",
// ticked at its start, does. kv6420ctl, Python, the SCPI server and the
// session's own record all take this one default.
constexpr bool kMarkFirstDataRow = true;
constexpr uint8_t kAllMarkers = 0xFF;
// The channel the front ends take when none is named.
constexpr int32_t kDefaultChannel = 1;
void CheckAttenuatorMask(uint32_t mask, std::string_view where = {});

// ---- memory
extern const Range kMemoryWord;  // 0 .. words - 1
extern const Range kDumpRows;    // rows of 16 words a memory dump shows
constexpr int32_t kDisplayRows = 64;  // rows the memory display shows
int64_t MemoryWords();
int64_t RowWords();
int64_t BlockWords();
// [first, first + count) within the memory, count >= 0; throws naming the
// word past the end. The one policy for spans: refused, nothing written.
void CheckSpan(int64_t first, int64_t count, std::string_view where = {});
// The words MemFill writes from word 0.
constexpr int32_t kFillWords = 4194304;
// Clean_16MEG's single segment area: 2,097,152 - 128 samples.
constexpr int32_t kCleanSamples = 2097024;

// ---- EEPROM
extern const Range kEepromOffset;    // 00h..7Ch, a multiple of 4
constexpr uint32_t kEepromBytes = 0x80;
constexpr uint32_t kEepromDwords = kEepromBytes / 4;
constexpr uint32_t kSerialOffset = 0x74;  // the board's serial number dword
constexpr uint32_t kIdOffset = 0x00;      // the card's PCI identifier dword
extern const Range kConfigOffset;    // configuration space dwords: 00h..FCh
extern const Range kLocalOffset;     // bridge local register dwords: 00h..7Ch

// ---- sequencing (chains)
extern const Range kSegments;      // segments per chain: 1..32768
extern const Range kRepeat;        // the repeat field: 0..16383
extern const Range kBlockNumber;   // 18-bit block numbers
// Words a chain of these segment sample counts takes: 8 x samples + 128 each.
int64_t ChainWords(std::span<const int64_t> samples_per_segment);
// A chain's words, 8 x samples + 128 each, from word 0: within the memory.
extern const Range kChainWords;

// ---- tests
// The library's memory and pattern tests, chosen by name; RunTest takes the name.
std::span<const Named> Tests();
bool IsTest(std::string_view name);
constexpr std::string_view kMemoryTest = "MemTest";
extern const Range kTestRuns;  // runs of one test in one call
void CheckTest(std::string_view name, std::string_view where = {});
// The library function that runs a test; nullptr for an unknown name.
using TestFunction = int32_t (*)(int32_t slot);
TestFunction TestFunctionOf(std::string_view name);
// The bus accesses one run of the test makes (kv6420_pci_accesses counts
// them): how far a run has got is told from that count. 0 for an unknown name.
int64_t TestAccesses(std::string_view name);

// ---- identifiers and status codes
constexpr uint32_t kDefaultCardId = 0x10B59052;
constexpr uint32_t kAlternativeCardId = 0x11970313;
std::span<const Named> CardIds();
// kv6420_CountCards/Open/Close status codes and what each means.
std::span<const Named> StatusCodes();
// "no card found" ... for a code; "status N" for one the table lacks.
std::string StatusText(int32_t code);

// ---- slots
extern const Range kSlot;  // 1..4
void CheckSlot(int64_t slot, std::string_view where = {});
// A card group: 1 to 4 slots, each 1..4 and named once.
void CheckGroupSlots(std::span<const int32_t> cards);

}  // namespace kv6420::core::rules

#endif
