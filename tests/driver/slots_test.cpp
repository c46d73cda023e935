// Card discovery, open, close, identifier selection and slot switching.
#include "sim_fixture.h"

namespace {

const std::vector<CtrlWrite> kFirstOpen = {
    {1, 0, 0x4900}, {1, 1, 0x0201}, {1, 0, 0x0900}, {1, 1, 0x0201}, {1, 0, 0x0900},
    {1, 1, 0x0281}, {1, 1, 0x0281}, {1, 1, 0x0081}, {1, 1, 0x0481}};

using SlotTest = SimTest;

TEST_F(SlotTest, FirstOpenInitialisesTheCardWithNineWritesInOrder) {
  EXPECT_EQ(kv6420_Open(1), 0);
  EXPECT_EQ(CtrlWrites(), kFirstOpen);
  EXPECT_EQ(kv6420_sim_ctrl(1, 0), 0x0900);
  EXPECT_EQ(kv6420_sim_ctrl(1, 1), 0x0481);
  // The open moved BAR0 off an address with bit 7 set.
  EXPECT_EQ(kv6420_sim_config(1, 0x10) & 0x80u, 0u);
  EXPECT_EQ(kv6420_sim_is_open(1), 1);
  EXPECT_EQ(kv6420_sim_is_open(2), 0);
}

// Without a trace the simulated card publishes its register window, so the
// same writes take the direct route and must leave the same registers.
TEST_F(SlotTest, FirstOpenThroughTheRegisterWindowLeavesTheSameRegisters) {
  kv6420_sim_record(0);
  EXPECT_EQ(kv6420_Open(1), 0);
  EXPECT_EQ(kv6420_sim_ctrl(1, 0), 0x0900);
  EXPECT_EQ(kv6420_sim_ctrl(1, 1), 0x0481);
  EXPECT_EQ(kv6420_sim_ctrl(1, 2), 0);
}

TEST_F(SlotTest, ReopenAfterCloseWritesNothingAndKeepsTheShadows) {
  OpenSlots(1);
  kv6420_SetClock(1, 150000000);
  EXPECT_EQ(kv6420_sim_ctrl(1, 0), 0x0400);  // bit 8 of the open value cleared with the field
  EXPECT_EQ(kv6420_Close(1), 0);
  EXPECT_EQ(kv6420_sim_is_open(1), 0);
  EXPECT_EQ(CtrlWrites().size(), 1u);  // the clock; the close wrote nothing
  EXPECT_EQ(kv6420_Open(1), 0);
  EXPECT_TRUE(CtrlWrites().empty());
  kv6420_SetTriggerMode(1, 0, 0);
  EXPECT_EQ(CtrlWrites(), (std::vector<CtrlWrite>{
                              {1, 1, 0x0481}, {1, 0, 0x0400}, {1, 1, 0x0481}, {1, 1, 0x0481}}));
}

struct StatusCase {
  const char* settings;
  std::vector<int> opens;   // slots opened in order
  std::vector<int> expect;  // status of each
  int close_slot;
  int close_expect;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.settings; }

class StatusCodes : public SimTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCodes, OpenAndCloseReportTheSituation) {
  const StatusCase& c = GetParam();
  Configure(c.settings);
  for (size_t i = 0; i < c.opens.size(); ++i)
    EXPECT_EQ(kv6420_Open(c.opens[i]), c.expect[i]) << "open " << c.opens[i];
  EXPECT_EQ(kv6420_Close(c.close_slot), c.close_expect);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, StatusCodes,
    ::testing::Values(
        StatusCase{"cards=0", {1}, {1}, 1, 5},                      // no matching card
        StatusCase{"cards=2", {3, 2, 2}, {6, 0, 3}, 2, 0},          // above count, open, already open
        StatusCase{"cards=1", {0, -1}, {1, 6}, 0, 5},               // slot 0 and -1
        StatusCase{"cards=6", {5}, {1}, 5, 5},                      // slot 5 with six cards
        StatusCase{"cards=2,openfail=1", {1, 1}, {2, 2}, 1, 5},     // the open fails, slot stays closed
        StatusCase{"cards=2,driver=down", {1}, {13}, 1, 13},        // no driver; close answers 13 too
        StatusCase{"cards=13", {1}, {13}, 1, 13}),                  // 13 cards cannot be told from it
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SlotTest, CloseBeforeAnyOpenIsNotOpenAndCountIsFresh) {
  Configure("cards=2,driver=down");
  EXPECT_EQ(kv6420_CountCards(), 13);
  EXPECT_EQ(kv6420_Close(1), 5);  // only an open that saw 13 makes close answer 13
  kv6420_sim_set_driver_down(0);
  EXPECT_EQ(kv6420_CountCards(), 2);
  EXPECT_EQ(kv6420_Open(1), 0);
  EXPECT_EQ(kv6420_Open(2), 0);
  EXPECT_TRUE(Take().size() > 0);
}

