// The memory decoder on memory the library's own exports wrote on a
// simulated card, read back through the session as the front ends read it;
// then the same memory damaged as a worn card or a careless user leaves it.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/decoder.h"
#include "core/session.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_sim.h"
#include "memory_layout.h"

namespace {

using namespace kv6420::core;
using kv6420::layout::kMemoryWords;

// A stretch as a test states it; code 0: no end field.
struct Want {
  // Word addresses in card memory, with end exclusive, so one stretch ends where its neighbour
  // starts.
  int64_t start, end;
  StretchKind kind;
  int code = 0;
  uint32_t next = 0, loop = 0, repeat = 0;
  bool operator==(const Want&) const = default;
};

// GoogleTest finds this overload by argument lookup and uses it when a comparison fails; without
// it a mismatch would print as raw bytes. The fields are left out at code 0, where they are zero.
void PrintTo(const Want& w, std::ostream* os) {
  *os << "{" << w.start << ".." << w.end << " " << KindName(w.kind);
  if (w.code) *os << " code " << w.code << " next " << w.next << " loop " << w.loop << " repeat " << w.repeat;
  *os << "}";
}

// Reduces a program to what a test states. Fields are copied only where an end field was found, so
// other stretches keep code 0 and compare equal to a Want written with three values.
std::vector<Want> Stretches(const Program& p) {
  std::vector<Want> out;
  for (const Stretch& s : p.stretches) {
    Want w{s.start, s.end, s.kind};
    if (s.has_end) {
      w.code = s.fields.end_code;
      w.next = s.fields.next_block;
      w.loop = s.fields.loop_block;
      w.repeat = s.fields.repeat;
    }
    out.push_back(w);
  }
  return out;
}

// Keeps order and repeats, so the tests fix which findings come, how many and in what sequence.
std::vector<FindingKind> Kinds(const Program& p) {
  std::vector<FindingKind> k;
  for (const Finding& f : p.findings) k.push_back(f.kind);
  return k;
}

std::string Describe(const Program& p) {
  std::string s;
  for (const Finding& f : p.findings) s += std::string(FindingName(f.kind)) + " @" + std::to_string(f.word) + ": " + f.text + "\n";
  return s;
}

// With seed 5 the values run 5, 42, 79 and so on, wrapping at i = 111: 4107 + 5 = 4112 becomes 16.
// The step 37 is odd, so no value recurs within 4096 samples and a shifted or swapped lane shows.
// Bits 12 to 15 stay clear, so the samples bring in no side nibble of their own.
std::vector<uint16_t> Ramp(size_t n, int seed) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>((i * 37 + seed) & 0xFFF);
  return v;
}

class DecoderTest : public ::testing::Test {
 protected:
  // The simulated card is configured anew for each test; several of them count on untouched memory
  // reading as zeros.
  void SetUp() override {
    ASSERT_EQ(kv6420_sim_configure("cards=1"), 0) << kv6420_sim_error();
    ASSERT_EQ(session_.Open(1), 0);
  }
  void TearDown() override { session_.Close(1); }

  // Reads [from, to) of card 1 through the library and decodes it.
  Program DecodeCard(int64_t from = 0, int64_t to = 131072) {
    // Kept in the fixture because readers such as ChannelSamples work on the image, not on the
    // decoded Program.
    image_ = session_.ReadImage(1, from, to);
    return Decode(image_);
  }
  // ORs a side nibble into all three copies of a command row word, as a
  // stray write would, through the library.
  void SetNibble(int64_t end, int word, uint8_t nibble) {
    for (int r = 0; r < 3; ++r) {
      const int64_t w = kv6420::layout::CommandRow(end, r) + word;
      // The low 12 bits, a sample's value, stay as they are, and the nibble takes the place of
      // bits 12 to 15. With nibble 0xC a stored 3 becomes C, which is how next block 0x1C3 (451)
      // turns into 0x1CC (460) in the test below.
      session_.WriteWord(1, w, static_cast<uint16_t>((kv6420_ReadPoint(1, 0, static_cast<int32_t>(w)) & 0x0FFF) | (nibble << 12)));
    }
  }

  Session session_;
  MemoryImage image_;
};

// ---- single segments

struct SingleCase {
  const char* name;
  // Bit 0 selects channel 1, bit 7 channel 8.
  uint32_t mask;
  int32_t n;
  bool triggered;
};

void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

class SingleSegments : public DecoderTest, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(SingleSegments, DecodeToLeadDataAndTrailingWithTheirLanes) {
  const SingleCase& c = GetParam();
  const std::vector<uint16_t> v = Ramp(static_cast<size_t>(c.n), 5);
  session_.Download({1, c.mask, c.triggered, true}, v.data(), c.n);
  const Program p = DecodeCard();

