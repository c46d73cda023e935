// Card groups in the session: a group is checked whole before any card is
// touched, and runs, stops and triggers with its writes back to back.
#include <gtest/gtest.h>

#include <vector>

#include "core/session.h"
#include "sim_fixture.h"

namespace {

using namespace kv6420::core;

// Four cards are simulated but only slots 1 to 3 are opened, which leaves slot 4 as a valid slot
// without an open card. The last Take drops whatever opening recorded.
class GroupSessionTest : public SimTest {
 protected:
  void SetUp() override {
    Configure("cards=4");
    for (int32_t s = 1; s <= 3; ++s) ASSERT_EQ(session.Open(s), 0);
    Take();
  }
  void TearDown() override { session.CloseStartupCards(); }
  Session session;
};

TEST_F(GroupSessionTest, RefusesABadGroupWithNothingWritten) {
  session.SetClock(3, 75000000);
  Take();
  struct Case {
    const char* what;
    std::vector<int32_t> cards;
    const char* says;
  };
  // The five-card case also repeats card 1 and names the closed slot 4, yet must be refused for
  // its size: the count is judged before the slots.
  const Case cases[] = {
      {"a slot not open", {1, 4}, "no card in slot 4"},
      {"a slot twice", {1, 2, 1}, "card 1 is named twice"},
      {"no slot", {}, "0 cards"},
      {"five cards", {1, 2, 3, 4, 1}, "5 cards"},
      {"slot 5", {1, 5}, "slot: 5 is not 1 to 4"},
      {"different clocks", {1, 3}, "card 3 runs at 75000000 Hz, card 1 at 150000000 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run, stop and trigger must refuse the same groups with the same words; even a stop is
    // refused when the clocks differ.
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) session.RunGroup(c.cards, true);
        if (op == 1) session.StopGroup(c.cards);
        if (op == 2) session.SoftTriggerGroup(c.cards);
        ADD_FAILURE() << "taken";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
      EXPECT_TRUE(Take().empty()) << "a card was touched";
    }
  }
  // Card 1 is in every case that names a slot, so a run begun before the refusal would show here.
  EXPECT_EQ(session.Mode(1), RunMode::kStopped);
}

TEST_F(GroupSessionTest, RunsStopsAndTriggersEveryCardTogether) {
  const std::vector<int32_t> group{1, 2, 3};
  session.RunGroup(group, true);
  std::vector<CtrlWrite> w = CtrlWrites();
  ASSERT_GE(w.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(w[w.size() - 3 + i].card, group[i]);  // HOLD off, back to back
  for (int32_t s : group) {
    EXPECT_EQ(session.Mode(s), RunMode::kExternalTrigger);
    // The mask keeps two bits: 0x1000 has to be set and 0x0001 clear.
    EXPECT_EQ(kv6420_sim_ctrl(s, 1) & 0x1001, 0x1000);  // RUN on, HOLD off
    EXPECT_NE(kv6420_sim_ctrl(s, 0) & 0x8000, 0);        // EXT_TRIG_EN
  }
  session.SoftTriggerGroup(group);
  w = CtrlWrites();
  ASSERT_EQ(w.size(), 6u);
  // The first three writes are one per card, the next three the second write to each. For card 1,
  // writes 0 and 3 may differ in bit 0x0100 alone, so the trigger bit flips and the other control
  // bits stay as they were.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(w[i].value ^ w[3 + i].value, 0x0100);

  // The clock is changed while the group runs; each card must come back in the mode it had.
  session.SetGroupClock(group, 37500000);
  for (int32_t s : group) {
    EXPECT_EQ(session.Settings(s).clock, 37500000u);
    EXPECT_EQ(session.Mode(s), RunMode::kExternalTrigger) << "restarted as it ran";
  }
  session.StopGroup(group);
  for (int32_t s : group) {
    EXPECT_EQ(session.Mode(s), RunMode::kStopped);
    EXPECT_NE(kv6420_sim_ctrl(s, 1) & 0x0001, 0);
  }
}

TEST_F(GroupSessionTest, GroupClockBringsCardsOfDifferentClocksTogether) {
  // Card 2 now runs at 75 MHz while card 1 is stopped at 150 MHz, a pair RunGroup refuses.
  // SetGroupClock has to accept it, since it is the way to make the clocks equal, and must not
  // start card 1.
  session.SetClock(2, 75000000);
  session.Run(2, false);
  session.SetGroupClock(std::vector<int32_t>{1, 2}, 150000000);
  EXPECT_EQ(session.Settings(2).clock, 150000000u);
  EXPECT_EQ(session.Mode(2), RunMode::kRunning);
  EXPECT_EQ(session.Mode(1), RunMode::kStopped);
  // Passes only because both clocks are now equal.
  EXPECT_NO_THROW(session.RunGroup(std::vector<int32_t>{1, 2}, false));
}

}  // namespace
