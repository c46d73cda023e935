// The Sequence page: the card's program as a table of segments, built and
// changed on screen, checked cell by cell by the core's validator as it is
// edited (with undo and redo), previewed by the core's model of the
// sequencer, and downloaded, updated in place, verified and read back as
// worker jobs. The page translates widgets to core calls and results to
// widgets; the sequence, its rules, its image and its preview are the core's.
// Its parts: the table (sequence_table), the selected segment's details
// (sequence_source_editor, segment_markers_editor), the preview
// (sequence_preview), the document (sequence_files.cpp) and the card jobs
// (sequence_cards.cpp). It reaches the window only through PageHost.
#ifndef KV6420_APP_SEQUENCE_PAGE_H
#define KV6420_APP_SEQUENCE_PAGE_H

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QUndoStack>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/sequence.h"
#include "core/session.h"
#include "sequence_card_bar.h"
#include "sequence_results.h"
#include "page_host.h"
#include "segment_markers_editor.h"
#include "sequence_model.h"
#include "sequence_preview.h"
#include "sequence_source_editor.h"
#include "sequence_table.h"

namespace kv6420::app {

// "card 2", "cards 1-4", "cards 1, 3": the cards a job works on, for its captions.
QString CardsText(const std::vector<int32_t>& cards);

class SequencePage : public QWidget {
  Q_OBJECT

 public:
  SequencePage(PageHost* host, core::Session& session);
  // The undo stack's last signals (it clears itself) reach nothing of the page.
  ~SequencePage() override { disconnect(&undo_, nullptr, this, nullptr); }

  // Opens a sequence as a new document (Open, Read from card, Edit as sequence).
  void OpenSequence(core::Sequence seq, const QString& path, const QString& title);
  // The one question before unsaved edits would be thrown away (Open, Read
  // from card, Edit as sequence, quitting): true when there are none, or
  // the user saved them or chose to discard them; false keeps them.
  // before: what would throw them away ("quitting").
  bool MayDropEdits(const QString& before);
  void OpenFile(const QString& path);
  bool Save(const QString& path);

  SequenceModel* model() const { return model_; }
  QUndoStack* undoStack() const { return &undo_; }
  // Runs the check (and the preview) now rather than after the edit pause.
  void CheckNow();
  // What Update would change ("repeat, next"), empty when it cannot.
  QString UpdateFields() const { return update_fields_; }
  // A job ended or a card opened or closed: what Update and Verify may do changed.
  void CardsChanged();
  // The tester's selected card changed (here or on the KV6420 page).
  void CardSelected(int32_t slot);

 private:
  void ScheduleCheck();
  void UpdateButtons();
  void UpdateTitle();
  // Selects the current cell's problems in the list.
  void ShowCellProblems();
  void CurrentCellChanged();
  void ShowSource();

  // Table edits.
  void AddSegment();
  void DuplicateSegments();
  void RemoveSegments();
  void MoveSegment(int by);
  void ApplyEdit(int row, const core::SequenceSegment& segment, const QString& what);
  std::string UniqueName(const std::string& base) const;
  int CurrentRow() const;
  int CurrentColumn() const;  // kName when no cell is current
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
  // One job's outcome to the application log, the status bar and the
  // results pane: lines[0] the outcome, the rest its notes.
  void Report(const QStringList& lines, bool ok, const QString& status = {});
  // A job's error: the message box, and the pane says which job failed.
  void Failed(const QString& job, const QString& error);
  // A Verify difference clicked in the results: its segment and channel.
  void ShowDifference(int segment, int channel, int64_t sample);
  void Download();
  void Update();
  void Verify();
  void ReadFromCard();
  void SaveAs();
  void Open();

  PageHost* host_;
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
  SequenceTable* table_;
  QCheckBox* channel_columns_;
  QListWidget* problems_;

  QTabWidget* details_;
  SequenceSourceEditor* source_;
  SegmentMarkersEditor* markers_;
  SequencePreview* preview_;
  SequenceCardBar* card_bar_;
  SequenceResults* results_;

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
