// Control-register sequences of the card settings, from the state a first
// open leaves: CTRL0 = 0x0900, CTRL1 = 0x0481.
#include "sim_fixture.h"

namespace {

// Checks the exact control-register writes and memory accesses that driver calls make on a
// simulated card. Each test opens slot 1, makes a call and compares the recorded trace with a list
// built by W. CtrlWrites, MemoryWrites and Take hand over what was recorded since the last such
// call, so an expectation covers only the newest calls. Register contents do carry over inside a
// test, which makes the order of its calls part of the expected values.
class ControlTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    OpenSlots(1);
  }
  // Register 0 is CTRL0 and 1 is CTRL1; the slot is filled in as 1 for every entry.
  static std::vector<CtrlWrite> W(std::initializer_list<std::pair<int, uint16_t>> list) {
    std::vector<CtrlWrite> out;
    for (auto [r, v] : list) out.push_back({1, r, v});
    return out;
  }
};

// Each call starts from the CTRL1 value the one before left: after 0x1400 the next sequence opens
// with 0x1401, after 0x1500 with 0x1501. Mode 3 writes nothing.
TEST_F(ControlTest, TriggerModesWriteTheirSequences) {
  kv6420_SetTriggerMode(1, 1, 0);
  EXPECT_EQ(CtrlWrites(), W({{1, 0x0481}, {1, 0x0481}, {0, 0x2900}, {0, 0x0900}, {1, 0x0481},
                             {1, 0x0401}, {0, 0x0900}, {1, 0x1401}, {1, 0x1400}}));
  kv6420_SetTriggerMode(1, 2, 1);
  EXPECT_EQ(CtrlWrites(), W({{1, 0x1401}, {1, 0x0401}, {0, 0x2900}, {0, 0x0900}, {1, 0x0481},
                             {1, 0x0401}, {0, 0x8900}, {1, 0x0501}, {1, 0x1501}, {1, 0x1500}}));
  kv6420_SetTriggerMode(1, 0, 0);
  EXPECT_EQ(CtrlWrites(), W({{1, 0x1501}, {0, 0x0900}, {1, 0x1581}, {1, 0x0581}}));
  kv6420_SetTriggerMode(1, 3, 0);
  EXPECT_TRUE(CtrlWrites().empty());
}

// The last mode argument sets the resting state of bit 0x0100 in CTRL1. At rest 0x1500 the pulse
// clears the bit and sets it again; at rest 0x1400 it sets and then clears it. Take drops the
// writes of the mode change.
TEST_F(ControlTest, SoftTriggerPulsesAwayFromTheRestingLevel) {
  kv6420_SetTriggerMode(1, 2, 1);
  Take();
  kv6420_SetSoftTrigger(1);
  EXPECT_EQ(CtrlWrites(), W({{1, 0x1400}, {1, 0x1500}}));
  kv6420_SetTriggerMode(1, 2, 0);
  Take();
  kv6420_SetSoftTrigger(1);
  EXPECT_EQ(CtrlWrites(), W({{1, 0x1500}, {1, 0x1400}}));
}

// All rows run on one card, so each also shows that the previous selection is cleared: 0x0400 no
// longer carries the 0x0800 before it. Rows with an empty list expect no write at all.
TEST_F(ControlTest, ClockSelectsOneBitOfTheField) {
  struct Case { uint32_t hz; std::vector<CtrlWrite> writes; };
  const Case cases[] = {
      {300000000, {}},  // exactly 300 MHz selects nothing
      {300000001, W({{0, 0x0800}})},
      {150000000, W({{0, 0x0400}})},
      {75000000, W({{0, 0x0040}})},
      {37500000, W({{0, 0x0080}})},
      {0, {}},
  };
  for (const Case& c : cases) {
    kv6420_SetClock(1, c.hz);
    EXPECT_EQ(CtrlWrites(), c.writes) << c.hz;
  }
}

