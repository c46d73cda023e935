// KV6420_SIM parsing: good settings, and every bad item named in the refusal.
#include <gtest/gtest.h>

#include "pci/sim/sim_settings.h"

namespace {

using kv6420::sim::ParseSettings;
using kv6420::sim::Settings;

TEST(SimSettings, ParsesEveryItem) {
  Settings s;
  std::string error;
  // Repeated openfail and stuck items add to a list in the order given, and numbers may be decimal
  // or hex: stuck=0x10:1:1 becomes stuck[1] with word 16.
  ASSERT_TRUE(ParseSettings(
      "cards=4,id=0x11970313,driver=down,openfail=2,openfail=3,stuck=100:15:0,stuck=0x10:1:1,"
      "trace=/tmp/t.txt,eeprom=/tmp/e.txt,memory=/tmp/m.bin,eepromstuck=3:1,timing=real",
      &s, &error))
      << error;
  EXPECT_EQ(s.cards, 4u);
  EXPECT_EQ(s.id, 0x11970313u);
  EXPECT_TRUE(s.driver_down);
  EXPECT_EQ(s.open_fail, (std::vector<uint32_t>{2, 3}));
  ASSERT_EQ(s.stuck.size(), 2u);
  EXPECT_EQ(s.stuck[1].word, 16u);
  EXPECT_EQ(s.stuck[1].value, 1);
  EXPECT_EQ(s.trace_path, "/tmp/t.txt");
  EXPECT_EQ(s.eeprom_path, "/tmp/e.txt");
  EXPECT_EQ(s.memory_path, "/tmp/m.bin");
  EXPECT_EQ(s.eeprom_stuck_bit, 3);
  EXPECT_EQ(s.eeprom_stuck_value, 1);
  EXPECT_TRUE(s.real_time);
  // Parses into the s filled above, so the checks below pass only if nothing carries over: cards
  // goes from 4 to 2, real_time from true to false.
  ASSERT_TRUE(ParseSettings("", &s, &error));
  EXPECT_FALSE(s.real_time);
  EXPECT_EQ(s.cards, 2u);
  EXPECT_EQ(s.id, 0x10B59052u);
}

TEST(SimSettings, RefusesBadItemsNamingThem) {
  // Several values sit just past a limit: 16777216 follows the last 16-bit word of 32 MiB, bit 16
  // follows bit 15, and the id needs 33 bits.
  for (const char* bad : {"cards=17", "cards=-1", "cards=two", "cards=", "id=0x1FFFFFFFF",
                          "driver=up", "openfail=0", "stuck=16777216:0:1", "stuck=1:16:0",
                          "stuck=1:2", "stuck=1:2:2", "eepromstuck=16:0", "eepromstuck=1", "trace=", "memory=", "timing=slow", "colour=red", "cards",
                          "cards=2,,id=1"}) {
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseSettings(bad, &s, &error)) << bad;
    std::string item = std::string(bad).substr(0, std::string(bad).find(','));
    // Cutting at the first comma would give cards=2, a good item; the refusal must name the gap
    // between the commas.
    if (std::string(bad) == "cards=2,,id=1") item = "";
    EXPECT_NE(error.find("'" + item + "'"), std::string::npos) << error;
  }
}

}  // namespace
