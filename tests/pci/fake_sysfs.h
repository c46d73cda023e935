// A PCI sysfs tree of plain files, laid out as the kernel lays out
// /sys/bus/pci/devices/*, for the sysfs backend and for pciutils to read.
//
// Each device gets every file the kernel gives it that a program reads:
// vendor, device, subsystem_vendor, subsystem_device, class, irq, a whole
// 256-byte configuration header that agrees with `resource` (BARs, command,
// class, subsystem, interrupt line and pin), `resource` with the kernel's 13
// lines, resourceN sized to each BAR, and an `enable` that acts as the
// kernel's does: writing "1" switches on the command register's memory and
// I/O decoding for the BARs the device has. `enable` is a FIFO served by a
// thread; Settle() waits until every write to it has been acted on.
#ifndef KV6420_TESTS_PCI_FAKE_SYSFS_H
#define KV6420_TESTS_PCI_FAKE_SYSFS_H

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv6420::test {

namespace fs = std::filesystem;

// Flags of `resource` lines as the kernel prints them.
constexpr uint64_t kResMem = 0x40200;       // memory, 32-bit, sized
constexpr uint64_t kResIo = 0x40101;        // I/O
constexpr uint64_t kResPrefetch = 0x2000;
constexpr uint64_t kResMem64 = 0x100000;
constexpr uint64_t kAsBar = ~uint64_t{0};   // resourceN as long as the BAR

struct FakeBar {
  uint64_t start = 0, bytes = 0, flags = 0;
  uint64_t file_bytes = kAsBar;
  uint64_t end() const { return bytes ? start + bytes - 1 : 0; }
};

struct FakeDevice {
  std::string address;  // DDDD:BB:DD.F
  uint16_t vendor = 0x10B5, device = 0x9052;
  uint16_t subsystem_vendor = 0x10B5, subsystem_device = 0x9052;
  uint32_t class_code = 0x068000;  // bridge, other
  uint8_t revision = 1;
  uint8_t irq = 11;
  uint16_t command = 0;            // as firmware left it: not decoding
  std::array<FakeBar, 6> bar{};
  // `resource` lines 6 on: extra[0] the ROM, [1..6] SR-IOV BARs, [7..10] the
  // windows of a bridge (printed only when one is set).
  std::array<FakeBar, 11> extra{};
  bool resource_file_for_each_bar = true;
};

// A KV6420 whose resources lie in the 64 MiB from `base`: BAR0, 128 bytes of
// bridge registers, at base + 0x1000; BAR1, 128 bytes of I/O; BAR2, 32 MiB
// of waveform memory at base + 32 MiB; BAR3, 16 bytes of control registers
// at base + 0x2000.
inline FakeDevice Kv6420At(std::string address, uint64_t base) {
  FakeDevice d;
  d.address = std::move(address);
  d.bar[0] = {base + 0x1000, 128, kResMem};
  d.bar[1] = {0xC000 + (base >> 26 & 0x3F) * 0x80, 128, kResIo};
  d.bar[2] = {base + (32u << 20), 32u << 20, kResMem};
  d.bar[3] = {base + 0x2000, 16, kResMem};
  return d;
}

inline std::string ResourceLine(const FakeBar& b) {
  char line[80];
  std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)b.start,
                (unsigned long long)b.end(), (unsigned long long)(b.bytes || b.start ? b.flags : 0));
  return line;
}

// The configuration header that agrees with the device's files.
inline std::array<uint32_t, 64> ConfigHeader(const FakeDevice& d) {
  std::array<uint32_t, 64> c{};
  c[0] = uint32_t{d.device} << 16 | d.vendor;
  c[1] = 0x0280u << 16 | d.command;  // status: fast back-to-back, medium DEVSEL
  c[2] = d.class_code << 8 | d.revision;
  for (int i = 0; i < 6; ++i) {
    const FakeBar& b = d.bar[i];
    if (b.bytes == 0) continue;
    if (b.flags & 0x100) {
      c[4 + i] = static_cast<uint32_t>(b.start & ~3ull) | 1;
    } else {
      c[4 + i] = static_cast<uint32_t>(b.start & ~0xFull) | (b.flags & kResPrefetch ? 8 : 0) |
                 (b.flags & kResMem64 ? 4 : 0);
      if (b.flags & kResMem64 && i < 5) c[5 + i] = static_cast<uint32_t>(b.start >> 32);
    }
  }
  c[11] = uint32_t{d.subsystem_device} << 16 | d.subsystem_vendor;
  c[15] = 1u << 8 | d.irq;  // interrupt pin A
  return c;
}

