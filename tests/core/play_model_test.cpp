// The play model against what the card's own set-ups are plainly for: each
// program is built on a simulated card (the tester's fixed set-ups and MAKE
// through the library's exports, the examples through a sequence load),
// started in its run mode, read back from the card's memory and rendered in
// the mode the session records. Every wait ends at once, so each one shows
// as a "triggered" event at the sample where output reached it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/decoder.h"
#include "core/sequence.h"
#include "core/session.h"
#include "core/waveform.h"
#include "sim_fixture.h"

namespace {

using namespace kv6420::core;

// Words cleared and read back per case: more than the longest program below.
constexpr int64_t kWords = 65536;

// python/examples/sequence_sweep.py's build(), with the burst's first count (1).
const char kSweep[] = R"({"format": "kv6420-sequence", "version": 1, "clock": 150000000, "segments": [
  {"name": "arm", "samples": 64, "trigger": true},
  {"name": "burst", "samples": 1024, "channels": {"1": {"shape": "sine", "amplitude": 0.9}},
   "markers": [{"sample": 0, "first": 15, "second": 15}]},
  {"name": "gap", "samples": 4096, "next": "arm"}]})";

void Load(Session& s, const Sequence& seq, bool external) {
  s.LoadSequence(1, seq);
  s.Run(1, external);
}

void Make(Session& s, bool triggered) {
  const std::vector<uint16_t> sine = MakeCosine(1024, 32);
  kv6420_CleanSingleSegmentArea(1, 1024);
  kv6420_CreateSingleSegment(1, 1, 1024, 0, sine.data(), triggered ? 1 : 0);
  s.Run(1, triggered);  // MAKE's triggered flag is the external-trigger box
}

