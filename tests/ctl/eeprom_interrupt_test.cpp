// kv6420ctl eeprom write killed between the two halves of a dword, on a
// simulated card whose EEPROM file outlives the process: the next run names
// the torn dword and the backup, and eeprom restore writes the backup back.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "test_files.h"

namespace {

class EepromInterrupt : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
  // The card's EEPROM in card.eeprom; writes in progress recorded under state/.
  QProcessEnvironment Env(bool real_timing) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
    env.insert(QStringLiteral("KV6420_SIM"), QStringLiteral("cards=1,eeprom=") + Path("card.eeprom") +
                                                 (real_timing ? QStringLiteral(",timing=real") : QString()));
    env.insert(QStringLiteral("XDG_STATE_HOME"), Path("state"));
    return env;
  }
  struct Result {
    int code;
    QString out, err;
  };
  Result Run(const QStringList& args) const {
    QProcess p;
    p.setProcessEnvironment(Env(false));
    p.start(QStringLiteral(KV6420CTL_PATH), args);
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()), QString::fromLocal8Bit(p.readAllStandardError())};
  }
  QString Row6C() const {
    for (const QString& line : Run({"regs", "eeprom"}).out.split(QLatin1Char('\n')))
      if (line.startsWith(QLatin1String("6Ch"))) return line.mid(5, 8);
    return {};
  }
  QTemporaryDir dir_;
};

TEST_F(EepromInterrupt, AWriteKilledMidDwordIsNamedAtTheNextRunAndRestored) {
  Result r = Run({"eeprom", "save", Path("before.txt")});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QString before = Row6C();
  ASSERT_EQ(before.size(), 8);
  QByteArray listing = ReadBytes(Path("before.txt"));
  // Both halves of dword 6Ch change.
  const QString wanted = QStringLiteral("%1").arg(~before.toUInt(nullptr, 16), 8, 16, QLatin1Char('0')).toUpper();
  listing.replace(("6Ch  " + before).toLatin1(), ("6Ch  " + wanted).toLatin1());
  WriteBytes(Path("new.txt"), listing);

  // At the card's pace each 16-bit word takes a sixth of a second to
  // program; the EEPROM file is replaced after each, so its first change is
  // the moment between the two halves.
  const QByteArray untouched = ReadBytes(Path("card.eeprom"));
  QProcess writer;
  writer.setProcessEnvironment(Env(true));
  writer.start(QStringLiteral(KV6420CTL_PATH), {"eeprom", "write", Path("new.txt")});
  ASSERT_TRUE(writer.waitForStarted());
  QElapsedTimer waited;
  waited.start();
  while (ReadBytes(Path("card.eeprom")) == untouched && waited.elapsed() < 60000) QThread::msleep(2);
  ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
  writer.waitForFinished();
  ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);

  const QString torn = Row6C();
  ASSERT_NE(torn, before);
  ASSERT_NE(torn, wanted) << "killed too late to tear the dword";
  QStringList backups = QDir(dir_.path()).entryList({QStringLiteral("new.backup-*.txt")});
  ASSERT_EQ(backups.size(), 1);
  const QString backup = Path(backups[0].toLatin1().constData());
  // Every later run says so, naming the dword and the backup, until restored.
  for (int run = 0; run < 2; ++run) {
    r = Run({"regs", "eeprom"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.contains("kv6420ctl: warning: card 1: an EEPROM write was interrupted: dword 6Ch reads " + torn +
                               ", neither the old " + before + " nor the new " + wanted))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("kv6420ctl eeprom restore " + backup + " writes it back")) << r.err.toStdString();
  }
  r = Run({"eeprom", "restore", backup});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Row6C(), before);
  r = Run({"regs", "eeprom"});
  EXPECT_FALSE(r.err.contains("interrupted")) << r.err.toStdString();
  EXPECT_EQ(QDir(Path("state/kv6420")).entryList(QDir::Files), QStringList()) << "the record is gone";
}

}  // namespace
