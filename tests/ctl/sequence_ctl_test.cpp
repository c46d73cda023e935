// kv6420ctl's sequence commands, `clean` and the single segment verify, run
// as a script runs them on simulated cards. The card's memory lives as long
// as one run, so what needs the same memory is joined with "then".
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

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

#define EXPECT_ERR(r, text) EXPECT_TRUE((r).err.contains(QStringLiteral(text))) << (r).err.toStdString()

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
  QStringList words = r.out.split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(words.size(), 4);
  EXPECT_EQ(words[0], QStringLiteral("FFFF7E 0000"));
  EXPECT_EQ(words[1], QStringLiteral("FFFF7F 0000"));
  EXPECT_NE(words[2], QStringLiteral("FFFF80 0000"));  // the test's pattern stays
  // 1,020 samples: rounded down to 1,016, a data region of 8,128 words.
  r = Run({"memtest", "then", "clean", "--samples", "1020", "then", "peek", "8255", "2"});
  EXPECT_ERR(r, "words 0 to 8,255 cleared");
  words = r.out.split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(words.size(), 2);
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

}  // namespace
