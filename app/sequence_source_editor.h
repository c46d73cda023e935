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
#include <QPlainTextEdit>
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

  // Shows the source of a segment's channel (1..8); channel 0: the channel
  // picked in the editor. A row out of range: no segment selected.
  void ShowCell(int row, int channel);
  int channel() const { return channel_; }
  // Text pasted onto the shown channel: into the values box, then used as
  // its samples as when typed there.
  void PasteValues(const QString& text);

 signals:
  // The segment at row with the source as edited; merge_key: steps of one
  // channel's parameters that undo as one.
  void edited(int row, const core::SequenceSegment& segment, const QString& what, int merge_key);

 private:
  void SourceEdited();
  // The kind box picked: a file source asks for its file first.
  void KindPicked();
  // A file chosen in the file dialog, into the path box; false: none chosen.
  bool PickFile();
  // The values box's text as the channel's samples.
  void UseTypedValues();
  // Each shape parameter of the core's table and the editor's box for it.
  std::vector<std::pair<const core::ShapeParameter*, QWidget*>> ShapeWidgets() const;
  // The errors of the channel's source checked alone, and what to draw:
  // the resolved samples, or with errors what the source holds.
  int SourceProblems(const core::SequenceSegment& segment, int channel, std::vector<uint16_t>* codes) const;

  // The most values listed in the values box.
  static constexpr size_t kListedValues = 65536;

  PageHost* host_;
  const SequenceModel* model_;
  int row_ = -1, channel_ = 0;

  QLabel* source_where_;
  QComboBox* channel_box_;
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
  QPlainTextEdit* values_edit_;
  QLabel* values_info_;
  std::vector<uint16_t> shown_values_;  // the values the box was filled with
  TraceView* source_view_;
  QLabel* source_problem_;
  bool showing_source_ = false;  // filling the editor: its signals are not edits
};

}  // namespace kv6420::app

#endif