  // Data takes 8 words per sample and is cut down to whole blocks of 64. For n = 1020 that is 8160
  // words, cut to 8128, so 1016 samples per channel remain; for 1024 nothing is lost.
  const int64_t L = (8 * c.n) & ~63;
  std::vector<Want> want{{0, 64, StretchKind::kLead}};
  if (c.triggered) {
    want.push_back({64, 64 + L, StretchKind::kData});
    // In a triggered segment the data has no end field and the trailing block carries it. Pointers
    // count blocks of 64 words, so next block 0 is the lead at word 0.
    want.push_back({64 + L, 128 + L, StretchKind::kTrailing, 3, 0, 0, 0});
  } else {
    // A looping segment ends in its data, with no trailing block. Next block 1 is word 64, the
    // start of the data, so the lead is not played again.
    want.push_back({64, 64 + L, StretchKind::kData, 3, 1, 0, 0});
  }
  EXPECT_EQ(Stretches(p), want);
  EXPECT_TRUE(p.findings.empty()) << Describe(p);
  ASSERT_EQ(p.segments.size(), 1u);
  const Segment& seg = p.segments[0];
  EXPECT_EQ(seg.triggered, c.triggered);
  EXPECT_EQ(seg.samples_per_channel(), L / 8);
  EXPECT_EQ(seg.lead_value, 2047);
  if (c.triggered) {
    EXPECT_EQ(seg.trail_value, 2047);
  }
  EXPECT_EQ(p.play_order, std::vector<int>{0});
  EXPECT_EQ(p.returns_to, 0);

