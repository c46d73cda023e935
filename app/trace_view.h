// The trace widget (TracePlot, trace_plot.h, in a widget) with zoom and pan
// down to single samples, and the zoom buttons every page shows under it.
#ifndef KV6420_APP_TRACE_VIEW_H
#define KV6420_APP_TRACE_VIEW_H

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "trace_plot.h"

namespace kv6420::app {

class TraceView : public QWidget {
  Q_OBJECT

 public:
  TraceView();

  void Set(std::vector<TraceLane> lanes, std::vector<uint8_t> row_markers = {}, std::vector<TraceRegion> regions = {});
  // No traces; the message in their place.
  void Clear(const QString& message);
  const TracePlot& plot() const { return plot_; }
  // The sample clock (Hz) for the time axis and readout; 0: samples only.
  void SetClock(double hz);
  // What the readout says of a sample's place (TracePlot::SetPlaceText).
  void SetPlaceText(std::function<QString(int64_t)> place) { plot_.SetPlaceText(std::move(place)); }
  // The sample under the mouse; -1 when it is not over a trace.
  int64_t HoverSample() const;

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

  TracePlot plot_;
  QString message_;
  double first_ = 0, per_pixel_ = 1;
  bool fitted_ = true;  // refits as the widget changes size
  int width_ = 1;       // plot width per_pixel_ was set for
  bool dragging_ = false;
  double drag_x_ = 0;
  double hover_x_ = -1;  // mouse x inside the widget; < 0: not over it
};

// Zoom In, Zoom Out and Fit for a view, and what it shows ("0 to 32,767 of
// 32,768 samples, 74/pixel"), the same on every page. Object names start
// with `prefix`: "<prefix>Zoom_In_Button", "<prefix>Zoom_Out_Button",
// "<prefix>Fit_Button", "<prefix>View_Label".
class TraceZoomBar : public QWidget {
  Q_OBJECT

 public:
  TraceZoomBar(TraceView* view, const QString& prefix = {});
  QLabel* viewLabel() const { return view_text_; }

 private:
  QLabel* view_text_;
};

}  // namespace kv6420::app

#endif
