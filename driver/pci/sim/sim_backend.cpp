// The simulated cards as a PCI backend, and their C interface (kv6420_sim.h).
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "kv6420_sim.h"
#include "pci/pci_access.h"
#include "pci/sim/sim_card.h"
#include "pci/sim/sim_image_file.h"
#include "pci/sim/sim_settings.h"

namespace kv6420::sim {

Card::Card(int n, const Eeprom::Image& image) : PciCard{&SimBackend()}, number(n), bridge(image) {
  void* p = mmap(nullptr, size_t{kMemoryWords} * 2, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  memory = static_cast<uint16_t*>(p);
}

Card::~Card() { munmap(memory, size_t{kMemoryWords} * 2); }

namespace {

struct World {
  Settings settings;
  std::string error;
  std::vector<std::unique_ptr<Card>> cards;
  std::FILE* trace_file = nullptr;
  bool trace_dirty = false;
  bool record = false;
  std::vector<kv6420_sim_access> recorded;
  bool configured = false;

  bool tracing() const { return trace_file != nullptr || record; }
};

World& W() {
  static World world;
  return world;
}

// --- EEPROM image files ---------------------------------------------------

std::string EepromPathFor(const std::string& base, int card) {
  return card == 1 ? base : base + "." + std::to_string(card);
}

// Saves what the chip programmed; a word that cannot be saved is not kept
// (the chip reads back its old word) and is reported, never lost in silence.
void SaveProgrammed(Card* card) {
  Eeprom::Image image = card->bridge.eeprom().image();
  std::string error;
  if (SaveProgrammedImage(card->eeprom_path, &image, &error)) return;
  for (int k = 0; k < Eeprom::kWords; ++k) card->bridge.eeprom().set_word(k, image[k]);
  PciSetLastError(error);
  std::fprintf(stderr, "kv6420: %s\n", error.c_str());
}

// --- bus trace ------------------------------------------------------------

void Trace(const Card& card, const char* op, int space, uint32_t offset, uint32_t value, bool wide) {
  World& w = W();
  if (w.trace_file != nullptr) {
    char space_text[12];
    if (space < 0) std::strcpy(space_text, "-");
    else std::snprintf(space_text, sizeof space_text, "%d", space);
    std::fprintf(w.trace_file, wide ? "%d %s %s %04X %08X\n" : "%d %s %s %04X %04X\n", card.number,
                 op, space_text, offset, value);
    if (!w.trace_dirty) PciNoteUnflushed();
    w.trace_dirty = true;
  }
  if (w.record) {
    kv6420_sim_access a{};
    a.card = card.number;
    std::strncpy(a.op, op, sizeof a.op - 1);
    a.space = space;
    a.offset = offset;
    a.value = value;
    try {
      w.recorded.push_back(a);
    } catch (...) {
      // Out of memory for the in-memory trace: the access itself still happens.
    }
  }
}

Card* AsCard(PciCard* c) { return static_cast<Card*>(c); }

Card* CardNumber(int number) {
  World& w = W();
  if (number < 1 || static_cast<size_t>(number) > w.cards.size()) return nullptr;
  return w.cards[number - 1].get();
}

// --- the backend ----------------------------------------------------------

// The cards power up from KV6420_SIM the first time anything needs them,
// unless a program configured them first.
void EnsureConfigured() {
  World& w = W();
  if (w.configured) return;
  const char* env = std::getenv("KV6420_SIM");
  if (kv6420_sim_configure(env) != 0) std::fprintf(stderr, "%s\n", w.error.c_str());
}

bool SimDriverAvailable() {
  EnsureConfigured();
  if (!W().settings.driver_down) return true;
  PciSetLastError("kernel driver not reachable (simulated driver=down)");
  return false;
}

bool Matches(const Card& card, uint32_t vendor, uint32_t device) {
  uint32_t id = card.bridge.ReadConfig(0);
  return (id & 0xFFFF) == vendor && (id >> 16) == device;
}

uint32_t SimCountCards(uint32_t vendor, uint32_t device) {
  EnsureConfigured();
  if (W().settings.driver_down) return 0;
  uint32_t n = 0;
  for (const auto& c : W().cards) n += Matches(*c, vendor, device) ? 1 : 0;
  return n;
}

uint32_t SimReadConfig(PciCard* c, uint32_t offset);
void SimWriteConfig(PciCard* c, uint32_t offset, uint32_t value);

PciCard* SimOpenCard(uint32_t vendor, uint32_t device, uint32_t index, uint32_t options) {
  EnsureConfigured();
  World& w = W();
  if (w.settings.driver_down) {
    PciSetLastError("kernel driver not reachable (simulated driver=down)");
    return nullptr;
  }
  uint32_t seen = 0;
  for (const auto& c : w.cards) {
    if (!Matches(*c, vendor, device) || seen++ != index) continue;
    for (uint32_t k : w.settings.open_fail) {
      if (k == static_cast<uint32_t>(c->number)) {
        PciSetLastError("simulated card " + std::to_string(c->number) + " refuses to open (openfail)");
        return nullptr;
      }
    }
    if (c->open) {
      PciSetLastError("card in use");
      return nullptr;
    }
    if (!c->eeprom_path.empty()) {
      Eeprom::Image image = c->bridge.eeprom().image();
      std::string error;
      if (!HoldImageFile(c->eeprom_path, &image, &error)) {
        PciSetLastError(error);
        return nullptr;
      }
      for (int k = 0; k < Eeprom::kWords; ++k) c->bridge.eeprom().set_word(k, image[k]);
    }
    if (options & kPciOptionFixBar0) SimWriteConfig(c.get(), 0x10, SimReadConfig(c.get(), 0x10) & ~0x80u);
    c->open = true;
    return c.get();
  }
  PciSetLastError("no card " + std::to_string(index + 1) + " with that identifier");
  return nullptr;
}

void SimCloseCard(PciCard* c) {
  AsCard(c)->open = false;
  if (!AsCard(c)->eeprom_path.empty()) ReleaseImageFile(AsCard(c)->eeprom_path);
}

uint32_t SimReadConfig(PciCard* c, uint32_t offset) {
  Card* card = AsCard(c);
  card->now_ns += kConfigAccessNs;
  uint32_t v = card->bridge.ReadConfig(offset);
  if (W().tracing()) Trace(*card, "RCFG", -1, offset, v, true);
  return v;
}

void SimWriteConfig(PciCard* c, uint32_t offset, uint32_t value) {
  Card* card = AsCard(c);
  card->now_ns += kConfigAccessNs;
  if (W().tracing()) Trace(*card, "WCFG", -1, offset, value, true);
  card->bridge.WriteConfig(offset, value);
}

uint32_t SimReadReg(PciCard* c, uint32_t offset) {
  Card* card = AsCard(c);
  card->now_ns += kRegReadNs;
  uint32_t v = card->bridge.ReadLocal(card->now_ns, offset);
  if (W().tracing()) Trace(*card, "R32", 0, offset, v, true);
  return v;
}

void SimWriteReg(PciCard* c, uint32_t offset, uint32_t value) {
  Card* card = AsCard(c);
  card->now_ns += kRegWriteNs;
  if (W().tracing()) Trace(*card, "W32", 0, offset, value, true);
  card->bridge.WriteLocal(card->now_ns, offset, value);
}

uint16_t SimReadSpaceWord(PciCard* c, uint32_t space, uint32_t offset) {
  Card* card = AsCard(c);
  card->now_ns += kSpaceReadNs;
  uint16_t v = 0;
  if ((offset & 1) == 0) {
    if (space == 2 && offset / 2 < kMemoryWords) v = card->memory[offset / 2];
    // space 3 holds write-only registers: reads return 0
  }
  if (W().tracing()) Trace(*card, "R16", static_cast<int>(space), offset, v, false);
  return v;
}

void SimWriteSpaceWord(PciCard* c, uint32_t space, uint32_t offset, uint16_t value) {
  Card* card = AsCard(c);
  card->now_ns += kSpaceWriteNs;
  if (W().tracing()) Trace(*card, "W16", static_cast<int>(space), offset, value, false);
  if ((offset & 1) != 0) return;
  if (space == 2 && offset / 2 < kMemoryWords) card->StoreWord(offset / 2, value);
  else if (space == 3 && offset / 2 < kCtrlWords) card->ctrl[offset / 2] = value;
}

// Publishes direct windows onto memory and control registers only where a
// plain store is all the card would do: no trace to write, no stuck cell to
// force. Called whenever tracing or faults change.
void RefreshWindows() {
  World& w = W();
  for (auto& c : w.cards) {
    const bool direct = !w.tracing();
    c->window[2] = direct && c->stuck.empty() ? PciWindow{c->memory, kMemoryWords} : PciWindow{};
    c->window[3] = direct ? PciWindow{c->ctrl, kCtrlWords} : PciWindow{};
  }
}

void SimFlush() {
  World& w = W();
  if (w.trace_dirty) {
    std::fflush(w.trace_file);
    w.trace_dirty = false;
  }
}

const PciBackend kSim = {"sim",          SimDriverAvailable, SimCountCards,   SimOpenCard,
                         SimCloseCard,   SimReadConfig,      SimWriteConfig,  SimReadReg,
                         SimWriteReg,    SimReadSpaceWord,   SimWriteSpaceWord,
                         SimFlush};

}  // namespace
}  // namespace kv6420::sim

namespace kv6420 {
const PciBackend& SimBackend() { return sim::kSim; }
}  // namespace kv6420

// --- C interface ------------------------------------------------------------

using kv6420::sim::Card;
using kv6420::sim::CardNumber;
using kv6420::sim::W;

extern "C" {

KV6420_API int kv6420_sim_configure(const char* text) {
  using namespace kv6420::sim;
  try {
    World& w = W();
    kv6420::PciUseBackend(&kv6420::SimBackend());
    for (const auto& c : w.cards) {
      if (c->open) {
        w.error = "KV6420_SIM: a simulated card is still open";
        return -1;
      }
    }
    w.configured = true;
    w.cards.clear();
    if (w.trace_file != nullptr) std::fclose(w.trace_file);
    w.trace_file = nullptr;
    w.error.clear();

    Settings s;
    if (!ParseSettings(text != nullptr ? text : "", &s, &w.error)) {
      w.settings = Settings{};
      w.settings.cards = 0;
      return -1;
    }
    std::vector<std::unique_ptr<Card>> cards;
    for (uint32_t k = 1; k <= s.cards; ++k) {
      Eeprom::Image image = DefaultEepromImage(s.id, 6420000 + k);
      std::string path;
      if (!s.eeprom_path.empty()) {
        path = EepromPathFor(s.eeprom_path, static_cast<int>(k));
        if (LoadImageFile(path, &image, &w.error) == ImageLoad::kBad) {
          w.settings = Settings{};
          w.settings.cards = 0;
          return -1;
        }
      }
      auto card = std::make_unique<Card>(static_cast<int>(k), image);
      card->eeprom_path = path;
      if (s.eeprom_stuck_bit >= 0) card->bridge.eeprom().SetStuckBit(s.eeprom_stuck_bit, s.eeprom_stuck_value != 0);
      if (!path.empty()) {
        Card* raw = card.get();
        raw->bridge.eeprom().on_programmed = [raw] { SaveProgrammed(raw); };
      }
      cards.push_back(std::move(card));
    }
    for (const StuckBit& b : s.stuck) {
      for (auto& c : cards) {
        c->stuck.push_back({b.word, static_cast<uint16_t>(1u << b.bit),
                            static_cast<uint16_t>(b.value << b.bit)});
        c->StoreWord(b.word, 0);
      }
    }
    if (!s.trace_path.empty()) {
      w.trace_file = std::fopen(s.trace_path.c_str(), "a");
      if (w.trace_file == nullptr) {
        w.error = "KV6420_SIM: cannot open trace file " + s.trace_path;
        w.settings = Settings{};
        w.settings.cards = 0;
        return -1;
      }
      std::setvbuf(w.trace_file, nullptr, _IOFBF, 1 << 20);
    }
    w.cards = std::move(cards);
    w.settings = std::move(s);
    RefreshWindows();
    return 0;
  } catch (...) {
    W().error = "KV6420_SIM: out of memory";
    W().cards.clear();
    return -1;
  }
}

KV6420_API const char* kv6420_sim_error(void) { return W().error.c_str(); }

KV6420_API int kv6420_sim_cards(void) {
  kv6420::sim::EnsureConfigured();
  return static_cast<int>(W().cards.size());
}

KV6420_API uint16_t kv6420_sim_memory(int card, uint32_t word) {
  Card* c = CardNumber(card);
  return c != nullptr && word < kv6420::sim::kMemoryWords ? c->memory[word] : 0;
}

KV6420_API void kv6420_sim_set_memory(int card, uint32_t word, uint16_t value) {
  Card* c = CardNumber(card);
  if (c != nullptr && word < kv6420::sim::kMemoryWords) c->StoreWord(word, value);
}

KV6420_API uint16_t kv6420_sim_ctrl(int card, int index) {
  Card* c = CardNumber(card);
  return c != nullptr && index >= 0 && index < 5 ? c->ctrl[index] : 0;
}

KV6420_API uint32_t kv6420_sim_config(int card, uint32_t offset) {
  Card* c = CardNumber(card);
  return c != nullptr ? c->bridge.ReadConfig(offset) : 0;
}

KV6420_API uint32_t kv6420_sim_local(int card, uint32_t offset) {
  Card* c = CardNumber(card);
  return c != nullptr ? c->bridge.ReadLocal(c->now_ns, offset) : 0;
}

KV6420_API uint16_t kv6420_sim_eeprom_word(int card, int word) {
  Card* c = CardNumber(card);
  return c != nullptr && word >= 0 && word < 64 ? c->bridge.eeprom().image()[word] : 0;
}

KV6420_API void kv6420_sim_set_eeprom_word(int card, int word, uint16_t value) {
  Card* c = CardNumber(card);
  if (c != nullptr && word >= 0 && word < 64) c->bridge.eeprom().set_word(word, value);
}

KV6420_API int kv6420_sim_eeprom_write_enabled(int card) {
  Card* c = CardNumber(card);
  return c != nullptr && c->bridge.eeprom().write_enabled() ? 1 : 0;
}

KV6420_API uint64_t kv6420_sim_bus_time_ns(int card) {
  Card* c = CardNumber(card);
  return c != nullptr ? c->now_ns : 0;
}

KV6420_API int kv6420_sim_is_open(int card) {
  Card* c = CardNumber(card);
  return c != nullptr && c->open ? 1 : 0;
}

KV6420_API void kv6420_sim_record(int on) {
  W().record = on != 0;
  kv6420::sim::RefreshWindows();
}
KV6420_API size_t kv6420_sim_trace_size(void) { return W().recorded.size(); }

KV6420_API int kv6420_sim_trace_at(size_t index, kv6420_sim_access* out) {
  if (out == nullptr || index >= W().recorded.size()) return -1;
  *out = W().recorded[index];
  return 0;
}

KV6420_API void kv6420_sim_trace_clear(void) { W().recorded.clear(); }

KV6420_API void kv6420_sim_set_driver_down(int down) {
  kv6420::sim::EnsureConfigured();
  W().settings.driver_down = down != 0;
}

KV6420_API void kv6420_sim_set_open_fail(int card, int fail) {
  kv6420::sim::EnsureConfigured();
  auto& list = W().settings.open_fail;
  std::erase(list, static_cast<uint32_t>(card));
  if (fail) list.push_back(static_cast<uint32_t>(card));
}

KV6420_API int kv6420_sim_set_stuck(int card, uint32_t word, int bit, int value) {
  Card* c = CardNumber(card);
  if (c == nullptr || word >= kv6420::sim::kMemoryWords || bit < 0 || bit > 15 || value < 0 ||
      value > 1)
    return -1;
  try {
    c->stuck.push_back({word, static_cast<uint16_t>(1u << bit), static_cast<uint16_t>(value << bit)});
  } catch (...) {
    return -1;
  }
  c->StoreWord(word, c->memory[word]);
  kv6420::sim::RefreshWindows();
  return 0;
}

KV6420_API int kv6420_sim_set_eeprom_stuck(int card, int bit, int value) {
  Card* c = CardNumber(card);
  if (c == nullptr || bit > 15 || value < 0 || value > 1) return -1;
  c->bridge.eeprom().SetStuckBit(bit, value != 0);
  return 0;
}

}  // extern "C"
