/*
 * Keeps a table of one segment's markers and turns what the user types into edited signals.
 * ShowRow fills the table from the model; after that each change by the user, an added row or a
 * removed row goes through Entered, which reads the whole table again. The model is const here, so
 * the receiver of edited has to store the new segment. Code that changes table cells itself sets
 * showing_ around the change, or its own itemChanged signals would come back as edits.
 */
#include "segment_markers_editor.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>
#include <set>

#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

const QColor kBadEntry(255, 205, 205);
const char* const kColumns[] = {"sample", "first", "second"};

}  // namespace

SegmentMarkersEditor::SegmentMarkersEditor(PageHost* host, const SequenceModel* model) : host_(host), model_(model) {
  setObjectName(QStringLiteral("SegmentMarkers_Editor"));
  table_ = Named(new QTableWidget(0, 3), "SegmentMarkers_Table");
  table_->setHorizontalHeaderLabels({QStringLiteral("Sample"), QStringLiteral("First"), QStringLiteral("Second")});
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->setToolTip(QStringLiteral("Sample: where in the segment (its data row holds the marker); first and second: "
                                    "the two marker nibbles, 0 to 15"));
  why_ = Named(new QLabel, "SegmentMarkers_Label");
  why_->setWordWrap(true);
  auto* add = Named(new QPushButton(QStringLiteral("Add marker")), "SegmentMarkersAdd_Button");
  auto* remove = Named(new QPushButton(QStringLiteral("Remove")), "SegmentMarkersRemove_Button");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(add);
  buttons->addWidget(remove);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(table_, 1);
  layout->addWidget(why_);
  layout->addLayout(buttons);
  // itemChanged also fires for items set by code, so showing_ is tested before an entry is
  // handled.
  connect(table_, &QTableWidget::itemChanged, this, [this] {
    if (!showing_) host_->Handle(false, [this] { Entered(); });
  });
  connect(add, &QPushButton::clicked, this, [this] { host_->Handle(false, [this] { AddMarker(); }); });
  connect(remove, &QPushButton::clicked, this, [this] { host_->Handle(false, [this] { RemoveMarkers(); }); });
}

void SegmentMarkersEditor::ShowRow(int row) {
  // Every row outside the model becomes -1, the one value for no selection that the other methods
  // test for with row_ < 0.
  if (row < 0 || row >= model_->rowCount()) row = -1;
  // Entries not taken yet stay while the segment's markers are as they were.
  if (row >= 0 && row == row_ && !why_->text().isEmpty() && model_->segment(row).markers == shown_) return;
  row_ = row;
  setEnabled(row_ >= 0);
  // A copy, not a reference: a later ShowRow for the same row compares the model with it to tell
  // whether the markers changed underneath a rejected entry.
  shown_ = row_ >= 0 ? model_->segment(row_).markers : std::vector<Marker>();
  showing_ = true;
  // Going through zero rows deletes the old items together with their red background and tooltips,
  // so no mark from a former segment remains.
  table_->setRowCount(0);
  why_->clear();
  if (row_ >= 0) {
    const std::vector<Marker>& markers = model_->segment(row_).markers;
    table_->setRowCount(static_cast<int>(markers.size()));
    for (int r = 0; r < table_->rowCount(); ++r) {
      const Marker& m = markers[static_cast<size_t>(r)];
      const qint64 values[] = {m.sample, m.first, m.second};
      for (int c = 0; c < 3; ++c) table_->setItem(r, c, new QTableWidgetItem(QString::number(values[c])));
    }
  }
  showing_ = false;
}

void SegmentMarkersEditor::Entered() {
  if (row_ < 0) return;
  std::vector<Marker> markers;
  QStringList bad;
  // setBackground and setToolTip emit itemChanged as well; without the guard Entered would call
  // itself for each cell it marks.
  showing_ = true;
  for (int r = 0; r < table_->rowCount(); ++r) {
    qint64 values[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c) {
      QTableWidgetItem* item = table_->item(r, c);
      const QString text = item != nullptr ? item->text().trimmed() : QString();
      bool ok = false;
      // An empty or missing cell fails here just as "1.5" or "abc" does; spaces around a number
      // were trimmed above and do no harm.
      values[c] = text.toLongLong(&ok);
      if (item != nullptr) {
        // Kept as typed and marked; the range is the core's to judge.
        item->setBackground(ok ? QBrush() : QBrush(kBadEntry));
        item->setToolTip(ok ? QString() : QStringLiteral("\"%1\" is not a whole number").arg(text));
      }
      if (!ok) bad << QStringLiteral("marker %1, %2: \"%3\"").arg(r + 1).arg(QLatin1String(kColumns[c]), text);
    }
    markers.push_back({values[0], static_cast<int>(values[1]), static_cast<int>(values[2])});
  }
  showing_ = false;
  // One bad cell holds back the whole table, good rows included, because the segment's markers are
  // replaced as one list. The text left in why_ also tells ShowRow that there are entries to keep.
  if (!bad.isEmpty()) {
    const QString text = QStringLiteral("Not a whole number, so not taken: %1").arg(bad.join(QStringLiteral("; ")));
    why_->setText(text);
    host_->SetStatus(text);
    return;
  }
  why_->clear();
  SequenceSegment s = model_->segment(row_);
  // Typing "07" over 7 parses to the same marker, so no edit is sent for it.
  if (s.markers == markers) return;
  s.markers = std::move(markers);
  emit edited(row_, s, QStringLiteral("Markers"));
}

void SegmentMarkersEditor::AddMarker() {
  if (row_ < 0) return;
  // After the last one: the next sample row, both nibbles set.
  const int r = table_->rowCount();
  // With 10 in the last row the new marker gets 12. An empty table starts at 0, and a last cell
  // that is not a number reads as 0 and gives 2.
  const qint64 after = r == 0 ? 0 : table_->item(r - 1, 0) ? table_->item(r - 1, 0)->text().toLongLong() + 2 : 0;
  showing_ = true;
  table_->setRowCount(r + 1);
  table_->setItem(r, 0, new QTableWidgetItem(QString::number(after)));
  table_->setItem(r, 1, new QTableWidgetItem(QStringLiteral("15")));
  table_->setItem(r, 2, new QTableWidgetItem(QStringLiteral("15")));
  showing_ = false;
  // The guard kept the new items' signals out, so the table is taken here once, with the row
  // complete.
  Entered();
}

void SegmentMarkersEditor::RemoveMarkers() {
  // The selection lists cells, not rows: three selected cells of row 2 must remove that row once,
  // so the set drops duplicates and sorts.
  std::set<int> rows;
  for (const QModelIndex& i : table_->selectionModel()->selectedIndexes()) rows.insert(i.row());
  if (rows.empty() && table_->currentRow() >= 0) rows.insert(table_->currentRow());
  if (rows.empty()) return;
  showing_ = true;
  // From the bottom up, since each removal shifts the rows below it: taking row 1 first would turn
  // row 3 into row 2.
  for (auto r = rows.rbegin(); r != rows.rend(); ++r) table_->removeRow(*r);
  showing_ = false;
  Entered();
}

}  // namespace kv6420::app
