// Configuration and local registers, and the EEPROM driven bit by bit through
// the bridge's EEPROM control register.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "sim_fixture.h"

namespace {

uint32_t ImageDword(int card, int word) {
  return (uint32_t{kv6420_sim_eeprom_word(card, word)} << 16) | kv6420_sim_eeprom_word(card, word + 1);
}

class RegisterTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    OpenSlots(1);
  }
};

TEST_F(RegisterTest, BridgeLoadedItsIdentityFromTheEeprom) {
  kv6420_sim_record(0);
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0), 0x905210B5u);
  EXPECT_EQ(kv6420_EEPROMReadDWord(1, 0), kv6420_ReadPCIConfigReg(1, 0));
  EXPECT_EQ(kv6420_EEPROMReadDWord(1, 0x08), kv6420_ReadPCIConfigReg(1, 0x2C));
  EXPECT_EQ(kv6420_EEPROMReadDWord(1, 0x10), kv6420_ReadPCILocalReg(1, 0x00));  // space 0 range
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x00), 0xFE000000u);  // 32 MiB of waveform memory
  EXPECT_EQ(kv6420_EEPROMReadDWord(1, 0x74), 6420001u);     // serial number
  EXPECT_EQ(kv6420_sim_eeprom_write_enabled(1), 1);  // a read enables writes too, and leaves it so
}

TEST_F(RegisterTest, DwordOffsetsMapToWordPairs) {
  kv6420_sim_record(0);
  struct Case { uint32_t offset; int word; };
  for (Case c : {Case{4, 2}, Case{5, 2}, Case{6, 3}, Case{124, 62}, Case{125, 62}, Case{0x60, 48}})
    EXPECT_EQ(kv6420_EEPROMReadDWord(1, c.offset), ImageDword(1, c.word)) << c.offset;
  kv6420_sim_record(1);
  Take();
  for (uint32_t offset : {126u, 127u, 128u, 0xFFFFFFFFu}) {
    EXPECT_EQ(kv6420_EEPROMReadDWord(1, offset), 0u);
    kv6420_EEPROMWriteDWord(1, offset, 0x12345678);
  }
  EXPECT_TRUE(Take().empty());  // no command, not even a register access
}

TEST_F(RegisterTest, WriteThenReadRoundTripsAndTouchesNoOtherWord) {
  kv6420_sim_record(0);
  for (auto [offset, value] : {std::pair<uint32_t, uint32_t>{0x74, 0xCAFE1234}, {0x00, 0x905210B5},
                               {0x06, 0x0F0F5A5A}}) {
    std::vector<uint16_t> before(64);
    for (int w = 0; w < 64; ++w) before[w] = kv6420_sim_eeprom_word(1, w);
    const uint64_t t0 = kv6420_sim_bus_time_ns(1);
    kv6420_EEPROMWriteDWord(1, offset, value);
    // Two words, each followed by the programming wait of 500 delays.
    EXPECT_GT(kv6420_sim_bus_time_ns(1) - t0, 2 * 10'000'000u);
    EXPECT_EQ(kv6420_EEPROMReadDWord(1, offset), value);
    const int w0 = static_cast<int>(offset >> 1);
    for (int w = 0; w < 64; ++w)
      if (w != w0 && w != w0 + 1) EXPECT_EQ(kv6420_sim_eeprom_word(1, w), before[w]) << w;
    EXPECT_EQ(kv6420_sim_eeprom_write_enabled(1), 1);
  }
}

TEST_F(RegisterTest, ControlRegisterWritesKeepEveryOtherBitAsLastRead) {
  kv6420_WritePCILocalReg(1, 0x50, 0x00780000 | 0x20000000 | 0x1234);
  Take();
  kv6420_EEPROMWriteDWord(1, 0x78, 0x20261215);
  (void)kv6420_EEPROMReadDWord(1, 0x78);
  uint32_t last_read = 0;
  size_t writes = 0;
  bool selected = false;
  for (const auto& a : Take()) {
    if (a.space != 0 || a.offset != 0x50) continue;
    if (Is(a, "R32", 0)) last_read = a.value;
    if (Is(a, "W32", 0)) {
      ++writes;
      EXPECT_EQ(a.value & ~0x07000000u, last_read & ~0x07000000u);
      selected = a.value & 0x02000000;
    }
  }
  EXPECT_GT(writes, 100u);
  EXPECT_FALSE(selected);  // both end with the chip deselected
  EXPECT_EQ(kv6420_sim_local(1, 0x50) & ~0x0F000000u, 0x20781234u);
  EXPECT_EQ(kv6420_EEPROMReadDWord(1, 0x78), 0x20261215u);
}

