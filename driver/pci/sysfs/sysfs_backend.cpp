// Real cards through Linux sysfs (<root>/bus/pci/devices/*): configuration
// dwords through the `config` file, the bridge registers, waveform memory and
// control registers through mmap of `resource0`, `resource2` and `resource3`.
// The root comes from KV6420_SYSFS_ROOT (default /sys), so tests can point it
// at a tree of plain files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "pci/pci_access.h"
#include "pci/sysfs/mapping_guard.h"

namespace kv6420 {
namespace {

constexpr uint64_t kIoResourceIo = 0x100;
constexpr uint64_t kIoResourceMem = 0x200;
constexpr uint32_t kConfigBytes = 256;

// What the library needs of each BAR: bridge registers up to the EEPROM
// control register, some waveform memory, the five control registers.
struct NeededBar {
  int bar;
  uint64_t min_bytes;
};
constexpr NeededBar kNeeded[] = {{0, 0x54}, {2, 2}, {3, 10}};

std::string Root() {
  const char* root = std::getenv("KV6420_SYSFS_ROOT");
  return (root != nullptr && *root != '\0') ? root : "/sys";
}

std::string DevicesDir() { return Root() + "/bus/pci/devices"; }

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool ReadHexFile(const std::string& path, uint64_t* value) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 16);
  return errno == 0 && end != text.c_str() && *end == '\0';
}

// "DDDD:BB:DD.F" as a sortable key; unparseable names sort last, by name.
struct Address {
  unsigned domain = ~0u, bus = 0, dev = 0, fn = 0;
  std::string name;
  bool operator<(const Address& o) const {
    return std::tie(domain, bus, dev, fn, name) < std::tie(o.domain, o.bus, o.dev, o.fn, o.name);
  }
};

Address ParseAddress(const std::string& name) {
  Address a;
  a.name = name;
  unsigned d, b, s, f;
  char tail;
  if (std::sscanf(name.c_str(), "%x:%x:%x.%x%c", &d, &b, &s, &f, &tail) == 4) a = {d, b, s, f, name};
  return a;
}

// Matching devices in a stable order: by domain, bus, device, function.
std::vector<std::string> Matching(uint32_t vendor, uint32_t device) {
  std::vector<Address> found;
  const std::string dir = DevicesDir();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    uint64_t v = 0, dv = 0;
    const std::string path = dir + "/" + e->d_name;
    if (ReadHexFile(path + "/vendor", &v) && ReadHexFile(path + "/device", &dv) && v == vendor &&
        dv == device)
      found.push_back(ParseAddress(e->d_name));
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (const Address& a : found) paths.push_back(dir + "/" + a.name);
  return paths;
}

struct Mapping {
  void* base = nullptr;   // page-aligned start of the mapping
  size_t map_bytes = 0;
  uint8_t* bar = nullptr; // the BAR's first byte inside the mapping
  uint64_t bytes = 0;     // the BAR's own length: accesses stay below it
  std::string path;       // named by the bus-error guard
};

struct SysfsCard : PciCard {
  std::string dev;  // its sysfs directory
  std::string gone;  // why it can no longer be reached, once seen
  int config_fd = -1;
  Mapping map[6];
  GuardedCard guard;
};

bool Inside(const Mapping& m, uint32_t offset, uint32_t width) {
  return m.bar != nullptr && offset % width == 0 && uint64_t{offset} + width <= m.bytes;
}

void Release(SysfsCard* card) {
  for (Mapping& m : card->map) {
    if (m.base == nullptr) continue;
    MappingUnguard(m.base);
    munmap(m.base, m.map_bytes);
  }
  if (card->config_fd >= 0) close(card->config_fd);  // also drops the lock
  delete card;
}

// One line of a device's `resource` file: start, end and flags of a BAR (lines
// 0 to 5), the expansion ROM (6), SR-IOV BARs (7 to 12) and, on bridges, the
// bridge windows (13 on), which hold the ranges of the devices behind them.
struct Resource {
  uint64_t start = 0, end = 0, flags = 0;
  bool unused() const { return start == 0 && end == 0; }
};
constexpr size_t kDeviceResources = 13;
// Offsets into a space are 32-bit; a longer BAR could not be reached whole.
constexpr uint64_t kMaxBarBytes = uint64_t{1} << 32;