// The channel argument is a bit mask, so 2 means channel 2. The 21 writes are one to clear the
// lines, three for each of six bits (data, clock high, clock low) and two for the load strobe.
TEST_F(ControlTest, AttenuatorShiftsSixBitsMostSignificantFirstThenLoads) {
  kv6420_Set_Atten(1, 2, 37);  // 100101
  auto writes = CtrlWrites();
  ASSERT_EQ(writes.size(), 21u);
  EXPECT_EQ(writes[0].value, 0x0900);  // data, clock and strobes low
  std::vector<int> data_bits;
  for (int i = 0; i < 6; ++i) {
    const uint16_t d = writes[1 + 3 * i].value;
    data_bits.push_back(d & 1);
    EXPECT_EQ(writes[2 + 3 * i].value, d | 0x0002);
    EXPECT_EQ(writes[3 + 3 * i].value, d & ~0x0002);
  }
  EXPECT_EQ(data_bits, (std::vector<int>{1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(writes[19].value, 0x0909);  // load strobe of channel 2, ATT_DATA left at bit 0
  EXPECT_EQ(writes[20].value, 0x0901);

  // Without the two strobe writes 19 remain. 64 is bit 6, outside the six bits that are shifted,
  // so each data bit is 0.
  kv6420_Set_Atten(1, 16, 64);  // channel 5 has no strobe; 64 loads 0
  writes = CtrlWrites();
  ASSERT_EQ(writes.size(), 19u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(writes[1 + 3 * i].value & 1, 0);
}

// The code sits in CTRL1 from bit 9 up: 5 << 9 is 0x0A00, added to 0x0081 once the old field is
// cleared. A refused code leaves the register as it was.
TEST_F(ControlTest, RamOffsetPassesThroughZeroAndRefusesCodesAboveSeven) {
  Set_RAM_Offset(1, 5);
  EXPECT_EQ(CtrlWrites(), W({{1, 0x0081}, {1, 0x0A81}}));
  Set_RAM_Offset(1, 65535);
  Set_RAM_Offset(1, 8);
  EXPECT_TRUE(CtrlWrites().empty());
  EXPECT_EQ(kv6420_sim_ctrl(1, 1), 0x0A81);
}

// A row is 16 words, so addresses 70 and 79 both fall in the row from 64, whose marker words are
// 67 and 75. In the second call 0x10 has a low nibble of 0 and adds nothing, while 0x21 adds 1 to
// the 3 already there.
TEST_F(ControlTest, MarkersOrIntoWordsThreeAndElevenOfTheRow) {
  kv6420_sim_set_memory(1, 67, 0x0123);
  kv6420_SetMarkers(1, 70, 255, 3);
  kv6420_SetMarkers(1, 79, 0x10, 0x21);  // same row; only low nibbles count
  EXPECT_EQ(kv6420_sim_memory(1, 67), 0xF123);
  EXPECT_EQ(kv6420_sim_memory(1, 75), 0x3000 | 0x1000);
  // Bus bracket around each: enable, read-modify-writes, disable.
  Take();
  kv6420_SetMarkers(1, 64, 1, 1);
  auto t = Take();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_TRUE(Is(t[0], "W16", 3) && t[0].value == 0x4900);
  // Trace offsets count bytes: word 67 is at 134 and word 75 at 150.
  EXPECT_TRUE(Is(t[1], "R16", 2) && t[1].offset == 134);
  EXPECT_TRUE(Is(t[3], "R16", 2) && t[3].offset == 150);
  EXPECT_TRUE(Is(t[5], "W16", 3) && t[5].value == 0x0900);
  kv6420_SetMarkers(1, -16, 15, 15);  // a row before the memory: nothing to reach
  EXPECT_EQ(MemoryWrites().size(), 0u);
}

// The third argument asks for the hold. While it is in force, memory calls leave CTRL0 alone, so
// the point and the markers add no write to the single enable; after the release each call
// brackets itself again.
TEST_F(ControlTest, BusHoldSuppressesTheBracketUntilReleased) {
  PCI_Bus_Enable(1, 1, 0);  // enables but does not hold
  EXPECT_EQ(CtrlWrites(), W({{0, 0x4900}}));
  kv6420_WritePoint(1, 0, 1, 7);
  EXPECT_EQ(CtrlWrites(), W({{0, 0x4900}, {0, 0x0900}}));  // bracket ends disabled
  PCI_Bus_Enable(1, 1, 1);
  kv6420_WritePoint(1, 0, 1, 7);
  kv6420_SetMarkers(1, 0, 1, 1);
  EXPECT_EQ(CtrlWrites(), W({{0, 0x4900}}));
  PCI_Bus_Enable(1, 0, 1);
  kv6420_WritePoint(1, 0, 1, 7);
  EXPECT_EQ(CtrlWrites(), W({{0, 0x0900}, {0, 0x4900}, {0, 0x0900}}));
}

// RunTest leaves bit 0 set on the card but not in the driver's shadow copy. Mode 0 writes CTRL0
// from that copy, so the bit disappears; had the shadow followed, 0x0901 would remain.
TEST_F(ControlTest, RunTestTogglesDataBitBehindTheShadow) {
  kv6420_sim_record(0);
  RunTest(1);
  EXPECT_EQ(kv6420_sim_ctrl(1, 0), 0x0901);
  kv6420_sim_record(1);
  kv6420_SetTriggerMode(1, 0, 0);  // rewrites CTRL0 from the shadow
  EXPECT_EQ(kv6420_sim_ctrl(1, 0), 0x0900);
}

}  // namespace
