// The card session's own work on simulated cards: samples from a caller's
// buffer, block writes of words, the start-up identifier.
#include <gtest/gtest.h>

#include <vector>

#include "core/session.h"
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
  OpenSlots(1);
  std::vector<uint16_t> samples(64, 100);
  samples[37] = 4096;
  try {
    session.LoadSamples({1, 1, false, true}, samples.data(), samples.size(), false);
    ADD_FAILURE() << "4096 was taken";
  } catch (const SampleError& e) {
    EXPECT_EQ(e.index, 37u);
  }
  std::vector<uint16_t> too_many(kMaxSegmentSamples + 1, 0);
  EXPECT_THROW(session.LoadSamples({1, 1, false, true}, too_many.data(), too_many.size(), false), SampleError);
  EXPECT_TRUE(Take().empty()) << "the card was touched";

  samples[37] = 4095;
  EXPECT_TRUE(session.LoadSamples({1, 1, false, true}, samples.data(), samples.size(), true).empty());
  EXPECT_EQ(kv6420_sim_memory(1, Channel1Word(37)), 4095);
}

TEST_F(SessionTest, VerifyNamesTheWordsThatDoNotReadBack) {
  Configure("cards=1,stuck=" + std::to_string(Channel1Word(5)) + ":2:0");
  OpenSlots(1);
  std::vector<uint16_t> samples(16, 7);  // bit 2 set in every sample
  const std::vector<WordMismatch> m = session.LoadSamples({1, 1, false, false}, samples.data(), samples.size(), true);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].word, Channel1Word(5));
  EXPECT_EQ(m[0].written, 7);
  EXPECT_EQ(m[0].read, 3);
}

TEST_F(SessionTest, StartupIdFallsBackToTheAlternative) {
  Configure("cards=1,id=0x11970313");
  EXPECT_EQ(session.SelectStartupId(), kAlternativeCardId);
  EXPECT_EQ(kv6420_CountCards(), 1);
  Configure("cards=1");
  EXPECT_EQ(session.SelectStartupId(), kDefaultCardId);
  EXPECT_EQ(kv6420_CountCards(), 1);
}

}  // namespace
