#include "trace_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace kv6420::app {
namespace {

constexpr int kNameWidth = 40;    // lane names left of the traces
constexpr int kAxisHeight = 16;   // sample numbers below them
constexpr int kMarkerHeight = 14; // the marker lane under the channel lanes
constexpr double kFullScale = 4095;

const QColor kTraceColour(0, 90, 200);
const QColor kMarkerFirst(200, 60, 0);
const QColor kMarkerSecond(0, 140, 60);

// 1, 2 or 5 times a power of ten, at least `least`.
double NiceStep(double least) {
  const double p = std::pow(10.0, std::floor(std::log10(std::max(least, 1.0))));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= least) return m * p;
  return 10 * p;
}

}  // namespace

// ---- min/max levels

void MinMaxLevels::Build(Samples samples) {
  raw_ = std::move(samples);
  min_.clear();
  max_.clear();
  // Level 0 halves the samples themselves; each level after halves the one before.
  const std::vector<uint16_t>* lo = raw_.get();
  const std::vector<uint16_t>* hi = raw_.get();
  while (const size_t n = lo->size() / 2) {
    std::vector<uint16_t> next_lo(n), next_hi(n);
    for (size_t i = 0; i < n; ++i) {
      next_lo[i] = std::min((*lo)[2 * i], (*lo)[2 * i + 1]);
      next_hi[i] = std::max((*hi)[2 * i], (*hi)[2 * i + 1]);
    }
    min_.push_back(std::move(next_lo));
    max_.push_back(std::move(next_hi));
    lo = &min_.back();
    hi = &max_.back();
  }
}

std::pair<uint16_t, uint16_t> MinMaxLevels::Range(int64_t a, int64_t b) const {
  uint16_t lo = 0xFFFF, hi = 0;
  const std::vector<uint16_t>& s = *raw_;
  const int levels = static_cast<int>(min_.size());
  while (a < b) {
    // The largest whole bin that starts at a and ends by b: 2^e samples,
    // e no more than a's trailing zero bits and the length's top bit.
    const int aligned = a == 0 ? 63 : __builtin_ctzll(static_cast<uint64_t>(a));
    const int fits = 63 - __builtin_clzll(static_cast<uint64_t>(b - a));
    const int j = std::min({aligned, fits, levels}) - 1;  // level j holds bins of 2^(j+1)
    if (j < 0) {
      lo = std::min(lo, s[static_cast<size_t>(a)]);
      hi = std::max(hi, s[static_cast<size_t>(a)]);
      ++a;
    } else {
      const size_t k = static_cast<size_t>(a >> (j + 1));
      lo = std::min(lo, min_[static_cast<size_t>(j)][k]);
      hi = std::max(hi, max_[static_cast<size_t>(j)][k]);
      a += int64_t{2} << j;
    }
  }
  return {lo, hi};
}

// ---- the plot

void TracePlot::Set(std::vector<TraceLane> lanes, std::vector<uint8_t> row_markers, std::vector<TraceRegion> regions) {
  lanes_ = std::move(lanes);
  markers_ = std::move(row_markers);
  regions_ = std::move(regions);
  levels_.assign(lanes_.size(), MinMaxLevels());
  samples_ = 0;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    levels_[i].Build(lanes_[i].samples);
    samples_ = std::max(samples_, levels_[i].size());
  }
}

void TracePlot::Clear() { Set({}); }

QRect TracePlot::PlotArea(const QRect& rect) {
  return rect.adjusted(kNameWidth, 2, -4, -kAxisHeight);
}

void TracePlot::PaintLane(QPainter& p, const QRect& area, const MinMaxLevels& levels, double first,
                          double per_pixel) const {
  const int64_t n = levels.size();
  if (n == 0) return;
  const double h = area.height() - 2;
  auto y = [&](uint16_t v) { return area.bottom() - 1 - std::min<double>(v, kFullScale) / kFullScale * h; };
  std::vector<QLineF> lines;
  if (per_pixel >= 1) {
    lines.reserve(static_cast<size_t>(area.width()));
    for (int x = 0; x < area.width(); ++x) {
      const int64_t a = static_cast<int64_t>(std::floor(first + x * per_pixel));
      int64_t b = static_cast<int64_t>(std::floor(first + (x + 1) * per_pixel));
      if (a >= n) break;
      if (b < 0) continue;
      // One sample more joins this column to the next.
      b = std::min(b + 1, n);
      const auto [lo, hi] = levels.Range(std::max<int64_t>(a, 0), b);
      const double px = area.left() + x + 0.5;
      lines.emplace_back(px, y(hi), px, y(lo) + (lo == hi ? 0.01 : 0));
    }
  } else {
    // Zoomed in: each sample held until the next, as the output holds it.
    const int64_t a = std::max<int64_t>(0, static_cast<int64_t>(std::floor(first)));
    const int64_t b = std::min<int64_t>(n, static_cast<int64_t>(std::ceil(first + area.width() * per_pixel)) + 1);
    for (int64_t i = a; i < b; ++i) {
      const double x0 = area.left() + (i - first) / per_pixel, x1 = area.left() + (i + 1 - first) / per_pixel;
      const double y0 = y(levels.at(i));
      lines.emplace_back(x0, y0, x1, y0);
      if (i + 1 < n) lines.emplace_back(x1, y0, x1, y(levels.at(i + 1)));
    }
    if (1 / per_pixel >= 8) {
      p.save();
      p.setBrush(kTraceColour);
      for (int64_t i = a; i < b; ++i)
        p.drawEllipse(QPointF(area.left() + (i - first) / per_pixel, y(levels.at(i))), 2, 2);
      p.restore();
    }
  }
  p.drawLines(lines.data(), static_cast<int>(lines.size()));
}

