// The Sequence page's preview: what the card plays for the current sequence,
// by the core's model of the sequencer, as traces over a play-order strip.
// The page owns it and feeds it the resolved sequence; the preview's own
// controls (channels, length, trigger) render again on their own.
#ifndef KV6420_APP_SEQUENCE_PREVIEW_H
#define KV6420_APP_SEQUENCE_PREVIEW_H

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QWidget>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/sequence.h"
#include "trace_view.h"

namespace kv6420::app {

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

class SequencePreview : public QWidget {
  Q_OBJECT

 public:
  SequencePreview();

  // The sequence to show, or nullptr while it has problems; then `instead`
  // is drawn ("" for nothing, when the page says it all). The preview keeps
  // the pointer until the next call: the page calls again whenever the
  // sequence it points to changes or goes.
  void Show(const core::ResolvedSequence* resolved, const QString& instead = kProblemsText);
  static inline const QString kProblemsText =
      QStringLiteral("No preview while the sequence has problems: mend the marked cells.");
  // Shows the whole rendering (a new document).
  void Fit();

 signals:
  // A block of the strip clicked.
  void segmentClicked(int segment);
  // Something the user should read in the status bar (a bad trigger list).
  void status(const QString& text);

 private:
  void Render();

  const core::ResolvedSequence* resolved_ = nullptr;
  QString instead_ = kProblemsText;
  std::array<QCheckBox*, core::kSequenceChannels> channels_{};
  QSpinBox* samples_;
  QCheckBox* external_;
  QLineEdit* triggers_;
  TraceView* view_;
  PlayStrip* strip_;
  QLabel* assumptions_;
};

}  // namespace kv6420::app

#endif
