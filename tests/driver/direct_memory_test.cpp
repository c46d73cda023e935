// Point and block access, the whole-memory tests and their mismatch counts.
#include <algorithm>
#include <cmath>

#include "memory_tests.h"
#include "sim_fixture.h"

namespace {

constexpr uint32_t kSpanWords = 16777208;  // memory-size word 16

class DirectMemoryTest : public SimTest {
 protected:
  void Open(const std::string& settings) {
    kv6420_Close(1);
    Configure(settings);
    OpenSlots(1);
    kv6420_sim_record(0);  // whole-memory runs: keep no trace
  }
  void SetUp() override { Open(""); }
};

TEST_F(DirectMemoryTest, PointsAndBlocksLandOnTheirWords) {
  kv6420_sim_record(1);
  kv6420_WritePoint(1, 0, 5, 0x1234);
  auto writes = MemoryWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], std::make_pair(5u, uint16_t{0x1234}));
  EXPECT_EQ(kv6420_ReadPoint(1, 0, 5), 0x1234);
  EXPECT_EQ(kv6420_sim_memory(1, 4), 0);
  EXPECT_EQ(kv6420_sim_memory(1, 6), 0);
  const uint16_t buf[2] = {0xAAAA, 0x5555};
  kv6420_WriteBlock(1, 0, 10, 2, buf);
  EXPECT_EQ(kv6420_sim_memory(1, 5), 0xAAAA);
  EXPECT_EQ(kv6420_sim_memory(1, 6), 0x5555);
  // Addresses outside the memory reach nothing, however they are formed.
  kv6420_sim_trace_clear();
  kv6420_WritePoint(1, 0, 16777216, 1);
  kv6420_WritePoint(1, 0, -1, 1);
  kv6420_WritePoint(1, 0, INT32_MIN, 1);
  EXPECT_EQ(kv6420_ReadPoint(1, 0, -1), 0);
  EXPECT_EQ(MemoryWrites().size(), 0u);
  EXPECT_EQ(kv6420_sim_memory(1, 0), 0);
  const uint16_t three[3] = {0xAAAA, 1, 2};
  kv6420_WriteBlock(1, 0, 33554430, 3, three);  // the first word fits, the rest is dropped
  EXPECT_EQ(kv6420_sim_memory(1, 16777215), 0xAAAA);
}

TEST_F(DirectMemoryTest, HealthyMemoryPassesEveryTestAndPatternsAreExact) {
  EXPECT_EQ(MemTest(1), 0);
  struct Pattern {
    int32_t (*run)(int32_t);
    std::vector<uint16_t> first;  // words 0.. after the test (markers in 3 and 11)
  };
  const Pattern patterns[] = {
      {Sine_4x, {4094, 2048, 0, 0xF7FF, 4094, 2048, 0, 2047}},
      {Sine_8x, {4094, 3495, 2048, 0xF000 | 600, 0, 600, 2047, 3495}},
      {PlacePoint, {0xFFFF, 0, 0, 0xF000, 0, 0, 0, 0, 0xFFFF}},
      {PlacePoint2, {0, 4095, 0, 0xFFFF, 0, 4095}},
      {PlacePoint3, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0}},
      {Zeros, {2047, 2047, 2047, 0xF7FF}},
      {PlacePoint4, {0, 1, 2, 0xF003, 4}},
  };
  for (const Pattern& p : patterns) {
    EXPECT_EQ(p.run(1), 0);
    for (uint32_t w = 0; w < p.first.size(); ++w) EXPECT_EQ(kv6420_sim_memory(1, w), p.first[w]) << w;
  }
  EXPECT_EQ(kv6420_sim_memory(1, 4095), 4095);  // PlacePoint4 ran last
  EXPECT_EQ(kv6420_sim_memory(1, 4096), 0);
  EXPECT_EQ(kv6420_sim_memory(1, 11), 0xF00B);
  // The last 8 words are outside the span.
  for (uint32_t w = kSpanWords; w < kSpanWords + 8; ++w) EXPECT_EQ(kv6420_sim_memory(1, w), 0) << w;
  EXPECT_EQ(kv6420_sim_memory(1, kSpanWords - 1), (kSpanWords - 1) % 4096);
}

