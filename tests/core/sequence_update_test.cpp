// Updates in place on a simulated card: what an update reads and writes
// against the bus trace, a card left exactly as a load of the new sequence
// leaves it (so that a verify passes), and the refusals that name the
// segment and field the card does not hold, with nothing written.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "core/sequence.h"
#include "core/session.h"
#include "memory_layout.h"
#include "sequence_fixture.h"
#include "sim_fixture.h"

namespace {

using namespace kv6420::core;
using namespace seqtest;
using kv6420::layout::CommandRow;

// The words an update of `seq` reads by the cost it states: the six command
// rows, words 3 and 11 of every other data row and the lead block's first word.
std::set<int64_t> WordsAnUpdateReads(const ResolvedSequence& seq) {
  std::set<int64_t> words;
  for (const ResolvedSegment& s : seq.segments) {
    words.insert(s.start);
    for (int64_t row = s.data_start(); row < s.data_end(); row += 16) {
      const bool command_row = row >= CommandRow(s.data_end(), 2);
      for (int w = 0; w < 16; ++w)
        if (command_row || w == 3 || w == 11) words.insert(row + w);
    }
    for (int64_t w = CommandRow(s.end(), 2); w < s.end(); ++w) words.insert(w);
  }
  return words;
}

struct UpdateCase {
  const char* name;
  std::function<void(Sequence&)> file;          // what the new file changes
  std::function<void(const ResolvedSequence&)> card;  // what else the card holds after the load
  int64_t written;                              // words to write; -1: some
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class Updates : public SequenceTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(Updates, WriteWhatALoadWritesWhereTheyReadSoThatVerifyPasses) {
  OpenSlots(1);
  const Sequence loaded = FourSegments();
  const ResolvedSequence before = ResolveSequence(loaded);
  session.LoadSequence(1, before);
  if (GetParam().card) GetParam().card(before);
  Sequence seq = loaded;
  GetParam().file(seq);
  const ResolvedSequence after = ResolveSequence(seq);
  const std::vector<uint16_t> held = CardWords(1, 0, after.words());
  const std::vector<uint16_t> want = ComposeImage(after).words;
  int64_t differing = 0;
  for (size_t w = 0; w < want.size(); ++w) differing += held[w] != want[w];

  Take();
  const SequenceUpdate up = session.UpdateSequence(1, after);
  EXPECT_TRUE(up.ok());
  const std::set<int64_t> reads = WordsAnUpdateReads(after);
  std::set<int64_t> read, written;
  for (const kv6420_sim_access& a : Take()) {
    if (a.space != 2) continue;
    const int64_t word = a.offset / 2;
    EXPECT_TRUE(reads.count(word)) << a.op << " word " << word << " is not one an update reads";
    (std::string(a.op) == "W16" ? written : read).insert(word);
  }
  EXPECT_EQ(read, reads);
  EXPECT_EQ(up.words_written, static_cast<int64_t>(written.size()));
  EXPECT_EQ(up.words_written, differing);
  if (GetParam().written >= 0) EXPECT_EQ(up.words_written, GetParam().written);
  else EXPECT_GT(up.words_written, 0);
  int64_t stated = up.words_written;  // each written word is read back
  for (const ResolvedSegment& s : after.segments) stated += s.samples + 91;
  EXPECT_EQ(up.words_read, stated);

  const std::vector<uint16_t> now = CardWords(1, 0, after.words());
  EXPECT_EQ(now, want) << "the card is not what a load of the new sequence leaves";
  for (size_t w = 0; w < now.size(); ++w)
    if ((now[w] & 0x0FFF) != (held[w] & 0x0FFF)) ADD_FAILURE() << "sample bits of word " << w << " changed";
  EXPECT_TRUE(session.VerifySequence(1, after).ok());
}

INSTANTIATE_TEST_SUITE_P(
    FourSegments, Updates,
    ::testing::Values(
        UpdateCase{"fields",
                   [](Sequence& s) {
                     s.segments[0].repeat = 0;
                     s.segments[1].trigger = false;  // its trailing end goes
                     s.segments[2].trigger = true;   // and this one gets one
                     s.segments[2].next = "tail";    // burst is left out of the play
                     s.segments[3].repeat = 77;
                   },
                   {}, -1},
        UpdateCase{"next_only", [](Sequence& s) { s.segments[3].next = "loop"; }, {}, -1},
        // Markers: the first of intro's row 0 (word 3), burst's new one in a
        // middle row, intro's in its last command row gone.
        UpdateCase{"marker_changed", [](Sequence& s) { s.segments[0].markers[0].first = 4; }, {}, 1},
        UpdateCase{"marker_added", [](Sequence& s) { s.segments[1].markers.push_back({41, 6, 9}); }, {}, 2},
        UpdateCase{"marker_removed", [](Sequence& s) { s.segments[0].markers.pop_back(); }, {}, 2},
        // Marker bits the file does not have, set on the card in a middle data
        // row and in a command row, are cleared as a load clears them.
        UpdateCase{"card_markers", [](Sequence&) {},
                   [](const ResolvedSequence& r) {
                     kv6420_SetMarkers(1, static_cast<int32_t>(r.segments[0].data_start() + 16 * 5), 5, 10);
                     kv6420_SetMarkers(1, static_cast<int32_t>(CommandRow(r.segments[2].data_end(), 1)), 5, 10);
                   },
                   4},
        // One of the three copies of loop's data end lost its end code: the
        // other two still place the end, and the copy is rewritten.
        UpdateCase{"one_worn_copy", [](Sequence&) {},
                   [](const ResolvedSequence& r) {
                     const auto w = static_cast<int32_t>(CommandRow(r.segments[2].data_end(), 1));
                     kv6420_WritePoint(1, 0, w, kv6420_ReadPoint(1, 0, w) & 0x0FFF);
                   },
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequenceTest, UpdatedFieldsReadBackFromTheCard) {
  OpenSlots(1);
  Sequence seq = FourSegments();
  session.LoadSequence(1, seq);
  seq.segments[1].trigger = false;
  seq.segments[2].trigger = true;
  seq.segments[2].next = "tail";
  seq.segments[3].repeat = 77;
  seq.segments[1].markers = {{40, 2, 0}};
  const ResolvedSequence after = ResolveSequence(seq);
  session.UpdateSequence(1, after);
  const SequenceReadBack back = session.ReadSequence(1, after.words());
  ASSERT_EQ(back.sequence.segments.size(), 4u);
  EXPECT_EQ(back.sequence.segments[3].repeat, 77);
  EXPECT_TRUE(back.sequence.segments[2].trigger);
  EXPECT_FALSE(back.sequence.segments[1].trigger);
  EXPECT_EQ(back.sequence.segments[2].next, "");  // tail follows loop
  EXPECT_EQ(back.sequence.segments[1].markers, (std::vector<Marker>{{40, 2, 0}}));
}

struct RefusedCase {
  const char* name;
  std::function<void(Sequence&)> file;
  std::string segment, field;
  const char* text;  // a part of the first problem's text
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedUpdates : public SequenceTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedUpdates, NameTheSegmentAndFieldAndWriteNothing) {
  OpenSlots(1);
  const Sequence seq = FourSegments();
  session.LoadSequence(1, seq);
  const std::vector<uint16_t> loaded = CardWords(1, 0, ResolveSequence(seq).words() + 4096);
  Sequence changed = seq;
  GetParam().file(changed);
  Take();
  try {
    session.UpdateSequence(1, changed);
    ADD_FAILURE() << "an update the card does not hold was taken";
  } catch (const SequenceError& e) {
    ASSERT_FALSE(e.problems().empty());
    const Problem& p = e.problems().front();
    EXPECT_EQ(p.segment, GetParam().segment);
    EXPECT_EQ(p.field, GetParam().field);
    EXPECT_NE(p.text.find(GetParam().text), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("a full load is needed"), std::string::npos) << p.text;
  }
  for (const kv6420_sim_access& a : Take()) EXPECT_FALSE(a.space == 2 && std::string(a.op) == "W16") << "written";
  EXPECT_EQ(CardWords(1, 0, static_cast<int64_t>(loaded.size())), loaded);
}

void Resize(SequenceSegment& s, int64_t samples) {
  s.samples = samples;
  for (size_t i = 0; i < s.channels.size(); ++i)
    if (std::as_const(s.channels)[i].kind == ChannelSource::Kind::kValues)
      s.channels[i].values.resize(static_cast<size_t>(samples), 2047);
}

INSTANTIATE_TEST_SUITE_P(
    FourSegments, RefusedUpdates,
    ::testing::Values(
        RefusedCase{"longer", [](Sequence& s) { Resize(s.segments[1], 136); }, "burst", "samples",
                    "136 samples in this file, 128 on the card (its data ends at word 1,727)"},
        RefusedCase{"shorter", [](Sequence& s) { Resize(s.segments[2], 16); }, "loop", "samples",
                    "16 samples in this file, 24 on the card"},
        RefusedCase{"more_segments",
                    [](Sequence& s) {
                      s.segments.push_back(Seg("more", 8));
                      s.segments[3].next = "more";
                    },
                    "more", "samples", "the card holds no end of this segment's data after word 2,624"},
        // Samples in the words an update reads: the command rows hold every
        // channel's last 6, words 3 and 11 all of channel 1's.
        RefusedCase{"sample_in_a_command_row", [](Sequence& s) { s.segments[2].channels[6].values[22] ^= 1; }, "loop",
                    "channels", "channel 7, sample 22 reads"},
        RefusedCase{"channel_1_sample", [](Sequence& s) { s.segments[0].channels[0].values[10] ^= 1; }, "intro",
                    "channels", "channel 1, sample 10 reads"},
        RefusedCase{"trailing_value", [](Sequence& s) { s.segments[3].trail = 8; }, "tail", "trail",
                    "the trailing value reads 7 on the card"},
        RefusedCase{"lead_value", [](Sequence& s) { s.segments[0].lead = 101; }, "intro", "lead",
                    "the lead value reads 100 on the card (word 0), 101 in this file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
