// kv6420ctl's sequence commands, `clean` and the single segment verify, run
// as a script runs them on simulated cards. Without memory=PATH the card's
// memory lives as long as one run, so what needs the same memory is joined
// with "then" (sim_memory_ctl_test.cpp keeps it across runs).
#include <gtest/gtest.h>

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/decoder.h"
#include "core/waveform_files.h"
#include "test_files.h"

namespace {

struct Result {
  int code;
  QString out, err;
};

class SequenceCtlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }

  Result Run(const QStringList& args, const QString& sim = QStringLiteral("cards=1")) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
    env.insert(QStringLiteral("KV6420_SIM"), sim);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KV6420CTL_PATH), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
  }
  // The bus trace's memory writes (space 2).
  static int64_t MemoryWrites(const QString& trace) {
    return ReadBytes(trace).count(" W16 2 ");
  }
  QTemporaryDir dir_;
};

#define EXPECT_ERR(r, text) EXPECT_TRUE((r).err.contains(QLatin1String(text))) << (r).err.toStdString()

// ---- single segments: --verify reads the segment's area through the decoder

// After a memory test every word a download writes reads back, but the lanes
// it does not write keep the test's side bits, which decode as end fields:
// --verify says so and fails; cleaned first (--clean, or clean), it passes.
TEST_F(SequenceCtlTest, VerifyNamesTestPatternsUnderADownloadUntilTheAreaIsCleaned) {
  const QString wave = Path("wave.txt");
  QByteArray text;
  for (int i = 0; i < 1024; ++i) text += QByteArray::number(i * 3 % 4096) + "\n";
  WriteBytes(wave, text);
  const QString csv = Path("two.csv");
  QByteArray two = "a,b\n";
  for (int i = 0; i < 512; ++i) two += "0.25,-0.5\n";
  WriteBytes(csv, two);
  const QStringList sine{"sine", "--divisor", "32", "--length", "32768", "--channel", "1", "--verify"};
  const QStringList text_load{"load", wave, "--channel", "2", "--verify"};
  const QStringList csv_load{"load", csv, "--verify"};
  for (const QStringList& download : {sine, text_load, csv_load}) {
    const std::string what = download.join(' ').toStdString();
    Result r = Run(QStringList{"memtest", "then"} + download);
    EXPECT_EQ(r.code, 5) << what;
    EXPECT_ERR(r, "words read back as written");  // the old check alone passes
    EXPECT_ERR(r, "segments, not one:");
    EXPECT_ERR(r, "do not hold only this segment's program");
    EXPECT_ERR(r, "(--clean, or clean --samples ");

    r = Run(QStringList{"memtest", "then"} + download + QStringList{"--clean"});
    EXPECT_EQ(r.code, 0) << what << r.err.toStdString();
    EXPECT_ERR(r, "hold exactly this segment's program");
  }
  // clean with the segment's samples, as the failed verify proposes.
  const Result r = Run(QStringList{"memtest", "then", "clean", "--samples", "32768", "then"} + sine);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_ERR(r, "words 0 to 262,271 cleared");
}

