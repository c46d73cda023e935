/*
 * Models the EEPROM as a state machine driven by pin changes. Drive compares each new pin level
 * with the last one, checks the time since the relevant edges and passes good rising clock edges
 * to RisingEdge, which collects command and data bits. Decode picks the next state, and a write or
 * erase takes effect in Program only when chip select falls. Callers must pass times that never
 * run backwards, because the checks subtract unsigned values.
 */
#include "pci/sim/sim_eeprom.h"

namespace kv6420::sim {

Eeprom::Eeprom(const Image& image, EepromTiming timing) : words_(image), timing_(timing) {}

void Eeprom::SetOutput(uint64_t now, bool level) {
  out_before_ = out_now_;
  out_now_ = level;
  out_changed_ = now;
}

bool Eeprom::DataOut(uint64_t now) const {
  if (!select_) return true;
  if (busy(now)) return false;  // ready/busy status: 0 while programming
  if (state_ != State::ReadOut) return true;
  // With a 250 ns delay, a bit clocked out at 1000 still reads as the previous level at 1249 and
  // as the new one from 1250.
  return now - out_changed_ >= timing_.output_delay_ns ? out_now_ : out_before_;
}

void Eeprom::Drive(uint64_t now, bool select, bool clock, bool data_in) {
  // Recorded before the clock is examined, so data that changes in the same call as a rising edge
  // has a set-up time of 0 and the command is ignored.
  if (data_in != data_in_) data_changed_ = now;
  data_in_ = data_in;

  if (select && !select_) {
    select_rose_ = now;
    bool rested = now - select_fell_ >= timing_.select_low_ns;
    state_ = (busy(now) || !rested) ? State::Ignore : State::WaitStart;
    shift_ = 0;
    bits_ = 0;
    pending_ = Pending::None;
  } else if (!select && select_) {
    select_fell_ = now;
    // A WRITE cut short after 15 data bits is still in WriteData here, so nothing is programmed.
    if (state_ == State::Complete && pending_ != Pending::None) Program(now);
    state_ = State::Deselected;
    pending_ = Pending::None;
  }
  select_ = select;

  if (clock != clock_) {
    if (clock) {
      bool low_long_enough = now - clock_fell_ >= timing_.clock_low_ns;
      clock_rose_ = now;
      if (select_) {
        if (!low_long_enough || now - select_rose_ < timing_.select_setup_ns ||
            now - data_changed_ < timing_.data_setup_ns) {
          state_ = State::Ignore;  // a bit the chip cannot have read reliably
        } else {
          RisingEdge(now, data_in);
        }
      }
    } else {
      clock_fell_ = now;
      if (select_ && now - clock_rose_ < timing_.clock_high_ns) state_ = State::Ignore;
    }
    clock_ = clock;
  }
}

void Eeprom::RisingEdge(uint64_t now, bool data_in) {
  switch (state_) {
    case State::WaitStart:
      if (data_in) {  // leading zeros before the start bit are ignored
        state_ = State::Command;
        shift_ = 0;
        bits_ = 0;
      }
      break;
    case State::Command:
      shift_ = (shift_ << 1) | (data_in ? 1u : 0u);
      // Two opcode bits and six address bits follow the start bit: 85h is 10 000101, a READ of
      // word 5.
      if (++bits_ == 8) {
        Decode();
        if (state_ == State::ReadOut) SetOutput(now, false);  // the dummy zero
      }
      break;
    case State::ReadOut:
      if (++out_bit_ == 16) {  // a read runs on into the following words
        out_bit_ = 0;
        address_ = (address_ + 1) & (kWords - 1);
      }
      SetOutput(now, (words_[address_] >> (15 - out_bit_)) & 1u);
      break;
    case State::WriteData:
      data_ = static_cast<uint16_t>((data_ << 1) | (data_in ? 1u : 0u));
      if (++bits_ == 16) state_ = State::Complete;
      break;
    case State::Deselected:
    case State::Complete:  // further clocks after a complete command are ignored
    case State::Ignore:
      break;
  }
}

void Eeprom::Decode() {
  uint32_t opcode = (shift_ >> 6) & 3u;
  address_ = static_cast<int>(shift_ & 63u);
  bits_ = 0;
  data_ = 0;
  switch (opcode) {
    case 2:  // READ
      state_ = State::ReadOut;
      // The next rising edge raises this to 0 and puts out bit 15, so the dummy zero lasts one
      // clock.
      out_bit_ = -1;
      break;
    case 1:  // WRITE
      state_ = State::WriteData;
      pending_ = Pending::Write;
      break;
    case 3:  // ERASE
      state_ = State::Complete;
      pending_ = Pending::Erase;
      break;
    default:
      // Opcode 0 has no word address; the top two address bits select the command, so 30h gives 3,
      // EWEN.
      switch (address_ >> 4) {
        case 3: write_enabled_ = true; state_ = State::Complete; break;   // EWEN
        case 0: write_enabled_ = false; state_ = State::Complete; break;  // EWDS
        case 1: state_ = State::WriteData; pending_ = Pending::WriteAll; break;  // WRAL
        default: state_ = State::Complete; pending_ = Pending::EraseAll; break;  // ERAL
      }
  }
}

void Eeprom::Program(uint64_t now) {
  // A refused command starts no busy time and does not call on_programmed.
  if (!write_enabled_) return;  // refused until an erase/write enable
  // With bit 2 stuck at 0, an erase leaves FFFBh instead of FFFFh.
  auto cell = [this](uint16_t v) { return static_cast<uint16_t>((v & ~stuck_mask_) | stuck_value_); };
  switch (pending_) {
    case Pending::Write: words_[address_] = cell(data_); break;
    case Pending::Erase: words_[address_] = cell(0xFFFF); break;
    case Pending::WriteAll: words_.fill(cell(data_)); break;
    case Pending::EraseAll: words_.fill(cell(0xFFFF)); break;
    case Pending::None: return;
  }
  busy_until_ = now + timing_.program_ns;
  // Runs after words_ is updated, so the callback sees the new image and may put old words back.
  if (on_programmed) on_programmed();
}

}  // namespace kv6420::sim