  // Every lane back out in play order: the samples where the mask selects
  // the channel, the fresh card's zeros elsewhere.
  const auto lanes = AllChannelSamples(image_, seg.data_start, seg.data_end);
  // Only the first L / 8 samples can be expected back: in the rounded case the last 4 of the 1020
  // sent never reach the card.
  const std::vector<uint16_t> sent(v.begin(), v.begin() + L / 8), none(static_cast<size_t>(L / 8), 0);
  for (int ch = 1; ch <= 8; ++ch) {
    const bool on = c.mask & (1u << (ch - 1));
    EXPECT_EQ(lanes[ch - 1], on ? sent : none) << "channel " << ch;
    // The reader for one channel and the reader for all eight must agree, on unselected channels
    // as well.
    EXPECT_EQ(ChannelSamples(image_, seg.data_start, seg.data_end, ch), lanes[ch - 1]) << "channel " << ch;
  }
  // The first data row carries the markers.
  const Stretch& data = p.stretches[1];
  // Index 1 is the data in both shapes, as the lead always comes first.
  ASSERT_EQ(data.marker_rows, 1);
  EXPECT_EQ(data.markers[0].row, 64);
  EXPECT_EQ(data.markers[0].first, 0xF);
  // Words 64 to 96 are two rows of 16, with one byte of marker nibbles for each: the first row is
  // marked, the second is not.
  EXPECT_EQ(RowMarkerNibbles(image_, 64, 96), (std::vector<uint8_t>{0xFF, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Downloads, SingleSegments,
                         ::testing::Values(SingleCase{"ch1_looping", 0x01, 1024, false},
                                           SingleCase{"ch1_triggered", 0x01, 1024, true},
                                           SingleCase{"all_looping", 0xFF, 4096, false},
                                           SingleCase{"all_triggered_rounded", 0xFF, 1020, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- chains

TEST_F(DecoderTest, TwoSegmentChainIsTheWorkedExample) {
  session_.TwoSegmentSetUp();
  const Program p = DecodeCard();
  // Dividing by 64 gives the block numbers: 28800 is block 450, the second lead; 28864 is 451, the
  // second data; 57536 is 899, the second trailing. So the first data goes on to 451 and loops to
  // itself at 1, and the second goes on to its own trailing, which loops to 450 and leaves for 0.
  EXPECT_EQ(Stretches(p), (std::vector<Want>{{0, 64, StretchKind::kLead},
                                             {64, 28736, StretchKind::kData, 1, 451, 1, 0},
                                             {28736, 28800, StretchKind::kTrailing},
                                             {28800, 28864, StretchKind::kLead},
                                             {28864, 57536, StretchKind::kData, 1, 899, 451, 0},
                                             {57536, 57600, StretchKind::kTrailing, 3, 0, 450, 0}}));
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.segments[1].start, 28800);
  EXPECT_TRUE(p.segments[1].triggered);
  EXPECT_FALSE(p.segments[0].triggered);
  EXPECT_EQ(p.segments[0].next_segment, 1);
  EXPECT_EQ(p.segments[1].next_segment, 0);
  EXPECT_EQ(p.play_order, (std::vector<int>{0, 1}));
  EXPECT_EQ(p.returns_to, 0);
  EXPECT_TRUE(p.findings.empty()) << Describe(p);
  // The two segments hold different waves, 28672 / 8 = 3584 samples each, so reading the wrong one
  // would show.
  EXPECT_EQ(ChannelSamples(image_, 28864, 57536, 1), MakeCosine(3584, 8));
  EXPECT_EQ(ChannelSamples(image_, 64, 28736, 1), MakeCosine(3584, 16));
}

struct ChainCase {
  const char* name;
  // The index of the segment that follows each of the four, as handed to the library.
  int32_t next[4];
  std::vector<int> play;
  // The segment that play goes back to after the last one in play, which need not be the first.
  int returns_to;
  std::vector<FindingKind> findings;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class Chains : public DecoderTest, public ::testing::WithParamInterface<ChainCase> {};

// Four segments with repeats, mixed trigger flags and lengths, on channels 1 and 6.
TEST_P(Chains, FollowTheNextBlocks) {
  const ChainCase& c = GetParam();
  // With 8 words per sample and 128 for lead and trailing, the segments start at 0, 640, 832 and
  // 33728. The 8-sample segment has just one block of data.
  const uint32_t lengths[4] = {64, 8, 4096, 128};
  const int32_t repeats[4] = {5, 16383, 0x4007, 300};  // 0x4007 keeps bits 0..13
  const int32_t trig[4] = {0, 1, 1, 0};
  // The descriptors keep pointers into these inner vectors. Growth of the outer vector moves them
  // without moving their buffers, so pointers taken in earlier rounds stay valid.
  std::vector<std::vector<uint16_t>> samples;
  SegmentDescriptor d[4];
  for (int i = 0; i < 4; ++i) {
    samples.push_back(Ramp(lengths[i], i));
    d[i] = {i, samples[i].data(), lengths[i], repeats[i], 100 + i, 200 + i, trig[i], c.next[i]};
  }
  kv6420_CreateSegments(1, 0x21, 4, d);
  const Program p = DecodeCard();

  // Segments are found from memory and not by following play, so the split case must give four as
  // well.
  ASSERT_EQ(p.segments.size(), 4u) << Describe(p);
  int64_t S = 0;
  for (int i = 0; i < 4; ++i) {
    const Segment& seg = p.segments[static_cast<size_t>(i)];
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(seg.start, S);
    EXPECT_EQ(seg.samples_per_channel(), lengths[i]);
    EXPECT_EQ(seg.triggered, trig[i] != 0);
    EXPECT_EQ(seg.lead_value, 100 + i);
    EXPECT_EQ(seg.trail_value, 200 + i);
    // The end field that leads out of the segment holds the repeat count, cut to 14 bits: 0x4007
    // comes back as 7, while 16383 is the largest that fits.
    EXPECT_EQ(p.stretches[static_cast<size_t>(seg.leaving)].fields.repeat, static_cast<uint32_t>(repeats[i]) & 0x3FFF);
    EXPECT_EQ(seg.next_segment, c.next[i]);
    EXPECT_EQ(ChannelSamples(image_, seg.data_start, seg.data_end, 6), samples[i]);
    S += 8 * lengths[i] + 128;
  }
  EXPECT_EQ(p.play_order, c.play);
  EXPECT_EQ(p.returns_to, c.returns_to);
  EXPECT_EQ(Kinds(p), c.findings) << Describe(p);
  // Even kNeverReturns and kNotPlayed are no errors here, because the pointers all lead to real
  // segments; in the damaged chain below kNeverReturns is one.
  EXPECT_FALSE(p.HasErrors()) << Describe(p);
}

// Traced for the backward case: 0 leads to 2, 2 to 1, 1 to 3 and 3 back to 0. In the intro case 3
// leads to 1, so segment 0 plays once. In the split case 0 and 1 form a ring that 2 and 3 are
// never reached from, one finding for each.
INSTANTIATE_TEST_SUITE_P(
    Nexts, Chains,
    ::testing::Values(ChainCase{"ring", {1, 2, 3, 0}, {0, 1, 2, 3}, 0, {}},
                      ChainCase{"backward", {2, 3, 1, 0}, {0, 2, 1, 3}, 0, {}},
                      ChainCase{"intro", {1, 2, 3, 1}, {0, 1, 2, 3}, 1, {FindingKind::kNeverReturns}},
                      ChainCase{"split", {1, 0, 3, 2}, {0, 1}, 0, {FindingKind::kNotPlayed, FindingKind::kNotPlayed}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- damaged memory

struct StuckCase {
  const char* name;
  uint32_t word;  // in one copy only
  int bit, value;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckCopy : public DecoderTest, public ::testing::WithParamInterface<StuckCase> {};

// A worn cell in one copy of a command row: the copies disagree there, and
// the two that agree still give the fields.
TEST_P(StuckCopy, IsFoundAndOutvoted) {
  const StuckCase& c = GetParam();
  // The cell must be stuck before the download, so that the library's own write meets it.
  ASSERT_EQ(kv6420_sim_set_stuck(1, c.word, c.bit, c.value), 0);
  session_.TwoSegmentSetUp();
  const Program p = DecodeCard();
  ASSERT_EQ(Kinds(p), std::vector<FindingKind>{FindingKind::kCopiesDisagree}) << Describe(p);
  EXPECT_EQ(p.findings[0].word, c.word);
  EXPECT_TRUE(p.findings[0].error);
  // These are the values of the undamaged chain: stretch 1 is the first data and stretch 5 the
  // second trailing.
  EXPECT_EQ(p.stretches[1].fields.next_block, 451u);
  EXPECT_EQ(p.stretches[5].fields.loop_block, 450u);
  EXPECT_EQ(p.stretches[5].fields.end_code, 3);
  EXPECT_EQ(p.play_order, (std::vector<int>{0, 1}));
  const Stretch& hit = p.stretches[static_cast<size_t>(p.StretchAt(c.word))];
  EXPECT_FALSE(hit.fields.copies_agree);
}

// The rows named are copies of command rows: 28688 and 28704 are the first and second before
// 28736, and 57584 is the last before 57600. A stuck value has to be the opposite of what the
// download writes there, or the copies would still agree.
INSTANTIATE_TEST_SUITE_P(Cells, StuckCopy,
                         ::testing::Values(StuckCase{"next_bit_first_copy", 28688 + 8, 12, 1},
                                           StuckCase{"end_code_middle_copy", 28704, 14, 0},
                                           StuckCase{"loop_bit_last_trailing_copy", 57584 + 15, 12, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecoderTest, NextBlockIntoTheMiddleOfDataIsFound) {
  session_.TwoSegmentSetUp();
  SetNibble(28736, 9, 0xC);  // next block 451 -> 460, inside the second segment's data
  const Program p = DecodeCard();
  EXPECT_EQ(p.stretches[1].fields.next_block, 460u);
  ASSERT_EQ(Kinds(p), (std::vector<FindingKind>{FindingKind::kPointsNowhere, FindingKind::kNeverReturns,
                                                FindingKind::kNotPlayed}))
      << Describe(p);
  // One bad pointer gives three findings, and the first is placed at the first copy of the command
  // row that holds it. Block 460 is word 29440, between 28864 and 57536.
  EXPECT_EQ(p.findings[0].word, 28688);
  EXPECT_NE(p.findings[0].text.find("inside the data of segment 2"), std::string::npos) << p.findings[0].text;
  EXPECT_TRUE(p.findings[0].error);
  EXPECT_TRUE(p.findings[1].error);
  EXPECT_EQ(p.play_order, std::vector<int>{0});
  // -1 stands for play that goes back to no segment, as it breaks off after segment 0.
  EXPECT_EQ(p.returns_to, -1);
}

TEST_F(DecoderTest, MemoryClearedFromTheLastEndFieldOnLeavesDataWithNoEnd) {
  session_.TwoSegmentSetUp();
  // 57488 is the first command row of the second data, 48 words before its end at 57536. Zeros
  // from there on wipe its three copies and the trailing block with the last end field.
  MemoryImage zeros{57488, std::vector<uint16_t>(static_cast<size_t>(kMemoryWords - 57488), 0)};
  session_.WriteImage(1, zeros);
  // Reads the whole memory instead of the default range, since the finding is about data running
  // on to the very end.
  const Program p = DecodeCard(0, kMemoryWords);
  ASSERT_EQ(Kinds(p), (std::vector<FindingKind>{FindingKind::kEndMissing, FindingKind::kNeverReturns})) << Describe(p);
  EXPECT_EQ(p.findings[0].word, 28800);
  EXPECT_NE(p.findings[0].text.find("before the memory ends"), std::string::npos) << p.findings[0].text;
  EXPECT_TRUE(p.findings[0].error);
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.segments[1].data_end, kMemoryWords);
  EXPECT_EQ(p.play_order, (std::vector<int>{0, 1}));
}

TEST_F(DecoderTest, ValuesAbove4095AreFoundPerChannel) {
  std::vector<uint16_t> v = Ramp(1024, 1);
  // Bits above 11 do not belong to a sample. Both values go to channel 3 and are reported as one
  // finding that counts 2, placed at the first of them.
  v[100] = 0x1234;
  v[101] = 0x8001;
  session_.Download({1, 0x04, false, false}, v.data(), 1024);
  const Program p = DecodeCard();
  ASSERT_EQ(Kinds(p), std::vector<FindingKind>{FindingKind::kAbove4095}) << Describe(p);
  EXPECT_EQ(p.findings[0].word, 64 + 16 * 50 + 9);  // channel 3, sample 100
  EXPECT_NE(p.findings[0].text.find("channel 3 holds 2 values"), std::string::npos) << p.findings[0].text;
  // The reader gives back the low 12 bits only, so 0x1234 is read as 0x234.
  EXPECT_EQ(ChannelSamples(image_, 64, 64 + 8192, 3)[100], 0x234);
}

// Channel 4's odd samples share word 0 of each row with the end code: two
// values above 4095 in one block's command rows, with different end codes
// and a row between without one, are no end field.
TEST_F(DecoderTest, AnEndCodeInOneRowAloneEndsNothing) {
  std::vector<uint16_t> v = Ramp(1024, 2);
  // A row holds two samples per channel, so sample 35 is in row 17, at 64 + 17 * 16 = 336, and
  // sample 39 in row 19, at 368. The command row between them, at 352, stays without a code.
  v[35] |= 0x4000;  // word 0 of the row at 336, the block at 320's first command row
  v[39] |= 0x1000;  // word 0 of the row at 368, its last
  session_.Download({1, 0x08, false, false}, v.data(), 1024);
  const Program p = DecodeCard();
  ASSERT_EQ(p.segments.size(), 1u) << Describe(p);
  // Had the block been taken for an end, the segment would stop at word 384 with 40 samples.
  EXPECT_EQ(p.segments[0].samples_per_channel(), 1024);
  EXPECT_EQ(Kinds(p), std::vector<FindingKind>{FindingKind::kAbove4095}) << Describe(p);
}

TEST_F(DecoderTest, BlankMemoryHoldsNoProgram) {
  const Program p = DecodeCard(0, 4096);
  EXPECT_TRUE(p.stretches.empty());
  EXPECT_EQ(Kinds(p), std::vector<FindingKind>{FindingKind::kNoProgram});
}

// A range decoded on its own: pointers that leave it are noted, not errors.
TEST_F(DecoderTest, RangeHoldingOneSegmentOfAChain) {
  session_.TwoSegmentSetUp();
  const Program p = DecodeCard(28800, 57600);
  ASSERT_EQ(p.segments.size(), 1u) << Describe(p);
  // Positions are words of card memory, not offsets into the range that was read.
  EXPECT_EQ(p.segments[0].start, 28800);
  EXPECT_EQ(p.segments[0].samples_per_channel(), 3584);
  EXPECT_TRUE(p.segments[0].triggered);
  EXPECT_FALSE(p.HasErrors()) << Describe(p);
  // The trailing block leads to block 0, outside the range, and that must be noted without
  // counting as an error.
  EXPECT_FALSE(p.findings.empty());
}

TEST_F(DecoderTest, WriteImageRefusesWordsPastTheMemoryAndWritesNone) {
  // Puts a known value in the last word, so that a partial write would show there.
  session_.WriteWord(1, kMemoryWords - 1, 0x1234);
  // Starts two words before the end with three words to write, so only the third is too many.
  MemoryImage image{kMemoryWords - 2, {1, 2, 3}};
  EXPECT_THROW(session_.WriteImage(1, image), std::invalid_argument);
  // Still zero: the length is checked before the first word goes out, so even the words that would
  // fit are held back.
  EXPECT_EQ(kv6420_sim_memory(1, kMemoryWords - 2), 0);
  EXPECT_EQ(kv6420_sim_memory(1, kMemoryWords - 1), 0x1234);
  // Two words now end exactly at the end of the memory, which is allowed.
  image.words.pop_back();
  session_.WriteImage(1, image);
  EXPECT_EQ(kv6420_sim_memory(1, kMemoryWords - 2), 1);
  EXPECT_EQ(kv6420_sim_memory(1, kMemoryWords - 1), 2);
}

}  // namespace
