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
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "pci/pci_access.h"

namespace kv6420 {
namespace {

constexpr uint64_t kIoResourceIo = 0x100;
constexpr uint64_t kIoResourceMem = 0x200;
constexpr long kSysfsMagic = 0x62656572;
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
};

struct SysfsCard : PciCard {
  int config_fd = -1;
  Mapping map[6];
};

bool Inside(const Mapping& m, uint32_t offset, uint32_t width) {
  return m.bar != nullptr && offset % width == 0 && uint64_t{offset} + width <= m.bytes;
}

void Release(SysfsCard* card) {
  for (Mapping& m : card->map)
    if (m.base != nullptr) munmap(m.base, m.map_bytes);
  if (card->config_fd >= 0) close(card->config_fd);  // also drops the lock
  delete card;
}

struct Resource {
  uint64_t start = 0, end = 0, flags = 0;
  uint64_t bytes() const { return (start == 0 && end == 0) ? 0 : end - start + 1; }
};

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

// Maps BAR `bar` from resourceN; a BAR smaller than a page comes with the
// page that holds it, and the pointer is advanced to the BAR's own start.
bool MapBar(const std::string& dev, int bar, const Resource& r, Mapping* m, std::string* error) {
  const std::string path = dev + "/resource" + std::to_string(bar);
  if (r.bytes() == 0) {
    *error = "BAR" + std::to_string(bar) + " is missing";
    return false;
  }
  if (r.flags & kIoResourceIo || !(r.flags & kIoResourceMem)) {
    *error = "BAR" + std::to_string(bar) + " is not a memory BAR";
    return false;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == EACCES ? "permission denied on " + path : Errno("cannot open", path);
    return false;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t in_page = r.start % page;
  struct stat st {};
  struct statfs fs {};
  bool ok = fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0;
  // sysfs sizes a resource file by the BAR; a plain file (a test tree, a
  // dump) must hold every byte the mapping reaches.
  const uint64_t need = fs.f_type == kSysfsMagic ? r.bytes() : in_page + r.bytes();
  if (!ok || static_cast<uint64_t>(st.st_size) < need) {
    *error = path + " is smaller than BAR" + std::to_string(bar) + " (" + std::to_string(r.bytes()) +
             " bytes)";
    close(fd);
    return false;
  }
  const size_t map_bytes = static_cast<size_t>((in_page + r.bytes() + page - 1) / page * page);
  void* base = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_errno = errno;
  close(fd);
  if (base == MAP_FAILED) {
    errno = map_errno;
    *error = Errno("cannot map", path);
    return false;
  }
  *m = {base, map_bytes, static_cast<uint8_t*>(base) + in_page, r.bytes()};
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

uint32_t ReadConfig(PciCard* c, uint32_t offset);
void WriteConfig(PciCard* c, uint32_t offset, uint32_t value);
extern const PciBackend kSysfs;

PciCard* Open(uint32_t vendor, uint32_t device, uint32_t index, uint32_t options) {
  const std::vector<std::string> devices = Matching(vendor, device);
  if (index >= devices.size()) {
    PciSetLastError("no card " + std::to_string(index + 1) + " with that identifier");
    return nullptr;
  }
  const std::string& dev = devices[index];
  auto* card = new SysfsCard{};
  card->ops = &kSysfs;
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

  if (options & kPciOptionFixBar0) WriteConfig(card, 0x10, ReadConfig(card, 0x10) & ~0x80u);

  const std::string enable = dev + "/enable";
  if (int fd = open(enable.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    const bool written = write(fd, "1", 1) == 1;
    close(fd);
    if (!written) return fail(Errno("cannot enable the device through", enable));
  } else {
    return fail(errno == EACCES ? "permission denied on " + enable : Errno("cannot open", enable));
  }

  std::vector<Resource> resources;
  if (!ReadResources(dev + "/resource", &resources, &error)) return fail(error);
  for (const NeededBar& need : kNeeded) {
    const Resource r = need.bar < static_cast<int>(resources.size()) ? resources[need.bar] : Resource{};
    if (!MapBar(dev, need.bar, r, &card->map[need.bar], &error)) return fail(error);
    if (r.bytes() < need.min_bytes)
      return fail("BAR" + std::to_string(need.bar) + " of " + dev + " is too small (" +
                  std::to_string(r.bytes()) + " bytes)");
  }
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

uint32_t ReadReg(PciCard* c, uint32_t offset) {
  const Mapping& m = static_cast<SysfsCard*>(c)->map[0];
  return Inside(m, offset, 4) ? *reinterpret_cast<volatile uint32_t*>(m.bar + offset) : 0;
}

void WriteReg(PciCard* c, uint32_t offset, uint32_t value) {
  const Mapping& m = static_cast<SysfsCard*>(c)->map[0];
  if (Inside(m, offset, 4)) *reinterpret_cast<volatile uint32_t*>(m.bar + offset) = value;
}

uint16_t ReadWord(PciCard* c, uint32_t space, uint32_t offset) {
  if (space >= kPciSpaces) return 0;
  const Mapping& m = static_cast<SysfsCard*>(c)->map[space];
  return Inside(m, offset, 2) ? *reinterpret_cast<volatile uint16_t*>(m.bar + offset) : 0;
}

void WriteWord(PciCard* c, uint32_t space, uint32_t offset, uint16_t value) {
  if (space >= kPciSpaces) return;
  const Mapping& m = static_cast<SysfsCard*>(c)->map[space];
  if (Inside(m, offset, 2)) *reinterpret_cast<volatile uint16_t*>(m.bar + offset) = value;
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
};

}  // namespace

const PciBackend& SysfsBackend() { return kSysfs; }

}  // namespace kv6420
