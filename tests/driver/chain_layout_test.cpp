// The chain layout the library and the core share, on plain words: the
// two-segment worked example placed and written into a vector, its command
// rows read back field by field, and every field's widest values through
// writing and reading a row.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "chain_layout.h"

namespace kv6420::layout {
// For the test's messages.
inline std::ostream& operator<<(std::ostream& os, const RowFields& f) {
  return os << "{end " << f.end_code << " next " << f.next << " loop " << f.loop << " repeat " << f.repeat << "}";
}
}  // namespace kv6420::layout

namespace {

using namespace kv6420::layout;

// Words in a vector, as the core's memory image holds them.
struct Words {
  std::vector<uint16_t>* w;
  void Or(int64_t at, uint16_t bits) const { (*w)[static_cast<size_t>(at)] |= bits; }
  void And(int64_t at, uint16_t bits) const { (*w)[static_cast<size_t>(at)] &= bits; }
};

TEST(ChainLayout, PlacesAndWritesTheTwoSegmentTest) {
  // 3,584 samples each; segment 0 goes on to 1, segment 1 is triggered and returns to 0.
  const std::vector<int64_t> S = ChainStarts(2, [](size_t) { return DataWords(3584); });
  EXPECT_EQ(S, (std::vector<int64_t>{0, 28800, 57600}));
  const SegmentEnds ends[2] = {EndsOf({S[0], DataWords(3584)}, false, 0, S[1]),
                               EndsOf({S[1], DataWords(3584)}, true, 0, S[0])};
  std::vector<uint16_t> memory(static_cast<size_t>(S[2]), 0x07FF);  // sample bits stay
  OrChainFields(Words{&memory}, 2, [&](size_t i) { return ends[i]; });

  struct Row {
    int64_t row;
    RowFields fields;
  };
  for (const Row& r : {Row{28688, {1, 451, 1, 0}}, Row{28720, {1, 451, 1, 0}}, Row{57488, {1, 899, 451, 0}},
                       Row{57520, {1, 899, 451, 0}}, Row{57552, {3, 0, 450, 0}}, Row{57584, {3, 0, 450, 0}}})
    EXPECT_EQ(FieldsOfRow(&memory[static_cast<size_t>(r.row)]), r.fields) << "row " << r.row;
  // The nibbles as stored: next 0x1C3 in words 7-9, loop 0x1C2 in words 13-15, 0xC7FF in word 0.
  EXPECT_EQ(memory[28688 + 7] >> 12, 1);
  EXPECT_EQ(memory[28688 + 8] >> 12, 0xC);
  EXPECT_EQ(memory[28688 + 9] >> 12, 3);
  EXPECT_EQ(memory[57552 + 0], 0xC7FF);
  EXPECT_EQ(memory[57552 + 15] >> 12, 2);
  // Nothing outside the six command rows of each segment.
  for (size_t w = 0; w < memory.size(); ++w) {
    const int64_t row = static_cast<int64_t>(w) / 16 * 16;
    const bool command = (row >= 28688 && row < 28736) || (row >= 57488 && row < 57536) || row >= 57552;
    if (!command) {
      EXPECT_EQ(memory[w], 0x07FF) << "word " << w;
    }
  }

  ClearCommandRows(Words{&memory}, {S[1], DataWords(3584)});
  EXPECT_EQ(FieldsOfRow(&memory[57488]), RowFields{});
  EXPECT_EQ(FieldsOfRow(&memory[57584]), RowFields{});
  EXPECT_EQ(memory[57584], 0x07FF);
}

TEST(ChainLayout, EveryFieldReadsBackAtItsWidestValues) {
  struct Case {
    uint32_t next, loop, repeat, repeat_stored;
  };
  for (const Case& c : {Case{0, 0, 0, 0}, Case{0x3FFFF, 0x3FFFF, 16383, 16383}, Case{0x2A5A5, 0x15A5A, 0x2AAA, 0x2AAA},
                        Case{1, 0x10000, 16384, 0}}) {  // a repeat above 14 bits keeps its low 14
    std::vector<uint16_t> rows(64 * 3, 0x0123);
    const Placement p{0, 64};
    const SegmentEnds e = EndsOf(p, true, c.repeat, int64_t{c.next} * kBlockWords);
    OrEndCodes(Words{&rows}, e);
    OrAddresses(Words{&rows}, {p.end(), kEndOfSegment, c.next, c.loop, true, e.trailing.repeat});
    for (int r = 0; r < 3; ++r) {
      const RowFields f = FieldsOfRow(&rows[static_cast<size_t>(CommandRow(p.end(), r))]);
      EXPECT_EQ(f, (RowFields{3, c.next, c.loop, c.repeat_stored})) << "next " << c.next << " loop " << c.loop;
    }
  }
}

}  // namespace
