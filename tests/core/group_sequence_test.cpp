// A sequence of 8 x N channels on a card group: each card holds the chain
// of its own eight channels, and a group that cannot hold the sequence is
// refused before any card is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sequence_fixture.h"

namespace {

using namespace seqtest;

// FourSegments over 32 channels: cards 2 to 4 carry their own values, a few
// of their channels left unnamed (2047).
Sequence ThirtyTwoChannels() {
  Sequence seq = FourSegments();
  // The index 8 * k + c is the channel number less one. k starts at 1, so card 1 keeps what
  // FourSegments gave it. The remainder test skips a different set on each card: c = 2 and 5 on
  // card 2, 1, 4 and 7 on card 3, 0, 3 and 6 on card 4. The seed 10 * k + c differs for each
  // channel (10 to 17, 20 to 27, 30 to 37), so samples that land on the wrong card or channel show
  // up.
  for (SequenceSegment& s : seq.segments)
    for (int k = 1; k < 4; ++k)
      for (int c = 0; c < 8; ++c)
        if ((c + k) % 3 != 0) s.channels[static_cast<size_t>(8 * k + c)] = ValuesSource(Values(s.samples, 10 * k + c));
  return seq;
}

// Card k's (0-based) eight channels as a sequence of its own.
Sequence CardShare(const Sequence& group, int k) {
  Sequence one = group;
  // The copy runs in place and needs c to go upward: the source 8 * k + c is never below the
  // target c, so no channel is overwritten before it is read. For card 3 (k = 2), entries 16 to 23
  // move to 0 to 7. The entries from 8 on are then emptied, because a one-card sequence that names
  // channel 9 or above is refused.
  for (SequenceSegment& s : one.segments)
    for (int c = 0; c < kGroupChannels; ++c)
      s.channels[static_cast<size_t>(c)] =
          c < 8 ? s.channels[static_cast<size_t>(8 * k + c)] : ChannelSource{};
  return one;
}

// Opens four simulated cards and checks group operations against the single-card path: what a
// group load leaves on card k must equal the image composed from CardShare(seq, k - 1) alone.
class GroupSequenceTest : public SequenceTest {
 protected:
  void SetUp() override {
    Configure("cards=4");
    OpenSlots(4);
  }
  void TearDown() override { session.CloseStartupCards(); }

  // Every card's memory is the single-card image of its channels.
  void ExpectCardsHold(const Sequence& seq) {
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE("card " + std::to_string(k + 1));
      // The length read back comes from the expected image itself, so words past its end are not
      // compared.
      const MemoryImage want = ComposeImage(ResolveSequence(CardShare(seq, k)));
      EXPECT_EQ(CardWords(k + 1, 0, want.end()), want.words);
    }
  }

  // Slot numbers in channel order: the card at position k plays channels 8 * k + 1 to 8 * k + 8.
  const std::vector<int32_t> group{1, 2, 3, 4};
};

