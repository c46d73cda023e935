// The library called from two threads at once, as a program that forgets to
// serialise its calls would: one thread opens and closes card 2 while the
// other writes and reads card 1's memory. Every call must reach its own card.
#include <atomic>
#include <thread>

#include "sim_fixture.h"

namespace {

constexpr uint32_t kWords = 4096;

class TwoThreads : public SimTest {
 protected:
  void SetUp() override {
    Configure("cards=2");
    kv6420_sim_record(0);  // the memory windows, the path real point writes take
    for (uint32_t w = 0; w < kWords; ++w) {
      kv6420_sim_set_memory(1, w, 0x1111);
      kv6420_sim_set_memory(2, w, 0x2222);
    }
    ASSERT_EQ(kv6420_Open(1), 0);
  }
};

TEST_F(TwoThreads, OpenCloseAgainstPointWritesKeepsEachCardsWords) {
  std::atomic<bool> done{false};
  std::atomic<int> wrong_in_opener{0};
  std::thread opener([&] {
    for (int round = 0; round < 300; ++round) {
      if (kv6420_Open(2) != 0) continue;
      for (uint32_t w = 0; w < kWords; ++w) {
        if (kv6420_ReadPoint(2, 0, static_cast<int32_t>(w)) != 0x2222) ++wrong_in_opener;
        kv6420_WritePoint(2, 0, static_cast<int32_t>(w), 0x2222);
      }
      kv6420_Close(2);
    }
    done = true;
  });
  int wrong = 0;
  for (uint32_t w = 0; !done; w = (w + 1) % kWords) {
    if (kv6420_ReadPoint(1, 0, static_cast<int32_t>(w)) != 0x1111) ++wrong;
    kv6420_WritePoint(1, 0, static_cast<int32_t>(w), 0x1111);
  }
  opener.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(wrong_in_opener, 0);
  int crossed = 0;
  for (uint32_t w = 0; w < kWords; ++w)
    crossed += (kv6420_sim_memory(1, w) != 0x1111) + (kv6420_sim_memory(2, w) != 0x2222);
  EXPECT_EQ(crossed, 0);
}

}  // namespace
