// The Sequence page's table of segments. Compact by default, so that every
// column of an eight-channel sequence fits a 1024-pixel screen beside the
// segment's details: the eight sources stand in one Channels summary, each
// edited in the details; the channel columns can be shown instead. Next is
// picked from the segments' names (or typed, for one not made yet). The
// column widths and the choice of columns are remembered.
#ifndef KV6420_APP_SEQUENCE_TABLE_H
#define KV6420_APP_SEQUENCE_TABLE_H

#include <QStyledItemDelegate>
#include <QTableView>
#include <array>

#include "sequence_model.h"

namespace kv6420::app {

// Next as a drop-down of the segment names, editable.
class NextDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
};

class SequenceTable : public QTableView {
  Q_OBJECT

 public:
  explicit SequenceTable(SequenceModel* model);
  ~SequenceTable() override;

  // The eight channel columns instead of the Channels summary.
  void ShowChannelColumns(bool shown);
  bool channelColumns() const { return channel_columns_; }

 private:
  void SaveLayout() const;

  SequenceModel* model_;
  bool channel_columns_ = false;
  std::array<int, SequenceModel::kColumns> widths_{};  // each column's width when last shown
};

}  // namespace kv6420::app

#endif
