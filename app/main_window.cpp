#include "main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "core/conversion.h"
#include "core/sequence.h"
#include "diag_page.h"
#include "generator_page.h"
#include "password_dialog.h"
#include "memory_test_page.h"
#include "sequence_page.h"
#include "waveforms_page.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

const char kWindowSizeKey[] = "window/size";

// "Text files (*.txt)|*.txt|All files (*.*)|*.*" as a Qt filter list.
QString QtFilter(const QString& filter) {
  // The split gives name, pattern, name, pattern; only the names are kept, since Qt reads the
  // pattern from their parentheses. The example becomes "Text files (*.txt);;All files (*.*)". A
  // last part without a partner is dropped.
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) out << parts[i];
  return out.join(QLatin1String(";;"));
}

}  // namespace

TForm1::TForm1() {
  pattern_free_words_.fill(std::numeric_limits<int64_t>::max());  // no test has run
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("DLL Tester for KV6420B"));
  resize(800, 600);
  // The pages are laid out for 800 by 600; smaller cuts rows and words.
  setMinimumSize(800, 600);
  // The size the user left it at.
  const QSize saved = QSettings().value(QLatin1String(kWindowSizeKey)).toSize();
  if (saved.isValid()) resize(saved.expandedTo(minimumSize()));
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  showError = [this](const QString& text) {
    QMessageBox::critical(this, QApplication::applicationName(), text);
  };
  chooseFile = [this](bool save, const QString& filter) {
    const QString f = QtFilter(filter);
    return save ? QFileDialog::getSaveFileName(this, QString(), QString(), f, nullptr,
                                               QFileDialog::DontConfirmOverwrite)
                : QFileDialog::getOpenFileName(this, QString(), QString(), f);
  };

  askUnsaved = [this](const QString& question) {
    const auto answer = QMessageBox::warning(this, windowTitle(), question,
                                             QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                             QMessageBox::Save);
    return answer == QMessageBox::Save ? Unsaved::kSave : answer == QMessageBox::Discard ? Unsaved::kDiscard
                                                                                          : Unsaved::kCancel;
  };

  memo1_ = Named(new LogMemo, "Memo1");
  log_memo_ = Named(new LogMemo, "Log_Memo");

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  pages_ = Named(new QTabWidget, "PageControl1");
  diag_ = new DiagPage(this, session_);
  memory_tests_ = new MemoryTestPage(this, session_);
  generator_ = new GeneratorPage(this, session_);
  pages_->addTab(diag_, QStringLiteral("PCI_Diag"));
  pages_->addTab(memory_tests_, QStringLiteral("Special_Test"));
  pages_->addTab(generator_, QStringLiteral("KV6420"));
  waveforms_ = new WaveformsPage(this, session_);
  pages_->addTab(waveforms_, QStringLiteral("Waveforms"));
  sequence_ = new SequencePage(this, session_);
  pages_->addTab(sequence_, QStringLiteral("Sequence"));
  connect(this, &TForm1::cardsChanged, sequence_, &SequencePage::CardsChanged);
  connect(this, &TForm1::cardSelected, sequence_, &SequencePage::CardSelected);
  layout->addWidget(pages_, 1);

  auto* bottom = new QHBoxLayout;
  sernum_ = Named(new QLabel(QStringLiteral("Serial Number = ")), "SerNum_Label");
  QFont bold = sernum_->font();
  bold.setBold(true);
  bold.setPointSize(10);
  sernum_->setFont(bold);
  exit_ = Named(new QPushButton(QStringLiteral("EXIT")), "CloseFormButton");
  bottom->addWidget(sernum_);
  bottom->addStretch(1);
  bottom->addWidget(exit_);
  layout->addLayout(bottom);
  setCentralWidget(central);

  statusBar()->setObjectName(QStringLiteral("StatusBar"));
  statusBar()->setSizeGripEnabled(false);
  statusBar()->setContentsMargins(0, 0, 6, 0);  // the progress bar keeps off the window's edge
  busy_label_ = Named(new QLabel, "BusyLabel");
  progress_ = Named(new QProgressBar, "JobProgress");
  progress_->setMaximumWidth(160);
  progress_->setFormat(QStringLiteral("%p%"));
  cancel_ = Named(new QPushButton(QStringLiteral("Cancel")), "CancelJobButton");
  progress_->setVisible(false);
  busy_label_->setVisible(false);
  cancel_->setVisible(false);
  statusBar()->addPermanentWidget(busy_label_);
  statusBar()->addPermanentWidget(progress_);
  statusBar()->addPermanentWidget(cancel_);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    jobs_.Cancel();
    cancel_->setEnabled(false);
    busy_label_->setText(QStringLiteral("Cancelling: %1 ...").arg(jobs_.what()));
  });
  connect(&jobs_, &CardJobs::busyChanged, this, &TForm1::JobStateChanged);
  // A card's settings changed (run state, clock, trigger source ...), on
  // the worker: the pages read them again, once for a burst of changes.
  settings_events_ = session_.Subscribe({[this](const core::SettingsChange&) {
    if (cards_change_posted_.exchange(true)) return;
    QMetaObject::invokeMethod(this, [this] {
      cards_change_posted_ = false;
      // A job's end tells them anyway; meanwhile the job owns the session.
      if (!jobs_.busy()) emit cardsChanged();
    }, Qt::QueuedConnection);
  }, {}});
  connect(&jobs_, &CardJobs::progressed, this, [this](qint64 done, qint64 total) {
    progress_->setRange(0, 1000);
    progress_->setValue(static_cast<int>(total > 0 ? done * 1000 / total : 0));
  });

  password_ = new TPasswordDlg(this);
  OnClick(exit_, false, [this] {
    // The edits first: a Cancel leaves everything as it was, the cards included.
    if (!sequence_->MayDropEdits(QStringLiteral("quitting"))) return;
    edits_settled_ = true;
    FinishJobForExit();
    if (!session_.OpenSlots().empty()) {
      CloseCards();
      memo1_->Append({QString(), QStringLiteral("kv6420_Close()")});
    }
    close();
  });
  FormCreate();
}