bool ReadResources(const std::string& path, std::vector<Resource>* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = Errno("cannot read", path);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    Resource r;
    if (std::sscanf(line.c_str(), "%" SCNx64 " %" SCNx64 " %" SCNx64, &r.start, &r.end, &r.flags) != 3) {
      *error = "malformed line in " + path;
      return false;
    }
    out->push_back(r);
  }
  return true;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, v);
  return text;
}

std::string BarName(int bar) { return "BAR" + std::to_string(bar); }

// The BAR's length from its resource line, or why the line cannot be used.
bool BarBytes(const std::string& dev, int bar, const Resource& r, uint64_t* bytes, std::string* error) {
  if (r.unused()) {
    *error = BarName(bar) + " is missing";
    return false;
  }
  if (r.flags & kIoResourceIo || !(r.flags & kIoResourceMem)) {
    *error = BarName(bar) + " is not a memory BAR";
    return false;
  }
  if (r.end < r.start) {
    *error = BarName(bar) + " of " + dev + ": the kernel's resource line ends (" + Hex(r.end) +
             ") below its start (" + Hex(r.start) + ")";
    return false;
  }
  if (r.end - r.start >= kMaxBarBytes) {
    *error = BarName(bar) + " of " + dev + " is longer than 4 GiB (" + Hex(r.start) + "-" + Hex(r.end) +
             "); its offsets do not fit";
    return false;
  }
  *bytes = r.end - r.start + 1;
  return true;
}

// The bus address a memory BAR decodes, from configuration space: the value
// the card holds now, whatever the kernel recorded when it placed it.
bool ConfigBarAddress(int config_fd, int bar, uint64_t* address) {
  uint32_t low = 0, high = 0;
  if (pread(config_fd, &low, 4, 0x10 + 4 * bar) != 4) return false;
  if (low & 1) return false;  // an I/O BAR
  if ((low & 0x6) == 0x4 && (bar == 5 || pread(config_fd, &high, 4, 0x14 + 4 * bar) != 4)) return false;
  *address = (uint64_t{high} << 32) | (low & ~0xFu);
  return true;
}

// A device under the same root whose memory range meets [lo, hi] (its
// BARs, ROM and SR-IOV BARs; not bridge windows, which hold their devices),
// named with its range; "" when none does. `self` and its BAR `self_bar` are
// left out.
std::string MemoryUser(const std::string& self, int self_bar, uint64_t lo, uint64_t hi) {
  const std::string dir = DevicesDir();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string dev = dir + "/" + name;
    std::vector<Resource> lines;
    std::string ignored;
    if (!ReadResources(dev + "/resource", &lines, &ignored)) continue;
    for (size_t i = 0; i < lines.size() && i < kDeviceResources; ++i) {
      const Resource& r = lines[i];
      if (!(r.flags & kIoResourceMem) || r.unused() || r.end < r.start) continue;
      if (dev == self && static_cast<int>(i) == self_bar) continue;
      if (r.start <= hi && lo <= r.end)
        return name + " (resource " + std::to_string(i) + " at " + Hex(r.start) + "-" + Hex(r.end) + ")";
    }
  }
  return "";
}

// A BAR to be mapped from its resourceN file, checked before the open writes
// anything to the device.
struct BarFile {
  int bar = 0;
  Resource r;
  uint64_t bytes = 0;    // the BAR's length
  uint64_t address = 0;  // where the card decodes it (configuration space)
  std::string path;
  int fd = -1;
  ~BarFile() {
    if (fd >= 0) close(fd);
  }
};

