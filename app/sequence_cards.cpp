// The Sequence page's card jobs: download, update in place, verify and read
// back, on the selected card or, with "All open cards" ticked, on every open
// card as one group (channel c on the group's card ceil(c / 8)).
#include <QLocale>
#include <set>

#include "sequence_page.h"
#include "waveforms_page.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

// Fixed to English grouping, so 1234567 reads "1,234,567" whatever the system's locale is.
QString Thousands(int64_t v) { return QLocale(QLocale::English).toString(static_cast<qint64>(v)); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// "card 1's", "cards 1-2'".
QString Possessive(const std::vector<int32_t>& cards) { return cards.size() == 1 ? QStringLiteral("'s") : QStringLiteral("'"); }

}  // namespace

// {3} gives "card 3", {1, 2, 3} gives "cards 1-3" and {1, 3} gives "cards 1, 3". UpdateButtons,
// the job titles and the card bar use the same wording.
QString CardsText(const std::vector<int32_t>& cards) {
  if (cards.size() == 1) return QStringLiteral("card %1").arg(cards.front());
  bool run = cards.size() >= 2;
  // Only neighbours rising by exactly one make a range; {2, 1} is listed card by card, in the
  // order given.
  for (size_t i = 1; i < cards.size(); ++i) run = run && cards[i] == cards[i - 1] + 1;
  if (run) return QStringLiteral("cards %1-%2").arg(cards.front()).arg(cards.back());
  QStringList names;
  for (int32_t c : cards) names << QString::number(c);
  return QStringLiteral("cards ") + names.join(QStringLiteral(", "));
}

bool SequencePage::AllCards() const { return all_cards_->isChecked(); }

std::vector<int32_t> SequencePage::Cards() const {
  // The selected slot is returned without asking whether it is open, while the group holds open
  // slots only and can therefore be empty.
  if (!AllCards()) return {Slot()};
  return session_.OpenSlots();
}

// An empty shares_ means one card gets the whole sequence, and k is then ignored. resolved_ must
// hold a value in that case, and otherwise k must be below the number of shares.
const ResolvedSequence& SequencePage::Share(size_t k) const { return shares_.empty() ? *resolved_ : shares_[k]; }

std::vector<ResolvedSequence> SequencePage::Shares() const {
  if (!resolved_) return {};
  // Returned as copies in either case, so a job can keep them while the table is edited further.
  // Without group shares the result is a list of one.
  return shares_.empty() ? std::vector<ResolvedSequence>{*resolved_} : shares_;
}

// The first line is the outcome and the others become notes below it; status replaces the first
// line in the status bar when it is given. The empty line put in front separates this report from
// the last one in the log.
void SequencePage::Report(const QStringList& lines, bool ok, const QString& status) {
  if (lines.isEmpty()) return;
  host_->Log()->Append(QStringList{QString()} + lines);
  host_->SetStatus(status.isEmpty() ? lines.front() : status);
  results_->AddOutcome(lines.front(), ok);
  for (qsizetype i = 1; i < lines.size(); ++i) results_->AddNote(lines[i]);
}

void SequencePage::Failed(const QString& job, const QString& error) {
  results_->AddOutcome(QStringLiteral("%1 failed: %2").arg(job, error), false);
  host_->ShowError(error);
}

