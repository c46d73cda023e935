// The Sequence page's preview: what the card plays for the current sequence,
// by the core's model of the sequencer (its rendering, play counts and
// spans; nothing counted here), as traces on a time axis over a play-order
// strip. The page owns it and feeds it the sequence; the preview's own
// controls (channels, length, trigger, zoom) render again on their own.
#ifndef KV6420_APP_SEQUENCE_PREVIEW_H
#define KV6420_APP_SEQUENCE_PREVIEW_H

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sequence.h"
#include "trace_view.h"

namespace kv6420::app {

// The segments as blocks in play order, under the preview and on its scale:
// each with the times it plays, trigger waits hatched, segments that cannot
// be drawn grey.
class PlayStrip : public QWidget {
  Q_OBJECT

 public:
  explicit PlayStrip(const TraceView* view);
  // stand_ins: segment -> why it cannot be drawn.
  void Set(const core::Rendering& rendering, std::map<int, std::string> stand_ins = {});
  void Clear();

  struct Block {
    int64_t first = 0, last = 0;  // output samples [first, last)
    int segment = -1;
    int64_t plays = 1;            // times the segment plays before it goes on (the core's count)
    int64_t shown = 1;            // of them, begun inside the rendering
    std::vector<std::pair<int64_t, int64_t>> waits;  // trigger waits inside it
  };
  const std::vector<Block>& blocks() const { return blocks_; }
  // What a block says on the strip: "burst ×10", "burst ×10, 3 shown", "arm T".
  QString Label(const Block& block) const;
  // What it says on hover.
  QString Tip(const Block& block) const;

 signals:
  void segmentClicked(int segment);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  const Block* BlockAt(double x) const;

  const TraceView* view_;
  std::vector<Block> blocks_;
  std::vector<std::string> names_;
  std::map<int, std::string> stand_ins_;
  int64_t samples_ = 0;
};

class SequencePreview : public QWidget {
  Q_OBJECT

 public:
  SequencePreview();

  // The sequence to show: `resolved` when it has no error, else nullptr and
  // the preview draws what it can of `seq` (the core's ResolveForPreview),
  // for `cards` cards (the first card's channels). The preview keeps the
  // pointers until the next call: the page calls again whenever the sequence
  // changes or goes.
  void Show(const core::Sequence* seq, const core::ResolvedSequence* resolved, int cards = 1);
  // The clock the selected card runs at: the time scale of a sequence that
  // names no clock of its own.
  void SetCardClock(uint32_t hz);
  // Shows the whole rendering (a new document).
  void Fit();
  // Brings `sample` of the segment's data (its first play in the rendering)
  // into view, centred and zoomed in. False when the rendering holds no play
  // of that sample.
  bool ShowSample(int segment, int64_t sample);

  // The most samples "render N samples" asks for: a bound on the memory a
  // preview takes (8 channels of 2 bytes and a marker byte a sample).
  static constexpr int64_t kMostRendered = int64_t{1} << 25;

 signals:
  // A block of the strip clicked.
  void segmentClicked(int segment);
  // Something the user should read in the status bar (a bad trigger list).
  void status(const QString& text);
  // The user picked the sequence's clock (none: the card's own).
  void clockChosen(std::optional<int64_t> hz);

 private:
  void Render();
  void ShowClock();
  double Clock() const;
  // "segment \"a\" (play 2 of 10), data" for the readout.
  QString PlaceOf(int64_t sample) const;

  const core::Sequence* seq_ = nullptr;
  const core::ResolvedSequence* resolved_ = nullptr;
  int cards_ = 1;
  uint32_t card_clock_ = 150000000;
  std::array<QCheckBox*, core::kSequenceChannels> channels_{};
  QSpinBox* samples_;
  QCheckBox* external_;
  QLineEdit* triggers_;
  QComboBox* clock_;
  TraceView* view_;
  PlayStrip* strip_;
  QLabel* cut_;
  QPushButton* render_more_;
  QLabel* legend_;
  QLabel* readout_;
  QLabel* assumptions_;

  // What the readout needs of the last rendering.
  std::vector<core::PlaySpan> spans_;
  std::vector<core::PlayEvent> events_;
  std::vector<std::string> names_;
  std::map<int, std::string> stand_ins_;
};

}  // namespace kv6420::app

#endif
