// A sequence read back from a card without being told its length: the read
// goes on a chunk (1 Mi words) at a time until the play path closes over
// whole segments, then stops. Chains that close only past the first chunk,
// each at another kind of place, read back as loaded, without the rest of
// the memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/sequence.h"
#include "core/session.h"
#include "memory_layout.h"
#include "sim_fixture.h"

namespace {

using namespace kv6420::core;
using kv6420::layout::kMemoryWords;

struct Part {
  int64_t samples;
  bool trigger;
  std::string next;  // "" for the following segment (the last: the first)
};

struct Chain {
  const char* what;
  std::vector<Part> parts;
};

// A segment takes 8 x samples + 128 words: 131,064 samples end the first
// segment's data at word 1,048,576, 131,056 fill a chunk exactly.
const Chain kChains[] = {
    {"a data end on a chunk's border, its trailing block in the next chunk", {{131064, false, ""}}},
    {"a wait whose end field is in the chunk after its data end", {{131064, true, ""}}},
    {"back to the first segment from the third chunk", {{131056, false, ""}, {131056, false, ""}, {131056, false, ""}}},
    {"a next back to the second segment from the second chunk", {{64, false, ""}, {200000, false, ""}, {60000, true, "s2"}}},
};

class ReadBackTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    kv6420_sim_record(0);  // millions of accesses, none of them looked at
    ASSERT_EQ(session.Open(1), 0);
  }
  Session session;
};

TEST_F(ReadBackTest, StopsWhereThePlayPathCloses) {
  for (const Chain& chain : kChains) {
    SCOPED_TRACE(chain.what);
    Sequence seq;
    for (size_t i = 0; i < chain.parts.size(); ++i) {
      SequenceSegment s;
      s.name = "s" + std::to_string(i + 1);
      s.samples = chain.parts[i].samples;
      s.trigger = chain.parts[i].trigger;
      s.next = chain.parts[i].next;
      s.channels[2].kind = ChannelSource::Kind::kShape;
      seq.segments.push_back(s);
    }
    session.CleanSegmentArea(1, rules::kCleanSamples);
    const SequenceLoad load = session.LoadSequence(1, seq);
    int64_t read = 0;
    const SequenceReadBack back = session.ReadSequence(1, -1, [&](int64_t done, int64_t) { read = done; });
    EXPECT_GE(read, load.words);
    EXPECT_LT(read, kMemoryWords) << "the read went on to the memory's end";
    EXPECT_EQ(back.words, load.words);
    for (const Problem& p : back.notes) EXPECT_FALSE(p.error) << p.Text();
    ASSERT_EQ(back.sequence.segments.size(), seq.segments.size());
    for (size_t i = 0; i < seq.segments.size(); ++i) {
      const SequenceSegment& got = back.sequence.segments[i];
      EXPECT_EQ(got.samples, seq.segments[i].samples) << i;
      EXPECT_EQ(got.trigger, seq.segments[i].trigger) << i;
      EXPECT_EQ(got.next, seq.segments[i].next) << i;
    }
  }
}

}  // namespace
