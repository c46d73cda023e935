// The simulated cards as a PCI backend.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <new>
#include <thread>

#include "pci/pci_access.h"
#include "pci/sim/sim_memory_file.h"
#include "pci/sim/sim_world.h"

namespace kv6420::sim {

// Reserves the waveform memory as private anonymous pages, which read as zero and take physical
// memory only once touched. The base record gets just its ops: the windows stay empty until
// RefreshWindows publishes them, so until then each word goes through the operations.
Card::Card(int n, const Eeprom::Image& image) : PciCard{&SimBackend()}, number(n), bridge(image) {
  void* p = mmap(nullptr, size_t{kMemoryWords} * 2, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure as MAP_FAILED, not null. The exception ends in the catch of
  // kv6420_sim_configure, which turns it into -1.
  if (p == MAP_FAILED) throw std::bad_alloc();
  memory = static_cast<uint16_t*>(p);
}

Card::~Card() {
  // memory_fd tells which kind of mapping memory points to: 0 or more is a file mapping, negative
  // the anonymous one from the constructor.
  if (memory_fd >= 0) UnmapMemoryFile(memory_fd, memory);
  else munmap(memory, size_t{kMemoryWords} * 2);
}

// Maps the file before letting go of the present memory, so a failure leaves the card as it was. A
// window published earlier would still point at the old memory, so RefreshWindows has to run
// afterwards.
bool Card::UseMemoryFile(const std::string& path, std::string* error) {
  int fd = -1;
  uint16_t* mapped = nullptr;
  if (!MapMemoryFile(path, &fd, &mapped, error)) return false;
  if (memory_fd >= 0) UnmapMemoryFile(memory_fd, memory);
  else munmap(memory, size_t{kMemoryWords} * 2);
  memory = mapped;
  memory_fd = fd;
  memory_path = path;
  return true;
}

// Holds the caller back until the wall clock has caught up with the simulated bus time. Both are
// measured from a common anchor, paced_wall_ns and paced_bus_ns.
void Card::Pace() {
  using namespace std::chrono;
  const int64_t wall = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  const int64_t bus = static_cast<int64_t>(now_ns - paced_bus_ns);
  // Idle time on the wall clock is no credit for later accesses: start over.
  if (paced_wall_ns < 0 || wall - paced_wall_ns > bus + 1000000) {
    paced_wall_ns = wall;
    paced_bus_ns = now_ns;
    return;
  }
  // With 200000 ns of bus time and 120000 ns of wall time since the anchor, ahead is 80000 and the
  // thread sleeps that long. A lead of 50000 ns or less is not slept off but not lost either: the
  // anchor stays, so short accesses add up until one sleep covers them.
  const int64_t ahead = paced_wall_ns + bus - wall;
  if (ahead > 50000) std::this_thread::sleep_for(nanoseconds(ahead));
}

// Lets the first operation configure the cards from the environment. kv6420_sim_configure sets
// configured before it parses, so a bad text is reported once and not tried again on each call.
void EnsureConfigured() {
  World& w = W();
  if (w.configured) return;
  const char* env = std::getenv("KV6420_SIM");
  if (kv6420_sim_configure(env) != 0) std::fprintf(stderr, "%s\n", w.error.c_str());
}

// Must run again after a change to tracing, pacing, stuck bits or the memory pointer, since
// accesses through a published window bypass the operations and leave now_ns unmoved.
void RefreshWindows() {
  World& w = W();
  for (auto& c : w.cards) {
    // Every access must pass the bus clock when it paces, or be traced.
    const bool direct = !w.tracing() && !w.settings.real_time;
    // Stuck bits are imposed by StoreWord, which a direct store would skip, so one stuck bit
    // withdraws the card's memory window.
    c->window[2] = direct && c->stuck.empty() ? PciWindow{c->memory, kMemoryWords} : PciWindow{};
    c->window[3] = direct ? PciWindow{c->ctrl, kCtrlWords} : PciWindow{};
  }
}

namespace {

Card* AsCard(PciCard* c) { return static_cast<Card*>(c); }

bool SimDriverAvailable() {
  EnsureConfigured();
  if (!W().settings.driver_down) return true;
  PciSetLastError("kernel driver not reachable (simulated driver=down)");
  return false;
}

// Configuration dword 0 holds the device in its upper half and the vendor in its lower. Asking the
// bridge directly keeps matching off the bus: it takes no simulated time and leaves no trace.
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
    // seen advances only on matching cards, because || stops at a mismatch. For index 1 the first
    // match compares 0 and is skipped, the second compares 1 and is opened.
    if (!Matches(*c, vendor, device) || seen++ != index) continue;
    // The list holds card numbers, which count from 1 over all cards, not the index among matching
    // ones.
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
    std::string error;
    if (c->memory_fd >= 0 && !HoldMemoryFile(c->memory_fd, c->memory_path, &error)) {
      PciSetLastError(error);
      return nullptr;
    }
    if (!c->eeprom_path.empty()) {
      // The hold works on a copy of the image, which reaches the EEPROM only once the hold has
      // succeeded.
      Eeprom::Image image = c->bridge.eeprom().image();
      if (!HoldImageFile(c->eeprom_path, &image, &error)) {
        // SimCloseCard will not run for a card that failed to open, so the memory file's hold is
        // given back here.
        if (c->memory_fd >= 0) ReleaseMemoryFile(c->memory_fd);
        PciSetLastError(error);
        return nullptr;
      }
      for (int k = 0; k < Eeprom::kWords; ++k) c->bridge.eeprom().set_word(k, image[k]);
    }
    // Goes through the bus operations so that both accesses take time and can be traced. The
    // power-up value FEAFF080h becomes FEAFF000h.
    if (options & kPciOptionFixBar0) SimWriteConfig(c.get(), 0x10, SimReadConfig(c.get(), 0x10) & ~0x80u);
    c->open = true;
    return c.get();
  }
  PciSetLastError("no card " + std::to_string(index + 1) + " with that identifier");
  return nullptr;
}

// The card stays in the world with its memory and registers, so a later open finds them as they
// were left.
void SimCloseCard(PciCard* c) {
  AsCard(c)->open = false;
  if (!AsCard(c)->eeprom_path.empty()) ReleaseImageFile(AsCard(c)->eeprom_path);
  if (AsCard(c)->memory_fd >= 0) ReleaseMemoryFile(AsCard(c)->memory_fd);
}

uint32_t SimReadConfig(PciCard* c, uint32_t offset) {
  Card* card = AsCard(c);
  card->Advance(kConfigAccessNs);
  uint32_t v = card->bridge.ReadConfig(offset);
  if (W().tracing()) Trace(*card, "RCFG", -1, offset, v, true);
  return v;
}

void SimWriteConfig(PciCard* c, uint32_t offset, uint32_t value) {
  Card* card = AsCard(c);
  card->Advance(kConfigAccessNs);
  if (W().tracing()) Trace(*card, "WCFG", -1, offset, value, true);
  card->bridge.WriteConfig(offset, value);
}

uint32_t SimReadReg(PciCard* c, uint32_t offset) {
  Card* card = AsCard(c);
  card->Advance(kRegReadNs);
  // The clock was advanced first, so the EEPROM's data-out bit is sampled at the time this access
  // ends.
  uint32_t v = card->bridge.ReadLocal(card->now_ns, offset);
  if (W().tracing()) Trace(*card, "R32", 0, offset, v, true);
  return v;
}

void SimWriteReg(PciCard* c, uint32_t offset, uint32_t value) {
  Card* card = AsCard(c);
  card->Advance(kRegWriteNs);
  if (W().tracing()) Trace(*card, "W32", 0, offset, value, true);
  card->bridge.WriteLocal(card->now_ns, offset, value);
}

// An odd offset or one outside the memory still costs a bus access and is traced, with value 0.
uint16_t SimReadSpaceWord(PciCard* c, uint32_t space, uint32_t offset) {
  Card* card = AsCard(c);
  card->Advance(kSpaceReadNs);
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
  card->Advance(kSpaceWriteNs);
  // Traced ahead of the checks, so a write that is then dropped shows up too, with the value asked
  // for.
  if (W().tracing()) Trace(*card, "W16", static_cast<int>(space), offset, value, false);
  if ((offset & 1) != 0) return;
  if (space == 2 && offset / 2 < kMemoryWords) card->StoreWord(offset / 2, value);
  else if (space == 3 && offset / 2 < kCtrlWords) card->ctrl[offset / 2] = value;
}

const PciBackend kSim = {
    .name = "sim",
    .driver_available = SimDriverAvailable,
    .count_cards = SimCountCards,
    .open_card = SimOpenCard,
    .close_card = SimCloseCard,
    .read_config = SimReadConfig,
    .write_config = SimWriteConfig,
    .read_reg = SimReadReg,
    .write_reg = SimWriteReg,
    .read_space_word = SimReadSpaceWord,
    .write_space_word = SimWriteSpaceWord,
    .flush = FlushTrace,
    .card_gone = nullptr,
};

}  // namespace
}  // namespace kv6420::sim

namespace kv6420 {
const PciBackend& SimBackend() { return sim::kSim; }
}  // namespace kv6420
