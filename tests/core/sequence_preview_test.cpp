// What the tester's preview is drawn from: the clock and file sources as the
// sequence file keeps them, the rendering's play counts, spans and cut, and
// a sequence with errors drawn as far as it can be.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/files.h"
#include "core/sequence.h"
#include "sequence_fixture.h"

namespace {

using namespace kv6420::core;
using seqtest::Seg;
using seqtest::ShapeSource;
using seqtest::Values;
using seqtest::ValuesSource;

void WriteText(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(text);
}

QByteArray ReadText(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

// ---- the clock in the file

TEST(SequenceFileClock, EveryClockAndNoneComeBackAsSaved) {
  QTemporaryDir dir;
  std::vector<std::optional<int64_t>> clocks = {std::nullopt};
  for (const auto& c : rules::Clocks()) clocks.push_back(c.value);
  ASSERT_EQ(clocks.size(), 4u);
  for (const std::optional<int64_t>& clock : clocks) {
    const std::string what = clock ? std::to_string(*clock) : "none";
    Sequence seq;
    seq.clock = clock;
    seq.segments = {Seg("a", 64)};
    const std::string path = dir.filePath("s.json").toStdString();
    WriteSequenceFile(path, seq);
    EXPECT_EQ(ReadText(QString::fromStdString(path)).contains("\"clock\""), clock.has_value()) << what;
    const Sequence back = ReadSequenceFile(path);
    EXPECT_EQ(back.clock, clock) << what;
    ResolvedSequence r;
    EXPECT_FALSE(HasErrors(CheckSequence(back, &r))) << what;
    EXPECT_EQ(r.clock.has_value(), clock.has_value()) << what;
  }
  // A file from before the clock was saved reads, and names no clock.
  const Sequence old = ParseSequenceJson(R"({"format": "kv6420-sequence", "version": 1,
      "segments": [{"name": "a", "samples": 64}]})", "/tmp");
  EXPECT_FALSE(old.clock.has_value());
  // A clock the card has not is refused at its place, not dropped.
  std::vector<Problem> problems;
  const Sequence odd = ParseSequenceJson(R"({"format": "kv6420-sequence", "version": 1, "clock": 100000000,
      "segments": [{"name": "a", "samples": 64}]})", "/tmp", {}, &problems, "odd.json");
  EXPECT_EQ(odd.clock, 100000000);
  const std::vector<Problem> found = CheckSequence(odd);
  ASSERT_TRUE(HasErrors(found));
  EXPECT_EQ(found.front().key, "clock");
}

// ---- file sources named from the file's folder

