// Simulated cards whose memory lasts (KV6420_SIM memory=PATH), as separate
// kv6420ctl runs see them: one card across runs, held by one process at a
// time, and a load killed midway leaves exactly the words it had written.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include "kv6420.h"
#include "kv6420_sim.h"
#include "test_files.h"

namespace {

constexpr int64_t kWords = 16 * 1024 * 1024;

struct Result {
  int code;
  QString out, err;
};

class SimMemoryCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    WriteBytes(Path("chain.json"), ReadBytes(QStringLiteral(KV6420_EXAMPLES_DIR "/bench_chain.json")));
    WriteBytes(Path("ramp.csv"), ReadBytes(QStringLiteral(KV6420_EXAMPLES_DIR "/ramp.csv")));
  }
  QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
  QString Sim(const char* memory, const char* more = "") const {
    return QStringLiteral("cards=1,memory=") + Path(memory) + QLatin1String(more);
  }

  static void Start(QProcess* p, const QStringList& args, const QString& sim) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
    env.insert(QStringLiteral("KV6420_SIM"), sim);
    p->setProcessEnvironment(env);
    p->start(QStringLiteral(KV6420CTL_PATH), args);
  }
  static Result Run(const QStringList& args, const QString& sim) {
    QProcess p;
    Start(&p, args, sim);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
  }
  static QString Thousands(int64_t n) {
    QString s = QString::number(n);
    for (int at = s.size() - 3; at > 0; at -= 3) s.insert(at, QLatin1Char(','));
    return s;
  }
  QTemporaryDir dir_;
};

// Load, a poke and two verifies, each its own process: the verify after the
// poke names the poked word, so the runs share one memory.
TEST_F(SimMemoryCtlTest, SeparateRunsSeeOneCardsMemory) {
  const QString chain = Path("chain.json"), sim = Sim("card.mem");
  Result r = Run({"sequence", "load", chain}, sim);
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  r = Run({"sequence", "verify", chain}, sim);
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("verify: 44,032 words read back as"))) << r.err.toStdString();
  ASSERT_EQ(Run({"poke", "8394", "0"}, sim).code, 0);
  r = Run({"sequence", "verify", chain}, sim);
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("segment \"sweep\", channel 2, sample 0, word 8,394: expected 0x0C00, read 0x0000")))
      << r.out.toStdString();
  // Card 2 keeps its own file.
  r = Run({"--card", "2", "sequence", "verify", chain}, QStringLiteral("cards=2,memory=") + Path("card.mem"));
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(QFile(Path("card.mem.2")).size(), kWords * 2);
}

// While this process has the card open, another run is refused as a second
// process on a real card is; once closed, the next run gets it.
TEST_F(SimMemoryCtlTest, ASecondProcessFindsTheCardInUse) {
  const QString sim = Sim("card.mem");
  ASSERT_EQ(kv6420_sim_configure(sim.toLocal8Bit().constData()), 0) << kv6420_sim_error();
  ASSERT_EQ(kv6420_Open(1), KV6420_STATUS_OK);
  Result r = Run({"peek", "0", "1"}, sim);
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.contains(QStringLiteral("card in use by another process (memory=") + Path("card.mem") + ")"))
      << r.err.toStdString();
  kv6420_Close(1);
  EXPECT_EQ(Run({"peek", "0", "1"}, sim).code, 0);
}

// Files that are not a card's memory are refused, and left as they were.
TEST_F(SimMemoryCtlTest, RefusesFilesThatAreNotACardsMemory) {
  WriteBytes(Path("short.mem"), QByteArray(100, 'x'));
  ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("dir.mem")));
  const struct {
    const char* file;
    const char* said;
  } cases[] = {
      {"short.mem", "holds 100 bytes, not 33554432"},
      {"dir.mem", "dir.mem"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(kv6420_sim_configure(Sim(c.file).toLocal8Bit().constData()), 0) << c.file;
    EXPECT_TRUE(QString::fromLocal8Bit(kv6420_sim_error()).contains(QLatin1String(c.said))) << kv6420_sim_error();
    EXPECT_EQ(kv6420_sim_cards(), 0);
  }
  EXPECT_EQ(ReadBytes(Path("short.mem")), QByteArray(100, 'x'));
}

// SIGKILL in the middle of a whole-memory load, at the card's pace: the file
// holds the load's words up to some word K and zeros from K on, and the next
// run's verify names word K as the first that differs.
TEST_F(SimMemoryCtlTest, AKilledLoadLeavesExactlyTheWordsItWrote) {
  const QString file = Path("whole.json");
  WriteBytes(file, R"({"format": "kv6420-sequence", "version": 1, "segments": [
    {"name": "all", "samples": 2097136, "channels": {"1": {"shape": "sine", "cycles": 1000, "offset": 0.1}}}]})");
  // The same load run to the end, for the words a load writes.
  Result r = Run({"sequence", "load", file}, Sim("full.mem"));
  ASSERT_EQ(r.code, 0) << r.err.toStdString();

  QProcess p;
  Start(&p, {"sequence", "load", file}, Sim("killed.mem", ",timing=real"));
  ASSERT_TRUE(p.waitForStarted());
  // Once the writes are 4 MB in.
  QFile watch(Path("killed.mem"));
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    if (watch.isOpen() || watch.open(QIODevice::ReadOnly)) {
      watch.seek(4 << 20);
      if (watch.read(4096).count('\0') < 4096) break;
    }
    ASSERT_LT(waited.elapsed(), 60000);
    ASSERT_EQ(p.state(), QProcess::Running) << "the load ended before it could be killed";
    QThread::msleep(5);
  }
  ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
  ASSERT_TRUE(p.waitForFinished(60000));
  ASSERT_EQ(p.exitStatus(), QProcess::CrashExit);

  const QByteArray full = ReadBytes(Path("full.mem")), killed = ReadBytes(Path("killed.mem"));
  ASSERT_EQ(full.size(), kWords * 2);
  ASSERT_EQ(killed.size(), kWords * 2);
  int64_t k = 0;
  while (k < kWords && full.mid(k * 2, 2) == killed.mid(k * 2, 2)) ++k;
  ASSERT_GT(k, 2 << 20) << "fewer words than were seen written";
  ASSERT_LT(k, kWords) << "the load had ended";
  int64_t stray = -1;
  for (int64_t at = k * 2; at < killed.size() && stray < 0; ++at)
    if (killed[at] != '\0') stray = at / 2;
  EXPECT_EQ(stray, -1) << "word " << stray << " written after the first unwritten word " << k;

  r = Run({"sequence", "verify", file}, Sim("killed.mem"));
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.out.section(QLatin1Char('\n'), 0, 0).contains(QStringLiteral("word ") + Thousands(k) + ": expected"))
      << "first unwritten word " << k << ": " << r.out.left(400).toStdString();
  int64_t differ = 0;
  for (int64_t w = k; w < kWords; ++w) differ += full.mid(w * 2, 2) != killed.mid(w * 2, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("verify: ") + Thousands(differ) + " of 16,777,216 words differ"))
      << r.err.toStdString();
}

}  // namespace
