// TForm1: the tester's one window. It owns the card session (each card's
// settings and the card operations), the tester's own selections, the two logs, the status bar and the card
// worker, and builds the pages; each page is its own class holding the session.
#ifndef KV6420_APP_MAIN_WINDOW_H
#define KV6420_APP_MAIN_WINDOW_H

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "card_jobs.h"
#include "core/session.h"
#include "page_host.h"
#include "widgets.h"

namespace kv6420::app {

class GeneratorPage;
class DiagPage;
class MemoryTestPage;
class TPasswordDlg;
class WaveformsPage;
class SequencePage;

class TForm1 : public QMainWindow, public PageHost {
  Q_OBJECT

 public:
  TForm1();
  ~TForm1() override;

  core::Session& session() { return session_; }

  // The tester's own selections, shared by its pages: the cards start-up
  // counted (13 when the driver is unreachable), the selected card and the
  // selected channel as a channel mask (bit c-1 selects channel c).
  int32_t NumPLXCards = 0;
  int32_t CardNum = 1;
  uint32_t ChanNum = 1;

  LogMemo* Memo1() const { return memo1_; }       // the application log
  LogMemo* Log_Memo() const { return log_memo_; } // the diagnostics log
  QLabel* SerNum_Label() const { return sernum_; }
  void SetStatus(const QString& text) override;
  QString Status() const;

  CardJobs& jobs() override { return jobs_; }
  TPasswordDlg* passwordDialog() const { return password_; }

  // Runs a handler; an exception that escapes it is shown in a message box
  // and the program goes on. card: the handler reaches a card (or a log a
  // job writes), so its control is disabled while a job runs.
  void Handle(bool card, const std::function<void()>& handler) override;
  // Connects a button's click to a handler run through Handle.
  void OnClick(QAbstractButton* button, bool card, std::function<void()> handler) override;
  // Connects a box's change to a handler run through Handle: an item picked
  // from the list, or text typed and confirmed with Enter (once per Enter,
  // an item it names selected first). Focus changes alone never act.
  void OnChange(QComboBox* box, bool card, std::function<void()> handler);
  // A control that reaches a card: disabled while any job runs.
  void AddCardControl(QWidget* control);

  // A short card access on the worker; after() runs on the window's thread
  // once it is done, and an error goes to the message box.
  void CardCall(const QString& what, std::function<void()> work, std::function<void()> after = {});

  // Fills memory words 0 .. 4,194,303 of the selected card with value on the
  // worker, logging log_line before and "DONE!" after; then runs after().
  void FillMemory(const QString& what, const QString& log_line, uint16_t value, std::function<void()> after);

  // What the tester knows of memory test patterns on each slot: a memory or
  // pattern test leaves them everywhere, side bits included; Clean_16MEG and
  // the fills clear words 0 up to where they reach. A single segment download
  // writes only its own lanes, so the others keep the patterns' side bits,
  // which the card reads as end fields, repeat counts and markers.
  void NoteTestPatterns(int32_t slot);
  void NoteCleared(int32_t slot, int64_t words);
  // Whether words 0 .. end - 1 of the slot may hold test patterns.
  bool TestPatternsUnder(int32_t slot, int64_t end) const;

  // How errors are shown (a message box) and files chosen (a file dialog);
  // replaceable so that tests run without a person at the window.
  std::function<void(const QString&)> showError;
  std::function<QString(bool save, const QString& filter)> chooseFile;
  // Save, Discard or Cancel before unsaved edits are thrown away (a message box).
  std::function<Unsaved(const QString& question)> askUnsaved;

  // The pages' view of the window (page_host.h).
  int32_t SelectedCard() const override { return CardNum; }
  void SelectCard(int32_t slot) override;
  void SequenceDownloaded(std::shared_ptr<const SentSequence> sent) override { emit sequenceDownloaded(std::move(sent)); }
  LogMemo* Log() const override { return memo1_; }
  void ShowError(const QString& text) override { showError(text); }
  QString ChooseFile(bool save, const QString& filter) override { return chooseFile(save, filter); }
  Unsaved AskUnsaved(const QString& question) override { return askUnsaved(question); }

  // Engineering mode: show or hide the two diagnostic pages.
  void SetEngineeringMode(bool on);
  bool EngineeringMode() const { return engineering_; }

  // A card's memory image, rebuilt as a sequence, opened on the Sequence page.
  void EditAsSequence(const core::MemoryImage& image, const QString& from);

  // Start-up discovery ("Open Driver") and "Close Driver".
  void OpenDriverButtonClick();
  void CloseDriverButtonClick();

 signals:
  void engineeringModeChanged(bool on);
  // Start-up opened slot 1.
  void firstCardOpened();
  // A job ended: what the cards run may have changed.
  void cardsChanged();
  // MAKE or a waveform file went to a card (the session's LastDownload).
  void waveformDownloaded();
  // The selected card changed (SelectCard): every page shows it.
  void cardSelected(int32_t slot);
  // A sequence went to its cards whole (a Download, or an Update that read
  // back as written).
  void sequenceDownloaded(std::shared_ptr<const kv6420::app::SentSequence> sent);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void JobStateChanged(bool busy, const QString& what, bool cancellable);
  // Ends a running job before the window closes: cancels it when it can
  // stop between words, else waits, and says which in the status bar.
  void FinishJobForExit();
  void CloseCards();

  core::Session session_;
  CardJobs jobs_{session_};
  // The session's settings events, shown by the pages as cardsChanged.
  core::Subscription settings_events_;
  std::atomic<bool> cards_change_posted_{false};
  QTabWidget* pages_;
  GeneratorPage* generator_;
  DiagPage* diag_;
  MemoryTestPage* memory_tests_;
  WaveformsPage* waveforms_;
  SequencePage* sequence_;
  TPasswordDlg* password_;
  LogMemo* memo1_;
  LogMemo* log_memo_;
  QLabel* sernum_;
  QPushButton* exit_;
  QLabel* busy_label_;
  QProgressBar* progress_;
  QPushButton* cancel_;
  std::vector<QPointer<QWidget>> card_controls_;
  std::vector<bool> enabled_before_job_;
  std::array<int64_t, 5> pattern_free_words_;  // by slot: words from 0 with no test pattern; 0 unused
  bool engineering_ = false;
  bool shown_once_ = false;
  bool closed_ = false;
  bool edits_settled_ = false;  // EXIT asked about unsaved sequence edits already
};

}  // namespace kv6420::app

#endif