TEST(SequenceFileSources, BesideOrUnderTheFileAreSavedRelativeElseWhole) {
  QTemporaryDir tmp;
  const QString root = tmp.path();
  const std::string r = root.toStdString();
  const struct {
    const char* name;
    std::string base_dir;  // the sequence's (where it was read from); empty: never read
    std::string path;      // the source as the sequence names it
    const char* saved_in;  // the folder the file is saved in, under root
    std::string written;   // what the file then says
  } cases[] = {
      {"absolute, beside", r + "/a", r + "/a/wave.txt", "a", "wave.txt"},
      {"absolute, under", r + "/a", r + "/a/sub/wave.txt", "a", "sub/wave.txt"},
      {"absolute, above", r + "/a", r + "/wave.txt", "a", r + "/wave.txt"},
      {"absolute, beside, never read", "", r + "/a/wave.txt", "a", "wave.txt"},
      {"relative, saved where it was read", r + "/a", "sub/wave.txt", "a", "sub/wave.txt"},
      {"relative, saved in a folder under it", r + "/a", "sub/wave.txt", "a/sub", "wave.txt"},
      {"relative, saved beside its folder", r + "/a", "wave.txt", "b", r + "/a/wave.txt"},
      {"relative with .., saved where it leads", r + "/a", "../b/wave.txt", "b", "wave.txt"},
      {"relative, never read: as given", "", "wave.txt", "b", "wave.txt"},
  };
  for (const auto& c : cases) {
    Sequence seq;
    seq.base_dir = c.base_dir;
    SequenceSegment s = Seg("a", 24);
    s.channels[2].kind = ChannelSource::Kind::kFile;
    s.channels[2].path = c.path;
    seq.segments = {s};
    const QString file = root + "/" + c.saved_in + "/seq.json";
    QDir().mkpath(QFileInfo(file).absolutePath());
    WriteSequenceFile(file.toStdString(), seq);
    const Sequence back = ReadSequenceFile(file.toStdString());
    ASSERT_EQ(back.segments.size(), 1u) << c.name;
    EXPECT_EQ(back.segments[0].channels[2].path, c.written) << c.name;
    // What the file is asked to hold is untouched.
    EXPECT_EQ(seq.segments[0].channels[2].path, c.path) << c.name;
  }
  // And the saved name finds the file: a waveform text file beside the JSON.
  QByteArray text;
  for (int i = 0; i < 24; ++i) text += QByteArray::number(100 * i) + "\n";
  WriteText(root + "/c/wave.txt", text);
  Sequence seq;
  SequenceSegment s = Seg("a", 24);
  s.channels[0].kind = ChannelSource::Kind::kFile;
  s.channels[0].path = r + "/c/wave.txt";
  seq.segments = {s};
  WriteSequenceFile(r + "/c/seq.json", seq);
  EXPECT_TRUE(ReadText(root + "/c/seq.json").contains("\"file\": \"wave.txt\""));
  QDir(root).rename("c", "moved");
  const ResolvedSequence moved = ResolveSequence(ReadSequenceFile(r + "/moved/seq.json"));
  EXPECT_EQ(moved.segments[0].channels[0][23], 2300) << "the two moved together";
}

// ---- the rendering: play counts, spans, a cut

TEST(SequenceRendering, PlayCountsAndSpansAreTheModelsOwn) {
  Sequence seq;
  SequenceSegment a = Seg("a", 16);
  a.repeat = 9;  // plays 10 times
  SequenceSegment b = Seg("b", 16);
  b.trigger = true;
  b.repeat = 1;
  SequenceSegment c = Seg("c", 8);
  seq.segments = {a, b, c};
  const ResolvedSequence r = ResolveSequence(seq);
  const PreviewLength n = OnePassLength(r, {}, kMaxRenderSamples);
  EXPECT_FALSE(n.cut());
  const Rendering out = RenderSequence(r, n.samples, {true, {}});
  std::vector<std::pair<int, int64_t>> entered;  // segment, plays
  int64_t repeats_of_a = 0;
  for (const PlayEvent& e : out.events) {
    if (e.kind == PlayEventKind::kSegmentEntered) entered.emplace_back(e.segment, e.plays);
    if (e.kind == PlayEventKind::kRepeat && e.segment == 0) ++repeats_of_a;
  }
  EXPECT_EQ(entered, (std::vector<std::pair<int, int64_t>>{{0, 10}, {1, 2}, {2, 1}}));
  EXPECT_EQ(repeats_of_a, 9);
  // The spans tile the output (nothing waits), each a whole number of plays
  // of its stretch as the chain lays it out: a's data ten times on end as
  // one span, b's trailing block once a play, and each segment entered
  // where one of its spans starts.
  const Program p = Decode(ComposeImage(r));
  auto length = [&](int segment, StretchKind kind) {
    for (const Stretch& st : p.stretches)
      if (st.segment == segment && st.kind == kind) return st.samples_per_channel();
    ADD_FAILURE() << "no such stretch";
    return int64_t{1};
  };
  const Rendering free = RenderSequence(r, n.samples);
  ASSERT_FALSE(free.spans.empty());
  EXPECT_EQ(free.spans.front().first, 0);
  EXPECT_EQ(free.spans.back().last, n.samples);
  int trailing_of_b = 0;
  for (size_t i = 0; i < free.spans.size(); ++i) {
    const PlaySpan& sp = free.spans[i];
    if (i > 0) EXPECT_EQ(sp.first, free.spans[i - 1].last) << i;
    EXPECT_EQ((sp.last - sp.first) % length(sp.segment, sp.kind), 0) << i;
    if (sp.segment == 0 && sp.kind == StretchKind::kData) EXPECT_EQ(sp.last - sp.first, 10 * length(0, sp.kind));
    trailing_of_b += sp.segment == 1 && sp.kind == StretchKind::kTrailing;
  }
  EXPECT_EQ(trailing_of_b, 2);
  for (const PlayEvent& e : free.events)
    if (e.kind == PlayEventKind::kSegmentEntered)
      EXPECT_TRUE(std::any_of(free.spans.begin(), free.spans.end(),
                              [&](const PlaySpan& sp) { return sp.segment == e.segment && sp.first == e.sample; }))
          << e.text;
}

