// The sysfs backend, run through the library's own exports against sysfs
// trees laid out as the kernel lays them out (fake_sysfs.h), and checked with
// pciutils' lspci reading the same tree.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_sysfs.h"
#include "kv6420.h"
#include "kv6420_pci.h"

extern char** environ;

namespace {

using namespace kv6420::test;

constexpr uint64_t kBase = 0xF0000000;  // the first card's resources; each next one 64 MiB on

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t Dword(const fs::path& p, uint64_t offset) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  uint32_t v = 0;
  in.read(reinterpret_cast<char*>(&v), 4);
  return v;
}
uint16_t Word(const fs::path& p, uint64_t offset) { return static_cast<uint16_t>(Dword(p, offset)); }
void PutDword(const fs::path& p, uint64_t offset, uint32_t v) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(&v), 4);
}

// A program's exit status and what it printed.
struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunProgram(const std::vector<std::string>& argv, const fs::path& dir) {
  const fs::path out = dir / "run.out", err = dir / "run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Ran r;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

class SysfsTest : public ::testing::Test {
 protected:
  SysfsTest() : tree_(fs::temp_directory_path() / ("kv6420-sysfs-" + std::to_string(getpid()))) {
    setenv("KV6420_SYSFS_ROOT", tree_.root().c_str(), 1);
    setenv("KV6420_PCI", "sysfs", 1);
  }
  // The n-th card (0-based) of the test at bus 3 + n, its resources apart from the others'.
  static FakeDevice Card(int n) {
    char address[16];
    std::snprintf(address, sizeof address, "0000:%02x:00.0", 3 + n);
    return Kv6420At(address, kBase + uint64_t(n) * (64u << 20));
  }
  fs::path Dev(int n) { return tree_.Dev(Card(n).address); }

  FakeSysfs tree_;
};

TEST_F(SysfsTest, CountsMatchingCardsAndOpensThemInBusOrder) {
  tree_.Add(Card(2));
  tree_.Add(Card(0));
  FakeDevice other = Card(1);
  other.vendor = 0x8086;
  other.device = 0x1234;
  tree_.Add(other);
  FakeDevice alternative = Card(3);
  alternative.address = "0001:01:00.0";
  alternative.vendor = 0x1197;
  alternative.device = 0x0313;
  tree_.Add(alternative);
  EXPECT_EQ(kv6420_CountCards(), 2);
  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  // Slot 1 is the lower bus number: its control registers got the first-open writes.
  EXPECT_EQ(Word(Dev(0) / "resource3", 0), 0x0900);
  EXPECT_EQ(Word(Dev(0) / "resource3", 2), 0x0481);
  EXPECT_EQ(Word(Dev(2) / "resource3", 0), 0);
  EXPECT_EQ(kv6420_Open(3), 6);
  SetDeviceID(0x11970313);
  EXPECT_EQ(kv6420_CountCards(), 1);
  EXPECT_EQ(kv6420_Close(1), 0);
}

TEST_F(SysfsTest, SwitchesOnDecodingOnlyWhereItIsOff) {
  tree_.Add(Card(0));
  FakeDevice decoding = Card(1);
  decoding.command = 0x0002;  // firmware left memory decoding on
  tree_.Add(decoding);
  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  ASSERT_EQ(kv6420_Open(2), 0) << kv6420_pci_last_error();
  EXPECT_EQ(tree_.Enables(Card(0).address), 1);
  EXPECT_EQ(Word(Dev(0) / "config", 4), 0x0003);  // memory and I/O, as the kernel enables them
  EXPECT_EQ(tree_.Enables(Card(1).address), 0);
  EXPECT_EQ(Word(Dev(1) / "config", 4), 0x0002);
  // Reopened in the same process: already decoding, so not enabled again.
  EXPECT_EQ(kv6420_Close(1), 0);
  EXPECT_EQ(kv6420_Open(1), 0);
  EXPECT_EQ(tree_.Enables(Card(0).address), 1);
}

// Where BAR0 sits: `resource` has the kernel's start, configuration space the
// address the card decodes. The bridge registers are reached at the latter.
struct Bar0Case {
  const char* name;
  uint64_t resource_in_page;  // BAR0's start in its page as the kernel recorded it
  uint64_t config_in_page;    // as configuration space holds it before the open
  uint64_t file_bytes;        // resource0's length
  uint64_t register_50h_at;   // the file offset the card decodes register 50h at
  uint64_t config_after;      // BAR0's place in its page after the open
};

void PrintTo(const Bar0Case& c, std::ostream* os) { *os << c.name; }

class Bar0Placement : public SysfsTest, public ::testing::WithParamInterface<Bar0Case> {};

TEST_P(Bar0Placement, BridgeRegistersAreReachedWhereTheCardDecodesThem) {
  const Bar0Case& c = GetParam();
  FakeDevice d = Card(0);
  const uint64_t page = d.bar[0].start;
  d.bar[0].start = page + c.resource_in_page;
  d.bar[0].file_bytes = c.file_bytes;
  const fs::path dir = tree_.Add(d);
  PutDword(dir / "config", 0x10, static_cast<uint32_t>(page + c.config_in_page));
  const std::string resource = Slurp(dir / "resource");
  PutDword(dir / "resource0", c.register_50h_at, 0x00780000);
  PutDword(dir / "resource0", c.register_50h_at - 0x50, 0xFE000000);

  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  EXPECT_EQ(Dword(dir / "config", 0x10), page + c.config_after);
  EXPECT_EQ(Slurp(dir / "resource"), resource);  // the kernel's record is left as it is
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x50), 0x00780000u);
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x00), 0xFE000000u);
  kv6420_WritePCILocalReg(1, 0x28, 0x12345678);
  EXPECT_EQ(Dword(dir / "resource0", c.register_50h_at - 0x50 + 0x28), 0x12345678u);
  EXPECT_EQ(fs::file_size(dir / "resource0"), c.file_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bar0Placement,
    ::testing::Values(
        // Bit 7 set: fix-BAR0 moves the card to the start of the page.
        Bar0Case{"bit7_cleared", 0x80, 0x80, 128, 0x50, 0x00},
        // An earlier open cleared it; the kernel still records the old start.
        Bar0Case{"cleared_by_an_earlier_open", 0x80, 0x00, 128, 0x50, 0x00},
        Bar0Case{"bit7_cleared_mid_page", 0x180, 0x180, 4096, 0x150, 0x100},
        Bar0Case{"bit7_clear_mid_page", 0x100, 0x100, 4096, 0x150, 0x100}),
    [](const auto& info) { return std::string(info.param.name); });

