// The simulated 93C46 driven pin by pin, with right and wrong sequences.
#include <gtest/gtest.h>

#include "pci/sim/sim_eeprom.h"

namespace {

using kv6420::sim::Eeprom;

class Chip {
 public:
  explicit Chip(uint64_t step_ns = 1000) : step_(step_ns) {
    for (int i = 0; i < Eeprom::kWords; ++i) image_[i] = static_cast<uint16_t>(0x1000 + i);
    eeprom_ = std::make_unique<Eeprom>(image_);
  }
  Eeprom& eeprom() { return *eeprom_; }
  uint16_t word(int i) const { return eeprom_->image()[i]; }

  void Pins(bool cs, bool sk, bool di) {
    now_ += step_;
    cs_ = cs;
    eeprom_->Drive(now_, cs, sk, di);
  }
  void Select() { Pins(true, false, false); }
  void Deselect() { Pins(false, false, false); }
  void Clock(bool bit) {
    Pins(cs_, false, bit);
    Pins(cs_, true, bit);
    Pins(cs_, false, bit);
  }
  void Send(uint32_t word, int bits) {
    for (int b = bits - 1; b >= 0; --b) Clock((word >> b) & 1);
  }
  bool Out() { return eeprom_->DataOut(now_); }
  uint32_t Receive(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      Clock(false);
      v = (v << 1) | (Out() ? 1 : 0);
    }
    return v;
  }
  // A whole command: select, bits, deselect.
  void Command(uint32_t word, int bits) {
    Select();
    Send(word, bits);
    Deselect();
  }
  void Wait(uint64_t ns) { now_ += ns; }

 private:
  uint64_t step_;
  uint64_t now_ = 1'000'000;
  bool cs_ = false;
  Eeprom::Image image_{};
  std::unique_ptr<Eeprom> eeprom_;
};

constexpr uint32_t kEwen = 0x130, kEwds = 0x100, kEral = 0x120, kWral = 0x110;
uint32_t Read(int a) { return 0x180 | a; }
uint32_t Write(int a) { return 0x140 | a; }
uint32_t Erase(int a) { return 0x1C0 | a; }
constexpr uint64_t kProgram = 10'000'000;

TEST(SimEeprom, ReadGivesDummyZeroThenRunsOnIntoTheNextWords) {
  Chip chip;
  chip.Select();
  chip.Send(Read(62), 9);
  EXPECT_FALSE(chip.Out());  // the dummy zero
  EXPECT_EQ(chip.Receive(16), 0x1000u + 62);
  EXPECT_EQ(chip.Receive(16), 0x1000u + 63);
  EXPECT_EQ(chip.Receive(16), 0x1000u);  // wraps to word 0
  chip.Deselect();
  EXPECT_TRUE(chip.Out());  // an undriven pin reads high
}

TEST(SimEeprom, PowersUpWriteDisabledAndProgramsOnDeselect) {
  Chip chip;
  chip.Command((Write(5) << 16) | 0xBEEF, 25);
  EXPECT_EQ(chip.word(5), 0x1005);  // refused: no erase/write enable yet
  chip.Command(kEwen, 9);
  chip.Select();
  chip.Send((Write(5) << 16) | 0xBEEF, 25);
  EXPECT_EQ(chip.word(5), 0x1005);  // not before chip select goes low
  chip.Deselect();
  EXPECT_EQ(chip.word(5), 0xBEEF);
  for (int i = 0; i < 64; ++i) {
    if (i != 5) EXPECT_EQ(chip.word(i), 0x1000 + i);
  }
  chip.Wait(kProgram);
  chip.Command(kEwds, 9);
  chip.Command((Write(5) << 16) | 0x1111, 25);
  EXPECT_EQ(chip.word(5), 0xBEEF);  // disabled again
}

TEST(SimEeprom, IgnoresCommandsWhileProgramming) {
  Chip chip;
  chip.Command(kEwen, 9);
  chip.Command((Write(1) << 16) | 0x0001, 25);
  chip.Select();
  EXPECT_FALSE(chip.Out());  // busy
  chip.Send((Write(2) << 16) | 0x0002, 25);
  chip.Deselect();
  EXPECT_EQ(chip.word(2), 0x1002);  // arrived during programming: ignored
  chip.Wait(kProgram);
  chip.Select();
  EXPECT_TRUE(chip.Out());  // ready
  chip.Send((Write(2) << 16) | 0x0002, 25);
  chip.Deselect();
  EXPECT_EQ(chip.word(2), 0x0002);
}

TEST(SimEeprom, WrongSequencesDoWhatTheChipWouldDo) {
  {  // chip select dropped mid-command: nothing is written
    Chip chip;
    chip.Command(kEwen, 9);
    chip.Select();
    chip.Send((Write(9) << 8) | 0xAB, 17);
    chip.Deselect();
    EXPECT_EQ(chip.word(9), 0x1009);
  }
  {  // start bit missing: the chip takes the opcode's 1 as its start bit,
     // reads opcode 00 address 01xxxx (write all) and then runs out of data
     // bits before chip select drops: nothing changes
    Chip chip;
    chip.Command(kEwen, 9);
    chip.Command(((Write(5) & 0xFF) << 16) | 0x1234, 24);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(chip.word(i), 0x1000 + i);
  }
  {  // the same with two more data bits: it completes and writes them all
    Chip chip;
    chip.Command(kEwen, 9);
    chip.Command(((Write(5) & 0xFF) << 18) | (0x1234 << 2) | 3, 26);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(chip.word(i), 0x48D3);
  }
  {  // leading zeros before the start bit are harmless
    Chip chip;
    chip.Command(kEwen, 9);
    chip.Command((Write(3) << 16) | 0x3333, 25 + 4);
    EXPECT_EQ(chip.word(3), 0x3333);
  }
  {  // erase, write all, erase all
    Chip chip;
    chip.Command(kEwen, 9);
    chip.Command(Erase(4), 9);
    EXPECT_EQ(chip.word(4), 0xFFFF);
    chip.Wait(kProgram);
    chip.Command((kWral << 16) | 0x5A5A, 25);
    EXPECT_EQ(chip.word(63), 0x5A5A);
    chip.Wait(kProgram);
    chip.Command(kEral, 9);
    EXPECT_EQ(chip.word(0), 0xFFFF);
  }
}

TEST(SimEeprom, ClockFasterThanTheChipAllowsLosesTheCommand) {
  Chip chip(100);  // 100 ns per pin change: clock high and low shorter than 250 ns
  chip.Command(kEwen, 9);
  chip.Wait(kProgram);
  chip.Command((Write(6) << 16) | 0x6666, 25);
  EXPECT_FALSE(chip.eeprom().write_enabled());
  EXPECT_EQ(chip.word(6), 0x1006);
}

TEST(SimEeprom, WornCellShowsInEveryProgrammedWord) {
  Chip chip;
  chip.eeprom().SetStuckBit(0, false);
  chip.Command(kEwen, 9);
  chip.Command((Write(8) << 16) | 0x00FF, 25);
  EXPECT_EQ(chip.word(8), 0x00FE);
  EXPECT_EQ(chip.word(9), 0x1009);  // words not programmed keep their bits
}

}  // namespace
