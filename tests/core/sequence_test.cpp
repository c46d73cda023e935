// Sequences on simulated cards, checked against the library itself: the
// composed memory image against kv6420_CreateSegments called once per
// channel, loads against the bus trace, a chain taken from a
// file to the card and back, the validator's refusals with their places, the
// shapes where their closed form is known and a preview worked out by hand.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/sequence.h"
#include "core/session.h"
#include "core/waveform_files.h"
#include "clocks.h"
#include "memory_layout.h"
#include "sequence_fixture.h"
#include "sim_fixture.h"

namespace {

using namespace kv6420::core;
using namespace seqtest;
using kv6420::layout::CommandRow;

// ---- the image against the library

struct ImageCase {
  // Becomes a part of the test's name, so gtest takes letters, digits and underscores here and no
  // name twice in one table.
  const char* name;
  // A pointer to the function, not a finished sequence: the test calls it itself, so a failure
  // while building belongs to that case.
  Sequence (*make)();
};

// The smallest chain: one segment that follows itself and waits for nothing. The array index
// counts from 0 while files and messages count channels from 1, so channels[2] is channel 3.
Sequence OneLoop() {
  Sequence s;
  SequenceSegment a = Seg("only", 8);
  a.channels[2] = ValuesSource(Values(8, 3));
  s.segments = {a};
  return s;
}

// Builds on OneLoop so that the pair differs in the trigger, the repeat and the marker alone. The
// marker sits at sample 7, the last of the eight, where a slip in the row arithmetic would land
// outside the data.
Sequence OneTriggered() {
  Sequence s = OneLoop();
  s.segments[0].trigger = true;
  s.segments[0].repeat = 5;
  s.segments[0].markers = {{7, 9, 6}};
  return s;
}

// Carries both the simulated cards of SequenceTest and the case parameter; the parameter interface
// is mixed in because SequenceTest is itself a fixture.
class ImageAgainstLibrary : public SequenceTest, public ::testing::WithParamInterface<ImageCase> {};

// Two independent routes to the same memory: slot 1 gets the chain through the library's own
// calls, slot 2 through the session's load. Both are compared with the composed image, so an error
// shared by composer and loader still shows against slot 1.
TEST_P(ImageAgainstLibrary, ComposedImageIsCreateSegmentsOncePerChannel) {
  const ResolvedSequence r = ResolveSequence(GetParam().make());
  const MemoryImage image = ComposeImage(r);
  // The image has to start at word 0 and cover the whole chain. With a gap at the front or a short
  // end the comparisons below would look at fewer words than the chain has.
  ASSERT_EQ(image.first, 0);
  ASSERT_EQ(image.end(), r.words());
  OpenSlots(2);
  LibraryChain(1, r);
  EXPECT_EQ(CardWords(1, 0, image.end()), image.words);

  // The session's load: the same words, each written once, never a read.
  Take();
  const SequenceLoad load = session.LoadSequence(2, r);
  EXPECT_EQ(load.written, image.end());
  std::set<uint32_t> written;
  int64_t writes = 0;
  // The trace gives byte offsets and a word has two bytes, hence the division by 2. Accesses
  // outside space 2, the card's memory, are passed over, as a load also has to touch control
  // registers.
  for (const kv6420_sim_access& a : Take()) {
    if (a.space != 2) continue;
    EXPECT_STREQ(a.op, "W16") << "a load reads nothing";
    ++writes;
    written.insert(a.offset / 2);
  }
  // The two counts work together. As many writes as words allows one word written twice and
  // another missed; as many distinct words as words rules that out, so each word is written
  // exactly once.
  EXPECT_EQ(writes, image.end());
  EXPECT_EQ(static_cast<int64_t>(written.size()), image.end());
  EXPECT_EQ(CardWords(2, 0, image.end()), image.words);
}

INSTANTIATE_TEST_SUITE_P(Chains, ImageAgainstLibrary,
                         ::testing::Values(ImageCase{"one_looping", OneLoop}, ImageCase{"one_triggered", OneTriggered},
                                           ImageCase{"four", FourSegments}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- file -> card -> file -> card

TEST_F(SequenceTest, FourSegmentChainGoesFileCardFileCardWithTheSameMemory) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string base = dir.path().toStdString();
  // Sources from files too: a CSV of two channels and a text file.
  std::vector<uint16_t> left(64), right(64);
  // Two different columns, so that picking the wrong one shows: left rises from 0 to 4032, right
  // falls from 4095 to 315. Both stay within the 0 to 4095 a code may take.
  for (int i = 0; i < 64; ++i) {
    left[static_cast<size_t>(i)] = static_cast<uint16_t>(64 * i);
    right[static_cast<size_t>(i)] = static_cast<uint16_t>(4095 - 60 * i);
  }
  {
    // Both files live in this inner block so that their destructors close them, and the bytes are
    // on disk, before the sequence file that names them is read. The fractions undo the reader's
    // full-scale rule: code 4095 becomes 2047/2048, and 17 digits bring the same double back.
    QFile csv(dir.filePath("two.csv"));
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("left,right\n");
    for (int i = 0; i < 64; ++i)
      csv.write(QByteArray::number((left[static_cast<size_t>(i)] - 2048) / 2048.0, 'g', 17) + "," +
                QByteArray::number((right[static_cast<size_t>(i)] - 2048) / 2048.0, 'g', 17) + "\n");
    QFile txt(dir.filePath("wave.txt"));
    ASSERT_TRUE(txt.open(QIODevice::WriteOnly));
    for (int i = 0; i < 24; ++i) txt.write(QByteArray::number(100 * i) + "\n");
  }
  Sequence seq = FourSegments();
  seq.clock = 75000000;
  seq.segments[0].channels[5].kind = ChannelSource::Kind::kFile;
  seq.segments[0].channels[5].path = "two.csv";
  // Columns count from 1, so 2 is the one headed "right"; the read-back below compares with that
  // vector.
  seq.segments[0].channels[5].file_channel = 2;
  seq.segments[2].channels[1].kind = ChannelSource::Kind::kFile;
  seq.segments[2].channels[1].path = "wave.txt";
  // The sequence file is written beside its sources, because the relative names "two.csv" and
  // "wave.txt" are looked up from the directory of the file that holds them.
  const std::string file = base + "/chain.json";
  WriteSequenceFile(file, seq);

  OpenSlots(2);
  // Card 1 first holds a longer chain, whose leftovers the read-back leaves out.
  Sequence longer = FourSegments();
  longer.segments[3].samples = 4096;
  session.LoadSequence(1, longer);
  const Sequence from_file = ReadSequenceFile(file);
  EXPECT_EQ(from_file.clock, 75000000);
  const SequenceLoad load = session.LoadSequence(1, from_file);
  EXPECT_TRUE(load.warnings.empty()) << load.warnings.front().Text();
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & kv6420::clocks::SelectBit(75000000), kv6420::clocks::SelectBit(75000000));

  // The card's memory holds no names and no file paths. The segments therefore come back as s1 to
  // s4, and what was a file or a shape comes back as plain values.
  const SequenceReadBack back = session.ReadSequence(1);
  ASSERT_EQ(back.sequence.segments.size(), 4u);
  // Equal to the new chain's size although card 1 held a longer chain before: the read-back
  // follows the links from the first segment and does not run on into old words.
  EXPECT_EQ(back.words, load.words);
  for (const Problem& p : back.notes) EXPECT_FALSE(p.error) << p.Text();
  const std::vector<SequenceSegment>& got = back.sequence.segments;
  EXPECT_EQ(got[0].repeat, 3);
  EXPECT_EQ(got[1].repeat, 2);
  // 16383 is the largest repeat the field takes, so this checks that the full width survives the
  // trip.
  EXPECT_EQ(got[2].repeat, 16383);
  EXPECT_EQ((std::vector<bool>{got[0].trigger, got[1].trigger, got[2].trigger, got[3].trigger}),
            (std::vector<bool>{false, true, false, true}));
  // The links make the play order 1, 3, 2, 4 and back to 1, unlike the order in memory. A reader
  // that assumed neighbours follow each other would fail here.
  EXPECT_EQ((std::vector<std::string>{got[0].next, got[1].next, got[2].next, got[3].next}),
            (std::vector<std::string>{"s3", "s4", "s2", ""}));  // the last back to the first is the default
  EXPECT_EQ(got[0].lead, 100);
  EXPECT_EQ(got[3].trail, 7);
  EXPECT_EQ(got[0].markers, (std::vector<Marker>{{0, 15, 15}, {62, 1, 8}}));
  // Markers are held for a row of two samples, the first of them even, so one given at sample 17
  // reads back at 16 with both nibbles unchanged.
  EXPECT_EQ(got[1].markers, (std::vector<Marker>{{16, 3, 0}}));  // sample 17's row
  ASSERT_EQ(got[0].channels[5].kind, ChannelSource::Kind::kValues);
  EXPECT_EQ(got[0].channels[5].values, right);
  EXPECT_EQ(got[1].channels[1].kind, ChannelSource::Kind::kMid) << "a channel of 2047 only stays unnamed";

  const std::string saved = base + "/saved.json";
  WriteSequenceFile(saved, back.sequence);
  // The second half of the round trip: what was read from card 1 goes through a file to card 2.
  // Names and kinds of source have changed on the way, so the words in memory are what is
  // compared, first with card 1 and then with the original file.
  session.LoadSequence(2, ReadSequenceFile(saved));
  EXPECT_EQ(CardWords(2, 0, load.words), CardWords(1, 0, load.words));
  EXPECT_TRUE(session.VerifySequence(2, from_file).ok());
}

TEST_F(SequenceTest, FileKeepsEveryFieldAndReadsBackTheSame) {
  Sequence seq = FourSegments();
  seq.clock = 37500000;
  // These have to be escaped in JSON; written raw, the quote would end the string early and the
  // backslash would swallow the 1.
  seq.segments[0].name = "intro \"A\"\\1";  // quotes and a backslash
  seq.segments[1].next = seq.segments[3].name;
  ChannelSource& chirp = seq.segments[3].channels[6];
  chirp = ShapeSource(ShapeKind::kChirp, 0, 0.3);
  chirp.shape.start_cycles = 0.1;
  chirp.shape.end_cycles = 7.25;
  chirp.shape.phase = -33.3;
  // 1/3 has no finite decimal or binary form, and the value is compared exactly below. A writer
  // that rounded to fewer than 17 digits could give back another double.
  chirp.shape.offset = 1.0 / 3;
  ChannelSource& noise = seq.segments[3].channels[7];
  noise = ShapeSource(ShapeKind::kNoise, 0, 0.5);
  // Larger than 32 bits hold, yet below 2^53, so the number passes exactly even where a JSON
  // number is kept as a double.
  noise.shape.seed = 1234567890123ull;
  seq.segments[2].channels[1].kind = ChannelSource::Kind::kFile;
  seq.segments[2].channels[1].path = "waves/a b.csv";
  seq.segments[2].channels[1].file_channel = 3;
  seq.segments[2].channels[1].scaling = SampleScaling::kRaw;
  const QByteArray text = SequenceJson(seq);
  EXPECT_TRUE(text.startsWith("{\n  \"format\": \"kv6420-sequence\",\n  \"version\": 1,")) << text.left(80).constData();
  // The directory does not exist, and still nothing is thrown: reading the JSON keeps a file
  // source as a name, and opening it is left to the check. Called without a problem list, the
  // parser would throw on a problem.
  const Sequence back = ParseSequenceJson(text, "/nowhere");
  // Comparing the text of a second writing covers the fields not named below. The single checks
  // after it catch a field that the writer drops both times, which this line alone would miss.
  EXPECT_EQ(SequenceJson(back), text);
  EXPECT_EQ(back.clock, 37500000);
  EXPECT_EQ(back.segments[0].name, seq.segments[0].name);
  EXPECT_EQ(back.segments[3].channels[6].shape.offset, 1.0 / 3);
  EXPECT_EQ(back.segments[3].channels[6].shape.phase, -33.3);
  EXPECT_EQ(back.segments[3].channels[7].shape.seed, 1234567890123ull);
  EXPECT_EQ(back.segments[2].channels[1].path, "waves/a b.csv");
  EXPECT_EQ(back.segments[2].channels[1].scaling, SampleScaling::kRaw);
  EXPECT_EQ(back.segments[0].channels[4].values, seq.segments[0].channels[4].values);
  EXPECT_EQ(back.segments[1].markers, seq.segments[1].markers);
}

// ---- refusals

struct BadCase {
  // Also the test's name, see the lambda at the end of the table.
  const char* name;
  std::string segments;  // the "segments" list of the file
  // The place the problem has to carry. The segment is empty when the fault belongs to the whole
  // chain, as in no_segments. In the field, channels count from 1 and list entries from 0:
  // "channels.2.values[3]" is the fourth value of channel 2.
  std::string segment, field;
  const char* text;      // a part of the problem's text
};

// gtest finds this by argument type, so it has to stay in the namespace of BadCase. Without it a
// failure would print the bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadSequences : public SequenceTest, public ::testing::WithParamInterface<BadCase> {};

// A case passes when some error has the expected segment, field and part of the text together.
// Other problems may stand beside it, since one bad value can bring several.
TEST_P(BadSequences, AreRefusedWithThePlaceAndNothingWritten) {
  QTemporaryDir dir;
  QFile text(dir.filePath("big.txt"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  // Read by the case text_file_value_above_4095 alone. There are eight values, so the count fits
  // the segment and the third, 5000, is what gets refused.
  text.write("1\n2\n5000\n4\n5\n6\n7\n8\n");
  text.close();
  const QByteArray json = QByteArray(R"({"format": "kv6420-sequence", "version": 1, "segments": )") +
                          GetParam().segments.c_str() + "}";
  // The reader's problems come back from the check, and so stop a load.
  std::vector<Problem> read;
  // With a list given, the parser collects what it finds instead of throwing, so syntax-level
  // faults such as a misspelt key can be looked for in the same way as faults of value.
  const Sequence seq = ParseSequenceJson(json, dir.path().toStdString(), {}, &read, "s.json");
  const std::vector<Problem> problems = CheckSequence(seq);
  ASSERT_TRUE(HasErrors(problems));
  const auto hit = std::find_if(problems.begin(), problems.end(), [&](const Problem& p) {
    return p.error && p.segment == GetParam().segment && p.field == GetParam().field &&
           p.text.find(GetParam().text) != std::string::npos;
  });
  std::string all;
  for (const Problem& p : problems) all += p.Text() + "\n";
  EXPECT_NE(hit, problems.end()) << all;

  OpenSlots(1);
  // The refusal has to come before the first write. A load that failed halfway would leave a card
  // with a mixture of two chains, so the trace is searched for any access to the memory, reads
  // included.
  EXPECT_THROW(session.LoadSequence(1, seq), SequenceError);
  for (const kv6420_sim_access& a : Take()) EXPECT_NE(a.space, 2) << "the card's memory was touched";
}

// Eight codes in range, right for a segment of 8 samples. The channel cases use them so that the
// channel number is what is wrong, and value_count sets them against 16 samples.
const std::string kValues8 = R"("values": [1, 2, 3, 4, 5, 6, 7, 8])";
std::string operator""_s(const char* s, size_t n) { return std::string(s, n); }

// Most cases sit one step past a limit. In chain_past_memory the first segment has 2,097,136
// samples plus a lead and a trailing block of 8 each, 2,097,152 in all; at 8 words a sample that
// is exactly 16,777,216 words, so the second, tiny segment is what overflows.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSequences,
    ::testing::Values(
        BadCase{"samples_not_multiple_of_8", R"([{"name": "a", "samples": 12}])", "a", "samples", "a multiple of 8"},
        BadCase{"samples_zero", R"([{"name": "a", "samples": 0}])", "a", "samples", "samples 0 is not"},
        BadCase{"value_above_4095", R"([{"name": "a", "channels": {"2": {"values": [1,2,3,4096,5,6,7,8]}}}])", "a",
                "channels.2.values[3]", "4,096"},
        BadCase{"negative_value", R"([{"name": "a", "channels": {"1": {"values": [1,2,3,4,-1,6,7,8]}}}])", "a",
                "channels.1.values[4]", "value -1 is not 0 to 4095"},
        BadCase{"value_count", R"([{"name": "a", "samples": 16, "channels": {"1": {)"_s + kValues8 + "}}}]", "a",
                "channels.1.values", "8 values for 16 samples"},
        BadCase{"repeat_too_big", R"([{"name": "a", "samples": 8, "repeat": 16384}])", "a", "repeat", "0 to 16383"},
        BadCase{"next_names_nothing", R"([{"name": "a", "samples": 8, "next": "b"}])", "a", "next", "\"b\""},
        BadCase{"duplicate_name", R"([{"name": "a", "samples": 8}, {"name": "a", "samples": 8}])", "a", "name",
                "used already"},
        BadCase{"lead_too_big", R"([{"name": "a", "samples": 8, "lead": 5000}])", "a", "lead", "5,000"},
        BadCase{"chain_past_memory",
                R"([{"name": "a", "samples": 2097136}, {"name": "b", "samples": 8}])", "", "segments",
                "more than the memory's 16,777,216"},
        BadCase{"file_missing", R"([{"name": "a", "samples": 8, "channels": {"1": {"file": "none.csv"}}}])", "a",
                "channels.1.file", "no such file"},
        BadCase{"text_file_value_above_4095",
                R"([{"name": "a", "samples": 8, "channels": {"3": {"file": "big.txt"}}}])", "a", "channels.3.file",
                "5,000"},
        BadCase{"amplitude", R"([{"name": "a", "samples": 8, "channels": {"1": {"shape": "sine", "amplitude": 1.5}}}])",
                "a", "channels.1.amplitude", "0 to 1"},
        BadCase{"unknown_shape", R"([{"name": "a", "samples": 8, "channels": {"1": {"shape": "saw"}}}])", "a",
                "channels.1.shape", "unknown shape"},
        BadCase{"marker_outside", R"([{"name": "a", "samples": 8, "markers": [{"sample": 8, "first": 1}]}])", "a",
                "markers[0].sample", "0 to 7"},
        BadCase{"marker_nibble", R"([{"name": "a", "samples": 8, "markers": [{"sample": 1, "first": 16}]}])", "a",
                "markers[0].first", "16"},
        BadCase{"channel_33", R"([{"name": "a", "samples": 8, "channels": {"33": {)"_s + kValues8 + "}}}]", "a",
                "channels.33", "\"1\" to \"32\""},
        BadCase{"channel_nine_on_one_card", R"([{"name": "a", "samples": 8, "channels": {"9": {)"_s + kValues8 + "}}}]",
                "a", "channels.9", "channel 9 plays on a second card: load the sequence on a card group"},
        BadCase{"misspelt_key", R"([{"name": "a", "samples": 8, "repeats": 2}])", "a", "repeats", "unknown key"},
        BadCase{"no_segments", R"([])", "", "segments", "no segment"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequenceTest, EveryViolationIsReportedAtOnceWithItsLine) {
  // Each problem on the line of its own field: "repeat" is on the line after
  // its segment's first.
  const QByteArray json = R"({"format": "kv6420-sequence", "version": 1, "clock": 100,
  "segments": [
    {"name": "a", "samples": 12,
     "repeat": -1},
    {"name": "b", "samples": 8, "next": "a"},
    {"name": "c", "samples": 8}
  ]})";
  std::vector<Problem> problems;
  const Sequence seq = ParseSequenceJson(json, "/tmp", {}, &problems, "s.json");
  // The JSON is well formed and its keys are known, so the reader has nothing to say. Ranges and
  // links are judged by the check, which still knows the lines the reader noted.
  EXPECT_TRUE(problems.empty());
  problems = CheckSequence(seq);
  // Keyed by the full place, so a problem with the right text on the wrong line is not found.
  std::map<std::string, std::string> where;
  for (const Problem& p : problems) where[p.Where()] = p.Text();
  EXPECT_TRUE(where.count("s.json:1, clock"));
  EXPECT_TRUE(where.count("s.json:3, segment \"a\", samples"));
  EXPECT_TRUE(where.count("s.json:4, segment \"a\", repeat"));
  ASSERT_TRUE(where.count("s.json:6, segment \"c\", next"));
  // b goes back to a, so the loop is a, b, a and nothing leads to c. That is legal, hence a
  // warning and not an error.
  EXPECT_NE(where["s.json:6, segment \"c\", next"].find("warning: "), std::string::npos) << "c is never played";
  // With the four places found above, this also says that nothing else was reported.
  EXPECT_EQ(problems.size(), 4u);

  // The stray comma is on the third line. A syntax error gives one problem with its line when a
  // list is passed, and an exception when none is.
  const QByteArray broken = "{\"format\": \"kv6420-sequence\",\n \"version\": 1,\n \"segments\": [,]}";
  problems.clear();
  ParseSequenceJson(broken, "/tmp", {}, &problems, "b.json");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 3);
  EXPECT_THROW(ParseSequenceJson(broken, "/tmp"), SequenceError);
}

TEST_F(SequenceTest, MoreSegmentsThanAChainHoldsAreRefused) {
  Sequence seq;
  // One more than a chain holds. A segment of 8 samples takes 192 words with its lead and trailing
  // blocks, about 6.3 million words in all, so the memory is far from full and the count is the
  // one thing wrong.
  for (int i = 0; i < 32769; ++i) seq.segments.push_back(Seg("s" + std::to_string(i), 8));
  const std::vector<Problem> problems = CheckSequence(seq);
  ASSERT_EQ(problems.size(), 1u) << problems.front().Text();
  EXPECT_EQ(problems[0].rule, "segments");
  EXPECT_EQ(problems[0].text, "32,769 segments: a chain holds at most 32,768");
  // Exactly 32,768 segments pass, which pins the limit from the other side.
  seq.segments.pop_back();
  EXPECT_TRUE(CheckSequence(seq).empty());
}

// A resolved sequence can be passed straight to a load without going through CheckSequence, so the
// session has to check it again. Both ways of writing, a load and an update, are tried with the
// same bad forms.
TEST_F(SequenceTest, ResolvedFormsMadeByHandAreCheckedBeforeAnythingIsWritten) {
  OpenSlots(1);
  const ResolvedSequence good = ResolveSequence(FourSegments());
  // Five copies of a good chain, given one fault each: a channel one code short, a start moved by
  // 64 words (the size of one block of 8 samples), a next of 4 where the indices end at 3, a code
  // above 4095 and a marker at sample 128.
  std::vector<ResolvedSequence> bad(5, good);
  bad[0].segments[1].channels[2].pop_back();
  bad[1].segments[2].start += 64;
  bad[2].segments[3].next = 4;
  bad[3].segments[0].channels[0][5] = 4096;
  bad[4].segments[1].markers.push_back({128, 1, 1});
  // Drops what the trace holds so far, so that the loop below judges the refused calls and nothing
  // earlier.
  Take();
  for (const ResolvedSequence& r : bad) {
    EXPECT_THROW(session.LoadSequence(1, r), SequenceError);
    EXPECT_THROW(session.UpdateSequence(1, r), SequenceError);
  }
  for (const kv6420_sim_access& a : Take()) EXPECT_NE(a.space, 2) << "the card's memory was touched";
  // A length one past the bound is refused even for a good sequence, before a caller can make it
  // allocate without limit.
  EXPECT_THROW(RenderSequence(good, kMaxRenderSamples + 1), SequenceError);
}

TEST_F(SequenceTest, FilePolicyRefusesOrConfinesFileSources) {
  QTemporaryDir dir, outside;
  ASSERT_TRUE(QDir(dir.path()).mkdir("waves"));
  QFile inside(dir.filePath("waves/w.txt")), away(outside.filePath("w.txt"));
  for (QFile* f : {&inside, &away}) {
    ASSERT_TRUE(f->open(QIODevice::WriteOnly));
    f->write("1 2 3 4 5 6 7 8\n");
    f->close();
  }
  // The link's own name lies in the allowed directory and its target does not. Judging by name
  // alone would let it through.
  ASSERT_TRUE(QFile::link(away.fileName(), dir.filePath("waves/link.txt")));
  // Names are looked up from the directory above "waves", while the policy allows "waves" itself.
  // The two are different directories on purpose: being beside the sequence file is not enough.
  auto check = [&](const char* path, FilePolicy policy) {
    const QByteArray json = QByteArray(R"({"format": "kv6420-sequence", "version": 1, "segments": [
      {"name": "a", "samples": 8, "channels": {"1": {"file": ")") + path + R"("}}}]})";
    return CheckSequence(ParseSequenceJson(json, dir.path().toStdString(), policy));
  };
  const FilePolicy within{FilePolicy::Mode::kWithin, dir.filePath("waves").toStdString()};
  EXPECT_TRUE(check("waves/w.txt", within).empty());
  EXPECT_TRUE(HasErrors(check("waves/link.txt", within))) << "a link out of the directory";
  EXPECT_TRUE(HasErrors(check("waves/../../" + outside.path().toUtf8() + "/w.txt", within)));
  // The same file that the confining policy accepts above, so the refusal comes from the mode and
  // not from the file.
  EXPECT_TRUE(HasErrors(check("waves/w.txt", {FilePolicy::Mode::kRefuse, {}})));
  // A confined policy tells nothing of files outside: a missing one and an
  // existing one are refused alike; a missing one inside is named missing.
  const auto text = [&](const QByteArray& path) {
    const std::vector<Problem> p = check(path.constData(), within);
    return p.empty() ? std::string() : p.front().text;
  };
  const std::string out_existing = text(outside.path().toUtf8() + "/w.txt");
  EXPECT_NE(out_existing, "");
  EXPECT_EQ(out_existing, text(outside.path().toUtf8() + "/none.txt"));
  EXPECT_NE(text("waves/none.txt").find("no such file"), std::string::npos) << text("waves/none.txt");
  // The default policy follows the very link refused above, which shows that the link works and
  // that the policy was what stopped it.
  EXPECT_TRUE(check("waves/link.txt", {}).empty());
}

