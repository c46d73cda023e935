// The session: each card's settings record, discovery, open and close,
// output and settings. Its other concerns live in session_*.cpp.
#include "core/session.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <stdexcept>

#include "core/conversion.h"
#include "core/files.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_pci.h"
#include "memory_layout.h"
#include "core/session_internal.h"

namespace kv6420::core {
namespace {

// Guards the index into settings_, which has places for slots 0 to 4.
bool SlotInRange(int32_t slot) { return rules::kSlot.Holds(slot); }

}  // namespace

// A copy taken under the lock, so its fields belong together. A slot out of range gives a default
// record, which is not open; RequireCard therefore answers it with NoCardError instead of indexing
// past the array.
CardSettings Session::Settings(int32_t slot) const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return SlotInRange(slot) ? settings_[slot] : CardSettings{};
}

std::vector<int32_t> Session::OpenSlots() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  std::vector<int32_t> open;
  for (int32_t s = 1; s <= rules::kSlot.max; ++s)
    if (settings_[s].open) open.push_back(s);
  return open;
}

void Session::SetMode(int32_t slot, RunMode mode) {
  Update(slot, [mode](CardSettings& c) { c.mode = mode; });
}

// Reads the record once, so trigger source and markers come from the same moment.
Target Session::TargetFor(int32_t slot, uint32_t channels) const {
  const CardSettings c = Settings(slot);
  return {slot, channels, c.external_trigger, c.markers};
}

void Session::RequireCard(int32_t slot) const {
  if (!IsOpen(slot)) throw NoCardError(slot);
  RequirePresent(slot);
}

// An empty text means the card is there. CardGoneError is a NoCardError, so a handler for the
// latter takes both.
void Session::RequirePresent(int32_t slot) {
  const std::string why = kv6420_pci_card_gone(slot);
  if (!why.empty()) throw CardGoneError(slot, why);
}

// ---- discovery, open and close

Startup Session::OpenStartupCards(uint32_t clock_hz) {
  Startup s;
  s.cards = kv6420_CountCards();
  // Nothing found under the identifier selected now: the alternative is tried, and stays selected
  // afterwards whether or not it finds a card.
  if (s.cards == 0) {
    SetDeviceID(rules::kAlternativeCardId);
    s.alternative_id = true;
    s.cards = kv6420_CountCards();
  }
  if (s.cards == 0) {
    s.reason = LastFailure();
    return s;
  }
  // Counted as 13 when the driver is unreachable: the opens below then
  // report the failure.
  for (int32_t slot = 1; slot <= std::min<int32_t>(s.cards, rules::kSlot.max); ++slot) {
    const int32_t r = Open(slot);
    // Keeps the first failure's words, fetched at once, before another library call can replace
    // them.
    if (r != 0 && s.reason.empty()) s.reason = LastFailure();
    // Pushed for failures too, so status[slot - 1] belongs to the slot.
    s.status.push_back(r);
    // A slot that was already open has another status and is skipped: its output and clock are
    // left alone.
    if (r == 0) {
      SerialNumber(slot);
      Stop(slot);
      kv6420_SetClock(slot, clock_hz);
      RecordClock(slot, clock_hz);
      for (InterruptedEepromWrite& w : InterruptedEepromWrites(slot)) s.interrupted.emplace_back(slot, std::move(w));
    }
  }
  return s;
}

// Every slot this session opened: cards 3 and 4 must not stay open behind
// the program either.
void Session::CloseStartupCards() {
  // OpenSlots returns a list of its own, so Close can change the records while the loop runs.
  for (int32_t slot : OpenSlots()) Close(slot);
}

