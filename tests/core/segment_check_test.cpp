// A single segment's download checked through the decoder: side bits left in
// the lanes it does not write (by a memory test, or planted here as one would
// leave them) must show, although every word the download wrote reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/segment_check.h"
#include "core/session.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_sim.h"
#include "memory_layout.h"

namespace {

using namespace kv6420::core;
using kv6420::layout::CommandRow;

std::string Joined(const ProgramCheck& c) {
  std::string s;
  for (const std::string& o : c.obstacles) s += o + "\n";
  return s;
}

class SegmentCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kv6420_sim_configure("cards=1"), 0) << kv6420_sim_error();
    ASSERT_EQ(session_.Open(1), 0);
    samples_ = MakeCosine(kSamples, 16);
  }
  void TearDown() override { session_.Close(1); }

  SegmentVerify DownloadAndVerify(const Target& to) {
    session_.Download(to, samples_.data(), kSamples);
    return VerifySingleSegment(session_, to, kSamples, {{to.channels, samples_.data()}});
  }

  static constexpr int32_t kSamples = 1024;  // data words 64 .. 8255
  Session session_;
  std::vector<uint16_t> samples_;
};

// Side bits left before the download where it does not write; each case says
// what the check must name.
struct Leftover {
  const char* name;
  Target to;
  std::vector<std::pair<uint32_t, uint16_t>> words;  // word, value planted
  const char* says;  // "" : the area holds exactly the program
};

void PrintTo(const Leftover& c, std::ostream* os) { *os << c.name; }

class Leftovers : public SegmentCheckTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(Leftovers, AreNamedWhileTheWrittenWordsReadBack) {
  const Leftover& c = GetParam();
  for (const auto& [word, value] : c.words) kv6420_sim_set_memory(1, word, value);
  const SegmentVerify v = DownloadAndVerify(c.to);
  ASSERT_EQ(v.lanes.size(), 1u);
  EXPECT_TRUE(v.lanes[0].ok()) << "the written words read back in every case";
  EXPECT_EQ(v.program.end, c.to.triggered ? 64 + 8192 + 64 : 64 + 8192);
  if (*c.says == '\0') {
    EXPECT_TRUE(v.ok()) << Joined(v.program);
    EXPECT_EQ(v.program.segments, 1);
    return;
  }
  EXPECT_FALSE(v.ok());
  EXPECT_NE(Joined(v.program).find(c.says), std::string::npos) << Joined(v.program);
}

// Data end of the 1,024-sample segment: its command rows are at 8208, 8224, 8240.
constexpr uint32_t kEnd = 64 + 8192;
const Target kCh1{1, 0x01, false, true};
const Target kCh2NoMarker{1, 0x02, false, false};

INSTANTIATE_TEST_SUITE_P(
    SingleSegment, Leftovers,
    ::testing::Values(
        Leftover{"clean", kCh1, {}, ""},
        Leftover{"clean_triggered_all_lanes", {1, 0xFF, true, true}, {}, ""},
        // Channel 5's lane (word 15) of data row 10.
        Leftover{"lane_side_bits", kCh1, {{64 + 16 * 10 + 15, 0x1800}}, "channel 5 holds 1 value above 4095"},
        // Loop block bits 3-0 (word 15) in all three command rows.
        Leftover{"loop_block",
                 kCh1,
                 {{CommandRow(kEnd, 0) + 15, 0x1000}, {CommandRow(kEnd, 1) + 15, 0x1000}, {CommandRow(kEnd, 2) + 15, 0x1000}},
                 "the end field at word 8,208 reads end code 11, next block 1, loop block 1, repeat 0; the download "
                 "means end code 11, next block 1, loop block 0, repeat 0"},
        // Repeat bits 13-12 share word 0 with the end code the download ORs in.
        Leftover{"repeat_under_the_end_code",
                 kCh1,
                 {{CommandRow(kEnd, 0), 0x1000}, {CommandRow(kEnd, 1), 0x1000}, {CommandRow(kEnd, 2), 0x1000}},
                 "repeat 4,096"},
        // Channel 1 is not written: its lanes carry the marker nibbles.
        Leftover{"stray_marker", kCh2NoMarker, {{64 + 16 * 5 + 3, 0x5123}}, "1 row carries marker bits the download "
                                                                           "did not set, the first at word 144 (5/0)"},
        Leftover{"marker_row_without_markers", kCh2NoMarker, {{64 + 11, 0xF000}}, "the first at word 64 (0/F)"},
        // An end field (code 11, two of three rows) inside the data, in channel 4's lane.
        Leftover{"end_field_in_the_data",
                 kCh1,
                 {{64 + 4096 - 48, 0xC000}, {64 + 4096 - 32, 0xC000}},
                 "decode as 2 segments, not one: 1 end field the download did not write (command rows at words 4,112)"}));

