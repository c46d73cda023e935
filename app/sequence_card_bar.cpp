/*
 * Shows the state of the cards in use and turns the controls beside it into card jobs. The cards_
 * callback is asked anew for each action and each Refresh, and a job gets copies of the cards and
 * the trigger choice, because its worker must not read widgets. Refresh derives captions, texts
 * and enabled states from the session and the running job. stop_asked_ is shared between the
 * threads: RunStop sets it, and the job's check or, failing that, JobStateChanged takes it.
 * ReadOnlyJobBegins has to be called before its job starts, since Refresh reads its flag once the
 * job is busy.
 */
#include "sequence_card_bar.h"

#include <QHBoxLayout>
#include <QMetaObject>

#include "core/card_rules.h"
#include "sequence_page.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;

SequenceCardBar::SequenceCardBar(PageHost* host, Session& session, QCheckBox* all_cards,
                                 std::function<std::vector<int32_t>()> cards)
    : host_(host), session_(session), cards_(std::move(cards)), stop_asked_(std::make_shared<std::atomic<bool>>(false)) {
  setObjectName(QStringLiteral("SequenceCardBar"));
  card_box_ = Named(new QComboBox, "SequenceCard_ComboBox");
  // Entries are added in slot order, so box index i stands for slot kSlot.min + i; the activated
  // handler and Refresh both count on this.
  for (int64_t slot = rules::kSlot.min; slot <= rules::kSlot.max; ++slot) card_box_->addItem(QStringLiteral("Card %1").arg(slot));
  card_box_->setToolTip(QStringLiteral("The card this page's jobs go to: the same card as the KV6420 page's board box"));
  run_stop_ = Named(new QPushButton(QStringLiteral("RUN")), "SequenceRunStop_Button");
  // Sized for the wider caption plus a margin, so the row does not shift when RUN and STOP change
  // places.
  run_stop_->setFixedWidth(run_stop_->fontMetrics().horizontalAdvance(QStringLiteral("STOP")) + 28);
  trigger_ = Named(new QComboBox, "SequenceTrigger_ComboBox");
  trigger_->addItems({QStringLiteral("Free-running"), QStringLiteral("External trigger")});
  trigger_->setToolTip(QStringLiteral("The card's trigger source. A download picks it from the sequence (external when a "
                                      "segment waits for a trigger); running output restarts in the mode chosen here"));
  soft_trigger_ = Named(new QPushButton(QStringLiteral("Soft trigger")), "SequenceSoftTrigger_Button");
  soft_trigger_->setToolTip(QStringLiteral("Trigger the card from here, as the external trigger input would"));
  state_ = Named(new QLabel, "SequenceCardState_Label");
  // With the Ignored policy a long state text cannot force the bar, and with it the window, to
  // grow wider.
  state_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Named(new QLabel(QStringLiteral("Card:")), "SequenceCard_Label"));
  layout->addWidget(card_box_);
  layout->addWidget(all_cards);
  layout->addSpacing(12);
  layout->addWidget(run_stop_);
  layout->addWidget(trigger_);
  layout->addWidget(soft_trigger_);
  layout->addSpacing(8);
  layout->addWidget(state_, 1);

  // activated fires only for a choice made by the user, so setCurrentIndex in Refresh does not
  // select a card again. The trigger box relies on the same thing.
  connect(card_box_, &QComboBox::activated, this, [this](int i) {
    host_->Handle(false, [this, i] { host_->SelectCard(static_cast<int32_t>(rules::kSlot.min) + i); });
    // Runs whatever became of the choice, so the box ends on the card the host really has
    // selected.
    Refresh();
  });
  connect(all_cards, &QCheckBox::toggled, this, [this] { Refresh(); });
  connect(run_stop_, &QPushButton::clicked, this, [this] { host_->Handle(false, [this] { RunStop(); }); });
  connect(trigger_, &QComboBox::activated, this, [this] { host_->Handle(true, [this] { TriggerChosen(); }); });
  connect(soft_trigger_, &QPushButton::clicked, this, [this] {
    host_->Handle(true, [this] {
      // Taken at the click, so the job and its title name the same cards even if the selection
      // changes later.
      const std::vector<int32_t> cards = cards_();
      host_->jobs().Start(QStringLiteral("Soft trigger of %1").arg(CardsText(cards)),
                          [this, cards](const CardJobs::Progress&) {
                            if (cards.size() == 1) session_.SoftTrigger(cards.front());
                            else session_.SoftTriggerGroup(cards);
                          },
                          [this](const QString& error) { if (!error.isEmpty()) host_->ShowError(error); });
    });
  });
  connect(&host_->jobs(), &CardJobs::busyChanged, this,
          [this](bool busy, const QString& what, bool) { JobStateChanged(busy, what); });
  Refresh();
}

// One running card is enough: with card 1 running and card 2 stopped the button says STOP, and
// pressing it stops both.
bool SequenceCardBar::AnyRunning() const {
  for (int32_t slot : cards_())
    if (session_.Running(slot)) return true;
  return false;
}

std::function<void()> SequenceCardBar::ReadOnlyJobBegins() {
  read_only_job_ = true;
  // Drops a request left from before, which would otherwise stop the cards at this job's first
  // check.
  stop_asked_->store(false);
  const std::vector<int32_t> cards = cards_();
  // On the worker, between two reads: the one place a STOP may go in
  // without a second library call running beside the job's.
  return [this, stop = stop_asked_, cards] {
    // The job calls this again and again; exchange reads and clears the flag in one step, so one
    // request stops the cards once. The check uses this bar's session_, so the bar must outlive
    // the job.
    if (!stop->exchange(false)) return;
    if (cards.size() == 1) session_.Stop(cards.front());
    else session_.StopGroup(cards);
  };
}

