// The Sequence page's channel source editor: the source of the selected
// channel cell (2047, values, a file or a shape), its parameters, and what
// the core resolves it to, drawn at once. An edit here is handed to the page
// as the segment's new content, for its undo stack.
#ifndef KV6420_APP_SEQUENCE_SOURCE_EDITOR_H
#define KV6420_APP_SEQUENCE_SOURCE_EDITOR_H

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <utility>
#include <vector>

#include "core/sequence.h"
#include "page_host.h"
#include "sequence_model.h"
#include "trace_view.h"

namespace kv6420::app {

class SequenceSourceEditor : public QGroupBox {
  Q_OBJECT

 public:
  SequenceSourceEditor(PageHost* host, const SequenceModel* model);

  // Shows the source of a segment's channel (1..8); channel 0: no channel
  // cell is selected.
  void ShowCell(int row, int channel);

 signals:
  // The segment at row with the source as edited; merge_key: steps of one
  // channel's parameters that undo as one.
  void edited(int row, const core::SequenceSegment& segment, const QString& what, int merge_key);

 private:
  void SourceEdited();
  // Each shape parameter of the core's table and the editor's box for it.
  std::vector<std::pair<const core::ShapeParameter*, QWidget*>> ShapeWidgets() const;
  QString SourceWhy(const core::SequenceSegment& segment, int channel, std::vector<uint16_t>* codes) const;

  PageHost* host_;
  const SequenceModel* model_;
  int row_ = -1, channel_ = 0;

  QLabel* source_where_;
  QComboBox* source_kind_;
  QStackedWidget* source_pages_;
  QComboBox* shape_kind_;
  QDoubleSpinBox* cycles_;
  QDoubleSpinBox* start_cycles_;
  QDoubleSpinBox* end_cycles_;
  QDoubleSpinBox* amplitude_;
  QDoubleSpinBox* offset_;
  QDoubleSpinBox* phase_;
  QDoubleSpinBox* duty_;
  QDoubleSpinBox* width_;
  QSpinBox* seed_;
  QLineEdit* file_path_;
  QSpinBox* file_channel_;
  QLabel* values_info_;
  TraceView* source_view_;
  QLabel* source_problem_;
  bool showing_source_ = false;  // filling the editor: its signals are not edits
};

}  // namespace kv6420::app

#endif
