// The selected segment's markers, one a row (sample, first, second), as
// other generators' marker editors have them. Each entry is kept as typed:
// one that is not a whole number is marked and changes nothing; ranges are
// the core's check, shown at the Markers cell and in the problem list.
#ifndef KV6420_APP_SEGMENT_MARKERS_EDITOR_H
#define KV6420_APP_SEGMENT_MARKERS_EDITOR_H

#include <QLabel>
#include <QTableWidget>
#include <QWidget>

#include "core/sequence.h"
#include "page_host.h"
#include "sequence_model.h"

namespace kv6420::app {

class SegmentMarkersEditor : public QWidget {
  Q_OBJECT

 public:
  SegmentMarkersEditor(PageHost* host, const SequenceModel* model);

  // Shows a segment's markers; a row out of range: none selected.
  void ShowRow(int row);
  QTableWidget* table() const { return table_; }

 signals:
  // The segment at row with the markers as edited.
  void edited(int row, const core::SequenceSegment& segment, const QString& what);

 private:
  // The entries as markers, when every one is a whole number.
  void Entered();
  void AddMarker();
  void RemoveMarkers();

  PageHost* host_;
  const SequenceModel* model_;
  int row_ = -1;
  std::vector<core::Marker> shown_;  // the markers the table was filled with
  QTableWidget* table_;
  QLabel* why_;
  bool showing_ = false;  // filling the table: its signals are not edits
};

}  // namespace kv6420::app

#endif