uint64_t PageBytes() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// The kernel maps resourceN from the page that holds the BAR's recorded
// start, as many pages as cover the BAR from there. The card must decode the
// BAR inside those pages.
bool DecodedInsideTheMapping(const std::string& dev, const BarFile& f, uint64_t address, std::string* error) {
  const uint64_t page = PageBytes();
  const uint64_t page_start = f.r.start / page * page;
  const uint64_t mapped = (f.r.start - page_start + f.bytes + page - 1) / page * page;
  if (address >= page_start && address - page_start + f.bytes <= mapped) return true;
  *error = BarName(f.bar) + " of " + dev + " decodes at " + Hex(address) +
           " (configuration space) but the kernel placed it at " + Hex(f.r.start) + ", outside what " + f.path +
           " maps";
  return false;
}

// Opens resourceN and checks that it holds the whole BAR: sysfs sizes the
// file by the BAR, and a shorter file (a plain file, a dump) cannot back
// every access the BAR allows.
bool OpenBarFile(const std::string& dev, BarFile* f, std::string* error) {
  f->path = dev + "/resource" + std::to_string(f->bar);
  f->fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC);
  if (f->fd < 0) {
    *error = errno == EACCES ? "permission denied on " + f->path : Errno("cannot open", f->path);
    return false;
  }
  struct stat st {};
  if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < f->bytes) {
    *error = f->path + " is smaller than " + BarName(f->bar) + " (" + std::to_string(f->bytes) + " bytes)";
    return false;
  }
  return true;
}

// Maps the BAR with the card decoding it at `address`.
bool MapBar(SysfsCard* card, const std::string& dev, const BarFile& f, uint64_t address, std::string* error) {
  if (!DecodedInsideTheMapping(dev, f, address, error)) return false;
  const uint64_t page = PageBytes();
  const uint64_t in_page = address - f.r.start / page * page;
  const size_t map_bytes = static_cast<size_t>((in_page + f.bytes + page - 1) / page * page);
  void* base = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (base == MAP_FAILED) {
    *error = Errno("cannot map", f.path);
    return false;
  }
  Mapping* m = &card->map[f.bar];
  *m = {base, map_bytes, static_cast<uint8_t*>(base) + in_page, f.bytes, f.path};
  if (!MappingGuard(base, map_bytes, m->path.c_str(), &card->guard, static_cast<uint32_t>(f.bar))) {
    *error = "too many card mappings open in this process";
    return false;
  }
  return true;
}

bool Available() {
  DIR* d = opendir(DevicesDir().c_str());
  if (d == nullptr) {
    PciSetLastError(Errno("cannot read", DevicesDir()));
    return false;
  }
  closedir(d);
  return true;
}

uint32_t Count(uint32_t vendor, uint32_t device) {
  return static_cast<uint32_t>(Matching(vendor, device).size());
}

extern const PciBackend kSysfs;

constexpr uint16_t kCommandMemory = 0x2;

