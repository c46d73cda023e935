// Waveform traces of up to eight channel lanes with their marker rows,
// drawn by min/max decimation: each pixel column shows the lowest and highest
// sample it covers, found in O(log n) from precomputed min/max levels, so a
// million samples a lane draw as fast as a thousand. TracePlot paints into
// any QPainter (the bench paints into an image); TraceView is the widget
// with zoom and pan down to single samples.
#ifndef KV6420_APP_TRACE_VIEW_H
#define KV6420_APP_TRACE_VIEW_H

#include <QColor>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kv6420::app {

using Samples = std::shared_ptr<const std::vector<uint16_t>>;

// Min and max of any run of samples from levels of 2, 4, 8 ... sample bins.
class MinMaxLevels {
 public:
  void Build(Samples samples);
  int64_t size() const { return raw_ ? static_cast<int64_t>(raw_->size()) : 0; }
  // Exact min and max of samples [a, b); a < b <= size().
  std::pair<uint16_t, uint16_t> Range(int64_t a, int64_t b) const;
  uint16_t at(int64_t i) const { return (*raw_)[static_cast<size_t>(i)]; }

 private:
  Samples raw_;
  std::vector<std::vector<uint16_t>> min_, max_;  // [j]: bins of 2^(j+1) samples
};

struct TraceLane {
  QString name;
  Samples samples;  // 12-bit values
};

// A shaded stretch of samples [first, last), e.g. a lead or trailing block.
struct TraceRegion {
  int64_t first, last;
  QString label;
  QColor colour;
};

class TracePlot {
 public:
  // row_markers: one entry per two samples (a memory row), first marker
  // nibble in bits 7-4, second in bits 3-0; empty for none.
  void Set(std::vector<TraceLane> lanes, std::vector<uint8_t> row_markers = {}, std::vector<TraceRegion> regions = {});
  void Clear();
  bool empty() const { return lanes_.empty(); }
  int64_t samples() const { return samples_; }
  size_t lanes() const { return lanes_.size(); }
  const TraceLane& lane(size_t i) const { return lanes_[i]; }

  // Where traces go inside a widget or image rectangle (names and axis outside).
  static QRect PlotArea(const QRect& rect);
  // Draws the view whose left edge is sample `first`, per_pixel samples a pixel column.
  void Paint(QPainter& p, const QRect& rect, double first, double per_pixel) const;
  // "sample N: CH1 2047  CH2 ..." for the sample under a cursor.
  QString Readout(int64_t sample) const;
  // Lane i's strip inside the plot area.
  QRect LaneArea(const QRect& plot, size_t i) const;
  // Where a code sits in a lane's strip.
  static double LaneY(const QRect& area, double code);

 private:
  void PaintScale(QPainter& p, const QRect& rect, const QRect& area) const;
  void PaintLane(QPainter& p, const QRect& area, const MinMaxLevels& levels, double first, double per_pixel) const;
  void PaintMarkers(QPainter& p, const QRect& area, double first, double per_pixel) const;

  std::vector<TraceLane> lanes_;
  std::vector<MinMaxLevels> levels_;
  std::vector<uint8_t> markers_;
  std::vector<TraceRegion> regions_;
  int64_t samples_ = 0;
};

class TraceView : public QWidget {
  Q_OBJECT

 public:
  TraceView();

  void Set(std::vector<TraceLane> lanes, std::vector<uint8_t> row_markers = {}, std::vector<TraceRegion> regions = {});
  // No traces; the message in their place.
  void Clear(const QString& message);
  const TracePlot& plot() const { return plot_; }

  // The view: sample at the left edge and samples a pixel column.
  double first() const { return first_; }
  double perPixel() const { return per_pixel_; }
  // Samples across the plot.
  double span() const;
  void Fit();
  // Zooms by factor (> 1: in) about plot x (the middle by default).
  void Zoom(double factor, double x = -1);
  void Pan(double pixels);
  // Shows samples [first, first + count) across the plot.
  void ShowSamples(double first, double count);
  // Closest zoom: this many pixels a sample.
  static constexpr double kMaxPixelsPerSample = 64;
  // From this many samples a pixel column on, a lane draws as an envelope
  // and the view says how to zoom in.
  static constexpr double kDensePerPixel = 8;
  // "0 to 32,767 of 32,768 samples, 74/pixel": what the view shows.
  QString ViewText() const;
  // The readout of the sample under the mouse ("" when it is not over a trace).
  QString Readout() const;

 signals:
  // The readout changed: the mouse moved, or the view under it did.
  void readout(const QString& text);
  void viewChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  int PlotWidth() const;
  void Limit();
  // Repaints and tells of a new view (and of the readout under the mouse).
  void Changed();
  int64_t HoverSample() const;

  TracePlot plot_;
  QString message_;
  double first_ = 0, per_pixel_ = 1;
  bool fitted_ = true;  // refits as the widget changes size
  int width_ = 1;       // plot width per_pixel_ was set for
  bool dragging_ = false;
  double drag_x_ = 0;
  double hover_x_ = -1;  // mouse x inside the widget; < 0: not over it
};

}  // namespace kv6420::app

#endif
