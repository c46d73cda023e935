// Single segments and chains in waveform memory, checked word by word in the
// simulated card's memory.
#include <numeric>

#include "memory_layout.h"
#include "sim_fixture.h"

namespace {

using kv6420::layout::LaneOf;

// The sequencing fields of a command row, read back nibble by nibble.
struct Fields {
  // Only the top two bits of the nibble in word 0 make up the end code: 0xC there reads as 3 and
  // 0x4 as 1.
  int end_code;
  // The repeat count has 14 bits. The other two have 18 and are block numbers, a word address
  // divided by 64, so 451 means word 28864.
  uint32_t repeat, next, loop;
  bool operator==(const Fields&) const = default;
};
// GoogleTest uses this to print both sides when a comparison of two Fields fails.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{end " << f.end_code << " repeat " << f.repeat << " next " << f.next << " loop "
            << f.loop << "}";
}

// A memory word holds a 12-bit sample with a sequencing nibble above it. Only that nibble is
// returned.
uint32_t Nib(uint32_t word) { return kv6420_sim_memory(1, word) >> 12; }

// Each field is scattered over the row and joined highest nibble first. For next = 451 = 0x1C3,
// words 7, 8 and 9 hold 1, 0xC and 3, while word 6 and the low bits of word 10 are 0. Words 3 and
// 11 carry no part of these fields and are not looked at.
Fields Decode(uint32_t row) {
  auto n = [&](int w) { return Nib(row + w); };
  return {static_cast<int>(n(0) >> 2), ((n(0) & 3) << 12) | (n(1) << 8) | (n(4) << 4) | n(5),
          ((n(10) & 3) << 16) | (n(6) << 12) | (n(7) << 8) | (n(8) << 4) | n(9),
          ((n(2) & 3) << 16) | (n(12) << 12) | (n(13) << 8) | (n(14) << 4) | n(15)};
}

// The three command rows ending at `end` all carry these fields.
void ExpectEnd(uint32_t end, Fields want) {
  // `end` is exclusive, the first word after the block. For 8256 the rows start at 8208, 8224 and
  // 8240.
  for (uint32_t row : {end - 48, end - 32, end - 16}) EXPECT_EQ(Decode(row), want) << "row " << row;
}

// The step of 37 is odd, so no value recurs within 4096 samples and a shifted sample shows up. The
// mask keeps the top nibble clear for the fields, and different seeds tell segments apart.
std::vector<uint16_t> Samples(size_t n, int seed) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>((i * 37 + seed) & 0xFFF);
  return v;
}

class SegmentTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    OpenSlots(1);
  }
};

TEST_F(SegmentTest, SingleSegmentOnChannelOneMatchesTheWorkedExample) {
  auto v = Samples(1024, 5);
  kv6420_CreateSingleSegment(1, 0x01, 1024, 0, v.data(), 0);
  auto t = Take();
  std::vector<kv6420_sim_access> mem;
  for (const auto& a : t)
    if (a.space == 2) mem.push_back(a);
  size_t writes = 0, reads = 0;
  for (const auto& a : mem) (Is(a, "W16", 2) ? writes : reads)++;
  // 64 lead words, 1024 samples and 6 field words: the three command rows each need just the end
  // code in word 0 and next = 1 in word 9.
  EXPECT_EQ(writes, 1094u);
  EXPECT_EQ(reads, 6u);
  // Trace offsets are in bytes, twice the word index. Byte 150 is word 75, which is word 11 of the
  // first data row at 64. The second sample goes to word 3 of that row.
  EXPECT_EQ(mem[0].offset, 150u);  // values[0]
  EXPECT_EQ(mem[1].offset, 134u);  // values[1]
  EXPECT_EQ(mem[2].offset, 182u);
  EXPECT_EQ(mem[3].offset, 166u);
  EXPECT_EQ(mem[1022].offset, 16502u);
  EXPECT_EQ(mem[1023].offset, 16486u);
  for (int r = 0; r < 6; ++r) {  // each field write preceded by a read of the word
    const auto& rd = mem[1024 + 64 + 2 * r];
    EXPECT_TRUE(Is(rd, "R16", 2));
    EXPECT_EQ(mem[1024 + 64 + 2 * r + 1].offset, rd.offset);
  }
  // The six read and write pairs follow the samples and the lead block. They handle word 0 of all
  // three rows, last row first (8240), and then word 9 of each, from 8249.
  EXPECT_EQ(mem[1088].offset, 16480u);
  EXPECT_EQ(mem[1094].offset, 16498u);
  for (uint32_t w = 0; w < 64; ++w) EXPECT_EQ(kv6420_sim_memory(1, w), 2047) << w;
  for (uint32_t w : {8240u, 8224u, 8208u}) EXPECT_EQ(Nib(w), 0xCu);
  for (uint32_t w : {8249u, 8233u, 8217u}) EXPECT_EQ(Nib(w), 0x1u);
  ExpectEnd(8256, {3, 0, 1, 0});
}

