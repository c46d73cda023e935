/*
 * Builds a page of memory and pattern tests, runs them on the window's card worker and shows how
 * long a running test has left. Counted tests all go through RunCounted, which starts one job,
 * records it in running_ and logs the outcome when it ends. While running_ is set, a timer and the
 * worker's progress signal redraw the estimate, and FinishEstimate stores the pace by card and
 * test so a later run can be timed from its start. The other buttons hand short card accesses to
 * the window. Handlers read the selected card, channels or widget state before they queue work, so
 * the worker's lambdas use captured copies and touch no widgets.
 */
#include "memory_test_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "main_window.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

// Serves both as the test name handed to the session and as the value RunCounted compares against
// to choose its caption, so the two can't drift apart.
const QString kMemoryTest = QString::fromLatin1(rules::kMemoryTest.data(), static_cast<qsizetype>(rules::kMemoryTest.size()));

QPushButton* Button(const char* name, const char* text, bool enabled = true) {
  auto* b = Named(new QPushButton(QLatin1String(text)), name);
  b->setEnabled(enabled);
  return b;
}

}  // namespace

// Rounds to the nearest second before splitting, so a carry reaches the larger units: 59.6 gives
// "1:00", not "0:60", and 3599.5 gives "1:00:00". Expects a value that is not negative.
QString Clock(double seconds) {
  const qint64 s = static_cast<qint64>(seconds + 0.5);
  if (s >= 3600) return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Works only from its arguments, with no clock or widget, so the same inputs give the same text.
// It picks a pace per run, scales it to all runs and compares that with the elapsed time. A
// percent left at -1 tells the caller that no pace is known.
TestTimeEstimate EstimateTestTime(const QString& test, double elapsed, double done, double done_at, int runs,
                                  std::optional<double> last_run) {
  TestTimeEstimate e;
  // The small term added to done * runs below keeps a product that lands just under a whole number
  // from losing a finished run when it is truncated.
  QString head = test;
  // Runs are equal: whole runs done are the whole part of done x runs.
  if (runs > 1) head += QStringLiteral(": %1 of %2 runs done, ").arg(static_cast<int>(done * runs + 1e-9)).arg(runs);
  else head += QStringLiteral(": ");
  head += QStringLiteral("%1 so far").arg(Clock(elapsed));
  // The pace divides by the moment the part was reported, not by the time elapsed now, so it
  // doesn't grow between reports. With 0.3 of a 10-run job reported at 60 s, a run takes 60 / 0.3
  // / 10 = 20 s. This job's own pace wins over the stored one.
  if (done > 0 && done_at > 0) {
    e.run_seconds = done_at / done / runs;
    e.from_this_job = true;
  } else if (last_run && *last_run > 0) {
    e.run_seconds = *last_run;
  }
  if (!e.run_seconds) {
    e.text = head + QStringLiteral("; the time left is known once a run of this test has ended on this card "
                                   "(the library's test reports nothing while it runs)");
    return e;
  }
  const double total = *e.run_seconds * runs;
  // Must come before the subtraction below, which would otherwise give a negative time left.
  // left_seconds stays empty here.
  if (elapsed >= total) {
    // Slower than the pace measured: no honest figure is left to give.
    e.percent = 99;
    e.text = head + QStringLiteral(", longer than the %1 a run took %2; no estimate left")
                        .arg(Clock(*e.run_seconds), e.from_this_job ? QStringLiteral("so far") : QStringLiteral("last time"));
    return e;
  }
  e.left_seconds = total - elapsed;
  // With 50 s elapsed of an expected 200 s this gives 25, and left_seconds is 150. The bar stops
  // at 99 because only the end of the job shows that the test is complete.
  e.percent = std::min(99, static_cast<int>(elapsed * 100 / total));
  e.text = head + QStringLiteral(", about %1 left (%2)")
                      .arg(Clock(*e.left_seconds),
                           e.from_this_job ? QStringLiteral("at the pace so far")
                                           : QStringLiteral("a run of it on this card took %1 last time").arg(Clock(*e.run_seconds)));
  return e;
}

// Builds the controls, lays them out and binds the handlers. Most widgets start without a parent
// and get this page as theirs when their layouts join the page's layout. The log belongs to the
// window class but is placed here, so it is displayed on this page.
MemoryTestPage::MemoryTestPage(TForm1* form, core::Session& session) : form_(form), session_(session) {
  setObjectName(QStringLiteral("Special_Test"));
  auto* tests = Named(new QGroupBox(QStringLiteral("Test Functions")), "TestFnctBox");
  auto* mem = Button("MemTestButton", "Memory Test");
  auto* mem10 = Button("MemTestButton10x", "Memory Test 10x");
  struct Pattern {
    const char* name;
    const char* caption;
    const char* function;  // the test's name in the card's rules
    const char* no_error;
  };
  // Static because the click handlers keep a reference to their entry and run long after the
  // constructor has returned. The function column is what reaches the session and can differ from
  // the caption: "Place Address Pts" runs PlacePoint4.
  static const Pattern patterns[9] = {
      {"Sine_32x_BitBtn", "Sine_32x", "Sine_32x", "No Sine_32x() Errors Detected."},
      {"Sine_16x_BitBtn", "Sine_16x", "Sine_16x", "No Sine_16x() Errors Detected."},
      {"Sine_8x_BitBtn1", "Sine_8x", "Sine_8x", "No Sine_8x() Errors Detected."},
      {"Sine_4x_BitBtn", "Sine_4x", "Sine_4x", "No Sine_4x() Errors Detected."},
      {"Zeros_BitBtn", "Zeros", "Zeros", "No Zeros() Errors Detected."},
      {"PlacePointButton", "Place Point", "PlacePoint", "No PlacePoint() Errors Detected."},
      {"PlacePointButton2", "Place Bit 0=0101...", "PlacePoint2", "No PlacePoint() Errors Detected."},
      {"PlacePointButton3", "Place Bank 1111/0000", "PlacePoint3", "No PlacePoint() Errors Detected."},
      {"PlacePointButton4", "Place Address Pts", "PlacePoint4", "No PlacePoint() Errors Detected."},
  };
  auto* test_layout = new QVBoxLayout(tests);
  test_layout->setSpacing(1);
  test_layout->setContentsMargins(4, 2, 4, 2);
  test_layout->addWidget(mem);
  test_layout->addWidget(mem10);
  form_->OnClick(mem, true, [this] { MemTestButtonClick(); });
  form_->OnClick(mem10, true, [this] { MemTestButton10xClick(); });
  for (const Pattern& p : patterns) {
    // Created disabled; the handlers are bound all the same.
    auto* b = Button(p.name, p.caption, false);
    test_layout->addWidget(b);
    form_->OnClick(b, true, [this, &p] {
      PatternTest(QLatin1String(p.function), QLatin1String(p.no_error));
    });
  }

  auto* log_label = Named(new QLabel(QStringLiteral("KV3180  Test Log")), "LogScreenLabel");
  LogMemo* memo = form_->Memo1();
  // Without wrapping, and with the fixed-width font below, the columns of a memory display stay
  // aligned.
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont fixed = memo->font();
  fixed.setFamilies({QStringLiteral("Courier New"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  fixed.setStyleHint(QFont::Monospace);
  fixed.setPointSize(8);  // a display row (84 characters) fits beside the buttons
  memo->setFont(fixed);

  auto* clear_log = Button("ClearLog", "Clear Log");
  auto* display = Button("DisplayMem", "DisplayMem");
  auto* clear_mem = Button("ClearMem", "ClearMem");
  auto* test = Button("Test", "Test");
  auto* test2 = Button("Test2", "Test2");
  auto* test3 = Button("Test3_BitBtn", "Test3");
  pci_enable_ = Named(new QCheckBox(QStringLiteral("PCI_En")), "PCI_Enable_CheckBox");
  ram_offset_ = Named(new QComboBox, "RAM_Offset_ComboBox");
  ram_offset_->setEditable(true);
  // Typed text is never added to the list, so the items stay 0 to 7 and an item's index is also
  // its offset. RAM_Offset_ComboBoxChange relies on that.
  ram_offset_->setInsertPolicy(QComboBox::NoInsert);
  for (int i = 0; i < 8; ++i) ram_offset_->addItem(QString::number(i));
  // Never shown; owned by the page like every other control.
  auto* open_driver = Named(new QPushButton(QStringLiteral("Open Driver"), this), "OpenDriverButton");
  auto* close_driver = Named(new QPushButton(QStringLiteral("Close Driver"), this), "CloseDriverButton");
  open_driver->setVisible(false);
  close_driver->setVisible(false);

  auto* side_widget = new QWidget;
  side_widget->setMaximumWidth(210);
  auto* side = new QVBoxLayout(side_widget);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(2);
  side->addWidget(tests);
  auto* actions = new QGridLayout;
  actions->setSpacing(2);
  actions->addWidget(clear_log, 0, 0);
  actions->addWidget(display, 0, 1);
  actions->addWidget(clear_mem, 1, 0);
  actions->addWidget(test, 1, 1);
  actions->addWidget(test2, 2, 0);
  actions->addWidget(test3, 2, 1);
  side->addLayout(actions);
  side->addWidget(pci_enable_);
  auto* offset_label = Named(new QLabel(QStringLiteral("RAM Offset:")), "RAM_Offset_Label");
  auto* offset_row = new QHBoxLayout;
  offset_row->addWidget(offset_label);
  offset_row->addWidget(ram_offset_, 1);
  side->addLayout(offset_row);
  side->addStretch(1);
  // A running test's time so far and left; its last outcome after.
  estimate_ = Named(new QLabel, "TestEstimate_Label");
  estimate_->setWordWrap(true);
  estimate_bar_ = Named(new QProgressBar, "TestEstimate_Bar");
  estimate_bar_->setFormat(QStringLiteral("%p% (estimated)"));
  estimate_bar_->setMaximumWidth(180);
  estimate_->setVisible(false);
  estimate_bar_->setVisible(false);
  auto* estimate_row = new QHBoxLayout;
  estimate_row->addWidget(estimate_, 1);
  estimate_row->addWidget(estimate_bar_);
  auto* log_side = new QVBoxLayout;
  log_side->addWidget(log_label);
  log_side->addWidget(memo, 1);
  log_side->addLayout(estimate_row);
  // Redraws twice a second so that the elapsed time moves even while the test reports no progress.
  estimate_timer_.setInterval(500);
  connect(&estimate_timer_, &QTimer::timeout, this, &MemoryTestPage::ShowEstimate);
  // The worker is shared, so progress is ignored unless a counted test is running. A part no
  // larger than the last is dropped too, which keeps done_at at the first moment that part was
  // reached: repeating 0.3 at 70 s instead of 60 s would stretch a 20 s pace to about 23 s.
  connect(&form_->jobs(), &CardJobs::progressed, this, [this](qint64 done, qint64 total) {
    if (!running_ || total <= 0) return;
    const double part = static_cast<double>(done) / static_cast<double>(total);
    if (part <= running_->done) return;
    running_->done = part;
    running_->done_at = static_cast<double>(running_->clock.nsecsElapsed()) / 1e9;
    ShowEstimate();
  });
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(log_side, 1);
  layout->addWidget(side_widget);

  // Clearing the log reaches no card, but it is still bound as a card control because a running
  // test's outcome is appended to that log.
  form_->OnClick(clear_log, true, [this] { ClearLogClick(); });
  form_->OnClick(display, true, [this] { DisplayMemClick(); });
  form_->OnClick(clear_mem, true, [this] { ClearMemClick(); });
  form_->OnClick(test, true, [this] { TestClick(); });
  form_->OnClick(test2, true, [this] { Test2Click(); });
  form_->OnClick(test3, true, [this] { Test3_BitBtnClick(); });
  form_->OnClick(pci_enable_, true, [this] { PCI_Enable_CheckBoxClick(); });
  form_->OnClick(open_driver, true, [this] { form_->OpenDriverButtonClick(); });
  form_->OnClick(close_driver, true, [this] { form_->CloseDriverButtonClick(); });
  form_->OnChange(ram_offset_, true, [this] { RAM_Offset_ComboBoxChange(); });
  // The RAM offset box is an engineering control.
  connect(form_, &TForm1::engineeringModeChanged, ram_offset_, &QWidget::setVisible);
  connect(form_, &TForm1::engineeringModeChanged, offset_label, &QWidget::setVisible);
  // Only the label is hidden here; the box itself is hidden by SetDefaults.
  offset_label->setVisible(false);
}

// Sets the controls without touching the card: setChecked does not emit clicked, which is the
// signal the PCI_En handler is bound to. offset_taken_ is reset together with the box so that
// rejected text falls back to 0.
void MemoryTestPage::SetDefaults() {
  ram_offset_->setCurrentIndex(offset_taken_ = 0);
  ram_offset_->setVisible(false);
  pci_enable_->setChecked(false);
}

// Runs a test on the selected card as one cancellable job. The callbacks capture by value, so the
// strings passed by reference here are copied and outlive this call.
void MemoryTestPage::RunCounted(const QString& start, int runs, const QString& test,
                                 const QString& error_prefix, const QString& no_error) {
  const int32_t slot = form_->CardNum;
  session_.RequireCard(slot);  // nothing logged for a card that is not there
  form_->Memo1()->Append({QString(), start});
  // Shared by the worker's lambda, which writes the error count, and the finishing lambda, which
  // reads it after the work has ended without an error.
  auto total = std::make_shared<int64_t>(0);
  Running r;
  r.slot = slot;
  r.test = test;
  r.caption = (test == kMemoryTest ? QStringLiteral("Memory Test") : test + QStringLiteral("()")) +
              (runs > 1 ? QStringLiteral(" %1x").arg(runs) : QString()) + QStringLiteral(" on card %1").arg(slot);
  r.runs = runs;
  const QString caption = r.caption;
  const bool started = form_->jobs().Start(
      caption,
      [this, slot, runs, test = test.toStdString(), total](const CardJobs::Progress& progress) {
        *total = session_.RunTest(slot, test, runs, progress);
      },
      [=, this](const QString& error) {
        form_->NoteTestPatterns(slot);  // a stopped test left part of them
        // Done before any message box opens, so the timer is stopped and the estimate closed while
        // the user reads the error.
        FinishEstimate(error.isEmpty());
        // A cancelled job goes to the log, any other error to the message box, and a finished one
        // logs its count: 3 errors in Sine_8x give "Sine_8x() Memory Errors = 3", and 0 gives the
        // no-error text.
        if (error == CardJobs::CancelledText()) form_->Memo1()->Append(QStringLiteral("Cancelled."));
        else if (!error.isEmpty()) form_->showError(error);
        else form_->Memo1()->Append(*total > 0 ? error_prefix + QString::number(*total) : no_error);
      },
      true);
  // A refused job must leave running_ alone, since it may describe a test still in progress. The
  // finishing callback has to come after this function returns, because FinishEstimate needs
  // running_ to be set.
  if (!started) return;
  running_ = std::move(r);
  running_->clock.start();
  estimate_->setVisible(true);
  estimate_bar_->setVisible(true);
  ShowEstimate();
  estimate_timer_.start();
}

// Called at the start, on each timer tick and on each accepted progress report. The stored pace is
// looked up by the card the test was started on, so selecting another card meanwhile changes
// nothing.
void MemoryTestPage::ShowEstimate() {
  if (!running_) return;
  const Running& r = *running_;
  const auto last = run_seconds_.find({r.slot, r.test});
  const TestTimeEstimate e =
      EstimateTestTime(r.caption, static_cast<double>(r.clock.nsecsElapsed()) / 1e9, r.done, r.done_at, r.runs,
                       last == run_seconds_.end() ? std::nullopt : std::optional<double>(last->second));
  estimate_->setText(e.text);
  if (e.percent < 0) {
    estimate_bar_->setRange(0, 0);  // moving: nothing to count yet
  } else {
    estimate_bar_->setRange(0, 100);
    estimate_bar_->setValue(e.percent);
  }
}

// Turns the ended job into a stored pace. Ten whole runs in 200 s store 20 s. A job stopped at 75
// s with 0.3 reported at 60 s also stores 20 s, as the unreported tail is left out. One stopped
// before any progress keeps the earlier pace.
void MemoryTestPage::FinishEstimate(bool whole) {
  estimate_timer_.stop();
  if (!running_) return;
  const Running& r = *running_;
  const double took = static_cast<double>(r.clock.nsecsElapsed()) / 1e9;
  // The pace of the runs that ended, for the next estimate.
  if (whole) run_seconds_[{r.slot, r.test}] = took / r.runs;
  else if (r.done > 0) run_seconds_[{r.slot, r.test}] = r.done_at / r.done / r.runs;
  estimate_->setText(whole ? QStringLiteral("%1 took %2%3")
                                 .arg(r.caption, Clock(took),
                                      r.runs > 1 ? QStringLiteral(" (%1 a run)").arg(Clock(took / r.runs)) : QString())
                           : QStringLiteral("%1 stopped after %2").arg(r.caption, Clock(took)));
  estimate_bar_->setVisible(false);
  // Last, because r refers to the object being cleared.
  running_.reset();
}

void MemoryTestPage::MemTestButtonClick() {
  RunCounted(QStringLiteral("Running Memory Test ..."), 1, kMemoryTest, QStringLiteral("Memory Errors = "),
             QStringLiteral("No Errors Detected."));
}

// Uses the same test name as the single run, so both share one stored pace: a single run of 20 s
// lets this one start with an estimate of 200 s.
void MemoryTestPage::MemTestButton10xClick() {
  RunCounted(QStringLiteral("Running Memory Test 10x ..."), 10, kMemoryTest, QStringLiteral("Memory Errors = "),
             QStringLiteral("No Errors Detected."));
}

void MemoryTestPage::PatternTest(const QString& name, const QString& no_error) {
  RunCounted(QStringLiteral("Running %1() Memory Test ...").arg(name), 1, name,
             QStringLiteral("%1() Memory Errors = ").arg(name), no_error);
}

// The list is filled only when MemoryDisplay returns, so a cancelled display appends an empty list
// rather than part of one, and shows no message box.
void MemoryTestPage::DisplayMemClick() {
  const int32_t slot = form_->CardNum;
  auto lines = std::make_shared<QStringList>();
  form_->jobs().Start(
      QStringLiteral("DisplayMem"),
      [this, slot, lines](const CardJobs::Progress&) { *lines = session_.MemoryDisplay(slot); },
      [this, lines](const QString& error) {
        if (!error.isEmpty() && error != CardJobs::CancelledText()) form_->showError(error);
        else form_->Memo1()->Append(*lines);
      },
      true);
}

void MemoryTestPage::ClearMemClick() {
  form_->FillMemory(QStringLiteral("ClearMem"), QStringLiteral("Clearing Memory ..."), 0, nullptr);
}

void MemoryTestPage::ClearLogClick() { form_->Memo1()->Clear(); }

void MemoryTestPage::TestClick() {
  form_->CardCall(QStringLiteral("Test"), [this] { session_.TwoSegmentSetUp(); });
}

// The channel mask is read here, before the work is queued, so a later change of selection doesn't
// alter what this click sets up.
void MemoryTestPage::Test2Click() {
  const uint32_t channels = form_->ChanNum;
  form_->CardCall(QStringLiteral("Test2"), [this, channels] { session_.FourSegmentSetUp(channels); });
}

void MemoryTestPage::Test3_BitBtnClick() {
  form_->CardCall(QStringLiteral("Test3"), [this] { session_.ClearedChannelsSetUp(); });
}

void MemoryTestPage::PCI_Enable_CheckBoxClick() {
  const int32_t slot = form_->CardNum;
  const bool on = pci_enable_->isChecked();
  form_->CardCall(QStringLiteral("PCI_En"), [this, slot, on] { session_.BusEnable(slot, on); });
}

// Accepts only an item of the list. If the card's box showed 3 and "9" is typed, the box goes back
// to 3, no card call is made, and the exception is shown by the window's Handle.
void MemoryTestPage::RAM_Offset_ComboBoxChange() {
  const int32_t slot = form_->CardNum;
  const int i = SelectedIndex(ram_offset_);
  if (i < 0) {
    // Typed text names no offset: the card keeps the one the box showed.
    const QString typed = ram_offset_->currentText();
    // The typed text is copied first because this call replaces it, and the message below quotes
    // it.
    ram_offset_->setCurrentIndex(offset_taken_);
    throw std::runtime_error(QStringLiteral("'%1' is not a RAM offset: pick 0 to 7.").arg(typed).toStdString());
  }
  offset_taken_ = i;
  const int64_t offset = i;
  form_->CardCall(QStringLiteral("RAM offset"), [this, slot, offset] { session_.SetRamOffset(slot, offset); });
}

}  // namespace kv6420::app
