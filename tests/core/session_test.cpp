// The card session's own work on simulated cards: samples from a caller's
// buffer, block writes of words, the start-up identifier.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/session.h"
#include "core/single_segment.h"
#include "core/waveform.h"
#include "sim_fixture.h"

namespace {

using namespace kv6420::core;

class SessionTest : public SimTest {
 protected:
  Session session;
};

// Channel 1's lane: sample 2k in word 11 of row k, 2k+1 in word 3.
int64_t Channel1Word(int64_t i) { return 64 + 16 * (i / 2) + (i % 2 == 0 ? 11 : 3); }

TEST_F(SessionTest, SamplesAreCheckedBeforeAnythingIsWritten) {
  ASSERT_EQ(session.Open(1), 0);
  Take();
  std::vector<uint16_t> samples(64, 100);
  samples[37] = 4096;
  try {
    session.LoadSamples({1, 1, false, true}, samples.data(), samples.size());
    ADD_FAILURE() << "4096 was taken";
  } catch (const rules::ArgumentError& e) {
    EXPECT_EQ(e.rule(), "sample value");
    EXPECT_EQ(std::string(e.what()).rfind("sample 37 is 4096", 0), 0u) << e.what();
  }
  std::vector<uint16_t> too_many(rules::kSegmentSamples.max + 1, 0);
  EXPECT_THROW(session.LoadSamples({1, 1, false, true}, too_many.data(), too_many.size()), rules::ArgumentError);
  EXPECT_TRUE(Take().empty()) << "the card was touched";

  samples[37] = 4095;
  session.LoadSamples({1, 1, false, true}, samples.data(), samples.size());
  EXPECT_EQ(kv6420_sim_memory(1, Channel1Word(37)), 4095);
}

TEST_F(SessionTest, StartupIdFallsBackToTheAlternative) {
  Configure("cards=1,id=0x11970313");
  EXPECT_EQ(session.SelectStartupId(), rules::kAlternativeCardId);
  EXPECT_EQ(kv6420_CountCards(), 1);
  Configure("cards=1");
  EXPECT_EQ(session.SelectStartupId(), rules::kDefaultCardId);
  EXPECT_EQ(kv6420_CountCards(), 1);
}

// One record per slot, kept by the session's own operations: what every
// front end reads back instead of keeping a copy.
TEST_F(SessionTest, EachCardKeepsItsOwnSettings) {
  EXPECT_FALSE(session.Settings(2).open);
  ASSERT_EQ(session.Open(1), 0);
  ASSERT_EQ(session.Open(2), 0);
  EXPECT_EQ(session.OpenSlots(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(session.Settings(1).serial, 0);  // not read until asked: a slow EEPROM read
  const int32_t serial = session.SerialNumber(1);
  EXPECT_EQ(serial, static_cast<int32_t>(kv6420_EEPROMReadDWord(1, rules::kSerialOffset)));
  EXPECT_EQ(session.Settings(1).serial, serial);
  session.SetClock(2, 75000000);
  session.SetAttenuation(2, 0b1010, 17);
  session.SetTriggerSource(2, true);
  session.SetDownloadMarkers(2, false);
  session.Run(2, true);
  const CardSettings two = session.Settings(2), one = session.Settings(1);
  EXPECT_EQ(two.clock, 75000000u);
  EXPECT_EQ(two.attenuator, (std::array<int, 4>{-1, 17, -1, 17}));
  EXPECT_TRUE(two.external_trigger);
  EXPECT_FALSE(two.markers);
  EXPECT_EQ(two.mode, RunMode::kExternalTrigger);
  EXPECT_EQ(session.TargetFor(2, 4).triggered, true);
  EXPECT_EQ(one.clock, 150000000u);
  EXPECT_EQ(one.mode, RunMode::kStopped);
  EXPECT_TRUE(one.markers);

  // Closing gives the slot back but does not stop the card.
  Take();
  ASSERT_EQ(session.Close(2), 0);
  EXPECT_FALSE(session.Settings(2).open);
  EXPECT_EQ(session.Settings(2).mode, RunMode::kExternalTrigger);
  EXPECT_EQ(session.OpenSlots(), (std::vector<int32_t>{1}));
}

// A refused value reaches nothing: the checks run before the first access.
TEST_F(SessionTest, RefusedSettingsTouchNoCard) {
  ASSERT_EQ(session.Open(1), 0);
  Take();
  EXPECT_THROW(session.SetClock(1, 1), rules::ArgumentError);
  EXPECT_THROW(session.SetAttenuation(1, 1u << 4, 3), rules::ArgumentError);
  EXPECT_THROW(session.SetAttenuation(1, 1, 64), rules::ArgumentError);
  EXPECT_THROW(session.RunTest(1, "NoSuchTest", 1), rules::ArgumentError);
  EXPECT_THROW(session.RunTest(1, "MemTest", 0), rules::ArgumentError);
  EXPECT_THROW(session.ReadWords(1, rules::MemoryWords() - 1, 2), rules::ArgumentError);
  const uint16_t words[2] = {1, 2};
  EXPECT_THROW(session.WriteWords(1, rules::MemoryWords() - 1, words, 2), rules::ArgumentError);
  EXPECT_THROW(session.WriteWord(1, rules::MemoryWords(), 5), rules::ArgumentError);
  EXPECT_THROW(session.WriteImage(1, MemoryImage{rules::MemoryWords() - 1, {1, 2}}), rules::ArgumentError);
  EXPECT_THROW(session.MakeSine({1, 1, false, true}, {5, 4096}), rules::ArgumentError);
  EXPECT_THROW(session.MakeSine({1, 1, false, true}, {32, 7}), rules::ArgumentError);
  EXPECT_TRUE(Take().empty()) << "the card was touched";
  EXPECT_EQ(session.Settings(1).clock, 150000000u);
  EXPECT_EQ(session.Settings(1).attenuator[0], -1);
}

// MAKE's one request: what every front end asks with, and what it makes.
TEST(MakeSineRequestTest, ChecksThenGivesTheSamplesAndPeriod) {
  struct Case {
    MakeSineRequest request;
    const char* refusal;  // nullptr: taken
    int32_t samples;
    double period;
  };
  const Case cases[] = {
      {{}, nullptr, 32768, 32},  // the tester's start-up choice
      {{4, 1048576, false}, nullptr, 1048448, 4},  // the whole buffer leaves room for the blocks
      {{64, 4096, true}, nullptr, 4096, SkewedDivisor(4096, 64)},
      {{5, 4096, false}, "sine divisor 5 is not one of 4, 8, 16, 32, 64", 0, 0},
      {{5, 7, false}, "sine divisor 5 is not one of", 0, 0},  // the divisor first, as the arguments come
      {{32, 7, false}, "MAKE samples: 7 is not 8 to 1048576 samples", 0, 0},
      {{32, 1048577, true}, "MAKE samples: 1048577 is not 8 to 1048576 samples", 0, 0},
  };
  for (const Case& c : cases) {
    const MakeSineRequest& r = c.request;
    SCOPED_TRACE(std::to_string(r.divisor) + ", " + std::to_string(r.length) + (r.skew ? ", skew" : ""));
    if (c.refusal != nullptr) {
      try {
        r.Check();
        ADD_FAILURE() << "taken";
      } catch (const rules::ArgumentError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
      }
      continue;
    }
    EXPECT_NO_THROW(r.Check());
    EXPECT_EQ(r.samples(), c.samples);
    EXPECT_EQ(r.period(), c.period);
  }
}

}  // namespace