TEST_F(SegmentTest, TriggeredSingleSegmentEndsAfterItsTrailingBlock) {
  auto v = Samples(1024, 5);
  kv6420_CreateSingleSegment(1, 0x01, 1024, 0, v.data(), 1);
  auto writes = MemoryWrites();
  // Just three field writes here: next is 0, so only the end code in word 0 of each command row
  // has a nonzero nibble.
  ASSERT_EQ(writes.size(), 64u + 1024u + 64u + 3u);
  EXPECT_EQ(writes[0].first, 8256u);  // trailing block first
  EXPECT_EQ(writes[63].first, 8319u);
  // End code 3 gives the nibble 0xC, which sits above the trailing value 2047 = 0x7FF.
  for (uint32_t w : {8304u, 8288u, 8272u}) EXPECT_EQ(kv6420_sim_memory(1, w), 0xC7FF);
  ExpectEnd(8320, {3, 0, 0, 0});
  EXPECT_EQ(Decode(8240).end_code, 0);  // the data end is no command row here
}

struct LaneCase {
  // Bit ch - 1 selects channel ch, so 0x81 means channels 1 and 8.
  uint32_t mask;
  int n;
  int triggered;
};

void PrintTo(const LaneCase& c, std::ostream* os) {
  *os << "mask " << c.mask << " n " << c.n << (c.triggered ? " triggered" : "");
}

class SingleSegmentLanes : public SegmentTest, public ::testing::WithParamInterface<LaneCase> {};

TEST_P(SingleSegmentLanes, SelectedLanesHoldTheSamplesAndNothingElseChanges) {
  const LaneCase c = GetParam();
  // The top nibble is 0, so old contents cannot pass for a sequencing field when the end rows are
  // decoded.
  const uint16_t kOld = 0x0ABC;
  // A sample takes 8 words across the lanes, and data fills whole blocks of 64 words. For n =
  // 1020, 8160 words round down to 8128, which is 1016 samples. E is the end of the segment, with
  // the trailing block if there is one.
  const uint32_t L = (8 * c.n) & ~63u, E = 64 + L + (c.triggered ? 64 : 0);
  for (uint32_t w = 0; w < E + 256; ++w) kv6420_sim_set_memory(1, w, kOld);
  auto v = Samples(c.n, 11);
  kv6420_CreateSingleSegment(1, c.mask, c.n, 0, v.data(), c.triggered);

  for (uint32_t w = 0; w < 64; ++w) ASSERT_EQ(kv6420_sim_memory(1, w), 2047);
  for (uint32_t k = 0; k < L / 16; ++k) {
    for (int ch = 1; ch <= 8; ++ch) {
      const bool on = c.mask & (1u << (ch - 1));
      const uint32_t row = 64 + 16 * k;
      // A row holds two consecutive samples for each channel. The mask drops the top nibble
      // because the last three rows may carry fields there.
      EXPECT_EQ(kv6420_sim_memory(1, row + LaneOf(ch).first) & 0xFFF, on ? v[2 * k] : kOld);
      EXPECT_EQ(kv6420_sim_memory(1, row + LaneOf(ch).second) & 0xFFF, on ? v[2 * k + 1] : kOld);
    }
  }
  for (uint32_t w = 64 + L; w < 64 + L + 64; ++w)
    EXPECT_EQ(kv6420_sim_memory(1, w) & 0xFFF, c.triggered ? 2047 : kOld) << w;
  for (uint32_t w = E; w < E + 256; ++w) ASSERT_EQ(kv6420_sim_memory(1, w), kOld) << w;
  // Without a trigger the segment goes back to its data at block 1; with one it goes back to the
  // lead block at 0.
  ExpectEnd(E, {3, 0, c.triggered ? 0u : 1u, 0});
}

