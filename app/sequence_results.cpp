/*
 * Fills a list with time-stamped outcome lines, indented notes and difference lines, and turns a
 * click on a difference into a signal. A difference line carries its place as item data under the
 * roles below, and the click handler reads it back from there, so the list keeps no link to the
 * differences it was built from. The Add methods append at the bottom and then drop lines from the
 * top, so the newest lines are the ones that stay.
 */
#include "sequence_results.h"

#include <QHBoxLayout>
#include <QTime>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

// Lines kept: the oldest go first.
constexpr int kKeptLines = 500;

// A line without kSegment data is plain text: the click handler tests that role alone, so kChannel
// and kSample must be set along with it.
enum Role { kSegment = Qt::UserRole, kChannel, kSample };

}  // namespace

SequenceResults::SequenceResults() {
  setObjectName(QStringLiteral("SequenceResults"));
  list_ = Named(new QListWidget, "SequenceResults_List");
  list_->setWordWrap(false);
  list_->setToolTip(QStringLiteral("Click a difference to select its segment and channel"));
  // A few lines high: the table above keeps most of its rows.
  list_->setMaximumHeight(6 * list_->fontMetrics().height() + 6);
  summary_ = Named(new QLabel(QStringLiteral("Results")), "SequenceResults_Label");
  auto* clear = Named(new QPushButton(QStringLiteral("Clear")), "SequenceResultsClear_Button");
  clear->setFixedWidth(clear->fontMetrics().horizontalAdvance(clear->text()) + 18);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(0, 0, 0, 0);
  head->addWidget(summary_, 1);
  head->addWidget(clear);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addLayout(head);
  layout->addWidget(list_, 1);
  // Out of the way until there is something to show: the table and the
  // preview keep the page's height.
  setVisible(false);
  connect(clear, &QPushButton::clicked, this, [this] {
    list_->clear();
    setVisible(false);
  });
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const QVariant segment = item->data(kSegment);
    if (segment.isValid())
      emit differenceClicked(segment.toInt(), item->data(kChannel).toInt(), item->data(kSample).toLongLong());
  });
}

// Shows the widget, which AddNote and AddDifferences do not, so it has to come before them for
// their lines to be seen.
void SequenceResults::AddOutcome(const QString& line, bool ok) {
  auto* item = new QListWidgetItem(QStringLiteral("%1  %2").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), line));
  QFont bold = list_->font();
  bold.setBold(true);
  item->setFont(bold);
  if (!ok) item->setForeground(QColor(190, 0, 0));
  list_->addItem(item);
  setVisible(true);
  while (list_->count() > kKeptLines) delete list_->takeItem(0);
  // The item outlives the trimming above, being the last line while lines are taken from the top.
  list_->scrollToItem(item);
}

void SequenceResults::AddNote(const QString& line) {
  list_->addItem(QStringLiteral("    ") + line);
  while (list_->count() > kKeptLines) delete list_->takeItem(0);
}

void SequenceResults::AddDifferences(const std::vector<SequenceDifference>& first, int64_t more) {
  // The memory's order mixes channels row by row: sorted, a channel's
  // samples read in order.
  std::vector<const SequenceDifference*> sorted;
  for (const SequenceDifference& d : first) sorted.push_back(&d);
  // Words outside the channel data get channel 0 and sample -1 and so come first in their segment:
  // in segment 2 such a word sorts as (2, 0, -1, word), and sample 0 of channel 1 as (2, 1, 0,
  // word). The word number breaks ties.
  auto key = [](const SequenceDifference* d) {
    const bool data = d->place.part == WordPlace::Part::kData;
    return std::make_tuple(d->place.segment, data ? d->place.channel : 0, data ? d->place.sample : -1, d->word);
  };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto* a, const auto* b) { return key(a) < key(b); });
  QListWidgetItem* last = nullptr;
  for (const SequenceDifference* d : sorted) {
    last = new QListWidgetItem(QStringLiteral("    ") + QString::fromStdString(d->text));
    if (d->place.segment >= 0) {
      const bool data = d->place.part == WordPlace::Part::kData;
      last->setData(kSegment, d->place.segment);
      last->setData(kChannel, data ? d->place.channel : 0);
      last->setData(kSample, static_cast<qlonglong>(data ? d->place.sample : -1));
    }
    list_->addItem(last);
  }
  // The closing line gets no place data, so a click on it does nothing.
  if (more > 0) {
    last = new QListWidgetItem(QStringLiteral("    ... and %1 more").arg(QLocale(QLocale::English).toString(static_cast<qlonglong>(more))));
    list_->addItem(last);
  }
  while (list_->count() > kKeptLines) delete list_->takeItem(0);
  if (last) list_->scrollToItem(last);
}

}  // namespace kv6420::app
