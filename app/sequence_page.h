// The Sequence page: the card's program as a table of segments, built and
// changed on screen, checked cell by cell by the core's validator as it is
// edited (with undo and redo), previewed by the core's model of the
// sequencer, and downloaded, updated in place, verified and read back as
// worker jobs. The page translates widgets to core calls and results to
// widgets; the sequence, its rules, its image and its preview are the core's.
#ifndef KV6420_APP_SEQUENCE_PAGE_H
#define KV6420_APP_SEQUENCE_PAGE_H

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QUndoStack>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>

#include "core/sequence.h"
#include "core/session.h"
#include "sequence_model.h"
#include "trace_view.h"

namespace kv6420::app {

class TForm1;

// "card 2", "cards 1-4", "cards 1, 3": the cards a job works on, for its captions.
QString CardsText(const std::vector<int32_t>& cards);

// The segments as blocks in play order, under the preview and on its scale:
// repeat counts written on them, trigger waits hatched.
class PlayStrip : public QWidget {
  Q_OBJECT

 public:
  explicit PlayStrip(const TraceView* view);
  void Set(const core::Rendering& rendering);
  void Clear();

  struct Block {
    int64_t first = 0, last = 0;  // output samples [first, last)
    int segment = -1;
    int plays = 1;                // times played inside the block
    std::vector<std::pair<int64_t, int64_t>> waits;  // trigger waits inside it
  };
  const std::vector<Block>& blocks() const { return blocks_; }

 signals:
  void segmentClicked(int segment);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  const TraceView* view_;
  std::vector<Block> blocks_;
  std::vector<std::string> names_;
  int64_t samples_ = 0;
};

class SequencePage : public QWidget {
  Q_OBJECT

 public:
  SequencePage(TForm1* form, core::Session& session);
  // The undo stack's last signals (it clears itself) reach nothing of the page.
  ~SequencePage() override { disconnect(&undo_, nullptr, this, nullptr); }

  // Opens a sequence as a new document (Open, Read from card, Edit as sequence).
  void OpenSequence(core::Sequence seq, const QString& path, const QString& title);
  // True when the table holds no unsaved edits, or the user agrees to lose them.
  bool MayReplaceTable();
  void OpenFile(const QString& path);
  bool Save(const QString& path);

  SequenceModel* model() const { return model_; }
  QUndoStack* undoStack() const { return &undo_; }
  // Runs the check (and the preview) now rather than after the edit pause.
  void CheckNow();
  // What Update would change ("repeat, next"), empty when it cannot.
  QString UpdateFields() const { return update_fields_; }

 private:
  void BuildSourceEditor(QWidget* parent);
  void ScheduleCheck();
  void UpdateButtons();
  void UpdateTitle();
  void ShowCellProblems();
  void CurrentCellChanged();
  void ShowSource();
  // Each shape parameter of the core's table and the editor's box for it.
  std::vector<std::pair<const core::ShapeParameter*, QWidget*>> ShapeWidgets() const;
  void SourceEdited();
  void RenderPreview();
  QString SourceWhy(const core::SequenceSegment& segment, int channel, std::vector<uint16_t>* codes) const;

  // Table edits.
  void AddSegment();
  void DuplicateSegments();
  void RemoveSegments();
  void MoveSegment(int by);
  void ApplyEdit(int row, const core::SequenceSegment& segment, const QString& what);
  std::string UniqueName(const std::string& base) const;
  int CurrentRow() const;
  // Makes the cell current and the only one selected.
  void Select(int row, int column);

  // Card jobs (sequence_cards.cpp).
  int32_t Slot() const;
  // "All open cards" ticked: the jobs work on every open card as one group.
  bool AllCards() const;
  // The cards the jobs work on: the selected one, or every open card.
  std::vector<int32_t> Cards() const;
  // The current sequence's resolved form on the target's k-th card.
  const core::ResolvedSequence& Share(size_t k) const;
  std::vector<core::ResolvedSequence> Shares() const;
  void Download();
  void Update();
  void Verify();
  void ReadFromCard();
  void SaveAs();
  void Open();

  TForm1* form_;
  core::Session& session_;
  SequenceModel* model_;
  mutable QUndoStack undo_;
  QString path_;
  QString doc_title_;

  QPushButton* open_;
  QPushButton* save_;
  QPushButton* save_as_;
  QPushButton* read_;
  QPushButton* download_;
  QPushButton* update_;
  QPushButton* verify_;
  QCheckBox* all_cards_;
  QPushButton* add_;
  QPushButton* duplicate_;
  QPushButton* remove_;
  QPushButton* up_;
  QPushButton* down_;
  QLabel* title_;
  QTableView* table_;
  QLabel* cell_problem_;
  QListWidget* problems_;

  // The channel source editor.
  QGroupBox* source_box_;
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

  // The preview.
  std::array<QCheckBox*, core::kSequenceChannels> preview_channels_{};
  QSpinBox* preview_samples_;
  QCheckBox* external_;
  QLineEdit* triggers_;
  TraceView* preview_;
  PlayStrip* strip_;
  QLabel* assumptions_;

  QTimer check_timer_;
  std::optional<core::ResolvedSequence> resolved_;  // the current sequence when it has no error
  // With "All open cards": each open card's share of it (the first is also
  // resolved_, which the preview shows); empty for one card.
  std::vector<core::ResolvedSequence> shares_;
  std::vector<int32_t> checked_for_;  // the cards of the last check

  // What the last download put on which cards, for Update.
  struct Downloaded {
    std::vector<int32_t> cards;
    std::vector<core::ResolvedSequence> resolved;  // one a card
  };
  std::optional<Downloaded> downloaded_;
  QString update_fields_;
};

}  // namespace kv6420::app

#endif
