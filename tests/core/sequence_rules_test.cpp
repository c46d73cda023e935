// The sequence rules every front end shares: the shape-parameter table
// against what the shapes compute, the one trigger-times parser, the
// trigger source after a load and the read-back's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/sequence.h"
#include "core/session.h"
#include "sim_fixture.h"

namespace {

using namespace kv6420::core;

constexpr ShapeKind kKinds[] = {ShapeKind::kSine,  ShapeKind::kSquare, ShapeKind::kTriangle, ShapeKind::kRampUp,
                                ShapeKind::kRampDown, ShapeKind::kPulse, ShapeKind::kDc,      ShapeKind::kGaussian,
                                ShapeKind::kNoise, ShapeKind::kChirp};

// A shape with every parameter off its default, so that a change shows.
Shape Busy(ShapeKind kind) {
  Shape s;
  s.kind = kind;
  s.cycles = 3;
  s.start_cycles = 1;
  s.end_cycles = 4;
  s.amplitude = 0.5;
  s.offset = 0.1;
  s.phase = 10;
  s.duty = 0.3;
  s.width = 0.1;
  s.seed = 7;
  return s;
}

// Another value in range for each parameter.
double Other(const ShapeParameter& p) {
  const std::string k = p.key;
  if (k == "cycles") return 5;
  if (k == "start_cycles") return 2;
  if (k == "end_cycles") return 7;
  if (k == "amplitude") return 0.25;
  if (k == "offset") return -0.2;
  if (k == "phase") return 45;
  if (k == "duty") return 0.7;
  if (k == "width") return 0.2;
  return 99;  // seed
}

// The table says what the shapes do: a parameter changes a shape's codes
// exactly when the table says the shape takes it.
TEST(ShapeParameters, ChangeTheCodesOfExactlyTheShapesThatTakeThem) {
  for (ShapeKind k : kKinds) {
    const Shape base = Busy(k);
    for (const ShapeParameter& p : ShapeParameters()) {
      Shape changed = base;
      p.set(changed, Other(p));
      EXPECT_EQ(ShapeCodes(base, 256) != ShapeCodes(changed, 256), p.TakenBy(k)) << ShapeName(k) << " " << p.key;
    }
  }
}

// The writer writes what a shape takes, the reader reads it back, and a
// parameter the shape does not take is refused with its place.
TEST(ShapeParameters, AreWrittenReadAndRefusedByTheTable) {
  for (ShapeKind k : kKinds) {
    Sequence seq;
    SequenceSegment s;
    s.name = "a";
    s.samples = 64;
    s.channels[0].kind = ChannelSource::Kind::kShape;
    s.channels[0].shape = Busy(k);
    seq.segments.push_back(s);
    const QByteArray json = SequenceJson(seq);
    for (const ShapeParameter& p : ShapeParameters())
      EXPECT_EQ(json.contains(QByteArray("\"") + p.key + "\""), p.TakenBy(k)) << ShapeName(k) << " " << p.key;
    std::vector<Problem> problems;
    const Sequence back = ParseSequenceJson(json, "/tmp", {}, &problems);
    EXPECT_TRUE(problems.empty()) << ShapeName(k) << ": " << problems.front().Text();
    for (const ShapeParameter& p : ShapeParameters())
      if (p.TakenBy(k)) EXPECT_EQ(p.get(back.segments[0].channels[0].shape), p.get(Busy(k))) << p.key;
  }
  std::vector<Problem> problems;
  ParseSequenceJson(R"({"format": "kv6420-sequence", "version": 1, "segments": [
    {"name": "a", "samples": 64, "channels": {"2": {"shape": "noise", "phase": 90}}}]})",
                    "/tmp", {}, &problems, "n.json");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Text(), "n.json:2, segment \"a\", channel 2, phase: a noise takes no phase (it takes amplitude, "
                                "offset, seed)");
  EXPECT_EQ(problems[0].field, "channels.2.phase");
  EXPECT_EQ(problems[0].segment_index, 0);
  EXPECT_EQ(problems[0].channel, 2);
}

struct TriggerCase {
  const char* name;
  const char* text;
  bool at_once;
  std::vector<int64_t> times;
  const char* refused;  // nullptr: taken
};

class TriggerTimes : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerTimes, AreTakenOrRefusedWithTheirPlace) {
  const TriggerCase& c = GetParam();
  if (c.refused != nullptr) {
    try {
      ParseTriggerTimes(c.text);
      ADD_FAILURE() << "taken: " << c.text;
    } catch (const rules::ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.refused, 0), 0u) << e.what();
      EXPECT_EQ(e.rule(), "trigger times");
    }
    return;
  }
  const Triggers t = ParseTriggerTimes(c.text);
  EXPECT_EQ(t.at_once, c.at_once);
  EXPECT_EQ(t.times, c.times);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerTimes,
    ::testing::Values(TriggerCase{"empty_is_at_once", " ", true, {}, nullptr},
                      TriggerCase{"none_comes", "none", false, {}, nullptr},
                      TriggerCase{"any_separator", "0, 100;200 300", false, {0, 100, 200, 300}, nullptr},
                      TriggerCase{"falling", "900,100", false, {}, "trigger time 2: 100 comes before trigger time 1 (900)"},
                      TriggerCase{"twice", "5,5", false, {}, "trigger time 2: 5 is the same as trigger time 1 (5)"},
                      TriggerCase{"negative", "-5", false, {}, "trigger time 1: -5 is negative"},
                      TriggerCase{"not_a_number", "10,1e3", false, {}, "trigger time 2: '1e3' is not a whole number"}),
    [](const auto& info) { return std::string(info.param.name); });

class SequenceRules : public SimTest {
 protected:
  Session session;

  static Sequence Waits(bool trigger) {
    Sequence seq;
    SequenceSegment s;
    s.name = "a";
    s.samples = 64;
    s.trigger = trigger;
    seq.segments.push_back(s);
    return seq;
  }
};

// Whether output ran or not, a load leaves the trigger source the sequence's.
TEST_F(SequenceRules, ALoadSetsTheTriggerSourceWhetherOutputRanOrNot) {
  ASSERT_EQ(session.Open(1), 0);
  session.LoadSequence(1, Waits(true));
  EXPECT_EQ(session.Mode(1), RunMode::kStopped);
  EXPECT_TRUE(session.Settings(1).external_trigger);
  session.Run(1, session.Settings(1).external_trigger);
  session.LoadSequence(1, Waits(false));
  EXPECT_EQ(session.Mode(1), RunMode::kRunning);
  EXPECT_FALSE(session.Settings(1).external_trigger);
}

TEST_F(SequenceRules, TheReadBackCarriesTheClockOnceTheSessionKnowsIt) {
  ASSERT_EQ(session.Open(1), 0);
  session.LoadSequence(1, Waits(false));
  EXPECT_FALSE(session.ReadSequence(1).sequence.clock) << "no clock set by this session";
  session.SetClock(1, 75000000);
  EXPECT_EQ(session.ReadSequence(1).sequence.clock, 75000000);
  Sequence with = Waits(false);
  with.clock = 37500000;
  session.LoadSequence(1, with);
  EXPECT_EQ(session.ReadSequence(1).sequence.clock, 37500000);
}

}  // namespace