TEST(SequenceRendering, AnAutomaticPreviewSaysWhereItIsCutAndHowLongThePassIs) {
  Sequence seq;
  SequenceSegment a = Seg("long", 1900000);
  a.repeat = 9;
  a.channels[0] = ShapeSource(ShapeKind::kSine, 3);
  seq.segments = {a};
  const ResolvedSequence r = ResolveSequence(seq);
  const int64_t most = int64_t{4} << 20;
  const struct {
    const char* name;
    Triggers triggers;
    int64_t most;
    int64_t samples, whole;
  } cases[] = {
      // Its lead block, then ten plays of its data.
      {"cut", {}, most, most, 8 + 10 * 1900000},
      {"whole", {}, kMaxRenderSamples, 8 + 10 * 1900000, 8 + 10 * 1900000},
      {"with the waits up to the last trigger", {false, {1000, 40000000}}, kMaxRenderSamples,
       8 + 10 * 1900000 + 40000000, 8 + 10 * 1900000 + 40000000},
      {"longer than any render", {false, {kMaxRenderSamples}}, most, most, -1},
  };
  for (const auto& c : cases) {
    const PreviewLength n = OnePassLength(r, c.triggers, c.most);
    EXPECT_EQ(n.samples, c.samples) << c.name;
    EXPECT_EQ(n.whole, c.whole) << c.name;
    EXPECT_EQ(n.cut(), c.samples != c.whole) << c.name;
  }
}

// ---- a sequence with errors, drawn as far as it can be

// What a segment plays in a rendering, channel 1 and the markers, span by span.
std::vector<std::pair<uint16_t, uint8_t>> Played(const Rendering& r, int segment) {
  std::vector<std::pair<uint16_t, uint8_t>> out;
  for (const PlaySpan& sp : r.spans)
    if (sp.segment == segment)
      for (int64_t i = sp.first; i < sp.last; ++i)
        out.emplace_back(r.channels[0][static_cast<size_t>(i)], r.markers[static_cast<size_t>(i)]);
  return out;
}