TEST_F(SlotTest, DeviceIdSelectsWhichCardsAreFound) {
  Configure("cards=3,id=0x11970313");
  EXPECT_EQ(kv6420_CountCards(), 0);
  EXPECT_EQ(kv6420_Open(1), 1);
  SetDeviceID(0x11970313);
  EXPECT_EQ(kv6420_CountCards(), 3);
  EXPECT_EQ(kv6420_Open(1), 0);
  SetDeviceID(0x10B59052);  // an open card stays bound
  kv6420_SetSoftTrigger(1);
  EXPECT_EQ(CtrlWrites().size(), 9u + 2u);
}

TEST_F(SlotTest, EachCardKeepsItsOwnShadowsAcrossSlotSwitches) {
  OpenSlots(1);
  kv6420_SetClock(1, 150000000);  // card 1: CTRL0 0x0400
  ASSERT_EQ(kv6420_Open(2), 0);   // slot 2 gets the nine writes of its own
  auto open2 = CtrlWrites();
  ASSERT_EQ(open2.size(), 10u);
  EXPECT_EQ(open2[1], (CtrlWrite{2, 0, 0x4900}));
  kv6420_SetClock(2, 75000000);    // card 2: 0x0900 -> 0x0040
  kv6420_SetClock(1, 37500000);    // card 1: 0x0400 -> 0x0080
  kv6420_SetTriggerMode(2, 0, 0);  // card 2 from its own shadows
  kv6420_SetTriggerMode(2, 0, 0);
  EXPECT_EQ(CtrlWrites(), (std::vector<CtrlWrite>{
                              {2, 0, 0x0040}, {1, 0, 0x0080},
                              {2, 1, 0x0481}, {2, 0, 0x0040}, {2, 1, 0x0481}, {2, 1, 0x0481},
                              {2, 1, 0x0481}, {2, 0, 0x0040}, {2, 1, 0x0481}, {2, 1, 0x0481}}));
  EXPECT_EQ(kv6420_sim_ctrl(1, 0), 0x0080);
  EXPECT_EQ(kv6420_sim_ctrl(2, 0), 0x0040);
}

TEST_F(SlotTest, OperationsOnSlotsThatAreNotOpenTouchNothing) {
  Configure("cards=3");
  OpenSlots(2);
  ASSERT_EQ(kv6420_Close(2), 0);
  for (int slot : {0, 5, -1, 2, 3}) {
    kv6420_SetSoftTrigger(slot);
    kv6420_SetClock(slot, 150000000);
    kv6420_SetTriggerMode(slot, 1, 0);
    kv6420_Set_Atten(slot, 1, 5);
    PCI_Bus_Enable(slot, 1, 1);
    Set_RAM_Offset(slot, 3);
    kv6420_SetMarkers(slot, 0, 255, 255);
    kv6420_WritePoint(slot, 0, 10, 0x1234);
    uint16_t buf[2] = {1, 2};
    kv6420_WriteBlock(slot, 0, 0, 2, buf);
    kv6420_CreateSingleSegment(slot, 0xFF, 64, 0, nullptr, 0);
    kv6420_WritePCIConfigReg(slot, 0x3C, 5);
    kv6420_WritePCILocalReg(slot, 0x00, 5);
    kv6420_EEPROMWriteDWord(slot, 0x74, 5);
    EXPECT_EQ(kv6420_ReadPCILocalReg(slot, 0x00), 0u) << slot;
    EXPECT_EQ(kv6420_ReadPCIConfigReg(slot, 0x00), 0u) << slot;
    EXPECT_EQ(kv6420_EEPROMReadDWord(slot, 0x00), 0u) << slot;
    EXPECT_EQ(kv6420_ReadPoint(slot, 0, 0), 0u) << slot;
    EXPECT_EQ(MemTest(slot), 0) << slot;
  }
  EXPECT_TRUE(Take().empty());
}

}  // namespace