void TracePlot::PaintMarkers(QPainter& p, const QRect& area, double first, double per_pixel) const {
  const int64_t rows = static_cast<int64_t>(markers_.size());
  const int half = area.height() / 2;
  for (int x = 0; x < area.width(); ++x) {
    const int64_t a = static_cast<int64_t>(std::floor((first + x * per_pixel) / 2));
    const int64_t b = std::min(rows, static_cast<int64_t>(std::floor((first + (x + 1) * per_pixel) / 2)) + 1);
    uint8_t any = 0;
    for (int64_t r = std::max<int64_t>(a, 0); r < b && any != 0xFF; ++r) any |= markers_[static_cast<size_t>(r)];
    if (any & 0xF0) p.fillRect(area.left() + x, area.top(), 1, half, kMarkerFirst);
    if (any & 0x0F) p.fillRect(area.left() + x, area.top() + half, 1, area.height() - half, kMarkerSecond);
  }
}

void TracePlot::Paint(QPainter& p, const QRect& rect, double first, double per_pixel) const {
  p.fillRect(rect, Qt::white);
  if (lanes_.empty()) return;
  const QRect plot = PlotArea(rect);
  const int marker_h = markers_.empty() ? 0 : kMarkerHeight;
  const int lane_h = std::max(1, (plot.height() - marker_h) / static_cast<int>(lanes_.size()));

  // Shaded regions, across every lane.
  for (const TraceRegion& r : regions_) {
    const double x0 = std::max<double>(plot.left(), plot.left() + (r.first - first) / per_pixel);
    const double x1 = std::min<double>(plot.right() + 1, plot.left() + (r.last - first) / per_pixel);
    if (x1 <= x0) continue;
    p.fillRect(QRectF(x0, plot.top(), x1 - x0, plot.height()), r.colour);
    if (x1 - x0 > 40) {
      p.setPen(Qt::darkGray);
      p.drawText(QRectF(x0 + 2, plot.top(), x1 - x0 - 4, 14), Qt::AlignLeft | Qt::AlignTop, r.label);
    }
  }

  // Sample numbers under the traces.
  p.setPen(Qt::gray);
  const double step = NiceStep(80 * per_pixel);
  for (double s = std::ceil(first / step) * step; (s - first) / per_pixel < plot.width(); s += step) {
    const double x = plot.left() + (s - first) / per_pixel;
    p.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 4));
    p.drawText(QRectF(x - 50, plot.bottom() + 2, 100, kAxisHeight - 2), Qt::AlignHCenter | Qt::AlignTop,
               QString::number(static_cast<qint64>(s)));
  }

  for (size_t i = 0; i < lanes_.size(); ++i) {
    const QRect area(plot.left(), plot.top() + static_cast<int>(i) * lane_h, plot.width(), lane_h);
    p.setPen(QColor(225, 225, 225));
    p.drawLine(area.left(), area.bottom(), area.right(), area.bottom());
    p.drawLine(QPointF(area.left(), area.center().y()), QPointF(area.right(), area.center().y()));
    p.setPen(Qt::black);
    p.drawText(QRect(rect.left(), area.top(), kNameWidth - 4, area.height()), Qt::AlignRight | Qt::AlignVCenter,
               lanes_[i].name);
    p.save();
    p.setClipRect(area);
    p.setPen(QPen(kTraceColour, 1));
    PaintLane(p, area, levels_[i], first, per_pixel);
    p.restore();
  }
  if (marker_h > 0) {
    const QRect area(plot.left(), plot.top() + static_cast<int>(lanes_.size()) * lane_h, plot.width(), marker_h);
    p.setPen(Qt::black);
    p.drawText(QRect(rect.left(), area.top(), kNameWidth - 4, area.height()), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("MK"));
    PaintMarkers(p, area, first, per_pixel);
  }
  p.setPen(Qt::gray);
  p.drawRect(plot.adjusted(0, 0, -1, -1));
}