// ---- shapes

struct ShapePoint {
  const char* name;
  Shape shape;
  int64_t samples;
  // A few telling samples rather than the whole wave: peaks, zero crossings and the samples on
  // both sides of an edge.
  std::vector<std::pair<int64_t, uint16_t>> at;  // sample -> code
};

void PrintTo(const ShapePoint& c, std::ostream* os) { *os << c.name; }

// Cycles, phase, duty, width and seed stay at the defaults of Shape. The cases that set no cycles
// count on one period a segment: the sine over 64 samples peaks at sample 16.
Shape MakeShape(ShapeKind kind, double amplitude, double offset = 0) {
  Shape s;
  s.kind = kind;
  s.amplitude = amplitude;
  s.offset = offset;
  return s;
}

class Shapes : public ::testing::TestWithParam<ShapePoint> {};

// For pulse_edges, 2 cycles in 64 samples make periods of 32, and a duty of 0.125 makes 4 of them
// high. High is offset plus amplitude, 0 or code 2048, at samples 0 to 3; otherwise the pulse
// rests at the offset, -0.5 or code 1024. A square instead swings to offset minus amplitude.
TEST_P(Shapes, TakeTheirClosedFormValues) {
  const std::vector<uint16_t> codes = ShapeCodes(GetParam().shape, GetParam().samples);
  ASSERT_EQ(static_cast<int64_t>(codes.size()), GetParam().samples);
  for (const auto& [i, code] : GetParam().at) EXPECT_EQ(codes[static_cast<size_t>(i)], code) << "sample " << i;
}