// Follows one sequence through load, verify, a deliberate change, update and read-back. The steps
// build on each other: each relies on the card memory, and on the edits to seq, that the steps
// before it left.
TEST_F(GroupSequenceTest, ThirtyTwoChannelsLoadVerifyUpdateAndReadBackOnFourCards) {
  Sequence seq = ThirtyTwoChannels();
  session.RunGroup(group, false);
  std::vector<std::pair<int64_t, int64_t>> steps;
  const SequenceLoad load =
      session.LoadGroupSequence(group, seq, [&](int64_t done, int64_t total) { steps.emplace_back(done, total); });
  // Card 1's size stands for all four, since the shares differ in their samples' values but not in
  // segment lengths.
  const int64_t card_words = ComposeImage(ResolveSequence(CardShare(seq, 0))).end();
  EXPECT_EQ(load.words, 4 * card_words);
  EXPECT_EQ(load.written, 4 * card_words);
  ASSERT_EQ(steps.size(), 4u);  // one block a card
  // Progress counts words over the whole group, not per card: after card 2 it reports 2 *
  // card_words of 4 * card_words.
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(steps[k], std::make_pair(int64_t(k + 1) * card_words, 4 * card_words));
  ExpectCardsHold(seq);
  // Output ran: it goes on, on every card together, on the external trigger its waits need.
  const std::vector<CtrlWrite> w = CtrlWrites();
  // Needed before the subtraction below: the size is unsigned, and with fewer than four writes the
  // index would wrap.
  ASSERT_GE(w.size(), 4u);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(w[w.size() - 4 + k].card, group[k]) << "HOLD off, back to back";
  for (int32_t s : group) EXPECT_EQ(session.Mode(s), RunMode::kExternalTrigger);

  SequenceVerify v = session.VerifyGroupSequence(group, seq);
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.compared, 4 * card_words);

  // A change on card 3's channel is found there, named by its card.
  kv6420_WritePoint(3, 0, static_cast<int32_t>(ResolveSequence(CardShare(seq, 0)).segments[0].data_start()), 0);
  v = session.VerifyGroupSequence(group, seq);
  EXPECT_EQ(v.differences, 1);
  ASSERT_EQ(v.first.size(), 1u);
  // rfind with position 0 matches only at the start, so the text has to begin with the card. Card
  // 3 has k = 2, hence channels 8 * 2 + 1 = 17 to 24.
  EXPECT_EQ(v.first[0].text.rfind("card 3 (channels 17 to 24): ", 0), 0u) << v.first[0].text;
  // Puts card 3's changed sample right again. An update is refused when a card's samples are not
  // the sequence's, so the one below would fail without this load.
  session.LoadGroupSequence(group, seq);

  // Only a repeat count and markers change, no samples, so an update is enough and ExpectCardsHold
  // can compare with freshly composed images.
  seq.segments[1].repeat = 7;
  seq.segments[2].markers = {{8, 5, 10}};
  const SequenceUpdate up = session.UpdateGroupSequence(group, seq);
  EXPECT_TRUE(up.ok());
  EXPECT_GT(up.words_written, 0);
  ExpectCardsHold(seq);
  EXPECT_TRUE(session.VerifyGroupSequence(group, seq).ok());

  const SequenceReadBack back = session.ReadGroupSequence(group);
  ASSERT_EQ(back.sequence.segments.size(), 4u);
  EXPECT_EQ(back.sequence.segments[1].repeat, 7);
  EXPECT_EQ(back.words, 4 * card_words);
  // Both sides are compared as resolved samples, card by card, so it does not matter how a
  // channel's source is expressed in seq and in the sequence read back.
  const std::vector<ResolvedSequence> want = ResolveGroupSequence(seq, 4), got = ResolveGroupSequence(back.sequence, 4);
  for (size_t k = 0; k < 4; ++k)
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(got[k].segments[i].channels, want[k].segments[i].channels) << "card " << k + 1 << ", segment " << i;
}

TEST_F(GroupSequenceTest, ABadGroupOrSequenceIsRefusedWithNothingWrittenToAnyCard) {
  // Closing slot 4 and slowing card 3 prepare two of the cases below. Cards 1 and 2 stay open at
  // the same clock, so the channel 17 case fails on its channel alone.
  session.Close(4);
  session.SetClock(3, 75000000);
  Sequence eight = FourSegments();
  Sequence seventeen = FourSegments();
  // Index 16 is channel 17, the first channel of a third card (16 / 8 = 2), while a group of two
  // ends at channel 16.
  seventeen.segments[2].channels[16] = ValuesSource(Values(24, 3));
  // Empties the record of writes made so far, the clock change among them; otherwise the first
  // check for an empty record would fail.
  Take();
  struct Case {
    const char* what;
    std::vector<int32_t> cards;
    const Sequence& seq;
    const char* says;
  };
  const Case cases[] = {
      {"a slot not open", {1, 4}, eight, "no card in slot 4"},
      {"a slot twice", {1, 2, 1}, eight, "card 1 is named twice"},
      {"different clocks", {1, 3}, eight, "card 3 runs at 75000000 Hz, card 1 at 150000000 Hz"},
      {"channel 17 on two cards", {1, 2}, seventeen, "channel 17 needs a third card; the group has 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) session.LoadGroupSequence(c.cards, c.seq);
        if (op == 1) session.UpdateGroupSequence(c.cards, c.seq);
        if (op == 2) session.VerifyGroupSequence(c.cards, c.seq);
        ADD_FAILURE() << "taken";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
      // Take also empties the record, so each operation is judged by its own writes.
      EXPECT_TRUE(Take().empty()) << "a card was touched";
    }
  }
  // The problem stands at the channel's place.
  try {
    session.LoadGroupSequence(std::vector<int32_t>{1, 2}, seventeen);
    ADD_FAILURE() << "taken";
  } catch (const SequenceError& e) {
    ASSERT_EQ(e.problems().size(), 1u);
    EXPECT_EQ(e.problems()[0].segment, "loop");
    EXPECT_EQ(e.problems()[0].channel, 17);
    EXPECT_EQ(e.problems()[0].field, "channels.17");
  }
}