QString TracePlot::Readout(int64_t sample) const {
  if (sample < 0 || sample >= samples_) return QString();
  QString text = QStringLiteral("sample %1:").arg(sample);
  for (size_t i = 0; i < lanes_.size(); ++i) {
    const std::vector<uint16_t>& s = *lanes_[i].samples;
    if (sample < static_cast<int64_t>(s.size()))
      text += QStringLiteral("  %1 %2").arg(lanes_[i].name).arg(s[static_cast<size_t>(sample)]);
  }
  if (sample / 2 < static_cast<int64_t>(markers_.size()))
    if (const uint8_t m = markers_[static_cast<size_t>(sample / 2)])
      text += QStringLiteral("  markers %1/%2").arg(m >> 4, 0, 16).arg(m & 0xF, 0, 16).toUpper();
  for (const TraceRegion& r : regions_)
    if (sample >= r.first && sample < r.last) text += QStringLiteral("  (%1)").arg(r.label);
  return text;
}

// ---- the widget

TraceView::TraceView() {
  setObjectName(QStringLiteral("Trace_View"));
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(200, 120);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TraceView::Set(std::vector<TraceLane> lanes, std::vector<uint8_t> row_markers, std::vector<TraceRegion> regions) {
  plot_.Set(std::move(lanes), std::move(row_markers), std::move(regions));
  message_.clear();
  Fit();
}

void TraceView::Clear(const QString& message) {
  plot_.Clear();
  message_ = message;
  first_ = 0;
  per_pixel_ = 1;
  update();
  emit viewChanged();
}

int TraceView::PlotWidth() const { return std::max(1, TracePlot::PlotArea(rect()).width()); }

double TraceView::span() const { return per_pixel_ * PlotWidth(); }

void TraceView::Limit() {
  width_ = PlotWidth();
  const double n = static_cast<double>(std::max<int64_t>(plot_.samples(), 1));
  per_pixel_ = std::clamp(per_pixel_, 1 / kMaxPixelsPerSample, std::max(n / PlotWidth(), 1 / kMaxPixelsPerSample));
  first_ = std::clamp(first_, 0.0, std::max(0.0, n - span()));
}

void TraceView::Fit() {
  first_ = 0;
  per_pixel_ = static_cast<double>(std::max<int64_t>(plot_.samples(), 1)) / PlotWidth();
  Limit();
  fitted_ = true;
  update();
  emit viewChanged();
}

void TraceView::Zoom(double factor, double x) {
  fitted_ = false;
  if (x < 0) x = PlotWidth() / 2.0;
  const double anchor = first_ + x * per_pixel_;
  per_pixel_ /= factor;
  first_ = anchor - x * per_pixel_;
  Limit();
  update();
  emit viewChanged();
}

void TraceView::Pan(double pixels) {
  fitted_ = false;
  first_ += pixels * per_pixel_;
  Limit();
  update();
  emit viewChanged();
}

void TraceView::ShowSamples(double first, double count) {
  fitted_ = false;
  per_pixel_ = std::max(count, 1.0) / PlotWidth();
  first_ = first;
  Limit();
  update();
  emit viewChanged();
}

void TraceView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (plot_.empty()) {
    p.fillRect(rect(), Qt::white);
    p.setPen(Qt::darkGray);
    p.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, message_);
    return;
  }
  plot_.Paint(p, rect(), first_, per_pixel_);
}

void TraceView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A fitted view stays fitted; any other keeps the samples it shows.
  if (fitted_) {
    Fit();
    return;
  }
  per_pixel_ = per_pixel_ * width_ / PlotWidth();
  Limit();
}

void TraceView::wheelEvent(QWheelEvent* event) {
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return;
  Zoom(std::pow(1.25, steps), event->position().x() - TracePlot::PlotArea(rect()).left());
  event->accept();
}

void TraceView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dragging_ = true;
  drag_x_ = event->position().x();
  setCursor(Qt::ClosedHandCursor);
}

void TraceView::mouseMoveEvent(QMouseEvent* event) {
  const double x = event->position().x();
  if (dragging_) {
    Pan(drag_x_ - x);
    drag_x_ = x;
  }
  const double plot_x = x - TracePlot::PlotArea(rect()).left();
  emit readout(plot_.Readout(static_cast<int64_t>(std::floor(first_ + plot_x * per_pixel_))));
}

void TraceView::mouseReleaseEvent(QMouseEvent*) {
  dragging_ = false;
  unsetCursor();
}

void TraceView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: Zoom(2); break;
    case Qt::Key_Minus: Zoom(0.5); break;
    case Qt::Key_Home: Fit(); break;
    case Qt::Key_Left: Pan(-PlotWidth() / 4.0); break;
    case Qt::Key_Right: Pan(PlotWidth() / 4.0); break;
    default: QWidget::keyPressEvent(event); return;
  }
  event->accept();
}

}  // namespace kv6420::app