// What the card buttons offer: the download its problems, Update only the
// command-row fields that changed since the download to the same cards.
void SequencePage::UpdateButtons() {
  // Looked at only near the end: texts, tooltips and update_fields_ are kept current during a job
  // as well, and just the enabling is skipped.
  const bool busy = host_->jobs().busy();
  const int errors = model_->errors();
  // The download says what stands in its way.
  download_->setText(errors == 0 ? QStringLiteral("Download")
                                 : QStringLiteral("Download (%1 problem%2)").arg(errors).arg(errors == 1 ? "" : "s"));
  const std::vector<int32_t> cards = Cards();
  const QString where = CardsText(cards);
  download_->setToolTip(errors == 0 ? QStringLiteral("Write the whole sequence to %1").arg(where)
                                    : QStringLiteral("Mend the marked cells first (see the list under the table)"));

  // Update: only the fields the command rows carry changed since the
  // download to these cards.
  update_fields_.clear();
  QString why;
  // The lists must be equal in content and order, because downloaded_->resolved[k] is the share
  // sent to cards[k]. The next test makes sure that in group mode the present shares were also
  // worked out for these cards.
  if (!downloaded_ || downloaded_->cards != cards) {
    why = QStringLiteral("Nothing downloaded to %1 from this page yet").arg(where);
  } else if (!resolved_ || (AllCards() && checked_for_ != cards)) {
    why = QStringLiteral("The sequence has problems");
  } else {
    // Many segments may differ in the same field; the set names it once and sorts, so changes to
    // next in five segments and to repeat in one read "next, repeat".
    std::set<QString> fields;
    QString other;
    for (size_t k = 0; other.isEmpty() && k < cards.size(); ++k) {
      const std::vector<ResolvedSegment>& a = downloaded_->resolved[k].segments;
      const std::vector<ResolvedSegment>& b = Share(k).segments;
      // Setting other here also keeps the loop below from running, which indexes both lists with
      // the same i.
      if (a.size() != b.size()) other = QStringLiteral("the number of segments");
      for (size_t i = 0; other.isEmpty() && i < a.size(); ++i) {
        const ResolvedSegment &x = a[i], &y = b[i];
        // The first difference of this kind settles it, since a full download is needed whatever
        // else changed. The three tests after the chain are separate ifs, so one segment can add
        // several fields.
        if (x.samples != y.samples) other = QStringLiteral("samples");
        else if (x.channels != y.channels) other = QStringLiteral("channel data");
        else if (x.lead != y.lead || x.trail != y.trail) other = QStringLiteral("lead or trail");
        else if (x.markers != y.markers) other = QStringLiteral("markers");
        if (x.repeat != y.repeat) fields.insert(QStringLiteral("repeat"));
        if (x.trigger != y.trigger) fields.insert(QStringLiteral("trigger"));
        if (x.next != y.next) fields.insert(QStringLiteral("next"));
      }
    }
    if (!other.isEmpty()) why = QStringLiteral("%1 changed since the download: a full download is needed").arg(other);
    else if (fields.empty()) why = QStringLiteral("Nothing changed since the download to %1").arg(where);
    else update_fields_ = QStringList(fields.begin(), fields.end()).join(QStringLiteral(", "));
  }
  update_->setText(update_fields_.isEmpty() ? QStringLiteral("Update") : QStringLiteral("Update (%1)").arg(update_fields_));
  update_->setToolTip(update_fields_.isEmpty() ? why
                                               : QStringLiteral("Rewrite only the command rows on %1: %2 changed")
                                                     .arg(where)
                                                     .arg(update_fields_));
  if (busy) return;  // the job's end gives the card controls back, then this runs again
  download_->setEnabled(errors == 0);
  update_->setEnabled(!update_fields_.isEmpty());
  // Needs a sequence without problems but no earlier download from this page, so a card loaded
  // some other way can be compared too.
  verify_->setEnabled(resolved_.has_value());
  read_->setEnabled(true);
}

void SequencePage::Download() {
  // Checked already unless an edit is still waiting for its check.
  if (check_timer_.isActive()) CheckNow();
  if (!resolved_) {
    host_->SetStatus(QStringLiteral("Not downloaded: %1 problem(s) in the sequence").arg(model_->errors()));
    return;
  }
  // The job works on copies taken here, so edits made while it runs do not reach it. The
  // single-card load gets the resolved sequence, the group load the whole one together with the
  // card list.
  const bool group = AllCards();
  auto seq = std::make_shared<const ResolvedSequence>(*resolved_);
  auto whole = std::make_shared<const Sequence>(model_->sequence());
  auto shares = std::make_shared<const std::vector<ResolvedSequence>>(Shares());
  // Written by the worker and read by the completion function; shared ownership keeps it alive
  // until both are done with it.
  auto result = std::make_shared<SequenceLoad>();
  const std::vector<int32_t> cards = Cards();
  const QString where = CardsText(cards);
  const QString name = doc_title_;
  // Set before Start, so it has to be put back in two places: by the completion function, or after
  // Start when the job was not accepted.
  SetCaption(download_, QStringLiteral("LOADING"), kRed);
  const QString job = QStringLiteral("Download of %1 to %2").arg(name, where);
  const bool started = host_->jobs().Start(
      job,
      [this, seq, whole, result, cards, group](const CardJobs::Progress& progress) {
        // The load stops on its own between blocks when cancelled, and says so.
        auto report = [&progress](int64_t done, int64_t total) { if (!progress.cancelled()) progress(done, total); };
        // A load stopped this way comes back with an empty error and result->cancelled set, so the
        // completion function can still tell how many words were written.
        auto cancel = [&progress] { return progress.cancelled(); };
        *result = group ? session_.LoadGroupSequence(cards, *whole, report, cancel)
                        : session_.LoadSequence(cards.front(), *seq, report, cancel);
      },
      [this, seq, shares, result, cards, where, name, job](const QString& error) {
        SetCaption(download_, QStringLiteral("Download"), kBlack);
        if (!error.isEmpty()) {
          // After a failed load the card's contents no longer match any known sequence. With
          // downloaded_ gone, Update stays off until a full download succeeds; a cancelled load is
          // treated the same way.
          downloaded_.reset();
          UpdateButtons();
          Failed(job, error);
          return;
        }
        QString line;
        if (result->cancelled) {
          downloaded_.reset();
          line = QStringLiteral("Sequence download to %1 cancelled: %2 of %3 words written; the card%4 stopped")
                     .arg(where)
                     .arg(Thousands(result->written), Thousands(result->words))
                     .arg(cards.size() == 1 ? QStringLiteral(" is") : QStringLiteral("s are"));
        } else {
          // Stores the shares as they were sent, not as the table stands now, so edits made during
          // the download show up as changes in UpdateButtons.
          downloaded_ = Downloaded{cards, *shares};
          line = QStringLiteral("Sequence %1 downloaded to %2: %3 segments, %4 words")
                     .arg(name)
                     .arg(where)
                     .arg(Thousands(static_cast<int64_t>(seq->segments.size())), Thousands(result->written));
        }
        QStringList lines{line};
        for (const Problem& w : result->warnings) lines << Q(w.Text());
        Report(lines, !result->cancelled);
        // The host hears of complete downloads only, and gets the same read-only shares without
        // another copy.
        if (!result->cancelled) host_->SequenceDownloaded(std::make_shared<const SentSequence>(SentSequence{name, cards, shares}));
        UpdateButtons();
      },
      true);
  if (!started) SetCaption(download_, QStringLiteral("Download"), kBlack);
}