struct Wait {
  int64_t sample;
  int segment;  // in memory order
  bool operator==(const Wait&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Wait& w) { return os << "{" << w.sample << ", " << w.segment << "}"; }

class PlayModelTest : public SimTest {};

TEST_F(PlayModelTest, WaitsFallWhereEachSetUpIsPlainlyMeantToWait) {
  const struct {
    const char* name;
    std::function<void(Session&)> build;  // leaves card 1 running in its run mode
    RunMode mode;
    int64_t samples;
    std::vector<Wait> waits;
    int64_t pass;  // samples until the path comes back to a stretch it played, waits not counted
  } cases[] = {
      // Segment 1 is triggered: its trailing block's end waits once a cycle
      // (lead 8 + 3,584 + 3,584 + trailing 8 samples), then segment 0's lead.
      {"Test", [](Session& s) { s.TwoSegmentSetUp(); }, RunMode::kExternalTrigger, 20000, {{7184, 1}, {14368, 1}}, 7184},
      // No triggered segment, and no end code 11 to wait at.
      // Lead 8, segment 0 three times (repeat 2), then 1, 2, 3 and back to 0's data.
      {"Test2", [](Session& s) { s.FourSegmentSetUp(1); }, RunMode::kRunning, 20000, {}, 8 + 6 * 384},
      {"Test2 with the external trigger",
       [](Session& s) {
         s.FourSegmentSetUp(1);
         s.Run(1, true);
       },
       RunMode::kExternalTrigger, 20000, {}, 8 + 6 * 384},
      // Untriggered single segments (end code 11) in mode 1: they loop.
      {"Test3", [](Session& s) { s.ClearedChannelsSetUp(); }, RunMode::kRunning, 5000, {}, 1032},
      // One burst per trigger: lead, 1,024 samples, trailing block, wait.
      {"triggered MAKE", [](Session& s) { Make(s, true); }, RunMode::kExternalTrigger, 3200,
       {{1040, 0}, {2080, 0}, {3120, 0}}, 1040},
      {"MAKE", [](Session& s) { Make(s, false); }, RunMode::kRunning, 5000, {}, 1032},
      // "arm" waits once, after its data; "settle" after each of its two plays,
      // then "sweep" (lead 8 + 4 x 4,096), "ramp" (64) and "settle" again.
      {"bench_chain.json",
       [](Session& s) { Load(s, ReadSequenceFile(KV6420_EXAMPLES_DIR "/bench_chain.json"), true); },
       RunMode::kExternalTrigger, 36000, {{1040, 0}, {17760, 3}, {18032, 3}, {34752, 3}, {35024, 3}}, 18032},
      {"bench_chain.json without the external trigger",
       [](Session& s) { Load(s, ReadSequenceFile(KV6420_EXAMPLES_DIR "/bench_chain.json"), false); },
       RunMode::kRunning, 36000, {}, 18032},
      // "arm" waits at its end each cycle: burst (lead 8 + 1,024), gap (4,096),
      // arm's data (64) and trailing block (8).
      {"sequence_sweep.py",
       [](Session& s) { Load(s, ParseSequenceJson(QByteArray(kSweep), "."), true); },
       RunMode::kExternalTrigger, 11000, {{80, 0}, {5280, 0}, {10480, 0}}, 5208},
  };
  const std::vector<uint16_t> zeros(kWords, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("");
    Session session;
    ASSERT_EQ(session.Open(1), 0);
    session.WriteWords(1, 0, zeros.data(), kWords);
    c.build(session);
    ASSERT_EQ(session.Mode(1), c.mode);
    const MemoryImage image = session.ReadImage(1, 0, kWords);
    const Rendering r = RenderImage(image, c.samples, CardRenderOptions(session.Settings(1)));
    std::vector<Wait> waits;
    for (const PlayEvent& e : r.events) {
      EXPECT_NE(e.kind, PlayEventKind::kWaitingForTrigger) << e.text;  // triggers come at once
      EXPECT_NE(e.kind, PlayEventKind::kStopped) << e.text;
      if (e.kind == PlayEventKind::kTriggered) waits.push_back({e.sample, e.segment});
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(r.samples, c.samples);
    EXPECT_EQ(PassSamples(Decode(image), kMaxRenderSamples), c.pass);
    session.Close(1);  // the next case configures the simulation afresh
  }
}

}  // namespace

namespace {

// A trigger is a wait after its segment plays: the check warns where one can
// never make the output wait, and only there.
TEST(PlayModelCheck, WarnsOfATriggerThePlayPathNeverReaches) {
  const struct {
    const char* segments;
    std::vector<std::string> warned;  // segments whose trigger is warned of
  } cases[] = {
      {R"([{"name": "a", "samples": 8}, {"name": "b", "samples": 8, "trigger": true}, {"name": "c", "samples": 8}])", {}},
      {R"([{"name": "a", "samples": 8, "next": "a"}, {"name": "b", "samples": 8, "trigger": true}])", {"b"}},
      {R"([{"name": "a", "samples": 8, "trigger": true, "next": "c"}, {"name": "b", "samples": 8, "trigger": true},
           {"name": "c", "samples": 8}, {"name": "d", "samples": 8}])",
       {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments);
    const QByteArray json = QByteArray(R"({"format": "kv6420-sequence", "version": 1, "segments": )") + c.segments + "}";
    std::vector<std::string> warned;
    for (const Problem& p : CheckSequence(ParseSequenceJson(json, ".")))
      if (p.field == "trigger") {
        EXPECT_FALSE(p.error) << p.Text();
        EXPECT_NE(p.text.find("never waits"), std::string::npos) << p.Text();
        warned.push_back(p.segment);
      }
    EXPECT_EQ(warned, c.warned);
  }
}

}  // namespace

namespace {

// The plays a repeat field gives are the model's own: a stretch entered once
// plays until NextStretch sends it on.
TEST(PlayModelPlays, ARepeatFieldPlaysAsOftenAsNextStretchLoops) {
  for (int64_t repeat : {0, 1, 9, 16383}) {
    SCOPED_TRACE(repeat);
    const QByteArray json = QByteArray(R"({"format": "kv6420-sequence", "version": 1, "segments": [
      {"name": "a", "samples": 64, "repeat": )") + QByteArray::number(static_cast<qlonglong>(repeat)) +
                            R"(}, {"name": "b", "samples": 64}]})";
    const Program p = Decode(ComposeImage(ResolveSequence(ParseSequenceJson(json, "."))));
    int data = -1;  // segment a's stretch that the end sends back to
    for (size_t i = 0; i < p.stretches.size(); ++i)
      if (p.stretches[i].has_end && p.stretches[i].segment == 0) data = static_cast<int>(i);
    ASSERT_GE(data, 0);
    int64_t plays = 1;
    for (uint32_t done = 0; NextStretch(p, data, done, false).go == PlayStep::Go::kLoop; ++done) ++plays;
    EXPECT_EQ(PlaysForRepeat(repeat), plays);
  }
}

}  // namespace
