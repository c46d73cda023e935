// The sysfs backend's reading of a device's `resource` file (one line per
// BAR: start, end, flags), reached as the library reaches it: kv6420_Open on
// a fake sysfs tree whose `resource` file holds the input. The reader is
// private to the backend, so the whole open runs: the BAR checks and
// mappings after it are exercised as well.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kv6420.h"
#include "kv6420_pci.h"

namespace fs = std::filesystem;

namespace {

fs::path g_device;

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void Sized(const fs::path& p, uintmax_t bytes) {
  std::ofstream(p).close();
  fs::resize_file(p, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path root = fs::temp_directory_path() / ("kv6420-fuzz-sysfs-" + std::to_string(getpid()));
  g_device = root / "bus/pci/devices/0000:03:00.0";
  fs::create_directories(g_device);
  Put(g_device / "vendor", "0x10b5\n");
  Put(g_device / "device", "0x9052\n");
  std::vector<uint32_t> config(64, 0);
  config[0] = 0x905210B5;
  std::ofstream(g_device / "config", std::ios::binary).write(reinterpret_cast<const char*>(config.data()), 256);
  Put(g_device / "enable", "0\n");
  // Every BAR file one page and a bit: a BAR the input claims larger is refused.
  for (int bar = 0; bar < 6; ++bar) Sized(g_device / ("resource" + std::to_string(bar)), 8192);
  setenv("KV6420_SYSFS_ROOT", root.c_str(), 1);
  setenv("KV6420_PCI", "sysfs", 1);
  std::atexit([] { fs::remove_all(g_device.parent_path().parent_path().parent_path().parent_path()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Put(g_device / "resource", std::string(reinterpret_cast<const char*>(data), size));
  if (kv6420_Open(1) == KV6420_STATUS_OK) {
    // The card is usable as far as it was mapped; every access stays inside.
    kv6420_WritePoint(1, 0, 4095, 0x1234);
    (void)kv6420_ReadPoint(1, 0, 4095);
    (void)kv6420_ReadPCILocalReg(1, 0x50);
    kv6420_Close(1);
  }
  return 0;
}