TEST_F(GroupSequenceTest, OneCardRefusesAChannelOfASecondCard) {
  Sequence seq = FourSegments();
  // Index 8 is channel 9, just past the first card, and index 31 is channel 32, the last of a
  // fourth. Both must be reported in one check, in segment order.
  seq.segments[0].channels[8] = ValuesSource(Values(64, 1));
  seq.segments[3].channels[31] = ValuesSource(Values(40, 1));
  const std::vector<Problem> p = CheckSequence(seq);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Text(), "segment \"intro\", channel 9: channel 9 plays on a second card: load the sequence on a card group");
  EXPECT_EQ(p[1].text, "channel 32 plays on a fourth card: load the sequence on a card group");
  EXPECT_THROW(session.LoadSequence(1, seq), SequenceError);
  EXPECT_TRUE(Take().empty());
  // The same sequence on four cards.
  EXPECT_FALSE(HasErrors(CheckGroupSequence(seq, 4)));
}

TEST_F(GroupSequenceTest, AFileKeepsAllThirtyTwoChannels) {
  const Sequence seq = ThirtyTwoChannels();
  const Sequence back = ParseSequenceJson(SequenceJson(seq), "");
  EXPECT_TRUE(back.read_problems.empty());
  const std::vector<ResolvedSequence> want = ResolveGroupSequence(seq, 4), got = ResolveGroupSequence(back, 4);
  for (size_t k = 0; k < 4; ++k)
    for (size_t i = 0; i < want[k].segments.size(); ++i)
      EXPECT_EQ(got[k].segments[i].channels, want[k].segments[i].channels) << "card " << k + 1 << ", segment " << i;
}

TEST_F(GroupSequenceTest, CardsHoldingDifferentChainsAreNotReadAsOneSequence) {
  Sequence seq = ThirtyTwoChannels();
  session.LoadGroupSequence(group, seq);
  // Card 3 is updated alone with its own share, changing just its repeat count to 9. Its samples
  // still fit the group's sequence, so the chain is the only thing that differs.
  Sequence other = CardShare(seq, 2);
  other.segments[0].repeat = 9;
  session.UpdateSequence(3, other);
  try {
    session.ReadGroupSequence(group);
    ADD_FAILURE() << "read";
  } catch (const SequenceError& e) {
    ASSERT_EQ(e.problems().size(), 1u);
    EXPECT_EQ(e.problems()[0].key, "repeat");
    EXPECT_EQ(e.problems()[0].text.rfind("card 3 holds another chain than card 1", 0), 0u) << e.problems()[0].text;
  }
  // An update refused on one card writes no card: card 4's samples are not the sequence's.
  session.LoadGroupSequence(group, seq);
  // The address comes from card 1's share but holds for card 4 too, as segments have the same
  // lengths on every card.
  kv6420_WritePoint(4, 0, static_cast<int32_t>(ResolveSequence(CardShare(seq, 0)).segments[0].data_start() + 3), 1);
  // Gives the update something to write on every card. Without a change, an empty write record
  // would prove nothing; with it, cards 1 to 3 would show writes if card 4 were checked only when
  // its turn came.
  seq.segments[1].repeat = 7;
  Take();
  try {
    session.UpdateGroupSequence(group, seq);
    ADD_FAILURE() << "updated";
  } catch (const SequenceError& e) {
    ASSERT_EQ(e.problems().size(), 1u);
    EXPECT_EQ(e.problems()[0].text.rfind("card 4: ", 0), 0u) << e.problems()[0].text;
  }
  EXPECT_TRUE(MemoryWrites().empty());
}

TEST_F(GroupSequenceTest, ACancelledGroupLoadLeavesEveryCardStopped) {
  session.RunGroup(group, false);
  int asked = 0;
  // The callback answers false, false, then true on its third call. With one block a card, that
  // lets cards 1 and 2 be written and stops before card 3.
  const SequenceLoad load = session.LoadGroupSequence(group, ThirtyTwoChannels(), {}, [&] { return ++asked > 2; });
  EXPECT_TRUE(load.cancelled);
  EXPECT_EQ(load.written * 2, load.words);  // two cards of four written
  // All four were running before the load. Cards 3 and 4 must be stopped as well, although none of
  // their words were written.
  for (int32_t s : group) EXPECT_EQ(session.Mode(s), RunMode::kStopped);
}

}  // namespace