// The job callbacks hold this window and its session, so no job may outlive them.
TForm1::~TForm1() { jobs_.WaitIdle(); }

void TForm1::FormCreate() {
  generator_->SetDefaults();
  memory_tests_->SetDefaults();
  CardNum = 1;
  ChanNum = 1;
  SetEngineeringMode(false);
  diag_->SetDefaults();
  waveforms_->SetDefaults();
}

void TForm1::SelectCard(int32_t slot) {
  core::rules::CheckSlot(slot, "card");
  if (slot == CardNum) return;
  CardNum = slot;
  emit cardSelected(slot);
}

void TForm1::SetStatus(const QString& text) { statusBar()->showMessage(text); }
QString TForm1::Status() const { return statusBar()->currentMessage(); }

void TForm1::Handle(bool card, const std::function<void()>& handler) {
  if (card && jobs_.busy()) {
    // The worker owns the library until its job ends (the control is
    // disabled; this catches a click queued before that).
    QApplication::beep();
    return;
  }
  // The status bar tells of the last action only.
  if (card) SetStatus(QString());
  // Exceptions must not escape into Qt's event loop. A handler can therefore give up by throwing,
  // and the text is shown to the user.
  try {
    handler();
  } catch (const std::exception& e) {
    showError(QString::fromUtf8(e.what()));
  }
}

// A control may be listed only once. Listed twice, it would be saved first as enabled, then as
// disabled, and the restore in that order would leave it disabled after each job.
void TForm1::AddCardControl(QWidget* control) {
  if (std::find(card_controls_.begin(), card_controls_.end(), control) == card_controls_.end())
    card_controls_.emplace_back(control);
}

void TForm1::OnClick(QAbstractButton* button, bool card, std::function<void()> handler) {
  if (card) AddCardControl(button);
  connect(button, &QAbstractButton::clicked, this, [this, card, handler = std::move(handler)] { Handle(card, handler); });
}

// activated comes from the user's choice, not from setCurrentIndex, and also when the same item is
// picked again. Make the box editable before this call, or Enter is not connected.
void TForm1::OnChange(QComboBox* box, bool card, std::function<void()> handler) {
  if (card) AddCardControl(box);
  connect(box, &QComboBox::activated, this, [this, card, handler] { Handle(card, handler); });
  if (box->isEditable())
    OnEnter(box, [this, card, handler] { Handle(card, handler); });
}