TEST_F(RegisterTest, ConfigurationSpaceBehavesLikeAPciDevice) {
  kv6420_WritePCIConfigReg(1, 0x00, 0);  // identifiers are read-only
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x00), 0x905210B5u);
  kv6420_WritePCIConfigReg(1, 0x18, 0xFFFFFFFF);  // BAR2 answers with its size
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x18), 0xFE000000u);
  kv6420_WritePCIConfigReg(1, 0x10, 0xFFFFFFFF);  // BAR0: 128 bytes
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x10), 0xFFFFFF80u);
  kv6420_WritePCIConfigReg(1, 0x14, 0xFFFFFFFF);  // BAR1: 128 bytes of I/O
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x14), 0xFFFFFF81u);
  kv6420_WritePCIConfigReg(1, 0x04, 0xFFFF0007);  // command takes its bits; status clears
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x04), 0x02800003u);
  kv6420_WritePCIConfigReg(1, 0x3C, 0xFFFFFF05);  // only the interrupt line
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x3C), 0x00000105u);
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x100), 0u);  // outside the space
  kv6420_WritePCILocalReg(1, 0x28, 0x12345678);
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x28), 0x12345678u);
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x18), 0x02000001u);  // others unchanged
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x24), 0u);
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x2C), 0x00400022u);
  kv6420_WritePCILocalReg(1, 0x80, 1);  // past the register block
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x80), 0u);
}

TEST(EepromFile, SurvivesARestartOfTheProgram) {
  char path[] = "/tmp/kv6420-eeprom-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::remove(path);  // a missing file starts from the factory image
  const std::string settings = std::string("cards=1,eeprom=") + path;
  pid_t child = fork();
  if (child == 0) {
    bool ok = kv6420_sim_configure(settings.c_str()) == 0 && kv6420_Open(1) == 0;
    if (ok) kv6420_EEPROMWriteDWord(1, 0x74, 0x00C0FFEE);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(kv6420_sim_configure(settings.c_str()), 0) << kv6420_sim_error();
  ASSERT_EQ(kv6420_Open(1), 0);
  EXPECT_EQ(kv6420_EEPROMReadDWord(1, 0x74), 0x00C0FFEEu);
  EXPECT_EQ(kv6420_EEPROMReadDWord(1, 0x00), 0x905210B5u);
  ASSERT_EQ(kv6420_Close(1), 0);

  std::ofstream(path) << "0123\nzz\n";  // malformed: refused, no card appears
  EXPECT_EQ(kv6420_sim_configure(settings.c_str()), -1);
  EXPECT_NE(std::string(kv6420_sim_error()).find("line 2"), std::string::npos) << kv6420_sim_error();
  EXPECT_EQ(kv6420_CountCards(), 0);
  std::remove(path);
  std::remove((std::string(path) + ".lock").c_str());  // held while the card was open
}

}  // namespace

// timing=real: the card's bus time passes on the wall clock too, so a job
// can be watched at the card's pace (2,000 configuration reads: 2 ms of bus).
TEST(RealTiming, AccessesTakeTheCardsBusTime) {
  ASSERT_EQ(kv6420_sim_configure("cards=1,timing=real"), 0);
  ASSERT_EQ(kv6420_Open(1), 0);
  const uint64_t bus_before = kv6420_sim_bus_time_ns(1);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) kv6420_ReadPCIConfigReg(1, 0);
  const auto wall = std::chrono::steady_clock::now() - start;
  const uint64_t bus = kv6420_sim_bus_time_ns(1) - bus_before;
  EXPECT_GE(bus, 2000000u);
  // Never ahead of the card by more than one pacing step.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(), static_cast<int64_t>(bus) - 100000);
}