// What the user met: a memory test, then a download on one channel.
// Every word the download wrote reads back, yet the program is junk; the
// area cleaned for the segment first, the same download is exactly it.
// A download over another segment keeps that one's end fields too.
TEST_F(SegmentCheckTest, AMemoryTestLeavesJunkUnderADownloadUntilTheAreaIsCleaned) {
  EXPECT_EQ(MemTest(1), 0);
  SegmentVerify v = DownloadAndVerify(kCh1);
  EXPECT_TRUE(v.lanes[0].ok());
  EXPECT_FALSE(v.program.ok());
  EXPECT_GT(v.program.segments, 1) << Joined(v.program);
  EXPECT_GT(v.program.obstacles_total, static_cast<int64_t>(v.program.obstacles.size()));
  EXPECT_EQ(v.program.obstacles.size(), kMaxObstaclesKept);

  session_.CleanSegmentArea(1, kSamples);
  // The clean reaches past a triggered segment's trailing block and no further.
  EXPECT_EQ(kv6420_sim_memory(1, 8319), 0);
  EXPECT_NE(kv6420_sim_memory(1, 8320), 0);
  v = DownloadAndVerify(kCh1);
  EXPECT_TRUE(v.ok()) << Joined(v.program);
  // The same samples, now triggered: the looping segment's end field stays
  // in the data's last rows and ends the data early.
  const Target triggered{1, 0x01, true, true};
  v = DownloadAndVerify(triggered);
  EXPECT_TRUE(v.lanes[0].ok());
  EXPECT_NE(Joined(v.program).find("(command rows at words 8,208)"), std::string::npos) << Joined(v.program);
  session_.CleanSegmentArea(1, kSamples);
  v = DownloadAndVerify(triggered);
  EXPECT_TRUE(v.ok()) << Joined(v.program);
}

TEST_F(SegmentCheckTest, AnImageThatDoesNotHoldTheAreaIsNoPass) {
  const MemoryImage part = session_.ReadImage(1, 0, 4096);
  const ProgramCheck c = VerifySingleSegment(part, kCh1, kSamples, {{kCh1.channels, samples_.data()}}).program;
  EXPECT_FALSE(c.ok());
  EXPECT_NE(Joined(c).find("words 0 to 8,255 were not all read"), std::string::npos) << Joined(c);
}

// A bit that reads back as it was not written, in a word the download
// writes: the lane check names the first such word, and a sample word among
// the sample words (its 12 sample bits, with the word read). A stuck bit in
// a lane the download does not write is no difference of the download.
struct StuckBit {
  const char* name;
  Target to;
  uint32_t word;
  int bit, value;  // the bit reads `value` whatever is written
  bool differs, sample;
};

void PrintTo(const StuckBit& c, std::ostream* os) { *os << c.name; }

class StuckBits : public SegmentCheckTest, public ::testing::WithParamInterface<StuckBit> {};

TEST_P(StuckBits, AreNamedByTheLaneCheck) {
  const StuckBit& c = GetParam();
  ASSERT_EQ(kv6420_sim_set_stuck(1, c.word, c.bit, c.value), 0);
  const std::vector<uint16_t> samples(kSamples, 0x0800);  // bit 11 set; the blocks' 2047 has it clear
  session_.Download(c.to, samples.data(), kSamples);
  const SegmentVerify v = VerifySingleSegment(session_, c.to, kSamples, {{c.to.channels, samples.data()}});
  ASSERT_EQ(v.lanes.size(), 1u);
  const Verify& lane = v.lanes[0];
  EXPECT_EQ(lane.differences, c.differs ? 1 : 0);
  EXPECT_EQ(lane.first_difference, c.differs ? int64_t{c.word} : -1);
  ASSERT_EQ(lane.samples.size(), c.sample ? 1u : 0u);
  if (c.sample) {
    EXPECT_EQ(lane.samples[0].word, c.word);
    EXPECT_EQ(lane.samples[0].written, 0x0800);
    EXPECT_EQ(lane.samples[0].read, 0);
    EXPECT_EQ(DescribeDifferences(lane), "1 of " + std::to_string(lane.compared) + " words differ; the first at word " +
                                             std::to_string(c.word) + " reads 0000, written 0800");
  }
}

// Channel 8's lanes are words 12 and 4 of a row: word 4 of row 5 holds its sample 11.
INSTANTIATE_TEST_SUITE_P(
    SingleSegment, StuckBits,
    ::testing::Values(
        StuckBit{"sample_of_the_second_channel", {1, 0x81, true, true}, 64 + 16 * 5 + 4, 11, 0, true, true},
        StuckBit{"lead_block", kCh1, 10, 11, 1, true, false},
        StuckBit{"trailing_block", {1, 0x01, true, false}, kEnd + 5, 11, 1, true, false},
        StuckBit{"lane_not_written", kCh1, 64 + 16 * 5 + 4, 11, 1, false, false}));

}  // namespace
