// The sysfs backend, run through the library's own exports against a fake
// sysfs tree of plain files (KV6420_SYSFS_ROOT).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kv6420.h"
#include "kv6420_pci.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPage = 4096;

struct FakeCard {
  std::string address;  // DDDD:BB:DD.F
  uint32_t vendor = 0x10B5, device = 0x9052;
  uint64_t bar0_start = 0xFEAFF080;  // not page-aligned, bit 7 set
  uint64_t bar2_bytes = 32u << 20;
  uint64_t bar2_flags = 0x40200;     // memory
  bool resource2 = true;
  uint64_t resource2_file_bytes = 0;  // 0: as large as the BAR
};

class SysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv6420-sysfs-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bus/pci/devices");
    setenv("KV6420_SYSFS_ROOT", root_.c_str(), 1);
    setenv("KV6420_PCI", "sysfs", 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Dev(const std::string& address) { return root_ / "bus/pci/devices" / address; }

  static void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static void SizedFile(const fs::path& p, uint64_t bytes) {
    std::ofstream(p).close();
    fs::resize_file(p, bytes);
  }

  void Add(const FakeCard& c) {
    const fs::path d = Dev(c.address);
    fs::create_directories(d);
    char text[64];
    std::snprintf(text, sizeof text, "0x%04x\n", c.vendor);
    WriteFile(d / "vendor", text);
    std::snprintf(text, sizeof text, "0x%04x\n", c.device);
    WriteFile(d / "device", text);
    std::vector<uint32_t> config(64, 0);
    config[0] = (c.device << 16) | c.vendor;
    config[4] = static_cast<uint32_t>(c.bar0_start);
    config[15] = 0x0000010B;
    std::ofstream(d / "config", std::ios::binary).write(reinterpret_cast<const char*>(config.data()), 256);
    WriteFile(d / "enable", "0\n");
    auto line = [](uint64_t start, uint64_t bytes, uint64_t flags) {
      if (bytes == 0) start = flags = 0;  // an unused BAR reads as zeros
      char l[80];
      std::snprintf(l, sizeof l, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
                    (unsigned long long)(bytes ? start + bytes - 1 : 0), (unsigned long long)flags);
      return std::string(l);
    };
    WriteFile(d / "resource", line(c.bar0_start, 128, 0x40200) + line(0xE000, 128, 0x40101) +
                                  line(0xFC000000, c.bar2_bytes, c.bar2_flags) +
                                  line(0xFEAFE000, 16, 0x40200) + line(0, 0, 0) + line(0, 0, 0));
    SizedFile(d / "resource0", kPage);  // the page that holds BAR0
    SizedFile(d / "resource1", 128);
    if (c.resource2) SizedFile(d / "resource2", c.resource2_file_bytes ? c.resource2_file_bytes : c.bar2_bytes);
    SizedFile(d / "resource3", 16);
  }

  // A file's 16-bit word at a byte offset.
  static uint16_t Word(const fs::path& p, uint64_t offset) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    uint16_t w = 0;
    in.read(reinterpret_cast<char*>(&w), 2);
    return w;
  }
  static uint32_t Dword(const fs::path& p, uint64_t offset) {
    return Word(p, offset) | (uint32_t{Word(p, offset + 2)} << 16);
  }
  static void PutDword(const fs::path& p, uint64_t offset, uint32_t v) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(&v), 4);
  }

  fs::path root_;
};

TEST_F(SysfsTest, CountsMatchingCardsAndOpensThemInBusOrder) {
  Add({"0000:05:00.0"});
  Add({"0000:03:00.0"});
  Add({"0000:04:00.0", 0x8086, 0x1234});
  Add({"0001:01:00.0", 0x1197, 0x0313});
  EXPECT_EQ(kv6420_CountCards(), 2);
  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  // Slot 1 is the lower bus number: its control registers got the first-open writes.
  EXPECT_EQ(Word(Dev("0000:03:00.0") / "resource3", 0), 0x0900);
  EXPECT_EQ(Word(Dev("0000:03:00.0") / "resource3", 2), 0x0481);
  EXPECT_EQ(Word(Dev("0000:05:00.0") / "resource3", 0), 0);
  // Fix-BAR0 cleared bit 7 in the configuration space; the device was enabled.
  EXPECT_EQ(Dword(Dev("0000:03:00.0") / "config", 0x10), 0xFEAFF000u);
  std::ifstream enable(Dev("0000:03:00.0") / "enable");
  std::string flag;
  enable >> flag;
  EXPECT_EQ(flag, "1");
  EXPECT_EQ(kv6420_Open(3), 6);
  SetDeviceID(0x11970313);
  EXPECT_EQ(kv6420_CountCards(), 1);
  EXPECT_EQ(kv6420_Close(1), 0);
}

