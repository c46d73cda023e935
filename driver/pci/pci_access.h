// The PCI access layer: the only way the library reaches a card.
//
// A backend (pciutils style) is one table of operations, PciBackend, in its
// own folder: sim/ for simulated cards, sysfs/ for real cards under Linux.
// The free functions below are what the library calls; they pick the backend
// once (KV6420_PCI) and pass handle operations to the backend that opened
// the handle.
//
// Address spaces are numbered by base address register: 0 = the bridge's
// local configuration registers, 2 = waveform memory, 3 = control registers.
// Offsets are byte offsets into the space.
//
// Every backend keeps every access inside what it mapped: an offset outside a
// space, the configuration space or the register block reads as 0 and writes
// nothing. Word accesses need an even offset and register dwords a multiple
// of 4; a misaligned one counts as outside. No operation reports an error;
// accesses are synchronous and take effect in call order.
#ifndef KV6420_PCI_ACCESS_H
#define KV6420_PCI_ACCESS_H

#include <atomic>
#include <cstdint>
#include <string>

namespace kv6420 {

struct PciBackend;

// A direct window onto the 16-bit words of an address space. A backend
// publishes one in its card record while a plain volatile load or store
// through it is exactly the one bus access that its read_space_word or
// write_space_word would make for that word (a real mapping, or a simulated
// card with no trace and no faults), so memory work needs no call per word.
// PciReadSpaceWord and PciWriteSpaceWord choose between the two; bulk loops
// may take the window once (PciSpaceWindow). count == 0 (as by default): no
// window, every word goes through the operations.
struct PciWindow {
  volatile uint16_t* words = nullptr;  // non-null whenever count > 0
  uint32_t count = 0;                  // words in the window
};

constexpr uint32_t kPciSpaces = 6;

// Where accesses to a card not bound to a slot are counted.
extern std::atomic<uint64_t> g_untallied_accesses;

// A card opened by a backend. Backends derive their own record from it.
struct PciCard {
  const PciBackend* ops;
  PciWindow window[kPciSpaces] = {};
  // Every access below adds one here (the library points it at its slot's
  // count once the card is bound), so that another thread can tell how far
  // a long call has got.
  std::atomic<uint64_t>* tally = &g_untallied_accesses;
};

// One more access (n more) on the card. One writer at a time, since every
// access runs under the library lock: a plain load and store, no locked
// add; any thread may read the count meanwhile.
inline void PciTally(const PciCard* card, uint64_t n = 1) {
  std::atomic<uint64_t>& t = *card->tally;
  t.store(t.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// One backend's operations. The access layer calls them only as documented
// here, so a backend may rely on it: the handle operations (close_card on)
// get a card this same backend opened and has not closed, never null. Every
// operation must be present except flush, and except the handle operations
// of a backend that never opens a card.
struct PciBackend {
  // Short name for messages and KV6420_PCI ("sim", "sysfs").
  const char* name;
  // True when the kernel side (or the simulated cards) can be reached; when
  // false it has set PciSetLastError to say why.
  bool (*driver_available)();
  // Cards with this vendor and device identifier; 0 on any failure.
  uint32_t (*count_cards)(uint32_t vendor, uint32_t device);
  // Opens the index-th (0-based) matching card in the same stable order
  // count_cards counts. On success the record's ops point at this backend and
  // its windows are set (or left empty); on failure nullptr, after
  // PciSetLastError. Applies kPciOptionFixBar0 before mapping when asked.
  PciCard* (*open_card)(uint32_t vendor, uint32_t device, uint32_t index, uint32_t options);
  // Releases everything the open took; the record is not used again.
  void (*close_card)(PciCard* card);
  // Configuration dword at a byte offset (alignment not required); 0 when any
  // of its bytes lies past the configuration space.
  uint32_t (*read_config)(PciCard* card, uint32_t offset);
  // Writes a configuration dword; nothing outside the space or off a
  // multiple of 4.
  void (*write_config)(PciCard* card, uint32_t offset, uint32_t value);
  // Space 0 (bridge local registers) dword: one 32-bit bus cycle; 0 outside
  // what is mapped or off a multiple of 4.
  uint32_t (*read_reg)(PciCard* card, uint32_t offset);
  // Writes a space 0 dword as one bus cycle; nothing outside what is mapped
  // or off a multiple of 4.
  void (*write_reg)(PciCard* card, uint32_t offset, uint32_t value);
  // One 16-bit bus read in any space (space may be >= kPciSpaces); 0 outside
  // what is mapped or at an odd offset. Used for every word the card's
  // published window does not cover, so it must handle every offset.
  uint16_t (*read_space_word)(PciCard* card, uint32_t space, uint32_t offset);
  // One 16-bit bus write; nothing outside what is mapped or at an odd offset.
  void (*write_space_word)(PciCard* card, uint32_t space, uint32_t offset, uint16_t value);
  // Pushes out whatever the backend held back after it called
  // PciNoteUnflushed (the simulated bus trace). Null: it never holds back.
  void (*flush)();
  // Why the card can no longer be reached (removed, disabled, its mapping
  // revoked), or null while it can. The accesses above still read 0 and
  // write nothing for such a card; this is how a caller learns that the
  // zeros are not data. Null: the backend's cards never go.
  const char* (*card_gone)(PciCard* card);
};

// Fix-BAR0 open option: before mapping, read configuration dword 10h, clear
// bit 7 and write it back.
constexpr uint32_t kPciOptionFixBar0 = 1;
constexpr uint32_t kPciWidth16 = 16;

// True when the backend's kernel side (or the simulated cards) can be reached.
bool PciDriverAvailable();
// Number of cards with this vendor and device identifier; 0 on any failure.
uint32_t PciCountCards(uint32_t vendor, uint32_t device);
// Opens the index-th (0-based) matching card in the backend's stable scan
// order. Returns nullptr when the index is out of range or the card cannot be
// opened; PciLastError() then says why.
PciCard* PciOpenCard(uint32_t vendor, uint32_t device, uint32_t index, uint32_t options);
// Releases the card; the handle is invalid afterwards. Null is ignored.
void PciCloseCard(PciCard* card);
// 32-bit configuration register at a byte offset of the configuration space.
uint32_t PciReadConfigDWord(PciCard* card, uint32_t offset);
void PciWriteConfigDWord(PciCard* card, uint32_t offset, uint32_t value);
// 32-bit access in space 0 (bridge local registers).
uint32_t PciReadRegDWord(PciCard* card, uint32_t offset);
void PciWriteRegDWord(PciCard* card, uint32_t offset, uint32_t value);
// One 16-bit bus access in a space: a plain volatile load or store through
// the card's window when the word lies in it, else the backend's operation
// (which reads 0 and writes nothing outside what it mapped). Inline so that
// per-word callers pay no call where the card is mapped. Null card: 0, nothing.
//
// Whether the window holds the word at a byte offset. The count alone
// decides (no separate null test on the per-word path): a window without
// words has count 0.
inline bool PciWindowHolds(const PciWindow& window, uint32_t offset) {
  return (offset & 1) == 0 && (offset >> 1) < window.count;
}

inline uint16_t PciReadSpaceWord(PciCard* card, uint32_t space, uint32_t offset) {
  if (card == nullptr) return 0;
  PciTally(card);
  if (space < kPciSpaces && PciWindowHolds(card->window[space], offset))
    return card->window[space].words[offset >> 1];
  return card->ops->read_space_word(card, space, offset);
}

inline void PciWriteSpaceWord(PciCard* card, uint32_t space, uint32_t offset, uint16_t value) {
  if (card == nullptr) return;
  PciTally(card);
  if (space < kPciSpaces && PciWindowHolds(card->window[space], offset))
    card->window[space].words[offset >> 1] = value;
  else
    card->ops->write_space_word(card, space, offset, value);
}

// Consecutive 16-bit writes of bytes/2 words from offset on, address
// incremented; width must be kPciWidth16 (anything else writes nothing).
// Made of PciWriteSpaceWord, so each word is one bus cycle.
void PciWriteSpaceBlock(PciCard* card, uint32_t offset, const void* buffer, uint32_t bytes,
                        uint32_t space, uint32_t width);

// Additions beyond the access kit's list:
// the window the backend publishes for a space (see PciWindow), or none.
inline PciWindow PciSpaceWindow(const PciCard* card, uint32_t space) {
  return card != nullptr && space < kPciSpaces ? card->window[space] : PciWindow{};
}
// Makes every access so far visible outside the process (the bus trace).
// The library calls it as each exported call returns; it costs a flag test
// unless a backend said it holds something back (PciNoteUnflushed).
void PciFlush();
void PciNoteUnflushed();
// Why the card is gone (PciBackend::card_gone); empty while it is there.
std::string PciCardGone(PciCard* card);
// Why the last count or open failed, in words; empty when it did not.
const std::string& PciLastError();
void PciSetLastError(std::string text);

// Backend choice. The first operation reads KV6420_PCI; a program (the
// simulated card's own interface, tests) may choose one explicitly instead.
const PciBackend& PciActiveBackend();
void PciUseBackend(const PciBackend* backend);

const PciBackend& SimBackend();
const PciBackend& SysfsBackend();

}  // namespace kv6420

#endif
