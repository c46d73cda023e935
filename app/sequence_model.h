// The Sequence page's table: a core::Sequence as rows (one a segment) for
// Qt's model/view, so that a sequence of 32,768 segments opens at once and
// scrolls smoothly. Every change goes through the page's undo stack as one
// of the commands below; the model only shows the sequence and the
// validator's problems at their cells.
#ifndef KV6420_APP_SEQUENCE_MODEL_H
#define KV6420_APP_SEQUENCE_MODEL_H

#include <QAbstractTableModel>
#include <QUndoCommand>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/sequence.h"

namespace kv6420::app {

class SequenceModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    kName = 0,
    kSamples,
    kChannels,  // the channels' sources in one summary (the compact table)
    kChannel1,  // kChannel1 + c - 1 for channel c
    kRepeat = kChannel1 + core::kSequenceChannels,
    kTrigger,
    kNext,
    kLead,
    kTrail,
    kMarkers,
    kColumns
  };
  static int ChannelColumn(int channel) { return kChannel1 + channel - 1; }
  // The channel (1..8) a column shows, or 0.
  static int ColumnChannel(int column) {
    return column >= kChannel1 && column < kRepeat ? column - kChannel1 + 1 : 0;
  }

  explicit SequenceModel(QObject* parent = nullptr);

  // A new document (resets the view).
  void SetSequence(core::Sequence seq);
  const core::Sequence& sequence() const { return seq_; }
  const core::SequenceSegment& segment(int row) const { return seq_.segments[static_cast<size_t>(row)]; }

  // The validator's problems, placed at their cells (row, column); problems
  // of the sequence as a whole, or of a place no cell shows, stay unplaced.
  void SetProblems(std::vector<core::Problem> problems);
  const std::vector<core::Problem>& problems() const { return problems_; }
  int errors() const { return errors_; }
  // The problems at a cell (errors first).
  std::vector<const core::Problem*> ProblemsAt(int row, int column) const;
  // Where a problem is shown: row and column, or nullopt.
  std::optional<std::pair<int, int>> CellOf(const core::Problem& problem) const;

  // Edits, called by the undo commands only.
  void ReplaceSegment(int row, core::SequenceSegment segment);
  void InsertSegments(int row, std::vector<core::SequenceSegment> segments);
  std::vector<core::SequenceSegment> RemoveSegments(int row, int count);
  void MoveSegment(int from, int to);
  void SetClock(std::optional<int64_t> hz) { seq_.clock = hz; }

  // What a channel's source reads as in its cell: "sine 4 cyc", "values (64)",
  // "wave.csv ch 2", "" (2047).
  static QString SourceSummary(const core::ChannelSource& source);
  // A segment's named channels in one line: "1 sine x2 · 3 values (64)".
  static QString ChannelsSummary(const core::SequenceSegment& segment);
  // Markers as their cell shows them: "0:15/15, 64:1/0".
  static QString MarkersText(const std::vector<core::Marker>& markers);
  // Sample values as typed or pasted: codes separated by white space (a
  // column of numbers), or a spreadsheet's cells (tab-separated columns:
  // the first is taken, *columns says how many there were). Codes above
  // 4095 are kept for the check to name. False, and why, for text that is
  // not numbers; *bad is then the character range of the first bad item.
  static bool ParseValues(const QString& text, std::vector<uint16_t>* values, QString* why, int* columns = nullptr,
                          std::pair<int, int>* bad = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Typed values become an edit request (edited) that the page turns into
  // an undoable command; the model itself is not changed here.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 signals:
  // A cell was edited to this segment (row's new content), or refused with why.
  void edited(int row, const core::SequenceSegment& segment, const QString& what);
  void refused(const QString& why);

 private:
  void RebuildNames();

  core::Sequence seq_;
  std::vector<core::Problem> problems_;
  int errors_ = 0;
  std::map<std::pair<int, int>, std::vector<size_t>> at_;  // cell -> problem indices
  std::map<std::string, int> first_row_;                     // segment name -> its row; -1: several rows carry it
};

// The undoable edits.
class SegmentEdit : public QUndoCommand {
 public:
  // id: edits of one cell merge into one undo step when merge_key is equal.
  SegmentEdit(SequenceModel* model, int row, core::SequenceSegment after, const QString& what, int merge_key = -1);
  void undo() override;
  void redo() override;
  int id() const override { return merge_key_ < 0 ? -1 : 1; }
  bool mergeWith(const QUndoCommand* other) override;

 private:
  SequenceModel* model_;
  int row_;
  core::SequenceSegment before_, after_;
  int merge_key_;
};

class SegmentsInsert : public QUndoCommand {
 public:
  SegmentsInsert(SequenceModel* model, int row, std::vector<core::SequenceSegment> segments, const QString& what);
  void undo() override;
  void redo() override;

 private:
  SequenceModel* model_;
  int row_;
  std::vector<core::SequenceSegment> segments_;
};

class SegmentsRemove : public QUndoCommand {
 public:
  SegmentsRemove(SequenceModel* model, int row, int count);
  void undo() override;
  void redo() override;

 private:
  SequenceModel* model_;
  int row_, count_;
  std::vector<core::SequenceSegment> removed_;
};

class SegmentMove : public QUndoCommand {
 public:
  SegmentMove(SequenceModel* model, int from, int to);
  void undo() override;
  void redo() override;

 private:
  SequenceModel* model_;
  int from_, to_;
};

// The sequence's clock (none: the card's own).
class ClockEdit : public QUndoCommand {
 public:
  ClockEdit(SequenceModel* model, std::optional<int64_t> hz);
  void undo() override { model_->SetClock(before_); }
  void redo() override { model_->SetClock(after_); }

 private:
  SequenceModel* model_;
  std::optional<int64_t> before_, after_;
};

}  // namespace kv6420::app

#endif