TEST_F(SysfsTest, AccessesLandInTheRightFilesAndStayInside) {
  Add({"0000:03:00.0"});
  const fs::path d = Dev("0000:03:00.0");
  // BAR0 starts 0x80 into its page: register 50h is at file offset 0xD0.
  PutDword(d / "resource0", 0x80 + 0x50, 0x00780000);
  PutDword(d / "resource0", 0x80 + 0x00, 0xFE000000);
  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x00), 0xFE000000u);
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x50), 0x00780000u);
  kv6420_WritePCILocalReg(1, 0x28, 0x12345678);
  EXPECT_EQ(Dword(d / "resource0", 0x80 + 0x28), 0x12345678u);
  kv6420_WritePCILocalReg(1, 0x80, 0xDEADBEEF);  // past BAR0's 128 bytes: the rest of the page is not ours
  kv6420_WritePCILocalReg(1, 0x7E, 0xDEADBEEF);  // misaligned
  EXPECT_EQ(Dword(d / "resource0", 0x100), 0u);
  EXPECT_EQ(Dword(d / "resource0", 0x80 + 0x7C), 0u);
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x80), 0u);

  std::vector<uint16_t> v(64);
  for (int i = 0; i < 64; ++i) v[i] = static_cast<uint16_t>(i + 100);
  kv6420_CreateSingleSegment(1, 0x01, 64, 0, v.data(), 0);
  EXPECT_EQ(Word(d / "resource2", 2 * 75), 100);  // values[0] in channel 1's lane
  EXPECT_EQ(Word(d / "resource2", 2 * 67), 101);
  EXPECT_EQ(Word(d / "resource2", 0), 2047);
  kv6420_SetClock(1, 150000000);
  EXPECT_EQ(Word(d / "resource3", 0), 0x0400);
  kv6420_WritePoint(1, 0, 16777215, 0x1234);
  EXPECT_EQ(kv6420_ReadPoint(1, 0, 16777215), 0x1234);
  EXPECT_EQ(fs::file_size(d / "resource2"), 32u << 20);  // nothing written past the end

  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x00), 0x905210B5u);
  kv6420_WritePCIConfigReg(1, 0x3C, 0x0000010A);
  EXPECT_EQ(Dword(d / "config", 0x3C), 0x0000010Au);
  EXPECT_EQ(kv6420_ReadPCIConfigReg(1, 0x100), 0u);
  kv6420_WritePCIConfigReg(1, 0xFFFFFFFC, 1);
  EXPECT_EQ(fs::file_size(d / "config"), 256u);
}

TEST_F(SysfsTest, ASecondProcessCannotOpenACardTheFirstHolds) {
  Add({"0000:03:00.0"});
  ASSERT_EQ(kv6420_Open(1), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child inherits slot 1; give it back and try again as a new user would.
    kv6420_Close(1);
    int status = kv6420_Open(1);
    bool said = std::string(kv6420_pci_last_error()).find("in use by another process") != std::string::npos;
    _exit(status == 2 && said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(kv6420_Close(1), 0);
  EXPECT_EQ(kv6420_Open(1), 0);  // free again after the close
}

struct BadCase {
  const char* name;
  FakeCard card;
  const char* reason;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BrokenCards : public SysfsTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BrokenCards, OpenFailsWithAReason) {
  Add(GetParam().card);
  const fs::path resource2 = Dev("0000:03:00.0") / "resource2";
  if (std::string(GetParam().name) == "unreadable") {
    if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
    chmod(resource2.c_str(), 0);
  }
  if (std::string(GetParam().name) == "notafile") {
    fs::remove(resource2);
    fs::create_directory(resource2);
  }
  EXPECT_EQ(kv6420_Open(1), 2);
  EXPECT_NE(std::string(kv6420_pci_last_error()).find(GetParam().reason), std::string::npos)
      << kv6420_pci_last_error();
  EXPECT_EQ(kv6420_Close(1), 5);
}

FakeCard Card(void (*edit)(FakeCard&)) {
  FakeCard c{"0000:03:00.0"};
  edit(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenCards,
    ::testing::Values(
        BadCase{"missing", Card([](FakeCard& c) { c.resource2 = false; }), "resource2"},
        BadCase{"small", Card([](FakeCard& c) { c.resource2_file_bytes = 4096; }), "smaller than BAR2"},
        BadCase{"io", Card([](FakeCard& c) { c.bar2_flags = 0x40101; }), "not a memory BAR"},
        BadCase{"absent", Card([](FakeCard& c) { c.bar2_bytes = 0; }), "BAR2 is missing"},
        BadCase{"unreadable", Card([](FakeCard&) {}), "permission denied on"},
        BadCase{"notafile", Card([](FakeCard&) {}), "cannot open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SysfsRoot, NoPciTreeIsNoDriver) {
  setenv("KV6420_SYSFS_ROOT", "/nonexistent-kv6420", 1);
  setenv("KV6420_PCI", "sysfs", 1);
  EXPECT_EQ(kv6420_CountCards(), 13);
  EXPECT_EQ(kv6420_Open(1), 13);
  EXPECT_NE(std::string(kv6420_pci_last_error()).find("/nonexistent-kv6420"), std::string::npos);
}

// Two threads, as a program that forgets to serialise its calls: closing a
// card unmaps its memory, and a point write of the other thread must never
// land in a mapping that is gone, nor on the other card.
TEST_F(SysfsTest, CloseInOneThreadWhileAnotherWritesPoints) {
  Add({"0000:03:00.0"});
  Add({"0000:04:00.0"});
  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  std::atomic<bool> done{false};
  std::thread opener([&] {
    for (int round = 0; round < 300; ++round) {
      if (kv6420_Open(2) != 0) continue;
      for (int32_t w = 0; w < 64; ++w) kv6420_WritePoint(2, 0, w, 0x2222);
      kv6420_Close(2);
    }
    done = true;
  });
  int wrong = 0;
  for (int32_t w = 0; !done; w = (w + 1) % 64) {
    kv6420_WritePoint(1, 0, w, 0x1111);
    if (kv6420_ReadPoint(1, 0, w) != 0x1111) ++wrong;
  }
  opener.join();
  EXPECT_EQ(wrong, 0);
  for (uint64_t w = 0; w < 64; ++w) {
    EXPECT_EQ(Word(Dev("0000:03:00.0") / "resource2", 2 * w), 0x1111) << w;
    EXPECT_EQ(Word(Dev("0000:04:00.0") / "resource2", 2 * w), 0x2222) << w;
  }
}

}  // namespace