INSTANTIATE_TEST_SUITE_P(Masks, SingleSegmentLanes,
                         ::testing::Values(LaneCase{0x00, 64, 0}, LaneCase{0x01, 64, 0},
                                           LaneCase{0x80, 64, 0}, LaneCase{0xFF, 64, 0},
                                           LaneCase{0xFF, 1020, 0},  // rounds down to 1016
                                           LaneCase{0x81, 1020, 1}, LaneCase{0x01, 1024, 1}));

TEST_F(SegmentTest, RoundedLengthPutsTheLastDataRowAt8176) {
  auto v = Samples(1020, 3);
  kv6420_CreateSingleSegment(1, 0x01, 1020, 0, v.data(), 0);
  // 1016 samples fill 508 rows, numbered 0 to 507, and row 507 starts at 64 + 16 * 507 = 8176.
  EXPECT_EQ(Nib(8176), 0xCu);  // last data row carries the end fields
  EXPECT_EQ(kv6420_sim_memory(1, 64 + 16 * 507 + 11) & 0xFFF, v[1014]);
  EXPECT_EQ(kv6420_sim_memory(1, 64 + 16 * 508 + 11), 0);  // samples 1016.. are not written
}

TEST_F(SegmentTest, TwoSegmentChainMatchesTheWorkedExample) {
  auto v0 = Samples(3584, 1), v1 = Samples(3584, 2);
  SegmentDescriptor d[2] = {{0, v0.data(), 3584, 0, 2047, 2047, 0, 1},
                            {1, v1.data(), 3584, 0, 2047, 2047, 1, 0}};
  kv6420_CreateSegments(1, 0x01, 2, d);
  // Segment 0 has 3584 * 8 = 28672 data words, so its data ends at 28736 and segment 1 starts at
  // 28800. Its next is the data of segment 1, (28800 + 64) / 64 = 451.
  for (uint32_t row : {28688u, 28704u, 28720u}) {
    EXPECT_EQ(Nib(row), 0x4u);
    EXPECT_EQ(Nib(row + 7), 1u);
    EXPECT_EQ(Nib(row + 8), 0xCu);
    EXPECT_EQ(Nib(row + 9), 3u);
    EXPECT_EQ(Nib(row + 15), 1u);
  }
  ExpectEnd(28736, {1, 0, 451, 1});
  // The data of a triggered segment leads into its own trailing block, 57536 / 64 = 899. That
  // block then names the lead blocks: segment 0 at 0 as next and its own, 28800 / 64 = 450, as
  // loop.
  ExpectEnd(57536, {1, 0, 899, 451});
  ExpectEnd(57600, {3, 0, 0, 450});
  for (uint32_t w : {57552u, 57568u, 57584u}) EXPECT_EQ(kv6420_sim_memory(1, w), 0xC7FF);
  EXPECT_EQ(kv6420_sim_memory(1, 28800 + 64 + 11) & 0xFFF, v1[0]);
  EXPECT_EQ(kv6420_sim_memory(1, 57599), 0x2000 | 2047);  // trailing value under loop bits 3-0
  EXPECT_EQ(kv6420_sim_memory(1, 57600), 0);
}