// Takes a copy and returns it, so a case can adjust a shape inside the table. The plain function
// pointer accepts lambdas that capture nothing.
Shape With(Shape s, void (*f)(Shape&)) {
  f(s);
  return s;
}

// Codes by the WAV/CSV rule: +1 -> 4095, +0.5 -> 3072, 0 -> 2048, -0.5 -> 1024, -1 -> 0.
INSTANTIATE_TEST_SUITE_P(
    ClosedForms, Shapes,
    ::testing::Values(
        ShapePoint{"sine_peaks", MakeShape(ShapeKind::kSine, 1), 64, {{0, 2048}, {16, 4095}, {32, 2048}, {48, 0}}},
        ShapePoint{"sine_phase_90",
                   With(MakeShape(ShapeKind::kSine, 0.5), [](Shape& s) { s.phase = 90; }), 64, {{0, 3072}, {32, 1024}}},
        ShapePoint{"square_duty_edge",
                   With(MakeShape(ShapeKind::kSquare, 0.5), [](Shape& s) { s.duty = 0.25; }), 64,
                   {{0, 3072}, {15, 3072}, {16, 1024}, {63, 1024}}},
        ShapePoint{"triangle", MakeShape(ShapeKind::kTriangle, 1), 64, {{0, 2048}, {16, 4095}, {32, 2048}, {48, 0}}},
        ShapePoint{"ramp_up", MakeShape(ShapeKind::kRampUp, 1), 64, {{0, 0}, {32, 2048}, {48, 3072}}},
        ShapePoint{"ramp_down", MakeShape(ShapeKind::kRampDown, 1), 64, {{0, 4095}, {32, 2048}, {48, 1024}}},
        ShapePoint{"pulse_edges",
                   With(MakeShape(ShapeKind::kPulse, 0.5, -0.5), [](Shape& s) { s.duty = 0.125; s.cycles = 2; }), 64,
                   {{0, 2048}, {3, 2048}, {4, 1024}, {31, 1024}, {32, 2048}, {36, 1024}}},
        ShapePoint{"dc", MakeShape(ShapeKind::kDc, 1, -0.25), 16, {{0, 1536}, {15, 1536}}},
        ShapePoint{"gaussian_peak_and_one_sigma",
                   With(MakeShape(ShapeKind::kGaussian, 0.5), [](Shape& s) { s.width = 0.1; }), 640,
                   // 0.5 exp(-1/2) = 0.3032653..., x 2048 = 621.09
                   {{320, 3072}, {384, 2048 + 621}, {256, 2048 + 621}, {0, 2048}}},
        ShapePoint{"chirp_start_and_end",
                   // 0 to 2 periods a segment: phase t^2, a peak at t = 1/2, a trough at t = 1/sqrt(2) (not a
                   // sample), the last sample just short of a whole period.
                   With(MakeShape(ShapeKind::kChirp, 1), [](Shape& s) { s.start_cycles = 0; s.end_cycles = 2; }), 64,
                   {{0, 2048}, {32, 4095}}},
        ShapePoint{"chirp_constant_rate_is_a_sine",
                   With(MakeShape(ShapeKind::kChirp, 1), [](Shape& s) { s.start_cycles = 2; s.end_cycles = 2; }), 64,
                   {{0, 2048}, {8, 4095}, {16, 2048}, {24, 0}, {40, 4095}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShapesNoise, IsSeededAndStaysWithinItsAmplitude) {
  // The offset 0.5 with amplitude 0.25 gives fractions from 0.25 to 0.75, so codes from 2560 up to
  // 3584.
  Shape s = MakeShape(ShapeKind::kNoise, 0.25, 0.5);
  const std::vector<uint16_t> a = ShapeCodes(s, 4096), b = ShapeCodes(s, 4096);
  EXPECT_EQ(a, b);
  // Another seed has to change the codes; a generator that ignored it would pass the equality
  // above.
  s.seed = 2;
  EXPECT_NE(ShapeCodes(s, 4096), a);
  const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
  EXPECT_GE(*lo, 2048 + 512);  // 0.25
  EXPECT_LT(*hi, 2048 + 1536);  // 0.75
  // The range is 1024 codes wide, and 4096 draws should cover nearly all of it. This catches noise
  // that is far too quiet, which the two bounds would accept.
  EXPECT_GT(*hi - *lo, 900) << "spread over the range";
}

TEST(ShapesRule, AreTheWavAndCsvCodes) {
  // A CSV of the shape's own fractions reads back as the same codes.
  Shape s = MakeShape(ShapeKind::kSine, 0.8, 0.1);
  // 3 cycles in 256 samples put no two samples at the same phase, so 256 different points of the
  // sine are compared.
  s.cycles = 3;
  const std::vector<uint16_t> codes = ShapeCodes(s, 256);
  std::string csv = "x\n";
  for (int i = 0; i < 256; ++i) {
    char line[40];
    // The phase is cut to one period before the sine, because sin of a large argument can differ
    // in its last bits and tip a code over a rounding edge. The peak is 0.1 + 0.8 = 0.9, short of
    // full scale, so no clipping hides a difference.
    std::snprintf(line, sizeof line, "%.17g\n", 0.1 + 0.8 * std::sin(2 * M_PI * (3.0 * i / 256 - std::floor(3.0 * i / 256))));
    csv += line;
  }
  const WaveformFileData data = ReadCsvText(csv, SampleScaling::kFullScale);
  ASSERT_TRUE(data.ok()) << data.report.error;
  EXPECT_TRUE(std::equal(codes.begin(), codes.end(), data.channel(0).begin()));
}

// ---- the published schema

TEST(SequenceSchema, StatesTheLimitsTheCheckUses) {
  // The path comes in as a macro from the build. A key missing from the schema raises no error in
  // Qt: it gives an empty object, 0 or an empty string, and so shows up below as a limit that does
  // not match.
  QFile f(KV6420_SEQUENCE_SCHEMA);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QJsonObject schema = QJsonDocument::fromJson(f.readAll()).object();
  const QJsonObject top = schema["properties"].toObject();
  const QJsonObject defs = schema["$defs"].toObject();
  const QJsonObject seg = defs["segment"].toObject()["properties"].toObject();
  EXPECT_EQ(top["format"].toObject()["const"].toString().toStdString(), kSequenceFormat);
  EXPECT_EQ(top["version"].toObject()["const"].toInt(), kSequenceVersion);
  std::vector<int64_t> clocks;
  for (const QJsonValue v : top["clock"].toObject()["enum"].toArray()) clocks.push_back(v.toInteger());
  std::vector<int64_t> card_clocks;
  for (const auto& c : kv6420::core::rules::Clocks()) card_clocks.push_back(c.value);
  // Compared as lists, so the schema has to give the clocks in the same order as the rules do.
  EXPECT_EQ(clocks, card_clocks);
  namespace R = kv6420::core::rules;
  EXPECT_EQ(top["segments"].toObject()["maxItems"].toInteger(), R::kSegments.max);
  EXPECT_EQ(seg["samples"].toObject()["minimum"].toInteger(), R::kChainSamples.min);
  EXPECT_EQ(seg["samples"].toObject()["maximum"].toInteger(), R::kChainSamples.max);
  EXPECT_EQ(seg["samples"].toObject()["multipleOf"].toInteger(), R::kChainSamples.step);
  EXPECT_EQ(seg["repeat"].toObject()["maximum"].toInteger(), R::kRepeat.max);
  // A segment's trigger in the play model's own words.
  EXPECT_EQ(seg["trigger"].toObject()["description"].toString().toStdString(), kTriggerMeaning);
  EXPECT_EQ(defs["code"].toObject()["maximum"].toInteger(), R::kSampleValue.max);
  EXPECT_EQ(defs["nibble"].toObject()["maximum"].toInteger(), R::kMarkerNibble.max);
  std::vector<std::string> shapes;
  const QJsonArray sources = defs["source"].toObject()["oneOf"].toArray();
  // The shape source is taken by its position, third among the alternatives. If they are reordered
  // in the schema this list comes out empty and the index here has to follow.
  for (const QJsonValue v : sources[2].toObject()["properties"].toObject()["shape"].toObject()["enum"].toArray())
    shapes.push_back(v.toString().toStdString());
  EXPECT_EQ(shapes, ShapeNames());
}

// ---- preview

TEST_F(SequenceTest, PreviewOfThreeSegmentsIsTheHandWrittenOne) {
  Sequence seq;
  SequenceSegment a = Seg("A", 8), b = Seg("B", 8), c = Seg("C", 8);
  // Each segment has codes of its own, tens, twenties and thirties, so a wrong sample in the
  // output tells which segment and which position it came from.
  a.channels[0] = ValuesSource({10, 11, 12, 13, 14, 15, 16, 17});
  // A repeat counts the plays after the first, so 1 means twice.
  a.repeat = 1;
  b.channels[0] = ValuesSource({20, 21, 22, 23, 24, 25, 26, 27});
  b.trigger = true;
  b.repeat = 1;
  b.lead = 100;
  b.trail = 200;
  b.markers = {{2, 1, 2}};
  c.channels[0] = ValuesSource({30, 31, 32, 33, 34, 35, 36, 37});
  seq.segments = {a, b, c};
  const ResolvedSequence r = ResolveSequence(seq);
  // The 100 samples end inside A's second visit, after 4 of its 8, so the cut in the middle of a
  // segment is covered too.
  const Rendering out = RenderSequence(r, 100, RenderOptions{true, Triggers{false, {10, 50, 80}}});

  // With the external trigger on: A's lead block, A twice; B entered at its
  // data (a looping segment's next skips the lead block), B's trailing block,
  // whose end (code 11) waits holding the trailing value: the trigger at 10
  // came while nothing waited and is lost, the one at 50 ends the wait. B's
  // repeat goes back to its lead block: lead, data, trailing once more and
  // the wait again, ended at 80. Then C from its lead block (a triggered
  // segment's next) and A again from its data.
  std::vector<uint16_t> want;
  auto run = [&](int from, int count) {
    for (int i = 0; i < count; ++i) want.push_back(static_cast<uint16_t>(from + i));
  };
  auto hold = [&](int v, int count) { want.insert(want.end(), static_cast<size_t>(count), static_cast<uint16_t>(v)); };
  hold(2047, 8);   // 0: A lead
  run(10, 8);      // 8: A
  run(10, 8);      // 16: A repeat 1
  run(20, 8);      // 24: B data
  hold(200, 8);    // 32: B trailing
  hold(200, 10);   // 40: waiting
  hold(100, 8);    // 50: B lead
  run(20, 8);      // 58: B data
  hold(200, 8);    // 66: B trailing
  hold(200, 6);    // 74: waiting
  hold(2047, 8);   // 80: C lead
  run(30, 8);      // 88: C
  run(10, 4);      // 96: A
  EXPECT_EQ(out.channels[0], want);
  // Lead and trailing blocks hold their value on every channel.
  std::vector<uint16_t> other = want;
  // The data codes of channel 1 become the middle code 2047 on a channel without a source. This
  // works because no data code here is 100 or 200, the values of B's blocks.
  for (uint16_t& v : other)
    if (v != 100 && v != 200) v = 2047;
  EXPECT_EQ(out.channels[1], other);

  std::vector<std::tuple<int64_t, std::string, std::string>> events;
  for (const PlayEvent& e : out.events)
    events.emplace_back(e.sample, PlayEventName(e.kind), out.segment_names[static_cast<size_t>(e.segment)]);
  // Order counts where two events share a sample: at 50 and at 80 the trigger comes before what it
  // sets off. The wait starts at 40, after the trailing block of 32 to 39, and B's repeat is dated
  // from its lead block at 50, not from its data at 58.
  const std::vector<std::tuple<int64_t, std::string, std::string>> want_events = {
      {0, "segment", "A"},    {16, "repeat", "A"},    {24, "segment", "B"}, {40, "waiting", "B"},
      {50, "triggered", "B"}, {50, "repeat", "B"},    {74, "waiting", "B"}, {80, "triggered", "B"},
      {80, "segment", "C"},   {96, "segment", "A"}};
  EXPECT_EQ(events, want_events);

  std::vector<uint8_t> marks(100, 0);
  // B's marker is at sample 2 of its data, which starts at 24 and again at 58, so it covers 26 and
  // 27, then 60 and 61. The first nibble, 1, is the high one and the second, 2, the low one: 0x12.
  for (int t : {26, 27, 60, 61}) marks[static_cast<size_t>(t)] = 0x12;
  EXPECT_EQ(out.markers, marks);
  EXPECT_EQ(out.assumptions, kPlayAssumptions);

  // Triggers at once, or no external trigger: no wait at all; trigger times
  // without the external trigger are refused, not ignored; and from the
  // card's memory the same as from the sequence.
  for (const RenderOptions& o : {RenderOptions{true, {}}, RenderOptions{}}) {
    const Rendering quick = RenderSequence(r, 100, o);
    EXPECT_EQ(std::count_if(quick.events.begin(), quick.events.end(),
                            [](const PlayEvent& e) { return e.kind == PlayEventKind::kWaitingForTrigger; }),
              0);
  }
  EXPECT_THROW(RenderSequence(r, 100, RenderOptions{false, Triggers{false, {10}}}), SequenceError);
  OpenSlots(1);
  session.LoadSequence(1, r);
  // Renders from the words on the card, with the same options, so the path through load and
  // read-back has to give the hand-written result as well.
  const Rendering card = RenderImage(session.ReadImage(1, 0, r.words()), 100, RenderOptions{true, Triggers{false, {10, 50, 80}}});
  EXPECT_EQ(card.channels, out.channels);
  EXPECT_EQ(card.markers, out.markers);
}

TEST_F(SequenceTest, VerifyNamesSegmentChannelAndSample) {
  OpenSlots(1);
  const Sequence seq = FourSegments();
  const ResolvedSequence r = ResolveSequence(seq);
  session.LoadSequence(1, r);
  EXPECT_TRUE(session.VerifySequence(1, r).ok());
  // Sample 17 of channel 3 in "loop", then the repeat field of "burst".
  const ResolvedSegment& loop = r.segments[2];
  // A row of 16 words holds two samples of 8 channels. Samples 16 and 17 share the row 16 x 8 =
  // 128 words into the data, and the second lane of channel 3 is the one for the odd sample.
  const int64_t word = loop.data_start() + 16 * 8 + kv6420::layout::LaneOf(3).second;
  kv6420_sim_set_memory(1, static_cast<uint32_t>(word), 0);
  const int64_t field = CommandRow(r.segments[1].end(), 0) + 5;
  // Flipping one bit changes the field whatever it held, where a fixed value might happen to equal
  // it.
  kv6420_sim_set_memory(1, static_cast<uint32_t>(field), kv6420_sim_memory(1, static_cast<uint32_t>(field)) ^ 0x1000);
  const SequenceVerify v = session.VerifySequence(1, seq);
  EXPECT_EQ(v.differences, 2);
  // The comparison goes on to the end of the chain after a difference, so the count is complete.
  EXPECT_EQ(v.compared, r.words());
  ASSERT_EQ(v.first.size(), 2u);
  // Differences come in the order of the segments, not in the order they were made: "burst" is
  // before "loop" although its word was changed second.
  EXPECT_EQ(v.first[0].segment, "burst");
  EXPECT_TRUE(v.first[0].place.command_row);
  EXPECT_NE(v.first[0].text.find("trailing block (end fields)"), std::string::npos) << v.first[0].text;
  EXPECT_EQ(v.first[1].segment, "loop");
  EXPECT_EQ(v.first[1].place.channel, 3);
  EXPECT_EQ(v.first[1].place.sample, 17);
  EXPECT_NE(v.first[1].text.find("segment \"loop\", channel 3, sample 17"), std::string::npos) << v.first[1].text;
}

TEST_F(SequenceTest, LoadResumesOutputAsItRan) {
  OpenSlots(1);
  // Output starts on the internal trigger. Each load below has to bring back running or stopped as
  // it was, while the trigger source follows the new chain.
  session.Run(1, false);
  session.LoadSequence(1, FourSegments());
  EXPECT_EQ(session.Mode(1), RunMode::kExternalTrigger) << "a segment waits for a trigger";
  session.LoadSequence(1, OneLoop());
  EXPECT_EQ(session.Mode(1), RunMode::kRunning);
  session.Stop(1);
  // The same chain as two lines up, now loaded into a stopped card: a load does not start output
  // by itself.
  session.LoadSequence(1, OneLoop());
  EXPECT_EQ(session.Mode(1), RunMode::kStopped);
}

TEST_F(SequenceTest, CancelledLoadStopsBetweenBlocksAndLeavesOutputStopped) {
  OpenSlots(1);
  session.Run(1, false);
  Sequence seq;
  // Long enough for several blocks: 65,536 samples and the two end blocks make 524,416 words,
  // written 65,536 at a time.
  SequenceSegment a = Seg("long", 65536);
  seq.segments = {a};
  int asked = 0;
  // The question is put before each block. The first two answers let a block through and the third
  // stops the load, which leaves 131,072 words written, a quarter of the chain.
  const SequenceLoad load = session.LoadSequence(1, seq, {}, [&] { return ++asked > 2; });
  EXPECT_TRUE(load.cancelled);
  EXPECT_EQ(load.written, 2 * 65536);
  EXPECT_LT(load.written, load.words);
  // Output ran before the load, but the card now holds a chain that breaks off, so here it is not
  // resumed.
  EXPECT_FALSE(session.Running(1));
}

}  // namespace