void SequenceCardBar::JobStateChanged(bool busy, const QString& what) {
  busy_with_ = busy ? what : QString();
  if (!busy) {
    // The flag holds for one job only; the next reading job has to call ReadOnlyJobBegins again to
    // keep STOP on offer.
    read_only_job_ = false;
    // Asked for after the job's last read: it is done now, after the job
    // (queued: the window is still handing the controls back).
    if (stop_asked_->exchange(false))
      QMetaObject::invokeMethod(this, [this] { host_->Handle(true, [this] { RunStop(); }); }, Qt::QueuedConnection);
  }
  Refresh();
}

void SequenceCardBar::RunStop() {
  const std::vector<int32_t> cards = cards_();
  const bool running = AnyRunning();
  // A second job cannot be started now, so the request is left in the flag for the running job to
  // pick up.
  if (host_->jobs().busy()) {
    // Only while a read-only job runs, and only STOP (the button is off otherwise).
    if (!read_only_job_ || !running) return;
    stop_asked_->store(true);
    // Off until the request has been served, so a second press cannot ask again. Refresh leaves
    // the text set below alone while the flag is up and the job still runs.
    run_stop_->setEnabled(false);
    state_->setText(QStringLiteral("STOP asked: %1 stops between two reads of %2").arg(CardsText(cards), busy_with_));
    return;
  }
  // Read here, on the window's thread, and captured by value along with running, so the closing
  // message describes what the job was told to do.
  const bool external = trigger_->currentIndex() == 1;
  const QString where = CardsText(cards);
  host_->jobs().Start(
      running ? QStringLiteral("STOP of %1").arg(where) : QStringLiteral("RUN of %1").arg(where),
      [this, cards, running, external](const CardJobs::Progress&) {
        if (cards.size() == 1) running ? session_.Stop(cards.front()) : session_.Run(cards.front(), external);
        else running ? session_.StopGroup(cards) : session_.RunGroup(cards, external);
      },
      [this, where, running, external](const QString& error) {
        if (!error.isEmpty()) {
          host_->ShowError(error);
          return;
        }
        host_->SetStatus(running ? QStringLiteral("%1 stopped").arg(where)
                                 : QStringLiteral("%1 runs, %2").arg(where, external ? QStringLiteral("on the external trigger")
                                                                                     : QStringLiteral("free-running")));
      });
}

void SequenceCardBar::TriggerChosen() {
  const std::vector<int32_t> cards = cards_();
  const bool external = trigger_->currentIndex() == 1;
  host_->jobs().Start(QStringLiteral("Trigger source of %1").arg(CardsText(cards)),
                      [this, cards, external](const CardJobs::Progress&) {
                        for (int32_t slot : cards) session_.SetTriggerSource(slot, external);
                      },
                      [this](const QString& error) {
                        if (!error.isEmpty()) host_->ShowError(error);
                        // Done after a failure too: the box then goes back from the user's choice
                        // to the trigger source the session reports.
                        Refresh();
                      });
}

void SequenceCardBar::Refresh() {
  const int32_t selected = host_->SelectedCard();
  card_box_->setCurrentIndex(static_cast<int>(selected - rules::kSlot.min));
  const std::vector<int32_t> cards = cards_();
  const QString where = CardsText(cards);
  // An empty list counts as not open, and so does a group with a single closed card. The tests on
  // open below also keep cards.front() from being called on an empty list.
  bool open = !cards.empty();
  for (int32_t slot : cards) open = open && session_.Settings(slot).open;
  const bool running = open && AnyRunning();
  // For a group the first card speaks for all of them, here and in the mode shown in the state
  // text.
  const bool external = open && session_.Settings(cards.front()).external_trigger;
  SetCaption(run_stop_, running ? QStringLiteral("STOP") : QStringLiteral("RUN"), running ? kRed : kGreen);
  trigger_->setCurrentIndex(external ? 1 : 0);

  QString state;
  if (!open) state = cards.empty() ? QStringLiteral("no card open") : QStringLiteral("%1: not open").arg(where);
  else if (!running) state = QStringLiteral("%1: stopped").arg(where);
  else state = QStringLiteral("%1: runs, %2").arg(where, session_.Mode(cards.front()) == RunMode::kExternalTrigger
                                                            ? QStringLiteral("on the external trigger")
                                                            : QStringLiteral("free-running"));
  const bool busy = host_->jobs().busy();
  // True during Verify of a running card until STOP is pressed; false during a download, which
  // never sets read_only_job_.
  const bool stop_offered = busy && read_only_job_ && running && !stop_asked_->load();
  if (busy && !stop_offered) {
    const QString why = read_only_job_ || !running
                            ? QStringLiteral("RUN waits for %1").arg(busy_with_)
                            : QStringLiteral("STOP waits for %1: the card's library takes one call at a time; STOP is "
                                             "offered during Verify and Read from card").arg(busy_with_);
    state += QStringLiteral(" - ") + why;
    run_stop_->setToolTip(why);
  } else {
    run_stop_->setToolTip(running ? QStringLiteral("Stop %1's output").arg(where)
                                  : QStringLiteral("Start %1's output in the trigger mode beside").arg(where));
  }
  // A pending STOP keeps its own message on show while the job runs; once the job has ended the
  // normal state returns.
  if (!stop_asked_->load() || !busy) state_->setText(state);
  run_stop_->setEnabled(open && (!busy || stop_offered));
  card_box_->setEnabled(!busy);
  trigger_->setEnabled(open && !busy);
  // A soft trigger needs output that is running and waiting on the external source; in
  // free-running mode the button stays off.
  soft_trigger_->setEnabled(open && !busy && running && external);
}

}  // namespace kv6420::app