void TForm1::JobStateChanged(bool busy, const QString& what, bool cancellable) {
  busy_label_->setText(busy ? QStringLiteral("Working: %1 ...").arg(what) : QString());
  busy_label_->setVisible(busy);
  progress_->setRange(0, 0);  // moving until the job counts its steps
  progress_->setVisible(busy);
  cancel_->setVisible(busy && cancellable);
  cancel_->setEnabled(true);
  // Controls that reach a card wait for the job, visibly; each gets back the
  // state it had.
  if (busy) {
    enabled_before_job_.clear();
    // A deleted control still gets an entry, which keeps both lists in step by index.
    for (const QPointer<QWidget>& w : card_controls_) {
      enabled_before_job_.push_back(w && w->isEnabled());
      if (w) w->setEnabled(false);
    }
  } else {
    // A control added during the job has no saved state and is left alone. A state set on a listed
    // control during the job is overwritten here.
    for (size_t i = 0; i < card_controls_.size() && i < enabled_before_job_.size(); ++i)
      if (card_controls_[i]) card_controls_[i]->setEnabled(enabled_before_job_[i]);
    emit cardsChanged();
  }
}

// work runs on the worker and must not touch widgets. after runs only on success, through Handle
// as a non-card action, so its exceptions are shown too. work gets no Progress, so the bar just
// keeps moving.
void TForm1::CardCall(const QString& what, std::function<void()> work, std::function<void()> after) {
  jobs_.Start(
      what, [work = std::move(work)](const CardJobs::Progress&) { work(); },
      [this, after = std::move(after)](const QString& error) {
        if (!error.isEmpty()) {
          showError(error);
          return;
        }
        if (after) Handle(false, after);
      });
}

// Each entry counts the words from word 0 on that hold no pattern; 0 means that none can be relied
// on.
void TForm1::NoteTestPatterns(int32_t slot) {
  if (slot >= 1 && slot <= 4) pattern_free_words_[static_cast<size_t>(slot)] = 0;
}

// words must count from word 0. The larger count wins: after a clear of 1000 words, one of 500
// leaves 1000.
void TForm1::NoteCleared(int32_t slot, int64_t words) {
  if (slot >= 1 && slot <= 4)
    pattern_free_words_[static_cast<size_t>(slot)] = std::max(pattern_free_words_[static_cast<size_t>(slot)], words);
}

// end is one past the last word used. With 1000 clean words, an end of 1000 is false and 1001 is
// true. Slots outside 1 to 4 give false.
bool TForm1::TestPatternsUnder(int32_t slot, int64_t end) const {
  return slot >= 1 && slot <= 4 && end > pattern_free_words_[static_cast<size_t>(slot)];
}

void TForm1::FillMemory(const QString& what, const QString& log_line, uint16_t value, std::function<void()> after) {
  // Copied, so that the job and its messages name the same card even if CardNum changes.
  const int32_t slot = CardNum;
  session_.RequireCard(slot);  // nothing logged for a card that is not there
  memo1_->Append({QString(), log_line});
  jobs_.Start(
      what, [this, slot, value](const CardJobs::Progress& progress) { session_.Fill(slot, value, progress); },
      [this, slot, value, after = std::move(after)](const QString& error) {
        // Cancelling arrives as an error text of its own. It gets a log line, not an error box,
        // and does not count as cleared because the fill stopped partway.
        const bool cancelled = error == CardJobs::CancelledText();
        // A fill of sample values leaves no side bit where it reached.
        if (error.isEmpty() && value <= 0x0FFF) NoteCleared(slot, core::rules::kFillWords);
        if (!error.isEmpty() && !cancelled) {
          showError(error);
        } else {
          memo1_->Append(cancelled ? QStringLiteral("Cancelled: part of the memory keeps its old values.")
                                   : QStringLiteral("DONE!"));
        }
        if (cancelled) SetStatus(QStringLiteral("Cancelled: part of the memory of card %1 keeps its old values.").arg(slot));
        else if (error.isEmpty())
          SetStatus(QStringLiteral("Memory of card %1: words 0 to %2 set to %3")
                        .arg(slot)
                        .arg(core::rules::kFillWords - 1)
                        .arg(value));
        // Unlike in CardCall, this runs after failure and cancelling too, and outside Handle, so
        // nothing here catches what it throws.
        if (after) after();
      },
      true);
}

void TForm1::SetEngineeringMode(bool on) {
  pages_->setTabVisible(pages_->indexOf(diag_), on);
  pages_->setTabVisible(pages_->indexOf(memory_tests_), on);
  pages_->setCurrentWidget(generator_);
  // Set before the signal, so receivers that ask the window see the new mode.
  engineering_ = on;
  emit engineeringModeChanged(on);
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Show events come again whenever the window is shown anew; the cards are opened only the first
  // time.
  if (!shown_once_) {
    shown_once_ = true;
    // After the window is on screen, as the first thing its event loop does.
    QMetaObject::invokeMethod(this, [this] { Handle(true, [this] { OpenDriverButtonClick(); }); },
                              Qt::QueuedConnection);
  }
}

