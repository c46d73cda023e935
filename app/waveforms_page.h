// The Waveforms page: the waveform MAKE or a file downloads, per channel,
// and the card's memory read back and decoded (the program as a list, the
// findings, a segment's eight lanes with markers, lead and trailing values),
// with the optional read-back check of each download.
#ifndef KV6420_APP_WAVEFORMS_PAGE_H
#define KV6420_APP_WAVEFORMS_PAGE_H

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/decoder.h"
#include "core/sequence.h"
#include "core/session.h"
#include "trace_view.h"

namespace kv6420::app {

class TForm1;

// A sequence as it went to its cards: one resolved share a card, shared
// with the job that sent it (a full memory is not copied again).
struct SentSequence {
  QString name;
  std::vector<int32_t> cards;
  std::shared_ptr<const std::vector<core::ResolvedSequence>> shares;
};

class WaveformsPage : public QWidget {
  Q_OBJECT

 protected:
  void showEvent(QShowEvent* event) override;

 public:
  WaveformsPage(TForm1* form, core::Session& session);
  ~WaveformsPage() override;
  void SetDefaults();

  // After a MAKE or file download: shows what went and, when its box is
  // checked, reads it back, compares and decodes the card's memory.
  void WaveformDownloaded();
  // After a sequence download: shows what went, in memory order.
  void SequenceDownloaded(std::shared_ptr<const SentSequence> sent);
  // Reads the selected card's whole memory on the worker and decodes it.
  void ReadCardMemory();
  // Shows segment k (in memory order) of the decoded memory.
  void ShowSegment(int k);
  void ShowPrepared();

  const core::Program& program() const { return memory_->program; }
  bool HasMemory() const { return memory_ != nullptr; }

 private:
  struct Memory {
    int32_t slot = 1;
    core::MemoryImage image;
    core::Program program;
  };
  // Reads words [0, to) of the slot's memory and decodes them on the
  // worker; then shows the program and runs after().
  void ReadMemory(const QString& what, int32_t slot, int64_t to, std::function<void(Memory&)> on_worker,
                  std::function<void()> after);
  void ShowProgram();
  void ShowSentSequence();
  void ShowFindings(const core::Program& p);
  void FindingClicked(QListWidgetItem* item);

  TForm1* form_;
  core::Session& session_;
  QCheckBox* verify_make_;
  QCheckBox* verify_file_;
  QPushButton* read_;
  QPushButton* edit_as_sequence_;
  QPushButton* show_prepared_;
  QPushButton* show_memory_;
  QLabel* title_;
  QLabel* check_;
  QLabel* readout_;
  QLabel* assumptions_;
  QTableWidget* table_;
  QListWidget* findings_;
  TraceView* view_;

  // What the last download sent: the target and its samples.
  std::optional<core::DownloadRecord> prepared_;
  Samples prepared_samples_;
  // Or the last sequence sent, and its cards' memory write counts then.
  std::shared_ptr<const SentSequence> sent_;
  std::vector<uint64_t> sent_writes_;
  bool sent_view_due_ = false;  // built when the page is shown: a full memory takes a moment
  // Lanes of a sent sequence are built off the window's thread (the whole
  // memory: too long for one event); the newest build alone is shown.
  std::thread builder_;
  uint64_t build_ = 0;
  std::shared_ptr<const Memory> memory_;
  int shown_segment_ = -1;
};

}  // namespace kv6420::app

#endif