PciCard* Open(uint32_t vendor, uint32_t device, uint32_t index, uint32_t options) {
  const std::vector<std::string> devices = Matching(vendor, device);
  if (index >= devices.size()) {
    PciSetLastError("no card " + std::to_string(index + 1) + " with that identifier");
    return nullptr;
  }
  const std::string& dev = devices[index];
  const std::string name = dev.substr(dev.rfind('/') + 1);
  auto* card = new SysfsCard{};
  card->ops = &kSysfs;
  card->dev = dev;
  card->guard.card = card;
  std::string error;
  auto fail = [&](std::string text) -> PciCard* {
    PciSetLastError(std::move(text));
    Release(card);
    return nullptr;
  };

  const std::string config = dev + "/config";
  card->config_fd = open(config.c_str(), O_RDWR | O_CLOEXEC);
  if (card->config_fd < 0)
    return fail(errno == EACCES ? "permission denied on " + config : Errno("cannot open", config));
  // One program drives a card at a time.
  if (flock(card->config_fd, LOCK_EX | LOCK_NB) != 0)
    return fail(errno == EWOULDBLOCK ? "card in use by another process (" + dev + ")"
                                     : Errno("cannot lock", config));

  // Everything is checked before anything is written to the device.
  std::vector<Resource> resources;
  if (!ReadResources(dev + "/resource", &resources, &error)) return fail(error);
  BarFile bars[std::size(kNeeded)];
  for (size_t i = 0; i < std::size(kNeeded); ++i) {
    BarFile& f = bars[i];
    f.bar = kNeeded[i].bar;
    if (f.bar < static_cast<int>(resources.size())) f.r = resources[f.bar];
    if (!BarBytes(dev, f.bar, f.r, &f.bytes, &error)) return fail(error);
    if (f.bytes < kNeeded[i].min_bytes)
      return fail(BarName(f.bar) + " of " + dev + " is too small (" + std::to_string(f.bytes) + " bytes)");
    if (!ConfigBarAddress(card->config_fd, f.bar, &f.address))
      return fail("configuration space of " + dev + " does not show " + BarName(f.bar) + " as a memory BAR");
    if (!OpenBarFile(dev, &f, &error)) return fail(error);
  }
  BarFile& bar0 = bars[0];

  // Fix-BAR0: the bridge mishandles a BAR0 with bit 7 set. Clearing it moves
  // BAR0 down by 128 bytes, so first make sure nothing else lives there.
  const bool move_bar0 = (options & kPciOptionFixBar0) && (bar0.address & 0x80);
  const uint64_t bar0_moved = bar0.address & ~uint64_t{0x80};
  if (move_bar0) {
    const std::string other = MemoryUser(dev, 0, bar0_moved, bar0_moved + bar0.bytes - 1);
    if (!other.empty())
      return fail("clearing bit 7 of BAR0 of " + name + " would move it to " + Hex(bar0_moved) + ", onto " +
                  other + "; nothing written. Give the card a BAR0 of its own: boot with the kernel option "
                  "pci=resource_alignment=" + name + " (page-aligned BARs) or move the card to another slot");
  }
  for (const BarFile& f : bars)
    if (!DecodedInsideTheMapping(dev, f, f.bar == 0 && move_bar0 ? bar0_moved : f.address, &error))
      return fail(error);

  uint16_t command = 0;
  if (pread(card->config_fd, &command, 2, 0x04) != 2) return fail(Errno("cannot read", config));
  const std::string enable = dev + "/enable";
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) close(fd);
    }
  } enable_fd;
  // Memory decoding: the kernel's `enable` switches it on, but only for root.
  // A card that firmware (or an earlier open) left decoding needs no switch,
  // so users given the files by the udev rule can open it.
  if (!(command & kCommandMemory)) {
    enable_fd.fd = open(enable.c_str(), O_WRONLY | O_CLOEXEC);
    if (enable_fd.fd < 0)
      return fail(errno == EACCES ? "permission denied on " + enable : Errno("cannot open", enable));
  }

  // From here on the device is written to.
  if (move_bar0) {
    uint32_t low = 0;
    if (pread(card->config_fd, &low, 4, 0x10) != 4) return fail(Errno("cannot read", config));
    low &= ~0x80u;
    if (pwrite(card->config_fd, &low, 4, 0x10) != 4) return fail(Errno("cannot write BAR0 through", config));
    // The card decodes BAR0 where it now says; the kernel's `resource` keeps
    // the old start, so the address comes from configuration space again.
    if (!ConfigBarAddress(card->config_fd, 0, &bar0.address))
      return fail("cannot read BAR0 of " + dev + " from " + config);
  }
  if (enable_fd.fd >= 0) {
    if (write(enable_fd.fd, "1", 1) != 1) {
      if (errno == EPERM)
        return fail("memory decoding of " + name + " is off and only root may switch it on (" + enable +
                    "); open the card once as root, or let the udev rule do it");
      return fail(Errno("cannot enable the device through", enable));
    }
  }
  for (const BarFile& f : bars)
    if (!MapBar(card, dev, f, f.address, &error)) return fail(error);
  // Waveform memory and control registers: a volatile 16-bit access into the
  // mapping is exactly one bus cycle, so the library may use it directly.
  for (int space : {2, 3}) {
    const Mapping& m = card->map[space];
    card->window[space] = {reinterpret_cast<volatile uint16_t*>(m.bar),
                           static_cast<uint32_t>(std::min<uint64_t>(m.bytes / 2, 0xFFFFFFFFu))};
  }
  return card;
}