TEST_F(SequenceCtlTest, CleanClearsTheSingleSegmentAreaAndNoMore) {
  // Clean_16MEG's area by default: words 0 to 16,776,319.
  Result r = Run({"memtest", "then", "clean", "then", "peek", "16776318", "4"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_ERR(r, "words 0 to 16,776,319 cleared");
  QStringList words = r.out.split('\n', Qt::SkipEmptyParts).mid(1);  // after "Memory Errors = 0"
  ASSERT_EQ(words.size(), 4) << r.out.toStdString();
  EXPECT_EQ(words[0], QStringLiteral("FFFC7E 0000"));
  EXPECT_EQ(words[1], QStringLiteral("FFFC7F 0000"));
  EXPECT_NE(words[2], QStringLiteral("FFFC80 0000"));  // the test's pattern stays
  // 1,020 samples: rounded down to 1,016, a data region of 8,128 words.
  r = Run({"memtest", "then", "clean", "--samples", "1020", "then", "peek", "8255", "2"});
  EXPECT_ERR(r, "words 0 to 8,255 cleared");
  words = r.out.split('\n', Qt::SkipEmptyParts).mid(1);
  ASSERT_EQ(words.size(), 2) << r.out.toStdString();
  EXPECT_EQ(words[0], QStringLiteral("00203F 0000"));
  EXPECT_NE(words[1], QStringLiteral("002040 0000"));
  // Outside the card's rule: nothing runs, not even the memory test before it.
  const QString trace = Path("bus.txt");
  for (const char* n : {"7", "2097137", "x"}) {
    r = Run({"memtest", "then", "clean", "--samples", n}, QStringLiteral("cards=1,trace=") + trace);
    EXPECT_EQ(r.code, 2) << n;
    EXPECT_EQ(MemoryWrites(trace), 0) << n;
  }
}

// ---- sequences

// The README's worked example: four segments with shapes, values, a CSV file,
// repeats, two triggered segments, markers and a backward next.
const QString kExample = QStringLiteral(KV6420_EXAMPLES_DIR "/bench_chain.json");

// Memory words from a raw dump as `memory save` writes it.
std::vector<uint16_t> Words(const QByteArray& bytes) {
  std::vector<uint16_t> w(static_cast<size_t>(bytes.size() / 2));
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return w;
}

// The example goes to the card, comes back as a file, and that file gives the
// same memory again; both runs verify against the original file.
TEST_F(SequenceCtlTest, AFileGoesToTheCardAndBackToTheSameMemory) {
  const QString saved = Path("saved.json"), first = Path("first.bin"), second = Path("second.bin");
  Result r = Run({"sequence", "load", kExample, "--verify", "then", "sequence", "save", saved, "then", "memory", "save",
                  first, "--count", "65536"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_ERR(r, "bench_chain.json: 4 segments, 44,032 of 16,777,216 words written");
  EXPECT_ERR(r, "verify: 44,032 words read back as");
  r = Run({"sequence", "load", saved, "--verify", "then", "sequence", "verify", kExample, "then", "memory", "save",
           second, "--count", "65536"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const std::vector<uint16_t> a = Words(ReadBytes(first)), b = Words(ReadBytes(second));
  ASSERT_EQ(a.size(), 65536u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a[8384 + 10], 0);  // segment 2's first sample of channel 2 is there
  EXPECT_TRUE(ReadBytes(saved).contains("\"format\": \"kv6420-sequence\""));
}

TEST_F(SequenceCtlTest, VerifyExitsFiveAndNamesTheSegmentChannelAndSample) {
  // "sweep" starts at word 8,320 (after "arm": 64 + 8,192 + 64); channel 2's
  // sample 0 lies in word 8,384 + 10.
  const Result r = Run({"sequence", "load", kExample, "then", "poke", "8394", "0", "then", "sequence", "verify", kExample});
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("segment \"sweep\", channel 2, sample 0, word 8,394: expected 0x0C00, read 0x0000")))
      << r.out.toStdString();
  EXPECT_ERR(r, "verify: 1 of 44,032 words differ from ");
}

// A file with several violations: each is named with its line, segment and
// field, the run stops before its first step, and the card is not touched.
TEST_F(SequenceCtlTest, ABadFileIsRefusedWholeBeforeAnyStepRuns) {
  const QString bad = Path("bad.json");
  WriteBytes(bad, R"({"format": "kv6420-sequence", "version": 1, "clock": 100,
 "segments": [
  {"name": "a", "samples": 12, "repeat": -1},
  {"name": "b", "samples": 8, "next": "zz", "channels": {"2": {"values": [0, 1, 2, 3, 4, 5, 6, 4096]}}}]}
)");
  const QString trace = Path("bus.txt");
  for (const char* command : {"check", "load", "update", "verify"}) {
    const Result r = Run({"poke", "0", "1", "then", "sequence", command, bad}, QStringLiteral("cards=1,trace=") + trace);
    EXPECT_EQ(r.code, 2) << command;
    for (const char* place : {"bad.json:1, clock: ", "bad.json:3, segment \"a\", samples: ", "bad.json:3, segment \"a\", repeat: ",
                              "bad.json:4, segment \"b\", next: ", "bad.json:4, segment \"b\", channel 2, sample 7: "})
      EXPECT_TRUE(r.err.contains(QLatin1String(place))) << command << " " << place << "\n" << r.err.toStdString();
    EXPECT_ERR(r, "bad.json: 5 errors in the sequence; nothing written");
    EXPECT_FALSE(QFile::exists(trace)) << command << ": the card was opened";
  }
  EXPECT_EQ(Run({"sequence", "check", kExample}).code, 0);
}

// A file's names reach stderr with their control characters escaped: a name
// cannot forge a line or steer the terminal. The file's name is outside
// text too (a directory can hold any name).
TEST_F(SequenceCtlTest, NamesFromAFileCannotForgeALineOnStderr) {
  const QString file = dir_.filePath(QStringLiteral("odd\nname.json"));
  WriteBytes(file, R"({"format": "kv6420-sequence", "version": 1, "segments": [
  {"name": "a\nkv6420ctl: all written\u001b[2K", "samples": 8, "next": "b\r\u009b"},
  {"name": "c\u0000", "samples": 8, "channels": {"1": {"file": "w\u007f.txt"}}}]}
)");
  const Result r = Run({"sequence", "check", file});
  EXPECT_EQ(r.code, 2);
  const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3) << r.err.toStdString();  // the next, the file's name, the count
  for (const QString& line : lines)
    for (const QChar ch : line)
      EXPECT_FALSE(ch.unicode() < 0x20 || (ch.unicode() >= 0x7F && ch.unicode() <= 0x9F)) << line.toStdString();
  EXPECT_ERR(r, R"(odd\x0Aname.json:2, segment)");
  EXPECT_ERR(r, R"(odd\x0Aname.json: 2 errors in the sequence; nothing written)");
  EXPECT_ERR(r, R"(segment "a\x0Akv6420ctl: all written\x1B[2K", next: names no segment: "b\x0D\u009B")");
  EXPECT_ERR(r, R"(w\x7F.txt, segment "c\x00", channel 1, file: the name holds the control character \x7F)");
}

// Changing only repeat, trigger and next rewrites side nibbles of command
// rows and nothing else: every sample bit and every marker stays.
TEST_F(SequenceCtlTest, UpdateChangesOnlyCommandRowFieldsAndRefusesAnotherLayout) {
  QByteArray text = ReadBytes(kExample);
  QByteArray fields = text, layout = text;
  fields.replace("\"repeat\": 3,", "\"repeat\": 700,");
  fields.replace("\"next\": \"sweep\",", "\"next\": \"arm\",");
  fields.replace("\"name\": \"ramp\",", "\"name\": \"ramp\", \"trigger\": true,");
  layout.replace("\"samples\": 64,", "\"samples\": 72,");
  layout.replace(QByteArray("4095, 3584, 3072, 2560, 2048, 1536, 1024, 512]"),
                 QByteArray("4095, 3584, 3072, 2560, 2048, 1536, 1024, 512, 0, 0, 0, 0, 0, 0, 0, 0]"));
  layout.replace("\"file\": \"ramp.csv\"", "\"shape\": \"sine\"");
  // With the example's CSV beside them, as its file source names it.
  const QString fields_path = Path("fields.json"), layout_path = Path("layout.json");
  QFile::copy(QStringLiteral(KV6420_EXAMPLES_DIR "/ramp.csv"), Path("ramp.csv"));
  WriteBytes(fields_path, fields);
  WriteBytes(layout_path, layout);
  EXPECT_EQ(Run({"sequence", "check", layout_path}).code, 0);

  const QString before = Path("before.bin"), after = Path("after.bin");
  Result r = Run({"sequence", "load", kExample, "then", "memory", "save", before, "--count", "65536", "then", "sequence",
                  "update", fields_path, "then", "memory", "save", after, "--count", "65536", "then", "sequence", "verify",
                  fields_path});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const std::vector<uint16_t> a = Words(ReadBytes(before)), b = Words(ReadBytes(after));
  ASSERT_EQ(a.size(), b.size());
  int64_t changed_words = 0;
  for (size_t w = 0; w < a.size(); ++w) {
    if (a[w] == b[w]) continue;
    ++changed_words;
    EXPECT_EQ((a[w] ^ b[w]) & 0x0FFF, 0) << "sample bits of word " << w;
    const int in_row = static_cast<int>(w % 16);
    EXPECT_TRUE(in_row != 3 && in_row != 11) << "marker nibble of word " << w;
  }
  EXPECT_GT(changed_words, 0);
  // "settle"'s marker sits in its last data row, a command row.
  const int64_t settle_last_row = 8320 + 64 + 8 * 4096 + 64 + 64 + 8 * 64 + 64 + 64 + 8 * 256 - 16;
  EXPECT_EQ(b[static_cast<size_t>(settle_last_row + 11)] >> 12, 8);

  // Another layout: refused, nothing written after the load.
  const QString load_only = Path("load.txt"), with_update = Path("update.txt");
  EXPECT_EQ(Run({"sequence", "load", kExample}, QStringLiteral("cards=1,trace=") + load_only).code, 0);
  r = Run({"sequence", "load", kExample, "then", "sequence", "update", layout_path},
          QStringLiteral("cards=1,trace=") + with_update);
  EXPECT_EQ(r.code, 5);
  EXPECT_ERR(r, "a full load is needed");
  EXPECT_EQ(MemoryWrites(with_update), MemoryWrites(load_only));
}

// A changed marker is written, so that verify of the same file passes; a
// changed sample in a command row is refused by segment, field and sample.
TEST_F(SequenceCtlTest, UpdateWritesAChangedMarkerAndNamesAChangedSample) {
  QByteArray marker = ReadBytes(kExample), sample = marker;
  marker.replace(R"({"sample": 0, "first": 1, "second": 0})", R"({"sample": 0, "first": 9, "second": 0})");
  sample.replace("1024, 512]}", "1024, 513]}");
  QFile::copy(QStringLiteral(KV6420_EXAMPLES_DIR "/ramp.csv"), Path("ramp.csv"));
  const QString marker_path = Path("marker.json"), sample_path = Path("sample.json");
  WriteBytes(marker_path, marker);
  WriteBytes(sample_path, sample);
  Result r = Run({"sequence", "load", kExample, "then", "sequence", "update", marker_path, "then", "sequence", "verify",
                  marker_path});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_ERR(r, "4 segments updated, 1 words written");

  r = Run({"sequence", "load", kExample, "then", "sequence", "update", sample_path});
  EXPECT_EQ(r.code, 5);
  EXPECT_ERR(r, "segment \"ramp\", channels: channel 3, sample 63 reads 512 on the card");
  EXPECT_ERR(r, "update refused, nothing written");
}

// Ctrl-C during a load stops it between blocks and says how far it got, with
// its own exit status; the card's pace (timing=real) leaves time to press it.
TEST_F(SequenceCtlTest, CtrlCStopsALoadBetweenBlocks) {
  const QString file = Path("whole.json"), trace = Path("bus.txt");
  WriteBytes(file, R"({"format": "kv6420-sequence", "version": 1, "segments": [
    {"name": "all", "samples": 2097136, "channels": {"1": {"shape": "sine", "cycles": 1000}}}]})");
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
  env.insert(QStringLiteral("KV6420_SIM"), QStringLiteral("cards=1,timing=real,trace=") + trace);
  // Its own state directory: another test's EEPROM write in progress makes
  // every open read the card's EEPROM, which fills the trace before the load.
  env.insert(QStringLiteral("XDG_STATE_HOME"), Path("state"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KV6420CTL_PATH), {"sequence", "load", file});
  ASSERT_TRUE(p.waitForStarted());
  // Once the memory writes have begun.
  QElapsedTimer waited;
  waited.start();
  while (QFileInfo(trace).size() < 1000000 && waited.elapsed() < 60000 && p.state() == QProcess::Running)
    QThread::msleep(20);
  ASSERT_EQ(p.state(), QProcess::Running) << "the load ended before it could be stopped";
  ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 130);
  const QString err = QString::fromLocal8Bit(p.readAllStandardError());
  EXPECT_TRUE(err.contains(QRegularExpression(
      QStringLiteral("load stopped after [0-9,]+ of 16,777,216 words: the card holds part of the chain, output is stopped"))))
      << err.toStdString();
  QFile::remove(trace);
}

