// The Special_Test page: memory and pattern tests, the memory display and
// clear, the three fixed set-ups, the PCI bus enable and the RAM offset.
#ifndef KV6420_APP_MEMORY_TEST_PAGE_H
#define KV6420_APP_MEMORY_TEST_PAGE_H

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <map>
#include <optional>
#include <utility>

#include "core/session.h"

namespace kv6420::app {

class TForm1;

// How far a running test is, from what can be measured: the library's test
// is one long call, so the pace comes from the part of this job reported
// done (whole runs, or the bus accesses counted inside a run where the
// worker reports them), else from the last run of the same test on the same
// card, else it is not known.
struct TestTimeEstimate {
  std::optional<double> run_seconds;  // the pace taken; none: not known yet
  bool from_this_job = false;         // measured on the part done now
  std::optional<double> left_seconds;
  int percent = -1;                   // -1: not known
  QString text;                       // one line for the page
};
// elapsed: seconds since the job began; done (0..1) of its work was
// reported done done_at seconds in; last_run: seconds a run took last time.
TestTimeEstimate EstimateTestTime(const QString& test, double elapsed, double done, double done_at, int runs,
                                  std::optional<double> last_run);
// "0:42", "12:05", "1:02:03".
QString Clock(double seconds);

class MemoryTestPage : public QWidget {
  Q_OBJECT

 public:
  MemoryTestPage(TForm1* form, core::Session& session);
  void SetDefaults();

  void MemTestButtonClick();
  void MemTestButton10xClick();
  // One of the nine pattern tests.
  void PatternTest(const QString& name, const QString& no_error);
  void DisplayMemClick();
  void ClearMemClick();
  void ClearLogClick();
  void TestClick();
  void Test2Click();
  void Test3_BitBtnClick();
  void PCI_Enable_CheckBoxClick();
  void RAM_Offset_ComboBoxChange();

 private:
  void RunCounted(const QString& start, int runs, const QString& test, const QString& error_prefix,
                  const QString& no_error);
  void ShowEstimate();
  // The job ended (whole: every run); its pace kept for the next estimate.
  void FinishEstimate(bool whole);

  // The running test, for its estimate.
  struct Running {
    int32_t slot = 0;
    QString test, caption;
    int runs = 1;
    double done = 0;     // the part of the job reported done, 0..1
    double done_at = 0;  // seconds into the job when it was reported
    QElapsedTimer clock;
  };
  std::optional<Running> running_;
  // Seconds one run of a test took, by card and test: the next run's pace.
  std::map<std::pair<int32_t, QString>, double> run_seconds_;
  QTimer estimate_timer_;
  QLabel* estimate_;
  QProgressBar* estimate_bar_;

  TForm1* form_;
  core::Session& session_;
  QCheckBox* pci_enable_;
  QComboBox* ram_offset_;
  int offset_taken_ = 0;
};

}  // namespace kv6420::app

#endif