// Leaves `id` selected. Cards are opened through the library directly, not through Open, so that
// looking at them does not mark their slots open in this session's records.
std::vector<CardInfo> Session::ListCards(uint32_t id) {
  SetDeviceID(id);
  std::vector<CardInfo> cards;
  const int32_t n = kv6420_CountCards();
  // The no-driver status is a number that would pass for a count of cards, so it is ruled out by
  // name and the list stays empty.
  for (int32_t slot = 1; slot <= n && n != KV6420_STATUS_NO_DRIVER; ++slot) {
    CardInfo c;
    c.slot = slot;
    c.vendor = static_cast<uint16_t>(id >> 16);
    c.device = static_cast<uint16_t>(id & 0xFFFF);
    if (slot > rules::kSlot.max) {
      c.open_status = KV6420_STATUS_SLOT_ABOVE_COUNT;
      c.reason = "slots 1 to 4 only";
      cards.push_back(c);
      continue;
    }
    const int32_t r = kv6420_Open(slot);
    if (r != KV6420_STATUS_OK && r != KV6420_STATUS_ALREADY_OPEN) {
      c.open_status = r;
      c.reason = LastFailure();
      cards.push_back(c);
      continue;
    }
    const uint32_t ids = kv6420_ReadPCIConfigReg(slot, 0);
    // Register 0 holds the vendor in its low half and the device in its high half, the reverse of
    // `id`; the halves are swapped to compare them. A register of 56781234h becomes 12345678h.
    const uint32_t found = (ids & 0xFFFF) << 16 | ids >> 16;
    if (r == KV6420_STATUS_ALREADY_OPEN && found != id) {
      // The slot is open on a card found by another identifier: the n-th
      // card with this one cannot be reached through it.
      c.open_status = r;
      c.reason = "slot " + std::to_string(slot) + " is open on card " + Hex8(found).toStdString() +
                 ", found by another identifier";
      cards.push_back(c);
      continue;
    }
    c.vendor = static_cast<uint16_t>(ids & 0xFFFF);
    c.device = static_cast<uint16_t>(ids >> 16);
    c.serial = SerialNumber(slot);
    // Closes only what this call opened; a slot open before stays open for whoever uses it.
    if (r == KV6420_STATUS_OK) kv6420_Close(slot);  // left as it was found
    cards.push_back(c);
  }
  return cards;
}

int32_t Session::CountCards() { return kv6420_CountCards(); }

int32_t Session::Open(int32_t slot) {
  const int32_t r = kv6420_Open(slot);
  if (r != KV6420_STATUS_OK && r != KV6420_STATUS_ALREADY_OPEN) return r;
  // Read before Update sets `open`. The record starts afresh only if the session had the slot
  // closed and the library newly opened it; otherwise mode, clock and levels are kept.
  const bool first = !IsOpen(slot);
  Update(slot, [&](CardSettings& c) {
    // The library's first open in the process stops the card; a slot
    // opened again keeps what this session last set.
    if (first && r == KV6420_STATUS_OK) c = CardSettings{};
    c.open = true;
  });
  return r;
}

int32_t Session::Close(int32_t slot) {
  const int32_t r = kv6420_Close(slot);
  // Only `open` is cleared, and only on success; the rest of the record still describes a card
  // that may be running.
  if (r == KV6420_STATUS_OK) Update(slot, [](CardSettings& c) { c.open = false; });
  return r;
}

void Session::SetDeviceId(uint32_t id) { SetDeviceID(id); }

// Read when asked (a slow serial EEPROM read), and kept in the slot's record.
int32_t Session::SerialNumber(int32_t slot) {
  const auto serial = static_cast<int32_t>(kv6420_EEPROMReadDWord(slot, rules::kSerialOffset));
  // A closed slot's record is not touched, so ListCards can read serials without leaving traces.
  Update(slot, [serial](CardSettings& c) {
    if (c.open) c.serial = serial;
  });
  return serial;
}

std::string Session::LastFailure() { return kv6420_pci_last_error(); }

uint32_t Session::SelectStartupId() {
  SetDeviceID(rules::kDefaultCardId);
  if (kv6420_CountCards() != 0) return rules::kDefaultCardId;
  // Not counted again: the alternative is returned even when it finds no card either.
  SetDeviceID(rules::kAlternativeCardId);
  return rules::kAlternativeCardId;
}

// ---- output and settings

void Session::Run(int32_t slot, bool external_trigger) {
  RequireCard(slot);
  const uint8_t level = Settings(slot).trigger_level;
  // Mode 2 waits for the external trigger and takes the recorded level; mode 1 runs with level 0.
  // The numbers match RunMode's.
  kv6420_SetTriggerMode(slot, external_trigger ? 2 : 1, external_trigger ? level : 0);
  Update(slot, [external_trigger](CardSettings& c) {
    c.mode = external_trigger ? RunMode::kExternalTrigger : RunMode::kRunning;
    c.external_trigger = external_trigger;
  });
}

