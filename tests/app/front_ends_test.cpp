// The tester and kv6420ctl share one card session: on the same simulated
// card (same EEPROM image, same memory after the same MAKE) they must show
// the same listing rows and the same memory words.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "window_fixture.h"

namespace {

class FrontEnds : public WindowTest {
 protected:
  // kv6420ctl's stdout lines on a simulated card like the window's.
  QStringList Ctl(const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
    env.insert(QStringLiteral("KV6420_SIM"), QStringLiteral("cards=2"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KV6420CTL_PATH), args);
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  // The listing rows of the diagnostics log: no title, no empty lines.
  QStringList DiagRows(const char* button) {
    Click(button);
    QStringList rows = form_->Log_Memo()->Lines().filter(QRegularExpression(QStringLiteral("^[0-9A-F]{2}h  ")));
    return rows;
  }
};

TEST_F(FrontEnds, ShowTheSameRowsAndSamples) {
  Start();
  form_->SetEngineeringMode(true);
  EXPECT_EQ(DiagRows("Read_PCIConfigRegs_Button"), Ctl({"regs", "config"}));
  EXPECT_EQ(DiagRows("Read_PCILocalRegs_Button"), Ctl({"regs", "local"}));
  EXPECT_EQ(DiagRows("Read_EEPROM_Button"), Ctl({"regs", "eeprom"}));
  EXPECT_EQ(DiagRows("Read_EEPROM_Button").size(), 32);

  // The default MAKE (CLK/32, 32,768 samples, marker) and the memory display.
  Click("Make_BitBtn");
  Click("DisplayMem");
  const QStringList window = Log().mid(Log().size() - 66);
  const QStringList ctl = Ctl({"sine", "--divisor", "32", "--length", "32768", "--marker", "then", "dump"});
  EXPECT_EQ(window, ctl);
  ASSERT_EQ(ctl.size(), 66);
  EXPECT_NE(ctl[6], ctl[5]);  // rows of samples, not a blank memory
}

}  // namespace