// A chain of four with repeats, mixed trigger flags and a backward `next`.
class ChainTest : public SegmentTest {
 protected:
  void SetUp() override {
    SegmentTest::SetUp();
    // All sample vectors are built before the descriptors take pointers into them, and must stay
    // unchanged while d_ is in use.
    for (int i = 0; i < 4; ++i) samples_.push_back(Samples(lengths_[i], i));
    for (int i = 0; i < 4; ++i)
      d_[i] = {i, samples_[i].data(), lengths_[i], repeats_[i], 100 + i, 200 + i, trig_[i], next_[i]};
    uint32_t s = 0;
    for (int i = 0; i < 4; ++i) {
      S_[i] = s;
      // Each segment is its data plus a lead and a trailing block of 64 words, triggered or not.
      // The starts come to 0, 640, 832 and 33728.
      s += 8 * lengths_[i] + 128;
    }
  }
  // The fields every segment must carry, from the descriptors.
  void ExpectChain() {
    // Lengths must be in samples here, as for kv6420_CreateSegments.
    for (int i = 0; i < 4; ++i) {
      const uint32_t S = S_[i], L = 8 * d_[i].length, data_end = S + 64 + L;
      const uint32_t rep = static_cast<uint32_t>(d_[i].repeat) & 0x3FFF;
      const uint32_t next_start = S_[d_[i].next];
      SCOPED_TRACE("segment " + std::to_string(i));
      if (!d_[i].triggered) {
        // An untriggered segment skips the lead block of its successor. Segment 0 continues at
        // (640 + 64) / 64 = 11 and loops to block 1.
        ExpectEnd(data_end, {1, rep, (next_start + 64) / 64, (S + 64) / 64});
        EXPECT_EQ(kv6420_sim_memory(1, data_end + 63), static_cast<uint16_t>(d_[i].trail_value));
      } else {
        // The repeat count moves to the trailing block, so the data rows must show 0.
        ExpectEnd(data_end, {1, 0, data_end / 64, (S + 64) / 64});
        ExpectEnd(data_end + 64, {3, rep, next_start / 64, S / 64});
      }
      EXPECT_EQ(kv6420_sim_memory(1, S), static_cast<uint16_t>(d_[i].lead_value));
    }
  }
  // The 8 samples of segment 1 fill a single block of four rows, three of which are command rows.
  uint32_t lengths_[4] = {64, 8, 4096, 128};
  int32_t repeats_[4] = {5, 16383, 0x4007, 300};  // 0x4007 keeps only bits 0..13
  int32_t trig_[4] = {0, 1, 1, 0};
  int32_t next_[4] = {1, 0, 3, 2};
  std::vector<std::vector<uint16_t>> samples_;
  SegmentDescriptor d_[4];
  uint32_t S_[4];
};

TEST_F(ChainTest, EverySegmentCarriesItsOwnFields) {
  kv6420_CreateSegments(1, 0x21, 4, d_);
  ExpectChain();
  EXPECT_EQ(kv6420_sim_memory(1, S_[2] + 64 + 16 * 5 + LaneOf(6).second) & 0xFFF, samples_[2][11]);
}

TEST_F(ChainTest, UpdateRewritesFieldsWithNoTraceOfTheOldOnes) {
  // With every nibble set beforehand, fields that were only ORed in would keep stale bits and fail
  // the comparison.
  for (uint32_t w = 0; w < S_[3] + 8 * 128 + 128; ++w) kv6420_sim_set_memory(1, w, 0xF000);
  kv6420_CreateSegments(1, 0xFF, 4, d_);
  const uint16_t sample = kv6420_sim_memory(1, S_[2] + 64 + 11);
  for (int i = 0; i < 4; ++i) {
    d_[i].repeat = 3 * i + 1;
    d_[i].next = (i + 1) % 4;
    // kv6420_UpdateSegmentCmds takes lengths in words where kv6420_CreateSegments takes samples.
    // They are divided back before ExpectChain, which multiplies by 8 itself.
    d_[i].length *= 8;  // in words
  }
  kv6420_UpdateSegmentCmds(1, 0, 4, d_);
  for (int i = 0; i < 4; ++i) d_[i].length /= 8;
  ExpectChain();
  EXPECT_EQ(kv6420_sim_memory(1, S_[2] + 64 + 11), sample);  // samples untouched
}

