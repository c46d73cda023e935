/*
 * Sets up the segment table's view and the drop-down editor of its Next column. An edit runs from
 * createEditor, which lists the names currently in the model, through setEditorData to
 * setModelData, which hands the box's text back to the model. Column widths are collected in
 * widths_ as the header reports them, and are written to QSettings with the choice of columns when
 * the table is destroyed, to be read back by the next constructor.
 */
#include "sequence_table.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QSettings>

#include "core/card_rules.h"

namespace kv6420::app {
namespace {

const char kWidthsKey[] = "sequence/columnWidths";
const char kChannelColumnsKey[] = "sequence/channelColumns";

}  // namespace

QWidget* NextDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  auto* box = new QComboBox(parent);
  box->setObjectName(QStringLiteral("SequenceNext_ComboBox"));
  box->setEditable(true);
  box->setInsertPolicy(QComboBox::NoInsert);
  // The names of the segments; "" for the following segment (the default).
  box->addItem(QString());
  box->setItemData(0, QStringLiteral("the following segment"), Qt::ToolTipRole);
  // The cast needs the view to sit directly on a SequenceModel; a proxy model in between would
  // make it invalid.
  const auto* model = static_cast<const SequenceModel*>(index.model());
  for (const core::SequenceSegment& s : model->sequence().segments) box->addItem(QString::fromStdString(s.name));
  box->lineEdit()->setPlaceholderText(QStringLiteral("the following one"));
  // A name picked from the list is taken at once, as typed text is on Enter.
  auto* self = const_cast<NextDelegate*>(this);
  connect(box, &QComboBox::activated, self, [self, box] {
    // Commit comes before close, since setModelData still has to read the text from the open box.
    emit self->commitData(box);
    emit self->closeEditor(box);
  });
  return box;
}

void NextDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* box = static_cast<QComboBox*>(editor);
  const QString next = index.data(Qt::EditRole).toString();
  // An empty Next matches item 0. The edit text is set last because setCurrentIndex overwrites it.
  const int i = box->findText(next, Qt::MatchExactly);
  if (i >= 0) box->setCurrentIndex(i);
  box->setEditText(next);  // a name no segment has yet stays as typed
}

void NextDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  model->setData(index, static_cast<QComboBox*>(editor)->currentText(), Qt::EditRole);
}

SequenceTable::SequenceTable(SequenceModel* model) : model_(model) {
  setObjectName(QStringLiteral("Sequence_Table"));
  setModel(model);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  // The view does not take ownership of a delegate, so the table is made its parent.
  setItemDelegateForColumn(SequenceModel::kNext, new NextDelegate(this));
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Fixed row heights and column widths: nothing is measured per row, so
  // 32,768 segments open and scroll as fast as eight.
  QHeaderView* rows = verticalHeader();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setDefaultSectionSize(fontMetrics().height() + 6);
  rows->setMinimumWidth(fontMetrics().horizontalAdvance(QString::number(core::rules::kSegments.max)) + 8);
  QHeaderView* columns = horizontalHeader();
  columns->setSectionResizeMode(QHeaderView::Interactive);
  columns->setStretchLastSection(true);
  // In digits: the compact set takes about 70, which fits beside the
  // details on a 1024-pixel screen.
  const int chars[SequenceModel::kColumns] = {9, 7, 12, 10, 10, 10, 10, 10, 10, 10, 10, 10, 6, 9, 5, 5, 8};
  const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
  // Connected before the widths are set below, so that those reach widths_ too. Hiding a column
  // reports width 0, which is skipped to keep its last visible width.
  connect(columns, &QHeaderView::sectionResized, this, [this](int c, int, int width) {
    if (width > 0 && c >= 0 && c < SequenceModel::kColumns) widths_[static_cast<size_t>(c)] = width;
  });
  const QList<QVariant> saved = QSettings().value(QLatin1String(kWidthsKey)).toList();
  for (int c = 0; c < SequenceModel::kColumns; ++c) {
    // A saved list of another length is ignored whole, and an entry under 20 pixels falls back
    // alone: 9 digits of 7 pixels give 9 * 7 + 8 = 71.
    const int width = saved.size() == SequenceModel::kColumns ? saved[c].toInt() : 0;
    setColumnWidth(c, width >= 20 ? width : chars[c] * digit + 8);
  }
  // Hiding comes after the widths, because a hidden column's new width is not signalled.
  ShowChannelColumns(QSettings().value(QLatin1String(kChannelColumnsKey), false).toBool());
}

SequenceTable::~SequenceTable() { SaveLayout(); }

void SequenceTable::SaveLayout() const {
  QList<QVariant> widths;
  for (int w : widths_) widths << w;
  QSettings settings;
  settings.setValue(QLatin1String(kWidthsKey), widths);
  settings.setValue(QLatin1String(kChannelColumnsKey), channel_columns_);
}

void SequenceTable::ShowChannelColumns(bool shown) {
  channel_columns_ = shown;
  setColumnHidden(SequenceModel::kChannels, shown);
  for (int c = 1; c <= core::kSequenceChannels; ++c) setColumnHidden(SequenceModel::ChannelColumn(c), !shown);
}

}  // namespace kv6420::app