TEST(SequencePreviewForm, ABadSegmentStandsInAndTheOthersDrawAsTheyWould) {
  auto three = [] {
    Sequence seq;
    SequenceSegment a = Seg("a", 32);
    a.channels[0] = ValuesSource(Values(32, 1));
    a.repeat = 1;
    SequenceSegment b = Seg("b", 64);
    b.channels[0] = ValuesSource(Values(64, 2));
    b.markers = {{4, 15, 0}};
    SequenceSegment c = Seg("c", 16);
    c.channels[0] = ValuesSource(Values(16, 3));
    c.markers = {{2, 1, 2}};
    seq.segments = {a, b, c};
    return seq;
  };
  const ResolvedSequence sound = ResolveSequence(three());
  const Rendering good = RenderSequence(sound, OnePassLength(sound, {}, kMaxRenderSamples).samples);
  const struct {
    const char* name;
    void (*spoil)(SequenceSegment&);
    int64_t samples;  // the stand-in's length
  } cases[] = {
      {"a value above 4095", [](SequenceSegment& s) { s.channels[0].values[5] = 5000; }, 64},
      {"too few values", [](SequenceSegment& s) { s.channels[0].values.resize(10); }, 64},
      {"a count no multiple of 8", [](SequenceSegment& s) { s.samples = 61; }, 56},
      {"a repeat out of range", [](SequenceSegment& s) { s.repeat = 20000; }, 64},
      {"a next that names nothing", [](SequenceSegment& s) { s.next = "nowhere"; }, 64},
      {"a missing file", [](SequenceSegment& s) {
         s.channels[1].kind = ChannelSource::Kind::kFile;
         s.channels[1].path = "/nonexistent/wave.txt";
       }, 64},
      {"a marker beyond the samples", [](SequenceSegment& s) { s.markers = {{64, 1, 1}}; }, 64},
  };
  for (const auto& c : cases) {
    Sequence seq = three();
    c.spoil(seq.segments[1]);
    ASSERT_TRUE(HasErrors(CheckSequence(seq))) << c.name;
    const PreviewForm f = ResolveForPreview(seq);
    EXPECT_EQ(f.why_none, "") << c.name;
    EXPECT_EQ(f.stand_ins, std::vector<int>{1}) << c.name;
    ASSERT_EQ(f.stand_in_why.size(), 1u) << c.name;
    EXPECT_NE(f.stand_in_why[0].find("segment \"b\""), std::string::npos) << c.name << ": " << f.stand_in_why[0];
    ASSERT_EQ(f.sequence.segments.size(), 3u) << c.name;
    EXPECT_EQ(f.sequence.segments[1].samples, c.samples) << c.name;
    const Rendering out = RenderSequence(f.sequence, OnePassLength(f.sequence, {}, kMaxRenderSamples).samples);
    // b holds 2047 on every channel with no marker; a and c play as they would.
    for (const PlaySpan& sp : out.spans)
      if (sp.segment == 1) {
        EXPECT_TRUE(std::all_of(out.channels[0].begin() + sp.first, out.channels[0].begin() + sp.last,
                                [](uint16_t v) { return v == 2047; }))
            << c.name;
        EXPECT_TRUE(std::all_of(out.markers.begin() + sp.first, out.markers.begin() + sp.last,
                                [](uint8_t m) { return m == 0; }))
            << c.name;
      }
    for (int segment : {0, 2}) {
      EXPECT_EQ(Played(out, segment), Played(good, segment)) << c.name << ", segment " << segment;
      EXPECT_FALSE(Played(out, segment).empty()) << c.name;
    }
  }
}

TEST(SequencePreviewForm, NothingWhenTheChainCannotBeLaidOut) {
  const struct {
    const char* name;
    Sequence seq;
    const char* why;  // part of why_none
  } cases[] = {
      {"no segment", Sequence{}, "no segment"},
      {"more segments than a chain holds",
       [] {
         Sequence s;
         s.segments.assign(static_cast<size_t>(rules::kSegments.max + 1), Seg("x", 8));
         for (size_t i = 0; i < s.segments.size(); ++i) s.segments[i].name = "s" + std::to_string(i);
         return s;
       }(),
       "segments: a chain holds at most"},
      {"more words than the memory",
       [] {
         Sequence s;
         s.segments.assign(2, Seg("x", 2097136));
         for (size_t i = 0; i < s.segments.size(); ++i) s.segments[i].name = "s" + std::to_string(i);
         return s;
       }(),
       "more than the memory's"},
  };
  for (const auto& c : cases) {
    const PreviewForm f = ResolveForPreview(c.seq);
    EXPECT_NE(f.why_none.find(c.why), std::string::npos) << c.name << ": " << f.why_none;
    EXPECT_TRUE(f.sequence.segments.empty()) << c.name;
  }
}

}  // namespace