TEST_F(SegmentTest, ChainLimitsTouchNothingOutsideTheCall) {
  auto v = Samples(64, 1);
  SegmentDescriptor d[2] = {{0, v.data(), 64, 0, 1, 2, 0, 1}, {1, v.data(), 64, 0, 1, 2, 0, 2}};
  kv6420_CreateSegments(1, 0x01, 2, d);  // next 2 names no segment: refused whole
  kv6420_CreateSegments(1, 0x01, 0, d);  // nothing to write; the bracket still runs
  kv6420_UpdateSegmentCmds(1, 0, 2, d);
  EXPECT_EQ(MemoryWrites().size(), 0u);
  kv6420_CreateSegments(1, 0x01, 0, d);
  // One bracket is expected: CTRL0 goes from its open value 0x0900 to 0x4900, with bit 14 set, and
  // back.
  EXPECT_EQ(CtrlWrites(), Ctrl0(1, {0x4900, 0x0900}));
}

TEST_F(SegmentTest, LengthsBeyondTheMemoryWriteOnlyWhatLiesInside) {
  // All samples are 1, so any channel 1 word that was reached reads 1, whichever sample landed
  // there.
  std::vector<uint16_t> v(2 * 2097152 + 64, 1);
  kv6420_CreateSingleSegment(1, 0x01, 2097152, 0, v.data(), 1);  // needs 64 words more than exist
  EXPECT_EQ(kv6420_sim_memory(1, 64 + 11), 1);
  EXPECT_EQ(kv6420_sim_memory(1, 16777200 + 11), 1);  // channel 1 in the last row of the memory
  for (int32_t n : {-8, -1, INT32_MIN, 0}) {
    kv6420_sim_trace_clear();
    kv6420_CreateSingleSegment(1, 0xFF, n, 0, v.data(), 0);
    auto writes = MemoryWrites();
    // Only the lead block; with n = 0 the end fields fall into it as well.
    EXPECT_EQ(writes.size(), n == 0 ? 64u + 6u : 64u) << n;
    // With n = 0 the data ends at word 64, so the command rows are 16, 32 and 48, inside the lead
    // block.
    for (auto [w, value] : writes) EXPECT_LT(w, 64u) << n;
  }
  kv6420_CleanSingleSegmentArea(1, 2097152);  // would run 64 words past the end
  EXPECT_EQ(kv6420_sim_memory(1, 16777215), 0);
}

TEST_F(SegmentTest, ImpossibleChainCountsAreRefusedUnwritten) {
  // Counts past the 32,768 one call takes, the largest of them where count + 1
  // wraps in 32-bit arithmetic: every descriptor is well formed, so only the
  // count can refuse them.
  auto v = Samples(8, 1);
  std::vector<SegmentDescriptor> d(32769);
  for (size_t i = 0; i < d.size(); ++i) d[i] = {static_cast<int32_t>(i), v.data(), 8, 1, 0, 0, 0, 0};
  // The second count is far larger than the array, so it has to be refused before the descriptors
  // are walked.
  for (uint32_t count : {32769u, 0xFFFFFFFFu}) {
    kv6420_CreateSegments(1, 0x01, count, d.data());
    kv6420_UpdateSegmentCmds(1, 0, count, d.data());
    EXPECT_EQ(MemoryWrites().size(), 0u) << count;
  }
  kv6420_sim_record(0);
  kv6420_CreateSegments(1, 0x01, 32768, d.data());  // the most one call takes is written
  // Eight samples make a segment of 64 + 128 = 192 words, so this is the first sample of the last
  // segment.
  EXPECT_EQ(kv6420_sim_memory(1, 32767u * 192 + 64 + 11), v[0]);
}

}  // namespace
