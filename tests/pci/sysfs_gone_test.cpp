// A real card that goes away while open, on sysfs trees laid out as the
// kernel's: removed from sysfs, its configuration space reading all ones
// (a device that no longer answers), its mapping faulting. The library's
// reads give zeros, as before; kv6420_pci_card_gone says why, and the
// session turns the zeros into "card N is gone" instead of data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/session.h"
#include "fake_sysfs.h"
#include "kv6420.h"
#include "kv6420_pci.h"

namespace {

using namespace kv6420::test;

struct GoneCase {
  const char* name;
  std::function<void(const fs::path& dev)> vanish;
  const char* says;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class CardGone : public ::testing::TestWithParam<GoneCase> {
 protected:
  CardGone() : tree_(fs::temp_directory_path() / ("kv6420-gone-" + std::to_string(getpid()))) {
    setenv("KV6420_SYSFS_ROOT", tree_.root().c_str(), 1);
    setenv("KV6420_PCI", "sysfs", 1);
  }
  FakeSysfs tree_;
};

TEST_P(CardGone, IsNamedInsteadOfReadAsZeros) {
  const fs::path dev = tree_.Add(Kv6420At("0000:03:00.0", 0xF0000000));
  kv6420::core::Session session;
  ASSERT_EQ(session.Open(1), 0) << kv6420_pci_last_error();
  session.WriteWord(1, 5000, 0x1234);
  ASSERT_EQ(session.ReadWords(1, 5000, 1).at(0), 0x1234);
  EXPECT_STREQ(kv6420_pci_card_gone(1), "");

  testing::internal::CaptureStderr();  // the bus-error guard says which file went
  GetParam().vanish(dev);
  // Whatever the word reads now (zeros once the mapping faulted, the file's
  // old bytes here otherwise), the library goes on.
  kv6420_ReadPoint(1, 0, 5000);
  const std::string gone = kv6420_pci_card_gone(1);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(gone.find(GetParam().says), std::string::npos) << gone;
  // Every session call that would hand on the zeros says so instead.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { session.ReadWords(1, 5000, 1); }, [&] { session.ReadImage(1, 0, 40000); },
           [&] { session.ReadEeprom(1); }, [&] { session.WriteWord(1, 0, 1); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const kv6420::core::CardGoneError& e) {
      EXPECT_EQ(std::string(e.what()), "card 1 is gone: " + gone);
    }
  }
  EXPECT_EQ(session.Close(1), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CardGone,
    ::testing::Values(
        GoneCase{"removed", [](const fs::path& dev) { fs::rename(dev, fs::path(dev.string() + ".removed")); },
                 "/0000:03:00.0 is no longer in sysfs (the device was removed)"},
        GoneCase{"all_ones",
                 [](const fs::path& dev) {
                   std::fstream f(dev / "config", std::ios::binary | std::ios::in | std::ios::out);
                   const uint32_t ones = 0xFFFFFFFF;
                   f.write(reinterpret_cast<const char*>(&ones), 4);
                 },
                 "its configuration space reads all ones"},
        GoneCase{"bus_error", [](const fs::path& dev) { fs::resize_file(dev / "resource2", 0); },
                 "resource2 failed with a bus error (the device removed or disabled)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
