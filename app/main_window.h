// TForm1: the tester's one window. It owns the card session (the application
// state and the card operations), the two logs, the status bar and the card
// worker, and builds the pages; each page is its own class holding the session.
#ifndef KV6420_APP_MAIN_WINDOW_H
#define KV6420_APP_MAIN_WINDOW_H

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <functional>
#include <vector>

#include "card_jobs.h"
#include "core/session.h"
#include "widgets.h"

namespace kv6420::app {

class GeneratorPage;
class DiagPage;
class SpecialTestPage;
class TPasswordDlg;
class WaveformsPage;

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  TForm1();
  ~TForm1() override;

  core::Session& session() { return session_; }

  LogMemo* Memo1() const { return memo1_; }       // the application log
  LogMemo* Log_Memo() const { return log_memo_; } // the diagnostics log
  QLabel* SerNum_Label() const { return sernum_; }
  void SetStatus(const QString& text);
  QString Status() const;

  CardJobs& jobs() { return jobs_; }
  TPasswordDlg* passwordDialog() const { return password_; }

  // Runs a handler; an exception that escapes it is shown in a message box
  // and the program goes on. card: the handler calls the library, so it is
  // refused while a job owns the library.
  void Handle(bool card, const std::function<void()>& handler);
  // Connects a button's click to a handler run through Handle.
  void OnClick(QAbstractButton* button, bool card, std::function<void()> handler);
  // Connects a box's change to a handler run through Handle: an item picked
  // from the list, or typed text (naming no item) confirmed with Enter.
  void OnChange(QComboBox* box, bool card, std::function<void()> handler);

  // Fills memory words 0 .. 4,194,303 of the selected card with value on the
  // worker, logging log_line before and "DONE!" after; then runs after().
  void FillMemory(const QString& what, const QString& log_line, uint16_t value, std::function<void()> after);

  // How errors are shown (a message box) and files chosen (a file dialog);
  // replaceable so that tests run without a person at the window.
  std::function<void(const QString&)> showError;
  std::function<QString(bool save, const QString& filter)> chooseFile;

  // Engineering mode: show or hide the two diagnostic pages.
  void SetEngineeringMode(bool on);
  bool EngineeringMode() const { return engineering_; }

  // Start-up discovery ("Open Driver") and "Close Driver".
  void OpenDriverButtonClick();
  void CloseDriverButtonClick();

 signals:
  void engineeringModeChanged(bool on);
  // Start-up opened slot 1.
  void firstCardOpened();
  // MAKE or a waveform file went to a card (the session's LastDownload).
  void waveformDownloaded();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();

  core::Session session_;
  CardJobs jobs_;
  QTabWidget* pages_;
  GeneratorPage* generator_;
  DiagPage* diag_;
  SpecialTestPage* special_;
  WaveformsPage* waveforms_;
  TPasswordDlg* password_;
  LogMemo* memo1_;
  LogMemo* log_memo_;
  QLabel* sernum_;
  QPushButton* exit_;
  QLabel* busy_label_;
  QProgressBar* progress_;
  bool engineering_ = false;
  bool shown_once_ = false;
  bool closed_ = false;
};

}  // namespace kv6420::app

#endif
