#include "pci/sysfs/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace kv6420 {
namespace {

// Four slots of three spaces each, with room for cards opened and closed in turn.
constexpr int kSlots = 32;

struct Slot {
  std::atomic<uintptr_t> base{0};  // 0: free
  std::atomic<size_t> bytes{0};
  std::atomic<const char*> path{nullptr};
  std::atomic<GuardedCard*> owner{nullptr};
  std::atomic<uint32_t> space{0};
};

Slot g_slots[kSlots];
struct sigaction g_previous {};
std::once_flag g_installed;

void Say(const char* text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

void PassOn(int sig, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // As if we had never been here: the access faults again and the default
  // action ends the process.
  signal(sig, SIG_DFL);
}

void OnBusError(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& s : g_slots) {
    const uintptr_t base = s.base.load();
    const size_t bytes = s.bytes.load();
    if (base == 0 || at < base || at - base >= bytes) continue;
    // Only async-signal-safe calls here: mmap and write are plain system calls.
    void* fresh = mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) break;
    GuardedCard* owner = s.owner.load();
    const uint32_t space = s.space.load();
    owner->lost[space] = true;
    owner->card->window[space] = PciWindow{};
    s.base = 0;  // the zero pages fault no more
    Say("kv6420: ");
    Say(s.path.load());
    Say(" no longer backs the card's mapping (file shrunk or device removed); "
        "its accesses now read 0 and write nothing: close the card\n");
    return;
  }
  PassOn(sig, info, context);
}

void Install() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

bool MappingGuard(void* base, size_t bytes, const char* path, GuardedCard* owner, uint32_t space) {
  std::call_once(g_installed, Install);
  for (Slot& s : g_slots) {
    if (s.base.load() != 0) continue;
    s.bytes = bytes;
    s.path = path;
    s.owner = owner;
    s.space = space;
    s.base = reinterpret_cast<uintptr_t>(base);  // last: the slot is live from here
    return true;
  }
  return false;
}

void MappingUnguard(void* base) {
  for (Slot& s : g_slots)
    if (s.base.load() == reinterpret_cast<uintptr_t>(base)) s.base = 0;
}

}  // namespace kv6420