TEST_F(DirectMemoryTest, SinePatternsUseTheStatedConstantAndRounding) {
  EXPECT_EQ(Sine_16x(1), 0);
  for (uint32_t w : {0u, 1u, 2u, 5u, 1000001u, 16777207u}) {
    if (w == 3 || w == 11) continue;
    const double angle = 2.0 * 3.14159265358979 * static_cast<double>(2 * uint64_t{w}) * (1.0 / 32.0);
    const double level = 2047.0 * std::cos(angle) + 2047.0;
    EXPECT_EQ(kv6420_sim_memory(1, w), static_cast<uint16_t>(std::ceil(level))) << w;
  }
}

struct Stuck {
  uint32_t word;
  int bit, value;
};

// What one memory test step reads back from a word with these stuck bits.
uint16_t ReadBack(const std::vector<Stuck>& stuck, uint32_t word, uint16_t written) {
  for (const Stuck& s : stuck)
    if (s.word == word) written = static_cast<uint16_t>((written & ~(1u << s.bit)) | (s.value << s.bit));
  return written;
}

// MemTest's count worked out word by word for the words that have faults.
int32_t ExpectedMemTestErrors(const std::vector<Stuck>& stuck) {
  std::vector<uint32_t> words;
  for (const Stuck& s : stuck) words.push_back(s.word);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  int32_t errors = 0;
  for (uint32_t w : words) {
    kv6420::TestRandom random(1);
    uint16_t r = 0;
    for (uint32_t i = 0; i <= w; ++i) r = random.Next();
    for (uint16_t v : {uint16_t{0}, uint16_t{0xFFFF}, static_cast<uint16_t>(2 * w), r})
      errors += ReadBack(stuck, w, v) != v;
  }
  return errors;
}

void PrintTo(const std::vector<Stuck>& faults, std::ostream* os) {
  for (const Stuck& s : faults) *os << "stuck=" << s.word << ':' << s.bit << ':' << s.value << ' ';
}

class StuckBits : public DirectMemoryTest,
                  public ::testing::WithParamInterface<std::vector<Stuck>> {};

TEST_P(StuckBits, MemTestCountsEveryFailingStep) {
  std::string settings;
  for (const Stuck& s : GetParam())
    settings += (settings.empty() ? "" : ",") + std::string("stuck=") + std::to_string(s.word) + ":" +
                std::to_string(s.bit) + ":" + std::to_string(s.value);
  Open(settings);
  const int32_t expected = ExpectedMemTestErrors(GetParam());
  EXPECT_GT(expected, 0);
  EXPECT_EQ(MemTest(1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StuckBits,
    ::testing::Values(std::vector<Stuck>{{32769, 15, 0}},            // 0xFFFF fails; 2w = 2 passes
                      std::vector<Stuck>{{16384, 15, 0}},            // 2w = 0x8000 fails too
                      std::vector<Stuck>{{7, 0, 1}, {1000, 3, 1}},   // 0x0000 and 2w fail
                      std::vector<Stuck>{{16777207, 9, 1}, {16777207, 2, 0}}));

TEST_F(DirectMemoryTest, PatternTestsCountStuckWordsOnce) {
  Open("stuck=7:0:1,stuck=32769:15:0,stuck=16777210:0:1");  // the last lies past the span
  EXPECT_EQ(Zeros(1), 0);        // 2047 has bit 15 clear and bit 0 set
  EXPECT_EQ(PlacePoint(1), 1);   // word 7 must read 0
  EXPECT_EQ(PlacePoint3(1), 1);  // word 32769 must read 0xFFFF; word 7 must too, and does
  EXPECT_EQ(kv6420_sim_memory(1, 32769), 0x7FFF);
}

TEST_F(DirectMemoryTest, MemTestLeavesTheCallersRandomSequenceAlone) {
  srand(77);
  const int first = rand();
  srand(77);
  EXPECT_EQ(MemTest(1), 0);
  EXPECT_EQ(rand(), first);
}

}  // namespace