void Session::Stop(int32_t slot) {
  RequireCard(slot);
  kv6420_SetTriggerMode(slot, 0, 0);
  // external_trigger keeps its value, so downloads to the stopped card still follow the chosen
  // source.
  SetMode(slot, RunMode::kStopped);
}

void Session::SoftTrigger(int32_t slot) { kv6420_SetSoftTrigger(slot); }

void Session::SetTriggerSource(int32_t slot, bool external) {
  RequireCard(slot);
  RequireCard(slot);
  // Only running output is written to the card; for a stopped one the record alone changes, and
  // TargetFor hands it to later downloads.
  if (Running(slot)) Run(slot, external);
  Update(slot, [external](CardSettings& c) { c.external_trigger = external; });
}

void Session::SetDownloadMarkers(int32_t slot, bool on) {
  Update(slot, [on](CardSettings& c) { c.markers = on; });
}

void Session::SetClock(int32_t slot, int64_t hz) {
  RequireCard(slot);
  // Checked before Stop, so a refused clock leaves the output running.
  rules::CheckClockRequest(hz);
  // Taken before Stop, which overwrites the recorded mode and with it the knowledge of how to
  // restart.
  const RunMode was = Mode(slot);
  Stop(slot);
  kv6420_SetClock(slot, static_cast<uint32_t>(hz));
  RecordClock(slot, static_cast<uint32_t>(hz));
  if (was != RunMode::kStopped) Run(slot, was == RunMode::kExternalTrigger);
}

void Session::RecordClock(int32_t slot, uint32_t hz) {
  Update(slot, [hz](CardSettings& c) {
    c.clock = hz;
    c.clock_known = true;
  });
}

void Session::SetAttenuation(int32_t slot, uint32_t channels, int64_t level) {
  RequireCard(slot);
  rules::CheckAttenuatorMask(channels);
  // Checked at full width, before the casts below could cut a large value down to one that looks
  // valid.
  rules::kAttenuatorLevel.Check(level);
  kv6420_Set_Atten(slot, static_cast<int32_t>(channels), static_cast<int32_t>(level));
  Update(slot, [&](CardSettings& c) {
    // Bit k stands for channel k + 1: mask 5 records the level for channels 1 and 3 and leaves the
    // others.
    for (size_t k = 0; k < c.attenuator.size(); ++k)
      if (channels & (1u << k)) c.attenuator[k] = static_cast<int>(level);
  });
}

void Session::SetMarkers(int32_t slot, int64_t word, int64_t first, int64_t second) {
  RequireCard(slot);
  rules::kMemoryWord.Check(word, "marker word");
  // Checked before narrowing to 8 bits, where 256 would turn into 0.
  rules::kMarkerValue.Check(first, "first marker");
  rules::kMarkerValue.Check(second, "second marker");
  kv6420_SetMarkers(slot, static_cast<int32_t>(word), static_cast<uint8_t>(first), static_cast<uint8_t>(second));
}

void Session::BusEnable(int32_t slot, bool on) { PCI_Bus_Enable(slot, on ? 1 : 0, 0); }

void Session::SetRamOffset(int32_t slot, int64_t offset) {
  RequireCard(slot);
  RequireCard(slot);
  rules::kRamOffset.Check(offset);
  Set_RAM_Offset(slot, static_cast<uint16_t>(offset));
}

// ---- waveforms

RunMode Session::Pause(int32_t slot) {
  // The mode returned has to be kept for Resume, since after Stop the record says only that the
  // card is stopped.
  const RunMode was = Mode(slot);
  if (was != RunMode::kStopped) Stop(slot);
  return was;
}

// `was` decides only whether to start again; how is decided by `triggered`. A card that ran freely
// comes back waiting for the external trigger when the new segment is triggered.
void Session::Resume(int32_t slot, RunMode was, bool triggered) {
  if (was != RunMode::kStopped) Run(slot, triggered);
}

}  // namespace kv6420::core
