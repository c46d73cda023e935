// Counting cards, binding a slot to a card (initialising it on the slot's
// first open in this process) and releasing it.
#include "kv6420_pci.h"

#include <atomic>
#include <string>

#include "control.h"
#include "export_guard.h"
#include "library_state.h"

using namespace kv6420;

namespace {
// Each slot's access count, kept over closes and opens so that it only grows.
std::atomic<uint64_t> g_slot_accesses[kSlots];

// Shared by the count and the open, which holds the library lock already.
int32_t CountCards() {
  if (!PciDriverAvailable()) return int32_t{KV6420_STATUS_NO_DRIVER};
  return static_cast<int32_t>(PciCountCards(State().vendor, State().device));
}
}  // namespace

extern "C" {

KV6420_API int32_t kv6420_CountCards(void) { return Export([] { return CountCards(); }); }

KV6420_API int32_t kv6420_Open(int32_t slot) {
  return Export([&]() -> int32_t {
    LibraryState& s = State();
    int32_t n = CountCards();
    s.last_card_count = n;
    if (n == KV6420_STATUS_NO_DRIVER) return KV6420_STATUS_NO_DRIVER;
    if (n == 0) return KV6420_STATUS_NO_CARD;
    int32_t code = KV6420_STATUS_NO_CARD;
    if (static_cast<uint32_t>(slot) > static_cast<uint32_t>(n)) code = KV6420_STATUS_SLOT_ABOVE_COUNT;
    bool in_range = slot >= 1 && slot <= kSlots;
    if (in_range && s.slot_handle[slot - 1] != nullptr) code = KV6420_STATUS_ALREADY_OPEN;
    if (code == KV6420_STATUS_NO_CARD && in_range) {
      PciCard* card = PciOpenCard(s.vendor, s.device, static_cast<uint32_t>(slot - 1), kPciOptionFixBar0);
      if (card != nullptr) {
        card->tally = &g_slot_accesses[slot - 1];
        s.slot_handle[slot - 1] = card;
        code = KV6420_STATUS_OK;
      } else {
        code = KV6420_STATUS_OPEN_FAILED;
      }
    }
    if (code != KV6420_STATUS_OK) return code;

    s.target = s.slot_handle[slot - 1];
    SelectSlot(slot);
    if (!s.first_open_done[slot - 1]) {
      s.first_open_done[slot - 1] = true;
      WriteCtrlReg(0, 0x4900);
      WriteCtrlReg(1, 0x0201);
      BusEnable(false, 1);
      TriggerMode(0, 0);
      RamOffset(2);
    }
    s.working.memory_size = 16;
    return KV6420_STATUS_OK;
  });
}

KV6420_API int32_t kv6420_Close(int32_t slot) {
  return Export([&]() -> int32_t {
    LibraryState& s = State();
    if (s.last_card_count == KV6420_STATUS_NO_DRIVER) return KV6420_STATUS_NO_DRIVER;
    if (!SelectSlot(slot)) return KV6420_STATUS_NOT_OPEN;
    PciCard* card = s.slot_handle[slot - 1];
    s.target = card;
    SaveCardContext(slot);
    PciCloseCard(card);
    s.slot_handle[slot - 1] = nullptr;
    // The handle is gone; no access may reach it through the target again.
    s.target = nullptr;
    return KV6420_STATUS_OK;
  });
}

}  // extern "C"

extern "C" KV6420_API const char* kv6420_pci_last_error(void) {
  // A copy per thread: the text stays valid until this thread asks again,
  // whatever another thread's calls do meanwhile.
  thread_local std::string text;
  Export([] { text = kv6420::PciLastError(); });
  return text.c_str();
}

extern "C" KV6420_API const char* kv6420_pci_card_gone(int32_t slot) {
  thread_local std::string text;
  Export([&] {
    const kv6420::LibraryState& s = kv6420::State();
    text = slot >= 1 && slot <= kv6420::kSlots ? kv6420::PciCardGone(s.slot_handle[slot - 1]) : std::string();
  });
  return text.c_str();
}

// No library lock: it is read while another thread's call holds it.
extern "C" KV6420_API uint64_t kv6420_pci_accesses(int32_t slot) {
  return slot >= 1 && slot <= kv6420::kSlots ? g_slot_accesses[slot - 1].load(std::memory_order_relaxed) : 0;
}
