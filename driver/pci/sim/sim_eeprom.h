// A 93C46-class serial EEPROM (64 words of 16 bits) as the chip behaves on
// its pins: chip select, serial clock, data in, data out. It samples data in
// on the rising clock edge, holds to its minimum clock, set-up and
// chip-select times, needs a programming time after every write or erase and
// ignores a command that arrives while it programs. Time is the simulated
// bus clock of the card it sits on, in nanoseconds.
#ifndef KV6420_SIM_EEPROM_H
#define KV6420_SIM_EEPROM_H

#include <array>
#include <cstdint>
#include <functional>

namespace kv6420::sim {

struct EepromTiming {
  uint64_t clock_high_ns = 250;     // tSKH
  uint64_t clock_low_ns = 250;      // tSKL
  uint64_t select_setup_ns = 50;    // tCSS: chip select high before the first rising edge
  uint64_t data_setup_ns = 100;     // tDIS: data in stable before the rising edge
  uint64_t select_low_ns = 250;     // tCS: chip select low between commands
  uint64_t output_delay_ns = 250;   // tPD: data out valid after the rising edge
  uint64_t program_ns = 10'000'000; // tWP/tEC: self-timed programming, worst case
};

class Eeprom {
 public:
  static constexpr int kWords = 64;
  using Image = std::array<uint16_t, kWords>;

  explicit Eeprom(const Image& image, EepromTiming timing = {});

  // The pins as the bridge drives them at time now.
  void Drive(uint64_t now, bool select, bool clock, bool data_in);
  // The data-out pin as the bridge samples it at time now (an undriven pin
  // reads 1 through its pull-up).
  bool DataOut(uint64_t now) const;

  const Image& image() const { return words_; }
  void set_word(int address, uint16_t value) { words_[address & (kWords - 1)] = value; }
  bool write_enabled() const { return write_enabled_; }
  bool busy(uint64_t now) const { return now < busy_until_; }
  // A worn cell: from now on bit `bit` of every programmed word comes out as
  // value; bit < 0 heals it.
  void SetStuckBit(int bit, bool value) {
    stuck_mask_ = bit < 0 ? 0 : static_cast<uint16_t>(1u << bit);
    stuck_value_ = value ? stuck_mask_ : 0;
  }
  // Called after each word the chip programs (for a file kept across runs).
  std::function<void()> on_programmed;

 private:
  enum class State { Deselected, WaitStart, Command, ReadOut, WriteData, Complete, Ignore };
  enum class Pending { None, Write, Erase, WriteAll, EraseAll };

  void RisingEdge(uint64_t now, bool data_in);
  void Decode();
  void Program(uint64_t now);
  void SetOutput(uint64_t now, bool level);

  Image words_;
  EepromTiming timing_;
  bool write_enabled_ = false;  // powers up write-disabled
  uint16_t stuck_mask_ = 0, stuck_value_ = 0;
  uint64_t busy_until_ = 0;

  bool select_ = false, clock_ = false, data_in_ = false;
  uint64_t select_rose_ = 0, select_fell_ = 0, clock_rose_ = 0, clock_fell_ = 0,
           data_changed_ = 0;

  State state_ = State::Deselected;
  uint32_t shift_ = 0;
  int bits_ = 0;
  int address_ = 0;
  int out_bit_ = 0;  // -1: the dummy zero before the first data bit
  Pending pending_ = Pending::None;
  uint16_t data_ = 0;

  bool out_now_ = true, out_before_ = true;
  uint64_t out_changed_ = 0;
};

}  // namespace kv6420::sim

#endif
