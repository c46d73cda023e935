// The access layer's word route: a word inside the card's published window is
// one load or store through it; every other word, and only those, goes to the
// backend's operation with the caller's space and offset unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pci/pci_access.h"

namespace {

using namespace kv6420;

struct OpCall {
  bool write;
  uint32_t space, offset;
  uint16_t value;
  bool operator==(const OpCall&) const = default;
};

std::vector<OpCall> g_calls;

// What the fake backend's read returns: tells an operation's answer from a
// window's and says which word was asked for.
uint16_t OpAnswer(uint32_t space, uint32_t offset) { return static_cast<uint16_t>(0xA000 | space << 8 | (offset & 0xFF)); }

uint16_t FakeRead(PciCard*, uint32_t space, uint32_t offset) {
  g_calls.push_back({false, space, offset, 0});
  return OpAnswer(space, offset);
}

void FakeWrite(PciCard*, uint32_t space, uint32_t offset, uint16_t value) {
  g_calls.push_back({true, space, offset, value});
}

const PciBackend kFake = {
    .name = "fake",
    .driver_available = nullptr,
    .count_cards = nullptr,
    .open_card = nullptr,
    .close_card = nullptr,
    .read_config = nullptr,
    .write_config = nullptr,
    .read_reg = nullptr,
    .write_reg = nullptr,
    .read_space_word = FakeRead,
    .write_space_word = FakeWrite,
    .flush = nullptr,
    .card_gone = nullptr,
};

constexpr uint32_t kWindowWords = 4;

// A card whose space 2 has a four-word window and whose other spaces have none.
class PciWordRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    for (uint32_t i = 0; i < kWindowWords; ++i) words_[i] = static_cast<uint16_t>(0x100 + i);
    card_.window[2] = {words_, kWindowWords};
  }

  uint16_t words_[kWindowWords + 1] = {};  // one guard word past the window
  PciCard card_{&kFake};
};

struct RouteCase {
  const char* name;
  uint32_t space, offset;
  int window_word;  // -1: the operation must take it
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routes : public PciWordRoute, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, ReadAndWriteTakeTheSameRoute) {
  const RouteCase& c = GetParam();
  const uint16_t before[kWindowWords + 1] = {words_[0], words_[1], words_[2], words_[3], words_[4]};

  const uint16_t read = PciReadSpaceWord(&card_, c.space, c.offset);
  PciWriteSpaceWord(&card_, c.space, c.offset, 0x5A5A);

  if (c.window_word >= 0) {
    EXPECT_EQ(read, before[c.window_word]);
    EXPECT_TRUE(g_calls.empty());
    for (int i = 0; i <= static_cast<int>(kWindowWords); ++i)
      EXPECT_EQ(words_[i], i == c.window_word ? 0x5A5A : before[i]) << "word " << i;
  } else {
    EXPECT_EQ(read, OpAnswer(c.space, c.offset));
    EXPECT_EQ(g_calls, (std::vector<OpCall>{{false, c.space, c.offset, 0}, {true, c.space, c.offset, 0x5A5A}}));
    for (int i = 0; i <= static_cast<int>(kWindowWords); ++i) EXPECT_EQ(words_[i], before[i]) << "word " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, Routes,
    ::testing::Values(RouteCase{"first", 2, 0, 0}, RouteCase{"last", 2, 6, 3},
                      RouteCase{"just_past", 2, 8, -1}, RouteCase{"odd_inside", 2, 3, -1},
                      RouteCase{"far_past", 2, 0xFFFFFFFE, -1}, RouteCase{"no_window", 3, 0, -1},
                      RouteCase{"space_beyond_the_card", kPciSpaces, 0, -1}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST_F(PciWordRoute, NullCardReadsZeroAndReachesNothing) {
  EXPECT_EQ(PciReadSpaceWord(nullptr, 2, 0), 0);
  PciWriteSpaceWord(nullptr, 2, 0, 1);
  PciWriteSpaceBlock(nullptr, 0, words_, 4, 2, kPciWidth16);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(words_[0], 0x100);
}

TEST_F(PciWordRoute, BlockAcrossTheWindowEndSplitsAtTheLastWindowWord) {
  const uint16_t block[3] = {0x1111, 0x2222, 0x3333};
  PciWriteSpaceBlock(&card_, 4, block, sizeof block, 2, kPciWidth16);
  EXPECT_EQ(words_[2], 0x1111);
  EXPECT_EQ(words_[3], 0x2222);
  EXPECT_EQ(words_[4], 0);  // the guard word past the window
  EXPECT_EQ(g_calls, (std::vector<OpCall>{{true, 2, 8, 0x3333}}));
}

}  // namespace