void Close(PciCard* c) { Release(static_cast<SysfsCard*>(c)); }

uint32_t ReadConfig(PciCard* c, uint32_t offset) {
  auto* card = static_cast<SysfsCard*>(c);
  uint32_t value = 0;
  if (offset > kConfigBytes - 4) return 0;
  if (pread(card->config_fd, &value, 4, offset) != 4) return 0;
  return value;
}

void WriteConfig(PciCard* c, uint32_t offset, uint32_t value) {
  auto* card = static_cast<SysfsCard*>(c);
  if (offset > kConfigBytes - 4 || offset % 4 != 0) return;
  (void)!pwrite(card->config_fd, &value, 4, offset);
}

// The mapping of a space that an access may use: none once the space is lost.
const Mapping* Space(PciCard* c, uint32_t space, uint32_t offset, uint32_t width) {
  auto* card = static_cast<SysfsCard*>(c);
  if (space >= kPciSpaces || card->guard.lost[space].load(std::memory_order_relaxed)) return nullptr;
  const Mapping& m = card->map[space];
  return Inside(m, offset, width) ? &m : nullptr;
}

uint32_t ReadReg(PciCard* c, uint32_t offset) {
  const Mapping* m = Space(c, 0, offset, 4);
  return m != nullptr ? *reinterpret_cast<volatile uint32_t*>(m->bar + offset) : 0;
}

void WriteReg(PciCard* c, uint32_t offset, uint32_t value) {
  if (const Mapping* m = Space(c, 0, offset, 4)) *reinterpret_cast<volatile uint32_t*>(m->bar + offset) = value;
}

uint16_t ReadWord(PciCard* c, uint32_t space, uint32_t offset) {
  const Mapping* m = Space(c, space, offset, 2);
  return m != nullptr ? *reinterpret_cast<volatile uint16_t*>(m->bar + offset) : 0;
}

void WriteWord(PciCard* c, uint32_t space, uint32_t offset, uint16_t value) {
  if (const Mapping* m = Space(c, space, offset, 2)) *reinterpret_cast<volatile uint16_t*>(m->bar + offset) = value;
}

// A card that went away (surprise removal, the device disabled or removed
// through sysfs, its BAR revoked) reads as zeros; these are the signs. The
// word accesses themselves stay plain loads and stores: the bus-error guard
// has marked a space whose mapping faulted.
const char* Gone(PciCard* c) {
  auto* card = static_cast<SysfsCard*>(c);
  if (!card->gone.empty()) return card->gone.c_str();
  for (uint32_t space = 0; space < kPciSpaces && card->gone.empty(); ++space)
    if (card->guard.lost[space].load(std::memory_order_relaxed))
      card->gone = "access to its " + BarName(static_cast<int>(space)) + " mapping " + card->map[space].path +
                   " failed with a bus error (the device removed or disabled)";
  uint32_t ids = 0;
  if (!card->gone.empty()) {
  } else if (access(card->dev.c_str(), F_OK) != 0) {
    card->gone = card->dev + " is no longer in sysfs (the device was removed)";
  } else if (pread(card->config_fd, &ids, 4, 0) != 4 || ids == 0xFFFFFFFFu) {
    card->gone = "its configuration space reads all ones (the device removed or not responding)";
  }
  return card->gone.empty() ? nullptr : card->gone.c_str();
}

const PciBackend kSysfs = {
    .name = "sysfs",
    .driver_available = Available,
    .count_cards = Count,
    .open_card = Open,
    .close_card = Close,
    .read_config = ReadConfig,
    .write_config = WriteConfig,
    .read_reg = ReadReg,
    .write_reg = WriteReg,
    .read_space_word = ReadWord,
    .write_space_word = WriteWord,
    .flush = nullptr,
    .card_gone = Gone,
};

}  // namespace

const PciBackend& SysfsBackend() { return kSysfs; }

}  // namespace kv6420
