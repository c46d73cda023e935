// Several cards started, stopped and triggered together: each card's writes
// are its own single call's, and the writes that take effect come back to
// back in the bus trace.
#include <algorithm>
#include <functional>
#include <map>

#include "kv6420_group.h"
#include "sim_fixture.h"

namespace {

struct Outcome {
  std::vector<CtrlWrite> order;                   // every control write, in bus order
  std::map<int, std::vector<CtrlWrite>> per_card;  // the same, card by card
  std::vector<uint16_t> registers;                 // CTRL0..CTRL2 of every card afterwards
  std::vector<CtrlWrite> probe;                    // what the shadows make the next calls write
};

class GroupTest : public SimTest {
 protected:
  void TearDown() override {
    for (int32_t s = 1; s <= 4; ++s) kv6420_Close(s);
  }

  // Four open cards in different states: card 2 running on the external
  // trigger with the soft-trigger line high, card 3 running, 1 and 4 stopped.
  void Fresh() {
    for (int32_t s = 1; s <= 4; ++s) kv6420_Close(s);
    Configure("cards=4");
    OpenSlots(4);
    // The library keeps its shadows over a close and a new configuration:
    // every case starts from the same ones.
    for (int32_t s = 1; s <= 4; ++s) {
      kv6420_SetTriggerMode(s, 2, 0);
      kv6420_SetTriggerMode(s, 0, 0);
      kv6420_SetClock(s, 150000000);
    }
    kv6420_SetTriggerMode(2, 2, 1);
    kv6420_SetClock(3, 75000000);
    kv6420_SetTriggerMode(3, 1, 0);
    kv6420_sim_trace_clear();
  }

  Outcome Run(const std::function<void()>& act) {
    Fresh();
    act();
    Outcome o;
    o.order = CtrlWrites();
    for (const CtrlWrite& w : o.order) o.per_card[w.card].push_back(w);
    for (int card = 1; card <= 4; ++card)
      for (int reg = 0; reg < 3; ++reg) o.registers.push_back(kv6420_sim_ctrl(card, reg));
    // The clock write shows CTRL0's shadow, the soft trigger CTRL1's.
    for (int slot = 1; slot <= 4; ++slot) {
      kv6420_SetClock(slot, 37500000);
      kv6420_SetSoftTrigger(slot);
    }
    o.probe = CtrlWrites();
    return o;
  }

  static void ExpectSameAsOneByOne(const Outcome& group, const Outcome& single) {
    EXPECT_EQ(group.per_card, single.per_card);
    EXPECT_EQ(group.registers, single.registers);
    EXPECT_EQ(group.probe, single.probe);
  }
};

const int32_t kAll[] = {1, 2, 3, 4};

TEST_F(GroupTest, StartsEveryCardAsItsOwnCallWithTheHoldWritesBackToBack) {
  struct Case { uint8_t mode, level; };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{2, 1}}) {
    SCOPED_TRACE(testing::Message() << "mode " << int{c.mode} << " level " << int{c.level});
    const Outcome group = Run([&] { kv6420_SetGroupTriggerMode(kAll, 4, c.mode, c.level); });
    const Outcome single = Run([&] {
      for (int32_t s : kAll) kv6420_SetTriggerMode(s, c.mode, c.level);
    });
    ExpectSameAsOneByOne(group, single);
    // The last four writes are the four cards' HOLD-off writes, nothing between them.
    ASSERT_GE(group.order.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const CtrlWrite& w = group.order[group.order.size() - 4 + i];
      EXPECT_EQ(w.card, kAll[i]);
      EXPECT_EQ(w.reg, 1);
      EXPECT_EQ(w.value & 0x1001, 0x1000) << w;  // RUN on, HOLD off
      EXPECT_EQ(w, group.per_card.at(w.card).back());
    }
  }
}

TEST_F(GroupTest, StopsEveryCardWithTheHoldWritesFirstAndBackToBack) {
  const Outcome group = Run([] { kv6420_SetGroupTriggerMode(kAll, 4, 0, 0); });
  const Outcome single = Run([] {
    for (int32_t s : kAll) kv6420_SetTriggerMode(s, 0, 0);
  });
  ExpectSameAsOneByOne(group, single);
  ASSERT_GE(group.order.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(group.order[i].card, kAll[i]);
    EXPECT_EQ(group.order[i].reg, 1);
    EXPECT_NE(group.order[i].value & 0x0001, 0);  // HOLD on
    EXPECT_EQ(group.order[i], group.per_card.at(kAll[i]).front());
  }
}

TEST_F(GroupTest, SoftTriggerGivesAllFirstEdgesThenAllSecondEdges) {
  const Outcome group = Run([] { kv6420_SetGroupSoftTrigger(kAll, 4); });
  const Outcome single = Run([] {
    for (int32_t s : kAll) kv6420_SetSoftTrigger(s);
  });
  ExpectSameAsOneByOne(group, single);
  ASSERT_EQ(group.order.size(), 8u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(group.order[i].card, kAll[i]);
    EXPECT_EQ(group.order[4 + i].card, kAll[i]);
    EXPECT_EQ((group.order[i].value ^ group.order[4 + i].value), 0x0100);
  }
  // Card 2 rests high: its pulse goes low first.
  EXPECT_EQ(group.order[1].value & 0x0100, 0);
}

TEST_F(GroupTest, ListsTheCardsCannotBeActAsTheSingleCallsWouldOrNotAtAll) {
  struct Case {
    const char* what;
    std::vector<int32_t> slots;
    uint32_t count;
    std::vector<int32_t> acts_as;  // the single calls it equals
  };
  const Case cases[] = {
      {"a closed slot is passed over", {1, 3, 4}, 3, {1, 4}},
      {"a slot listed twice acts once", {2, 2, 1}, 3, {2, 1}},
      {"slot numbers outside 1..4", {0, 5, 4}, 3, {4}},
      {"more than four slots", {1, 2, 3, 4, 1}, 5, {}},
      {"no slots", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&] {
      if (c.slots.size() == 3 && c.slots[1] == 3) kv6420_Close(3);
    };
    const Outcome group = Run([&] {
      prepare();
      kv6420_SetGroupTriggerMode(c.slots.empty() ? nullptr : c.slots.data(), c.count, 1, 0);
    });
    const Outcome single = Run([&] {
      prepare();
      for (int32_t s : c.acts_as) kv6420_SetTriggerMode(s, 1, 0);
    });
    EXPECT_EQ(group.per_card, single.per_card);
    EXPECT_EQ(group.registers, single.registers);
  }
  // Mode 3 writes nothing on any card.
  Fresh();
  kv6420_SetGroupTriggerMode(kAll, 4, 3, 0);
  EXPECT_TRUE(CtrlWrites().empty());
}

}  // namespace