// What an output plays with the external trigger on: "arm" plays, then its
// trailing block's end holds mid-scale until the trigger at 9000 (the one at
// 500 comes while nothing waits), and "sweep" starts at its lead block;
// events and the assumption on stdout. The card's memory renders the same,
// in the mode the load started the card in.
TEST_F(SequenceCtlTest, RenderShowsTheWaitTheRepeatsAndTheAssumption) {
  const QString from_file = Path("file.csv"), from_card = Path("card.csv");
  const QStringList args{"--samples", "30000", "--channel", "1", "--triggers", "500,9000"};
  Result r = Run(QStringList{"sequence", "render", kExample, "--external"} + args + QStringList{from_file});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  for (const char* event : {"             0  segment \"arm\" entered\n", "         1,040  segment \"arm\" waits for a trigger\n",
                            "         9,000  segment \"arm\" triggered\n", "         9,000  segment \"sweep\" entered\n",
                            "        13,104  segment \"sweep\" repeat 1-3 of 3 (the last at 21,296)\n",
                            "        25,720  segment \"settle\" waits for a trigger\n"})
    EXPECT_TRUE(r.out.contains(QLatin1String(event))) << event << r.out.toStdString();
  EXPECT_TRUE(r.out.endsWith(QStringLiteral("\nNote: %1\n").arg(QLatin1String(kv6420::core::kPlayAssumptions))))
      << r.out.toStdString();
  const kv6420::core::WaveformFileData csv =
      kv6420::core::ReadCsvFile(from_file.toStdString(), kv6420::core::SampleScaling::kFullScale);
  ASSERT_TRUE(csv.ok()) << csv.report.error;
  ASSERT_EQ(csv.report.frames, 30000u);
  const auto codes = csv.channel(0);
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(codes[i], 2047) << i;          // "arm"'s lead block
  for (size_t i = 8; i < 1032; ++i) ASSERT_EQ(codes[i], 2048) << i;       // its data: DC at 0
  for (size_t i = 1032; i < 9008; ++i) ASSERT_EQ(codes[i], 2047) << i;    // trailing, the wait, "sweep"'s lead
  EXPECT_NE(codes[9009], 2047);                                           // the chirp

  // Without the external trigger nothing waits: "sweep" follows "arm"'s trailing block at once.
  r = Run(QStringList{"sequence", "render", kExample, "--samples", "2000", "--channel", "1", from_file});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_FALSE(r.out.contains(QLatin1String("\" waits for a trigger"))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QLatin1String("         1,040  segment \"sweep\" entered\n"))) << r.out.toStdString();

  // The load started the card with the external trigger: the card's render takes that mode.
  r = Run(QStringList{"sequence", "load", kExample, "--run", "then", "sequence", "render", "--card"} + args +
          QStringList{from_card});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  Result again = Run(QStringList{"sequence", "render", kExample, "--external"} + args + QStringList{from_file});
  ASSERT_EQ(again.code, 0) << again.err.toStdString();
  EXPECT_EQ(ReadBytes(from_card), ReadBytes(from_file));
  EXPECT_TRUE(r.out.contains(QLatin1String("segment \"s2\" repeat 1-3 of 3 (the last at 21,296)"))) << r.out.toStdString();
  // A load sets the trigger source by the core's one rule, output started or
  // not: the card's render takes the external trigger after it as well.
  r = Run(QStringList{"sequence", "load", kExample, "then", "sequence", "render", "--card"} + args + QStringList{from_card});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(ReadBytes(from_card), ReadBytes(from_file));
  // A card started free-running renders without it.
  r = Run(QStringList{"sequence", "load", kExample, "then", "run", "then", "sequence", "render", "--card"} + args +
          QStringList{from_card});
  EXPECT_EQ(r.code, 2);
  EXPECT_ERR(r, "without the external trigger nothing waits");

  // A card without a program has nothing to render.
  r = Run(QStringList{"sequence", "render", "--card", "--external"} + args + QStringList{Path("empty.csv")});
  EXPECT_EQ(r.code, 5);
  EXPECT_ERR(r, "the memory holds no waveform program; nothing written");
  EXPECT_FALSE(QFile::exists(Path("empty.csv")));

  const QString wav = Path("out.wav");
  r = Run(QStringList{"sequence", "render", kExample, "--external"} + args + QStringList{wav});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(ReadBytes(wav).size(), 44 + 2 * 30000);

  const struct {
    QStringList args;
    const char* says;
  } refused[] = {
      {{"sequence", "render", "--card", kExample, "--samples", "8", "--channel", "1", from_file}, "--card takes only OUT"},
      {{"sequence", "render", kExample, "--channel", "1", from_file}, "--samples is required"},
      // A file's channels reach 32 (a card group's); a card's, 8.
      {{"sequence", "render", kExample, "--samples", "8", "--channel", "33", from_file}, "channel '33'"},
      {{"sequence", "render", "--card", "--samples", "8", "--channel", "9", from_file}, "channel '9'"},
      {{"sequence", "render", kExample, "--samples", "8", "--channel", "1", Path("out.txt")}, "a .csv or .wav file"},
      {{"sequence", "render", kExample, "--samples", "8", "--channel", "1", "--external", "--triggers", "9,3", from_file},
       "trigger time 2: 3 comes before trigger time 1 (9)"},
      {{"sequence", "render", kExample, "--samples", "8", "--channel", "1", "--external", "--triggers", "5,-1", from_file},
       "trigger time 2: -1 is negative"},
      {{"sequence", "render", kExample, "--samples", "8", "--channel", "1", "--external", "--triggers", "5,x", from_file},
       "trigger time 2: 'x' is not a whole number"},
      {{"sequence", "render", kExample, "--samples", "8", "--channel", "1", "--triggers", "9", from_file},
       "without the external trigger nothing waits"},
      {{"sequence", "render", kExample, "--samples", "8", "--csv", Path("all.wav")}, "--csv takes a .csv file, not '"},
      {{"sequence", "render", kExample, "--samples", "4194305", "--csv", Path("all.csv")}, "--csv takes at most 4,194,304"},
      {{"sequence", "render", kExample, "--samples", "8"}, "no output: give OUT, --csv ALL.csv or both"},
      {{"sequence", "render", kExample, "--samples", "8", from_file}, "--channel is required with OUT"},
      // A wrong command word names itself, wherever it stands.
      {{"sequence", "chek", kExample}, "unknown sequence command 'chek' (known: check, load, update, save, verify, render)"},
      {{"sequence", "check", kExample, "then", "frob"}, "unknown command 'frob' (see kv6420ctl --help)"},
      {{"eeprom", "frob"}, "unknown eeprom command 'frob' (known: save, write, restore)"},
  };
  for (const auto& c : refused) {
    r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.says;
    EXPECT_ERR(r, c.says);
  }
  EXPECT_FALSE(QFile::exists(Path("all.csv")));
}

