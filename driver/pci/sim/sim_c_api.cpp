// The simulated cards' C interface (kv6420_sim.h): configuration, faults,
// inspection beside the bus, and the in-memory trace.
#include <cstdio>
#include <memory>
#include <vector>

#include "kv6420_sim.h"
#include "pci/pci_access.h"
#include "pci/sim/sim_world.h"

namespace {

using kv6420::sim::Card;
using kv6420::sim::W;
using kv6420::sim::World;

// Card numbers start at 1; anything outside the list gives null. It does not configure the cards
// itself. The pointer holds only until the next kv6420_sim_configure, which destroys the cards.
Card* CardNumber(int number) {
  World& w = W();
  if (number < 1 || static_cast<size_t>(number) > w.cards.size()) return nullptr;
  return w.cards[number - 1].get();
}

}  // namespace

extern "C" {

// Replaces all cards by new ones built from the text. They are assembled in a local list and moved
// into the world only when every step has succeeded, so a failure after the old cards are cleared
// leaves no cards, with the reason in error.
KV6420_API int kv6420_sim_configure(const char* text) {
  using namespace kv6420::sim;
  // No exception may leave through the C interface, so allocation failures end in the catch below.
  try {
    World& w = W();
    kv6420::PciUseBackend(&kv6420::SimBackend());
    // Open handles are plain pointers to these cards and would dangle once the list is cleared, so
    // this test comes before anything is torn down.
    for (const auto& c : w.cards) {
      if (c->open) {
        w.error = "KV6420_SIM: a simulated card is still open";
        return -1;
      }
    }
    w.configured = true;
    // The old cards go first, which unmaps their memory files before the new cards may map the
    // same ones.
    w.cards.clear();
    if (w.trace_file != nullptr) std::fclose(w.trace_file);
    w.trace_file = nullptr;
    w.error.clear();

    Settings s;
    if (!ParseSettings(text != nullptr ? text : "", &s, &w.error)) {
      w.settings = Settings{};
      // Zeroed explicitly so that the settings agree with the empty card list.
      w.settings.cards = 0;
      return -1;
    }
    std::vector<std::unique_ptr<Card>> cards;
    for (uint32_t k = 1; k <= s.cards; ++k) {
      // Serial numbers follow the card number: card 1 gets 6420001, card 2 gets 6420002.
      Eeprom::Image image = DefaultEepromImage(s.id, 6420000 + k);
      std::string path;
      if (!s.eeprom_path.empty()) {
        path = CardFilePath(s.eeprom_path, static_cast<int>(k));
        // Only kBad stops the configuration; after any other result the card is built from
        // whatever image then holds.
        if (LoadImageFile(path, &image, &w.error) == ImageLoad::kBad) {
          w.settings = Settings{};
          w.settings.cards = 0;
          return -1;
        }
      }
      auto card = std::make_unique<Card>(static_cast<int>(k), image);
      if (!s.memory_path.empty() && !card->UseMemoryFile(CardFilePath(s.memory_path, static_cast<int>(k)), &w.error)) {
        w.settings = Settings{};
        w.settings.cards = 0;
        return -1;
      }
      card->eeprom_path = path;
      card->real_time = s.real_time;
      if (s.eeprom_stuck_bit >= 0) card->bridge.eeprom().SetStuckBit(s.eeprom_stuck_bit, s.eeprom_stuck_value != 0);
      if (!path.empty()) {
        // A plain pointer is enough: the callback lives in the card's own EEPROM, and moving the
        // unique_ptr between lists does not move the card.
        Card* raw = card.get();
        raw->bridge.eeprom().on_programmed = [raw] { SaveProgrammed(raw); };
      }
      cards.push_back(std::move(card));
    }
    for (const StuckBit& b : s.stuck) {
      for (auto& c : cards) {
        // Each stuck bit applies to every card, as a mask and a level. Bit 3 stuck at 1 gives mask
        // 0008h and level 0008h; stuck at 0 it gives level 0.
        c->stuck.push_back({b.word, static_cast<uint16_t>(1u << b.bit),
                            static_cast<uint16_t>(b.value << b.bit)});
        c->StoreWord(b.word, c->memory[b.word]);  // a kept memory keeps its other bits
      }
    }
    if (!s.trace_path.empty()) {
      // Opened for appending, so a trace already in the file is kept.
      w.trace_file = std::fopen(s.trace_path.c_str(), "a");
      if (w.trace_file == nullptr) {
        w.error = "KV6420_SIM: cannot open trace file " + s.trace_path;
        w.settings = Settings{};
        w.settings.cards = 0;
        return -1;
      }
      // Must come before the first write to the stream. With a full buffer of 1 MiB, lines reach
      // the file when it fills or is flushed.
      std::setvbuf(w.trace_file, nullptr, _IOFBF, 1 << 20);
    }
    w.cards = std::move(cards);
    w.settings = std::move(s);
    // Has to come last, since it reads both the cards and the settings just moved in.
    RefreshWindows();
    return 0;
  } catch (...) {
    W().error = "KV6420_SIM: out of memory";
    W().cards.clear();
    return -1;
  }
}

// The text belongs to the world and is valid only until the error next changes.
KV6420_API const char* kv6420_sim_error(void) { return W().error.c_str(); }

KV6420_API int kv6420_sim_cards(void) {
  kv6420::sim::EnsureConfigured();
  return static_cast<int>(W().cards.size());
}

// Looks at the memory beside the bus: no simulated time passes and nothing is traced.
KV6420_API uint16_t kv6420_sim_memory(int card, uint32_t word) {
  Card* c = CardNumber(card);
  return c != nullptr && word < kv6420::sim::kMemoryWords ? c->memory[word] : 0;
}

KV6420_API void kv6420_sim_set_memory(int card, uint32_t word, uint16_t value) {
  Card* c = CardNumber(card);
  // StoreWord keeps stuck bits in force here as well.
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
  // Reads at the card's present time without advancing it, so inspection does not disturb the
  // EEPROM's timing.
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
  // Whether accesses are traced decides if windows may be published, so they are worked out again
  // at each switch.
  kv6420::sim::RefreshWindows();
}
KV6420_API size_t kv6420_sim_trace_size(void) { return W().recorded.size(); }

KV6420_API int kv6420_sim_trace_at(size_t index, kv6420_sim_access* out) {
  if (out == nullptr || index >= W().recorded.size()) return -1;
  *out = W().recorded[index];
  return 0;
}

KV6420_API uint64_t kv6420_sim_trace_time_ns(size_t index) {
  return index < W().recorded_ns.size() ? W().recorded_ns[index] : 0;
}

// Both lists are cleared together so that an index keeps naming the same access in each.
KV6420_API void kv6420_sim_trace_clear(void) {
  W().recorded.clear();
  W().recorded_ns.clear();
}

KV6420_API void kv6420_sim_set_driver_down(int down) {
  // Configuring first matters: a later first configuration would replace the settings and lose
  // this flag.
  kv6420::sim::EnsureConfigured();
  W().settings.driver_down = down != 0;
}

KV6420_API void kv6420_sim_set_open_fail(int card, int fail) {
  kv6420::sim::EnsureConfigured();
  auto& list = W().settings.open_fail;
  // Removing the number first avoids duplicates when a failure is set twice, and is all that
  // clearing it takes.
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
  // Storing the word's own value again imposes the new stuck bit at once rather than at the next
  // write. The refresh then withdraws the memory window, so later stores pass through StoreWord.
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