void SequencePage::Update() {
  CheckNow();
  // Tested after CheckNow, because the check may have found problems in an edit made since the
  // button was enabled.
  if (!resolved_ || update_fields_.isEmpty()) return;
  const bool group = AllCards();
  auto seq = std::make_shared<const ResolvedSequence>(*resolved_);
  auto whole = std::make_shared<const Sequence>(model_->sequence());
  auto shares = std::make_shared<const std::vector<ResolvedSequence>>(Shares());
  auto result = std::make_shared<SequenceUpdate>();
  const std::vector<int32_t> cards = Cards();
  const QString where = CardsText(cards);
  // UpdateButtons rebuilds update_fields_ whenever it runs, also during the job, so the title and
  // the closing message use this copy.
  const QString fields = update_fields_;
  const QString job = QStringLiteral("Update of %1 on %2").arg(fields, where);
  const QString name = doc_title_;
  host_->jobs().Start(
      job,
      [this, seq, whole, result, cards, group](const CardJobs::Progress& progress) {
        // A few command rows: no step to stop at, so the job runs to its end.
        progress(0, 1);
        *result = group ? session_.UpdateGroupSequence(cards, *whole) : session_.UpdateSequence(cards.front(), *seq);
        progress(1, 1);
      },
      [this, shares, result, cards, where, fields, job, name](const QString& error) {
        // downloaded_ is left as it was, so the comparison still finds the same fields changed and
        // Update can be tried again.
        if (!error.isEmpty()) {
          UpdateButtons();
          Failed(job, error);
          return;
        }
        QString line = QStringLiteral("Sequence updated on %1 (%2): %3 segments, %4 words written")
                           .arg(where)
                           .arg(fields)
                           .arg(result->segments)
                           .arg(Thousands(result->words_written));
        // Only a clean read-back makes the new shares the base for later comparisons. After a
        // mismatch the old base stays, and the fields are offered again.
        if (result->ok()) {
          downloaded_ = Downloaded{cards, *shares};
          line += QStringLiteral(", read back as written");
        } else {
          line += QStringLiteral(", %1 words do not read back as written").arg(Thousands(result->mismatches));
        }
        Report({line}, result->ok());
        if (result->ok()) host_->SequenceDownloaded(std::make_shared<const SentSequence>(SentSequence{name, cards, shares}));
        UpdateButtons();
      });
}

