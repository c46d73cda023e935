/*
 * Routes every PCI operation of the library to a backend chosen at run time. Finding, counting and
 * opening cards go through the active backend, which is settled on first use; once a card is open,
 * its accesses follow the operations table the card itself carries. Single accesses check for a
 * null card, tally it and then dispatch, while block writes use the backend's direct window where
 * the whole range fits. The active backend, the last error text and the unflushed mark are plain
 * process-wide variables, so calls must not overlap.
 */
#include "pci/pci_access.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv6420 {

std::atomic<uint64_t> g_untallied_accesses{0};

namespace {

const PciBackend* g_backend = nullptr;
std::string g_last_error;
bool g_unflushed = false;

// An unknown KV6420_PCI value must never fall back to real hardware silently,
// so it gets a backend that finds no driver and says why.
bool NoDriver() { return false; }
uint32_t NoCards(uint32_t, uint32_t) { return 0; }
PciCard* NoOpen(uint32_t, uint32_t, uint32_t, uint32_t) { return nullptr; }
// It opens nothing, so no handle operation can ever be reached.
const PciBackend kRefusedBackend = {
    .name = "refused",
    .driver_available = NoDriver,
    .count_cards = NoCards,
    .open_card = NoOpen,
    .close_card = nullptr,
    .read_config = nullptr,
    .write_config = nullptr,
    .read_reg = nullptr,
    .write_reg = nullptr,
    .read_space_word = nullptr,
    .write_space_word = nullptr,
    .flush = nullptr,
    .card_gone = nullptr,
};

const PciBackend* ChooseFromEnvironment() {
  const char* name = std::getenv("KV6420_PCI");
  // An empty value counts as unset, so both select the sysfs backend.
  if (name == nullptr || *name == '\0' || std::strcmp(name, "sysfs") == 0) return &SysfsBackend();
  if (std::strcmp(name, "sim") == 0) return &SimBackend();
  std::fprintf(stderr, "kv6420: KV6420_PCI=%s is not a known backend (use sim or sysfs)\n", name);
  g_last_error = std::string("KV6420_PCI=") + name + " is not a known backend";
  return &kRefusedBackend;
}

}  // namespace

// The environment is read once, on the first call that needs a backend; later changes to it go
// unnoticed unless PciUseBackend(nullptr) forces a new choice.
const PciBackend& PciActiveBackend() {
  if (g_backend == nullptr) g_backend = ChooseFromEnvironment();
  return *g_backend;
}

// Only the pointer is kept, so the backend must outlive its use. Cards already open keep their own
// ops.
void PciUseBackend(const PciBackend* backend) { g_backend = backend; }

bool PciDriverAvailable() { return PciActiveBackend().driver_available(); }

uint32_t PciCountCards(uint32_t vendor, uint32_t device) {
  return PciActiveBackend().count_cards(vendor, device);
}

PciCard* PciOpenCard(uint32_t vendor, uint32_t device, uint32_t index, uint32_t options) {
  // Cleared before the backend is fetched: the first fetch may itself store a refusal message,
  // which a later clear would erase.
  g_last_error.clear();
  return PciActiveBackend().open_card(vendor, device, index, options);
}

void PciCloseCard(PciCard* card) {
  if (card != nullptr) card->ops->close_card(card);
}

uint32_t PciReadConfigDWord(PciCard* card, uint32_t offset) {
  if (card != nullptr) PciTally(card);
  return card != nullptr ? card->ops->read_config(card, offset) : 0;
}

void PciWriteConfigDWord(PciCard* card, uint32_t offset, uint32_t value) {
  if (card != nullptr) PciTally(card);
  if (card != nullptr) card->ops->write_config(card, offset, value);
}

uint32_t PciReadRegDWord(PciCard* card, uint32_t offset) {
  if (card != nullptr) PciTally(card);
  return card != nullptr ? card->ops->read_reg(card, offset) : 0;
}

void PciWriteRegDWord(PciCard* card, uint32_t offset, uint32_t value) {
  if (card != nullptr) PciTally(card);
  if (card != nullptr) card->ops->write_reg(card, offset, value);
}

void PciWriteSpaceBlock(PciCard* card, uint32_t offset, const void* buffer, uint32_t bytes,
                        uint32_t space, uint32_t width) {
  if (card == nullptr || buffer == nullptr || width != kPciWidth16) return;
  const auto* src = static_cast<const uint8_t*>(buffer);
  const PciWindow window = PciSpaceWindow(card, space);
  // The sum is 64-bit so that a large offset plus length cannot wrap and pass as inside the
  // window.
  if (PciWindowHolds(window, offset) && uint64_t{offset >> 1} + bytes / 2 <= window.count) {
    // All in the window: plain stores, counted a step at a time.
    constexpr uint32_t kStep = 4096;
    volatile uint16_t* dst = window.words + (offset >> 1);
    for (uint32_t done = 0, words = bytes / 2; done < words;) {
      // For example, 10000 bytes are 5000 words, stored and tallied as 4096 and then 904.
      const uint32_t n = std::min(kStep, words - done);
      for (uint32_t i = done; i < done + n; ++i) {
        uint16_t word;
        // Copied bytewise because the caller's buffer need not be aligned for 16-bit loads.
        std::memcpy(&word, src + 2 * uint64_t{i}, 2);
        dst[i] = word;
      }
      done += n;
      PciTally(card, n);
    }
    return;
  }
  // Whole words only: 5 bytes write two words and the odd last byte is dropped, as bytes / 2 does
  // above.
  for (uint64_t i = 0; i + 1 < bytes; i += 2) {
    const uint64_t at = uint64_t{offset} + i;
    if (at > 0xFFFFFFFFu) break;  // past the end of any space: the rest is dropped
    uint16_t word;
    std::memcpy(&word, src + i, 2);
    PciWriteSpaceWord(card, space, static_cast<uint32_t>(at), word);
  }
}

void PciNoteUnflushed() { g_unflushed = true; }

void PciFlush() {
  if (!g_unflushed) return;
  // The mark is dropped first, so a write noted while the flush runs stays pending for the next
  // one.
  g_unflushed = false;
  if (g_backend != nullptr && g_backend->flush != nullptr) g_backend->flush();
}

std::string PciCardGone(PciCard* card) {
  if (card == nullptr || card->ops->card_gone == nullptr) return {};
  const char* why = card->ops->card_gone(card);
  // A null reason becomes the empty string, which means the card is still there.
  return why != nullptr ? why : std::string();
}

const std::string& PciLastError() { return g_last_error; }
void PciSetLastError(std::string text) { g_last_error = std::move(text); }

}  // namespace kv6420