// Clearing bit 7 must not put BAR0 on top of anything the kernel placed.
struct OverlapCase {
  const char* name;
  bool own;        // the range belongs to the card itself, not another device
  size_t line;     // its `resource` line (6: ROM, 13: a bridge window)
  uint64_t start, bytes;
  bool refused;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class Bar0Overlap : public SysfsTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(Bar0Overlap, ClearingBit7OntoAnotherRangeIsRefusedWithNothingWritten) {
  const OverlapCase& c = GetParam();
  FakeDevice card = Card(0);
  const uint64_t page = card.bar[0].start;
  card.bar[0].start = page + 0x80;
  FakeDevice other = Card(1);
  other.vendor = 0x8086;
  other.device = 0x10D3;
  FakeDevice& holder = c.own ? card : other;
  FakeBar& range = c.line < 6 ? holder.bar[c.line] : holder.extra[c.line - 6];
  range = {page + c.start, c.bytes, kResMem};
  tree_.Add(card);
  tree_.Add(other);
  const std::string config = Slurp(Dev(0) / "config");

  const int status = kv6420_Open(1);
  const std::string why = kv6420_pci_last_error();
  if (!c.refused) {
    EXPECT_EQ(status, 0) << why;
    EXPECT_EQ(Dword(Dev(0) / "config", 0x10), page);
    return;
  }
  EXPECT_EQ(status, 2);
  EXPECT_NE(why.find("onto " + (c.own ? card : other).address), std::string::npos) << why;
  EXPECT_NE(why.find("pci=resource_alignment=" + card.address), std::string::npos) << why;
  EXPECT_NE(why.find("another slot"), std::string::npos) << why;
  EXPECT_EQ(Slurp(Dev(0) / "config"), config);
  EXPECT_EQ(tree_.Enables(card.address), 0);
  EXPECT_EQ(Word(Dev(0) / "resource3", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bar0Overlap,
    ::testing::Values(OverlapCase{"another_devices_bar", false, 0, 0x00, 128, true},
                      OverlapCase{"another_devices_rom_end", false, 6, 0x00, 4096 - 0x40, true},
                      OverlapCase{"the_cards_own_bar3", true, 3, 0x70, 16, true},
                      OverlapCase{"a_bridge_window_around_it", false, 13, 0x00, 1u << 20, false},
                      OverlapCase{"another_device_just_below", false, 0, uint64_t{0} - 0x80, 128, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysfsTest, AccessesLandInTheRightFilesAndStayInside) {
  const fs::path d = tree_.Add(Card(0));
  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  kv6420_WritePCILocalReg(1, 0x28, 0x12345678);
  EXPECT_EQ(Dword(d / "resource0", 0x28), 0x12345678u);
  kv6420_WritePCILocalReg(1, 0x80, 0xDEADBEEF);  // past BAR0's 128 bytes: the rest of the page is not ours
  kv6420_WritePCILocalReg(1, 0x7E, 0xDEADBEEF);  // misaligned
  EXPECT_EQ(Dword(d / "resource0", 0x7C), 0u);
  EXPECT_EQ(kv6420_ReadPCILocalReg(1, 0x80), 0u);
  EXPECT_EQ(fs::file_size(d / "resource0"), 128u);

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
  tree_.Add(Card(0));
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

// A mapped file cut short under the process (possible only with plain
// files): the access does not end the process; that space reads 0 from then
// on and the others go on working.
TEST_F(SysfsTest, AFileShrunkWhileMappedLosesItsSpaceWithAMessage) {
  const fs::path d = tree_.Add(Card(0));
  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  kv6420_WritePoint(1, 0, 5000, 0x1234);
  ASSERT_EQ(kv6420_ReadPoint(1, 0, 5000), 0x1234);
  fs::resize_file(d / "resource2", 0);
  testing::internal::CaptureStderr();
  const uint16_t first = kv6420_ReadPoint(1, 0, 5000);
  kv6420_WritePoint(1, 0, 6000, 0x5678);
  const uint16_t later = kv6420_ReadPoint(1, 0, 6000);
  kv6420_SetClock(1, 150000000);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(later, 0);
  EXPECT_NE(said.find((d / "resource2").string() + " no longer backs the card's mapping"), std::string::npos)
      << said;
  EXPECT_EQ(fs::file_size(d / "resource2"), 0u);
  EXPECT_EQ(Word(d / "resource3", 0), 0x0400);  // the control registers still take writes
  EXPECT_EQ(kv6420_Close(1), 0);
  EXPECT_EQ(kv6420_Open(1), 2);  // a BAR that no longer fits its file is refused
  EXPECT_NE(std::string(kv6420_pci_last_error()).find("smaller than BAR2"), std::string::npos);
}

// A `resource` line for BAR2 whose end lies 4 KiB below its start; the
// file stays as long as the card's memory.
void WrapBar2(FakeDevice& d) {
  d.bar[2].bytes = uint64_t{0} - 0x1000 + 1;
  d.bar[2].file_bytes = 32u << 20;
}

struct BadCase {
  const char* name;
  void (*edit)(FakeDevice&);
  const char* reason;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BrokenCards : public SysfsTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BrokenCards, OpenFailsWithAReasonAndWritesNothing) {
  FakeDevice d = Card(0);
  d.bar[0].start += 0x80;  // fix-BAR0 would write, were the open to go on
  GetParam().edit(d);
  const fs::path dir = tree_.Add(d);
  const fs::path resource2 = dir / "resource2";
  if (std::string(GetParam().name) == "unreadable") {
    if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
    chmod(resource2.c_str(), 0);
  }
  if (std::string(GetParam().name) == "notafile") {
    fs::remove(resource2);
    fs::create_directory(resource2);
  }
  const std::string config = Slurp(dir / "config");
  EXPECT_EQ(kv6420_Open(1), 2);
  EXPECT_NE(std::string(kv6420_pci_last_error()).find(GetParam().reason), std::string::npos)
      << kv6420_pci_last_error();
  EXPECT_EQ(kv6420_Close(1), 5);
  EXPECT_EQ(Slurp(dir / "config"), config);
  EXPECT_EQ(tree_.Enables(d.address), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenCards,
    ::testing::Values(
        BadCase{"missing", [](FakeDevice& d) { d.resource_file_for_each_bar = false; }, "resource0"},
        BadCase{"file_smaller_than_bar", [](FakeDevice& d) { d.bar[2].file_bytes = 4096; },
                "smaller than BAR2"},
        BadCase{"io", [](FakeDevice& d) { d.bar[2].flags = kResIo; }, "not a memory BAR"},
        BadCase{"absent", [](FakeDevice& d) { d.bar[2] = {}; }, "BAR2 is missing"},
        BadCase{"bar0_too_small", [](FakeDevice& d) { d.bar[0].bytes = 0x40; }, "too small (64 bytes)"},
        BadCase{"end_below_start", [](FakeDevice& d) { WrapBar2(d); },
                "ends (0xf1fff000) below its start (0xf2000000)"},
        BadCase{"longer_than_4GiB",
                [](FakeDevice& d) {
                  d.bar[2].bytes = uint64_t{8} << 30;
                  d.bar[2].file_bytes = 32u << 20;
                },
                "longer than 4 GiB"},
        BadCase{"unreadable", [](FakeDevice&) {}, "permission denied on"},
        BadCase{"notafile", [](FakeDevice&) {}, "resource2: Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel's `resource` and configuration space disagree by more than a
// page: the card decodes BAR0 where resource0 does not map.
TEST_F(SysfsTest, Bar0DecodedOutsideTheMappedPageIsRefused) {
  const fs::path dir = tree_.Add(Card(0));
  PutDword(dir / "config", 0x10, static_cast<uint32_t>(Card(0).bar[0].start + 0x10000));
  EXPECT_EQ(kv6420_Open(1), 2);
  EXPECT_NE(std::string(kv6420_pci_last_error()).find("decodes at 0xf0011000"), std::string::npos)
      << kv6420_pci_last_error();
}

// pciutils reads the tree the library opened and sees what the library set:
// identifiers, BARs where `resource` and configuration space put them, and
// memory and I/O decoding switched on through `enable`.
TEST_F(SysfsTest, LspciReadsTheTreeTheLibraryOpened) {
  FakeDevice card = Card(0);
  card.bar[0].start += 0x80;
  card.bar[1].start = 0xE000;
  tree_.Add(card);
  const std::string bus = (tree_.root() / "bus/pci").string();
  auto lspci = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"lspci", "-A", "linux-sysfs", "-O", "sysfs.path=" + bus, "-nn", "-vvv"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const Ran r = RunProgram(argv, tree_.root());
    EXPECT_EQ(r.status, 0) << "lspci (pciutils, from scripts/deps): " << r.err;
    EXPECT_EQ(r.err.find("annot"), std::string::npos) << r.err;  // "Cannot open ..."
    return r.out;
  };
  const std::string before = lspci({});
  EXPECT_NE(before.find("Control: I/O- Mem-"), std::string::npos) << before;
  EXPECT_NE(before.find("Region 0: Memory at f0001080 (32-bit, non-prefetchable) [disabled] [size=128]"),
            std::string::npos)
      << before;

  ASSERT_EQ(kv6420_Open(1), 0) << kv6420_pci_last_error();
  tree_.Settle();
  const std::string after = lspci({});
  for (const char* line :
       {"03:00.0 Bridge [0680]: ", "[10b5:9052] (rev 01)", "Subsystem: ", "[10b5:9052]\n",
        "Control: I/O+ Mem+ BusMaster-", "Interrupt: pin A routed to IRQ 11",
        "Region 0: Memory at f0001080 (32-bit, non-prefetchable) [size=128]",
        "Region 1: I/O ports at e000 [size=128]",
        "Region 2: Memory at f2000000 (32-bit, non-prefetchable) [size=32M]",
        "Region 3: Memory at f0002000 (32-bit, non-prefetchable) [size=16]"})
    EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << after;
  EXPECT_EQ(after.find("[virtual]"), std::string::npos) << after;
  EXPECT_EQ(after.find("[disabled]"), std::string::npos) << after;
  // The bus-centric view shows the address the card decodes after fix-BAR0.
  const std::string bus_view = lspci({"-b"});
  EXPECT_NE(bus_view.find("Region 0: Memory at f0001000 (32-bit, non-prefetchable)"), std::string::npos)
      << bus_view;
}

// kv6420ctl on a card whose `resource` line wraps: refused before anything is
// written, with the open-failed status.
TEST_F(SysfsTest, KvctlRefusesAWrappedResourceAndWritesNothing) {
  FakeDevice d = Card(0);
  WrapBar2(d);
  const fs::path dir = tree_.Add(d);
  const std::string config = Slurp(dir / "config");
  const Ran r = RunProgram({KV6420CTL_PATH, "poke", "100000", "0x1234"}, tree_.root());
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("below its start"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(dir / "config"), config);
  for (const char* file : {"resource0", "resource2", "resource3"}) {
    const std::string bytes = Slurp(dir / file);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos) << file;
  }
  EXPECT_EQ(fs::file_size(dir / "resource2"), 32u << 20);
  EXPECT_EQ(tree_.Enables(d.address), 0);
}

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
  tree_.Add(Card(0));
  tree_.Add(Card(1));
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
    EXPECT_EQ(Word(Dev(0) / "resource2", 2 * w), 0x1111) << w;
    EXPECT_EQ(Word(Dev(1) / "resource2", 2 * w), 0x2222) << w;
  }
}

}  // namespace