void SequencePage::Verify() {
  CheckNow();
  // The check above may have cleared resolved_, and it is dereferenced just below.
  if (!resolved_) return;
  const bool group = AllCards();
  auto seq = std::make_shared<const ResolvedSequence>(*resolved_);
  auto whole = std::make_shared<const Sequence>(model_->sequence());
  auto result = std::make_shared<SequenceVerify>();
  const std::vector<int32_t> cards = Cards();
  const QString where = CardsText(cards);
  const QString job = QStringLiteral("Verify against %1").arg(where);
  // Only reads: STOP stays offered, and the job stops the card between reads.
  std::function<void()> stop_if_asked = card_bar_->ReadOnlyJobBegins();
  host_->jobs().Start(
      job,
      [this, seq, whole, result, cards, group, stop_if_asked](const CardJobs::Progress& progress) {
        // The session reports its progress through this function, which gives the STOP check its
        // regular turn; it goes before progress, so a waiting request is served first.
        auto report = [&progress, &stop_if_asked](int64_t done, int64_t total) {
          stop_if_asked();
          progress(done, total);
        };
        *result = group ? session_.VerifyGroupSequence(cards, *whole, report)
                        : session_.VerifySequence(cards.front(), *seq, report);
      },
      [this, result, where, job](const QString& error) {
        // A cancel arrives as an error with this text, so it has to be told apart before the
        // general test, which would show it as a failure.
        if (error == CardJobs::CancelledText()) {
          Report({QStringLiteral("%1 cancelled").arg(job)}, false);
          return;
        }
        if (!error.isEmpty()) {
          Failed(job, error);
          return;
        }
        QString line = result->ok() ? QStringLiteral("Verify, %1: %2 words as the sequence").arg(where).arg(Thousands(result->compared))
                                    : QStringLiteral("Verify, %1: %2 of %3 words differ")
                                          .arg(where)
                                          .arg(Thousands(result->differences), Thousands(result->compared));
        // first holds only the leading differences: 250 found with 100 listed leaves 150 for the
        // closing line.
        const int64_t more = result->differences - static_cast<int64_t>(result->first.size());
        // The log in address order, each line as the core words it (its word number included).
        QStringList lines{QString(), line};
        for (const SequenceDifference& d : result->first) lines << QStringLiteral("  ") + Q(d.text);
        if (more > 0) lines << QStringLiteral("  ... and %1 more").arg(Thousands(more));
        // Written out here instead of through Report, because the results list takes the
        // differences themselves and not their text lines.
        host_->Log()->Append(lines);
        host_->SetStatus(result->ok() ? line : line + QStringLiteral(" (the first are listed on the page)"));
        results_->AddOutcome(line, result->ok());
        results_->AddDifferences(result->first, more);
      },
      true);
}

void SequencePage::ReadFromCard() {
  // Asked before anything else happens, since the sequence read will replace the one in the table;
  // a refusal leaves both table and card alone.
  if (!MayDropEdits(QStringLiteral("reading %1").arg(CardsText(Cards())))) return;
  const bool group = AllCards();
  auto result = std::make_shared<SequenceReadBack>();
  const std::vector<int32_t> cards = Cards();
  const QString where = CardsText(cards);
  SetCaption(read_, QStringLiteral("READING"), kRed);
  const QString job = QStringLiteral("Read of %1%2 program").arg(where, Possessive(cards));
  std::function<void()> stop_if_asked = card_bar_->ReadOnlyJobBegins();
  const bool started = host_->jobs().Start(
      job,
      [this, result, cards, group, stop_if_asked](const CardJobs::Progress& progress) {
        // The same wrapper as in Verify: a STOP asked for during the read is carried out on the
        // worker, between two library calls.
        auto report = [&progress, &stop_if_asked](int64_t done, int64_t total) {
          stop_if_asked();
          progress(done, total);
        };
        *result = group ? session_.ReadGroupSequence(cards, -1, report) : session_.ReadSequence(cards.front(), -1, report);
      },
      [this, result, where, cards, job](const QString& error) {
        // Comes before the outcome is looked at, so the caption is restored after a cancel, an
        // error and a success alike.
        SetCaption(read_, QStringLiteral("Read from card"), kBlack);
        if (error == CardJobs::CancelledText()) {
          Report({QStringLiteral("%1 cancelled: the table is as it was").arg(job)}, false);
          return;
        }
        if (!error.isEmpty()) {
          Failed(job, error);
          return;
        }
        // Put together before OpenSequence, which is handed the sequence by move; the segment
        // count could not be relied on afterwards. The word count and the notes are not moved and
        // can still be read below.
        const QString line = QStringLiteral("Read %1%2 program: %3 segments, %4 words")
                                 .arg(where, Possessive(cards))
                                 .arg(Thousands(static_cast<int64_t>(result->sequence.segments.size())), Thousands(result->words));
        OpenSequence(std::move(result->sequence), QString(), where);
        QStringList lines{line};
        for (const Problem& n : result->notes) lines << Q(n.Text());
        Report(lines, true);
      },
      true);
  // When the job was not accepted the completion function does not restore the caption, so it is
  // done here.
  if (!started) SetCaption(read_, QStringLiteral("Read from card"), kBlack);
}

}  // namespace kv6420::app