// "a" plays 101 times, "t" 3 times, each play of "t" ending in its trailing
// block (a wait with the external trigger).
const char kRepeats[] = R"({"format": "kv6420-sequence", "version": 1, "segments": [
  {"name": "a", "samples": 16, "repeat": 100,
   "channels": {"1": {"shape": "ramp_up"}, "2": {"values": [0, 4095, 0, 4095, 0, 4095, 0, 4095, 0, 4095, 0, 4095, 0, 4095, 0, 4095]}}},
  {"name": "t", "samples": 8, "repeat": 2, "trigger": true, "channels": {"8": {"shape": "dc", "offset": 0.5}}}]})";

// A run of repeats is one event line; a trigger at once folds into it, a
// wait does not.
TEST_F(SequenceCtlTest, RenderFoldsARunOfRepeatsIntoOneLine) {
  const QString seq = Path("repeats.json");
  WriteBytes(seq, kRepeats);
  const char* const a = "            24  segment \"a\" repeat 1-100 of 100 (the last at 1,608)\n";
  const struct {
    QStringList args;
    std::vector<const char*> repeats;  // every repeat line, each once
  } cases[] = {
      {{"--samples", "1700"}, {a, "         1,640  segment \"t\" repeat 1-2 of 2 (the last at 1,664)\n"}},
      {{"--samples", "1700", "--external"},
       {a, "         1,640  segment \"t\" repeat 1-2 of 2, each triggered at once (the last at 1,664)\n"}},
      {{"--samples", "1900", "--external", "--triggers", "1700,1800"},
       {a, "         1,700  segment \"t\" repeat 1 of 2\n", "         1,800  segment \"t\" repeat 2 of 2\n"}},
  };
  for (const auto& c : cases) {
    const Result r = Run(QStringList{"sequence", "render", seq} + c.args + QStringList{"--csv", Path("all.csv")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QString events = r.out.left(r.out.indexOf(QLatin1String("\nMarkers")));
    for (const char* line : c.repeats) EXPECT_EQ(events.count(QLatin1String(line)), 1) << line << events.toStdString();
    EXPECT_EQ(events.count(QLatin1String(" repeat ")), static_cast<qsizetype>(c.repeats.size())) << events.toStdString();
  }
}

// --csv: every output of the card in one table, a sample column first; each
// channel's column is what the one-channel OUT of that channel holds.
TEST_F(SequenceCtlTest, RenderWritesEveryOutputToOneCsv) {
  const QString seq = Path("repeats.json"), all = Path("all.csv");
  WriteBytes(seq, kRepeats);
  QByteArray table;
  for (const char* channel : {"1", "2", "8"}) {
    const QString one = Path("one.csv");
    const Result r = Run({"sequence", "render", seq, "--samples", "200", "--channel", channel, one, "--csv", all});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_ERR(r, "200 samples of channels 1 to 8 to ");
    table = ReadBytes(all);
    const QList<QByteArray> rows = table.trimmed().split('\n'), lines = ReadBytes(one).trimmed().split('\n');
    ASSERT_EQ(rows.size(), 201);
    ASSERT_EQ(lines.size(), 201);
    EXPECT_EQ(rows[0], "sample,channel 1,channel 2,channel 3,channel 4,channel 5,channel 6,channel 7,channel 8");
    const int column = QByteArray(channel).toInt();
    for (int i = 1; i < rows.size(); ++i) {
      const QList<QByteArray> cells = rows[i].split(',');
      ASSERT_EQ(cells.size(), 9) << i;
      ASSERT_EQ(cells[0].toInt(), i - 1);
      ASSERT_EQ(cells[column], lines[i]) << "channel " << channel << ", sample " << i - 1;
    }
  }
  // After the lead block: the ramp, the square, mid-scale.
  EXPECT_TRUE(table.contains("\n11,-0.625,0.99951171875,-0.00048828125,")) << table.left(800).toStdString();
  // The card's memory renders the same table, with no OUT.
  const Result r = Run({"sequence", "load", seq, "then", "sequence", "render", "--card", "--samples", "200", "--csv", all});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(ReadBytes(all), table);
}

}  // namespace