class FakeSysfs {
 public:
  explicit FakeSysfs(fs::path root) : root_(std::move(root)) {
    fs::remove_all(root_);
    fs::create_directories(Devices());
    if (pipe(wake_) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeSysfs() {
    stop_ = true;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (Enable& e : enables_) {
      close(e.rfd);
      close(e.wfd);
    }
    close(wake_[0]);
    close(wake_[1]);
    fs::remove_all(root_);
  }

  const fs::path& root() const { return root_; }
  fs::path Devices() const { return root_ / "bus/pci/devices"; }
  fs::path Dev(const std::string& address) const { return Devices() / address; }

  fs::path Add(const FakeDevice& d) {
    const fs::path dir = Dev(d.address);
    fs::create_directories(dir);
    char text[32];
    auto hex = [&](const char* name, unsigned v, int digits) {
      std::snprintf(text, sizeof text, "0x%0*x\n", digits, v);
      std::ofstream(dir / name) << text;
    };
    hex("vendor", d.vendor, 4);
    hex("device", d.device, 4);
    hex("subsystem_vendor", d.subsystem_vendor, 4);
    hex("subsystem_device", d.subsystem_device, 4);
    hex("class", d.class_code, 6);
    std::ofstream(dir / "irq") << int{d.irq} << "\n";
    const std::array<uint32_t, 64> config = ConfigHeader(d);
    std::ofstream(dir / "config", std::ios::binary).write(reinterpret_cast<const char*>(config.data()), 256);
    std::string lines;
    for (const FakeBar& b : d.bar) lines += ResourceLine(b);
    for (size_t i = 0; i < 7; ++i) lines += ResourceLine(d.extra[i]);  // ROM and SR-IOV: 13 lines
    bool bridge = false;
    for (size_t i = 7; i < d.extra.size(); ++i) bridge = bridge || d.extra[i].bytes != 0;
    if (bridge)
      for (size_t i = 7; i < 11; ++i) lines += ResourceLine(d.extra[i]);  // the windows
    std::ofstream(dir / "resource") << lines;
    bool io = false, mem = false;
    for (int i = 0; i < 6; ++i) {
      const FakeBar& b = d.bar[i];
      if (b.bytes == 0) continue;
      io = io || (b.flags & 0x100);
      mem = mem || (b.flags & 0x200);
      if (!d.resource_file_for_each_bar) continue;
      const fs::path p = dir / ("resource" + std::to_string(i));
      std::ofstream(p).close();
      fs::resize_file(p, b.file_bytes == kAsBar ? b.bytes : b.file_bytes);
    }
    ServeEnable(dir, io, mem);
    return dir;
  }

  // Waits until every write to an `enable` so far has been acted on.
  void Settle() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bool pending = false;
        for (const Enable& e : enables_) {
          int n = 0;
          ioctl(e.rfd, FIONREAD, &n);
          pending = pending || n > 0;
        }
        if (!pending) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // How often "1" was written to the device's `enable`.
  int Enables(const std::string& address) {
    Settle();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Enable& e : enables_)
      if (e.dir == Dev(address)) return e.count;
    return -1;
  }

 private:
  struct Enable {
    fs::path dir;
    bool io, mem;
    int rfd, wfd;  // wfd keeps a writer so the reader never sees end of file
    int count = 0;
  };

  void ServeEnable(const fs::path& dir, bool io, bool mem) {
    const fs::path fifo = dir / "enable";
    if (mkfifo(fifo.c_str(), 0600) != 0) std::abort();
    Enable e{dir, io, mem, open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), -1};
    e.wfd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::lock_guard<std::mutex> lock(mutex_);
    enables_.push_back(e);
    (void)!write(wake_[1], "x", 1);
  }

  // pci_enable_device: memory and I/O decoding for the BARs the device has.
  void Act(Enable& e, char c) {
    if (c != '1') return;
    ++e.count;
    std::fstream f(e.dir / "config", std::ios::binary | std::ios::in | std::ios::out);
    uint16_t command = 0;
    f.seekg(4);
    f.read(reinterpret_cast<char*>(&command), 2);
    command |= (e.io ? 1 : 0) | (e.mem ? 2 : 0);
    f.seekp(4);
    f.write(reinterpret_cast<const char*>(&command), 2);
  }

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Enable& e : enables_) fds.push_back({e.rfd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        (void)!read(wake_[0], drain, sizeof drain);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[64];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        for (Enable& e : enables_)
          if (e.rfd == fds[i].fd)
            for (ssize_t k = 0; k < n; ++k) Act(e, buf[k]);
      }
    }
  }

  fs::path root_;
  std::mutex mutex_;
  std::vector<Enable> enables_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kv6420::test

#endif