void TForm1::OpenDriverButtonClick() {
  auto found = std::make_shared<core::Startup>();
  const uint32_t clock = generator_->SelectedClock();
  CardCall(QStringLiteral("Opening the cards"), [this, found, clock] { *found = session_.OpenStartupCards(clock); },
           [this, found] {
             if (found->cards == 0) {
               memo1_->Append(QStringLiteral("NO KV6420 BOARD(s) FOUND !!!"));
               // Why, in the library's words (no driver, no access, ...).
               if (!found->reason.empty()) memo1_->Append(QString::fromStdString(found->reason));
               SetStatus(found->reason.empty()
                             ? QStringLiteral("NO KV6420 BOARD(s) FOUND !!!")
                             : QStringLiteral("NO KV6420 BOARD(s) FOUND !!! %1").arg(QString::fromStdString(found->reason)));
               return;
             }
             NumPLXCards = found->cards;
             memo1_->Append({QString(), QStringLiteral("NumPLXCards = %1").arg(static_cast<uint32_t>(found->cards))});
             for (size_t i = 0; i < found->status.size(); ++i) {
               const int slot = static_cast<int>(i) + 1;
               const bool ok = found->status[i] == 0;
               QString line =
                   QStringLiteral("kv6420_Open(%1) %2 for Card %1").arg(slot).arg(ok ? "Successful" : "Unsuccessful");
               if (slot == 1) {
                 if (ok && found->alternative_id) line = QStringLiteral("Tolk Version ") + line;
                 SetStatus(ok || found->reason.empty() ? line : line + QStringLiteral(": ") + QString::fromStdString(found->reason));
               }
               memo1_->Append(line);
             }
             if (!found->status.empty() && found->status[0] != 0 && !found->reason.empty())
               memo1_->Append(QString::fromStdString(found->reason));
             for (const auto& [slot, w] : found->interrupted) {
               const QString text = QStringLiteral("Card %1: %2").arg(slot).arg(QString::fromStdString(core::Printable(w.Text())));
               memo1_->Append({QString(), text});
               SetStatus(text);
             }
             if (!found->status.empty() && found->status[0] == 0) emit firstCardOpened();
           });
}

void TForm1::EditAsSequence(const core::MemoryImage& image, const QString& from) {
  std::vector<core::Problem> notes;
  core::Sequence seq = core::SequenceFromImage(image, &notes);
  if (!sequence_->MayDropEdits(QStringLiteral("opening %1").arg(from))) return;
  sequence_->OpenSequence(std::move(seq), QString(), from);
  QStringList lines{QString(), QStringLiteral("Opened %1 as a sequence").arg(from)};
  for (const core::Problem& n : notes) lines << QString::fromStdString(n.Text());
  memo1_->Append(lines);
  pages_->setCurrentWidget(sequence_);
}

// The log line is written only if the close succeeded.
void TForm1::CloseDriverButtonClick() {
  const int32_t slot = CardNum;
  CardCall(QStringLiteral("Closing the card"), [this, slot] { session_.Close(slot); },
           [this, slot] { memo1_->Append({QString(), QStringLiteral("kv6420_Close(%1)").arg(slot)}); });
}

// Blocks until no job runs; the callers read the open slots only after that.
void TForm1::FinishJobForExit() {
  if (!jobs_.busy()) return;
  if (jobs_.cancellable()) {
    SetStatus(QStringLiteral("Cancelling %1 before the program ends ...").arg(jobs_.what()));
    jobs_.Cancel();
  } else {
    SetStatus(QStringLiteral("Waiting for %1 to end before the program ends ...").arg(jobs_.what()));
  }
  jobs_.WaitIdle();
}

// Every slot that start-up opened, on the worker like every card access.
void TForm1::CloseCards() {
  CardCall(QStringLiteral("Closing the cards"), [this] { session_.CloseStartupCards(); });
  // Waits, so the cards are dealt with before the caller goes on to end the program.
  jobs_.WaitIdle();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!closed_ && !edits_settled_ && !sequence_->MayDropEdits(QStringLiteral("quitting"))) {
    event->ignore();
    return;
  }
  if (!closed_) {
    closed_ = true;
    QSettings().setValue(QLatin1String(kWindowSizeKey), isMaximized() || isFullScreen() ? normalGeometry().size() : size());
    FinishJobForExit();
    if (!session_.OpenSlots().empty()) CloseCards();
    password_->hide();
  }
  event->accept();
}

}  // namespace kv6420::app
