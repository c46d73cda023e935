/*
 * Turns sample lanes into a picture and lets mouse and keyboard move through it. Setting lanes
 * builds a pyramid of min/max bins for each one; painting then asks the pyramid for the range
 * under a pixel column, or draws held steps once a sample is wider than a pixel. The plot stores
 * no view: the widget keeps the left-edge sample and the samples per pixel, and passes both in at
 * paint time. Fitting, zooming, panning and resizing set these two, limit them, then announce the
 * change, in that order, so listeners read the limited view.
 */
#include "trace_view.h"

#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "core/card_rules.h"

namespace kv6420::app {
namespace {

constexpr int kNameWidth = 64;    // lane names and their code scale left of the traces
constexpr int kAxisHeight = 16;   // sample numbers below them
constexpr int kMarkerHeight = 14; // the marker lane under the channel lanes
const double kFullScale = static_cast<double>(core::rules::kSampleValue.max);

const QColor kTraceColour(0, 90, 200);
// Columns that each span many samples: the band between their lowest and
// highest sample, lighter than a line so that it reads as an envelope.
const QColor kEnvelopeColour(120, 165, 225);
const QColor kMarkerFirst(200, 60, 0);
const QColor kMarkerSecond(0, 140, 60);

// 1, 2 or 5 times a power of ten, at least `least`.
double NiceStep(double least) {
  // p is the power of ten at or below least: 6,660 gives 1,000, then 1,000, 2,000 and 5,000 fall
  // short and 10,000 is returned. Raising least to 1 keeps the logarithm from going negative, so
  // steps stay whole samples.
  const double p = std::pow(10.0, std::floor(std::log10(std::max(least, 1.0))));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= least) return m * p;
  return 10 * p;
}

}  // namespace

// ---- min/max levels

void MinMaxLevels::Build(Samples samples) {
  // The samples are shared, not copied, and must not be null, as the first pass reads them at
  // once. The levels built from them take nearly twice the samples' own size, half of it minima
  // and half maxima.
  raw_ = std::move(samples);
  min_.clear();
  max_.clear();
  // Level 0 halves the samples themselves; each level after halves the one before.
  const std::vector<uint16_t>* lo = raw_.get();
  const std::vector<uint16_t>* hi = raw_.get();
  // An odd last element is left out of the next level: 7 samples give 3 bins, then 1, and the loop
  // ends. Range still covers such a tail, from a finer level or from the samples themselves.
  while (const size_t n = lo->size() / 2) {
    std::vector<uint16_t> next_lo(n), next_hi(n);
    for (size_t i = 0; i < n; ++i) {
      next_lo[i] = std::min((*lo)[2 * i], (*lo)[2 * i + 1]);
      next_hi[i] = std::max((*hi)[2 * i], (*hi)[2 * i + 1]);
    }
    min_.push_back(std::move(next_lo));
    max_.push_back(std::move(next_hi));
    // Taken anew after the push, because growing min_ and max_ can move the vectors they hold and
    // leave the old pointers dangling.
    lo = &min_.back();
    hi = &max_.back();
  }
}

// Walks from a to b in the largest aligned steps. Range(3, 13) takes sample 3 alone, the bin of
// samples 4 to 7, the bin of 8 to 11, then sample 12: four steps for ten samples. An empty run
// returns the start values, with the minimum above the maximum.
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
      // This bin ends by b, which is within the samples, so k is inside level j although levels
      // drop incomplete bins.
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
  // levels_ runs parallel to lanes_: painting uses one index for both, so they are replaced
  // together. samples_ becomes the longest lane's length, and shorter lanes end early.
  levels_.assign(lanes_.size(), MinMaxLevels());
  samples_ = 0;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    levels_[i].Build(lanes_[i].samples);
    samples_ = std::max(samples_, levels_[i].size());
  }
}

void TracePlot::Clear() { Set({}); }

// Static, so that mouse handling and painting share one geometry. A rectangle of 800 by 300 gives
// a plot of 732 by 282 with its left edge at 64 and its top at 2.
QRect TracePlot::PlotArea(const QRect& rect) {
  return rect.adjusted(kNameWidth, 2, -4, -kAxisHeight);
}

void TracePlot::PaintLane(QPainter& p, const QRect& area, const MinMaxLevels& levels, double first,
                          double per_pixel) const {
  const int64_t n = levels.size();
  if (n == 0) return;
  auto y = [&](uint16_t v) { return LaneY(area, v); };
  std::vector<QLineF> lines;
  if (per_pixel >= 1) {
    if (per_pixel >= 4) p.setPen(QPen(kEnvelopeColour, 1));
    lines.reserve(static_cast<size_t>(area.width()));
    for (int x = 0; x < area.width(); ++x) {
      // Column x covers the samples from a up to b. With first 0 and 2.5 samples a pixel, column 1
      // has a = 2 and b = 5, and the joining sample makes it 2 to 5 inclusive.
      const int64_t a = static_cast<int64_t>(std::floor(first + x * per_pixel));
      int64_t b = static_cast<int64_t>(std::floor(first + (x + 1) * per_pixel));
      if (a >= n) break;
      if (b < 0) continue;
      // One sample more joins this column to the next.
      b = std::min(b + 1, n);
      // Range needs a non-empty run and gets one: a is below n, and b was at least a before one
      // was added. Columns wholly left of sample 0 were passed over, and one that straddles it
      // starts at 0.
      const auto [lo, hi] = levels.Range(std::max<int64_t>(a, 0), b);
      const double px = area.left() + x + 0.5;
      // The hundredth of a pixel keeps a column of equal samples from becoming a line of zero
      // length.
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

// Rows are walked one by one, with no levels to shorten the work, so a fitted view takes time in
// proportion to the row count. Halving a sample position gives its row, as a row covers two
// samples.
void TracePlot::PaintMarkers(QPainter& p, const QRect& area, double first, double per_pixel) const {
  const int64_t rows = static_cast<int64_t>(markers_.size());
  const int half = area.height() / 2;
  for (int x = 0; x < area.width(); ++x) {
    const int64_t a = static_cast<int64_t>(std::floor((first + x * per_pixel) / 2));
    const int64_t b = std::min(rows, static_cast<int64_t>(std::floor((first + (x + 1) * per_pixel) / 2)) + 1);
    uint8_t any = 0;
    // Bits are gathered by OR, so one marked row among hundreds still colours its column; the walk
    // stops once all eight bits are set.
    for (int64_t r = std::max<int64_t>(a, 0); r < b && any != 0xFF; ++r) any |= markers_[static_cast<size_t>(r)];
    if (any & 0xF0) p.fillRect(area.left() + x, area.top(), 1, half, kMarkerFirst);
    if (any & 0x0F) p.fillRect(area.left() + x, area.top() + half, 1, area.height() - half, kMarkerSecond);
  }
}

// Code 0 lands one pixel above the strip's last row and full scale on its top row: a strip 100
// high from y 0 puts them at 98 and 0. Larger codes are held at the top.
double TracePlot::LaneY(const QRect& area, double code) {
  return area.bottom() - 1 - std::min(code, kFullScale) / kFullScale * (area.height() - 2);
}

// The codes of a lane beside it: full scale, and as many even steps between
// as the lane's height gives room for, each with a faint grid line.
void TracePlot::PaintScale(QPainter& p, const QRect& rect, const QRect& area) const {
  const int fh = p.fontMetrics().height();
  int parts = 1;
  while (parts < 4 && area.height() / (parts * 2) >= fh + 2) parts *= 2;
  const int right = area.left() - 6;
  QFont small = p.font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  p.save();
  p.setFont(small);
  const int sh = QFontMetrics(small).height();
  for (int k = 0; k <= parts; ++k) {
    // Inner steps divide full scale plus one, which keeps them round: with a full scale of 4095
    // and four parts the labels read 0, 1024, 2048, 3072 and 4095.
    const double code = k == parts ? kFullScale : (kFullScale + 1) * k / parts;
    const double y = LaneY(area, code);
    if (k > 0 && k < parts) {
      p.setPen(QColor(232, 232, 232));
      p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    p.setPen(Qt::gray);
    p.drawLine(QPointF(right + 2, y), QPointF(area.left(), y));
    // Kept inside the lane, so that neighbouring lanes' numbers never meet.
    const double top = std::clamp(y - sh / 2.0, static_cast<double>(area.top()), static_cast<double>(area.bottom() + 1 - sh));
    // A short lane names only its ends, a very short one only full scale.
    if (area.height() < 2 * sh && k != parts) continue;
    if (area.height() < 5 * sh && k != 0 && k != parts) continue;
    p.drawText(QRectF(rect.left(), top, right - rect.left(), sh), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(static_cast<int>(code)));
  }
  p.restore();
}

// The division drops its remainder: a plot 282 high with markers leaves 268 for eight lanes, so
// each gets 33 and four pixel rows stay free at the bottom.
QRect TracePlot::LaneArea(const QRect& plot, size_t i) const {
  const int marker_h = markers_.empty() ? 0 : kMarkerHeight;
  const int lane_h = std::max(1, (plot.height() - marker_h) / static_cast<int>(std::max<size_t>(lanes_.size(), 1)));
  return QRect(plot.left(), plot.top() + static_cast<int>(i) * lane_h, plot.width(), lane_h);
}

// Layers go from back to front: white, regions, axis, each lane with its grid, the marker lane,
// then the frame. Painted later, the regions would lay their colour over the traces.
void TracePlot::Paint(QPainter& p, const QRect& rect, double first, double per_pixel) const {
  p.fillRect(rect, Qt::white);
  if (lanes_.empty()) return;
  const QRect plot = PlotArea(rect);
  const int marker_h = markers_.empty() ? 0 : kMarkerHeight;
  const int lane_h = LaneArea(plot, 0).height();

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

  // Sample numbers under the traces, each kept whole inside the plot's width.
  p.setPen(Qt::gray);
  // Labels get at least 90 pixels each: at 74 samples a pixel that asks for 6,660 samples and gets
  // 10,000, about 135 pixels.
  const double step = NiceStep(90 * per_pixel);
  const QFontMetrics fm = p.fontMetrics();
  for (double s = std::ceil(first / step) * step; (s - first) / per_pixel < plot.width(); s += step) {
    const double x = plot.left() + (s - first) / per_pixel;
    const QString text = QLocale(QLocale::English).toString(static_cast<qint64>(s));
    const double w = fm.horizontalAdvance(text) + 2;
    const double left = std::clamp(x - w / 2, static_cast<double>(plot.left()), rect.right() - w);
    p.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 4));
    p.drawText(QRectF(left, plot.bottom() + 2, w, kAxisHeight - 2), Qt::AlignHCenter | Qt::AlignTop, text);
  }

  for (size_t i = 0; i < lanes_.size(); ++i) {
    const QRect area = LaneArea(plot, i);
    p.setPen(QColor(225, 225, 225));
    p.drawLine(area.left(), area.bottom(), area.right(), area.bottom());
    PaintScale(p, rect, area);
    p.setPen(Qt::black);
    p.drawText(QRect(rect.left() + 2, area.top(), kNameWidth, area.height()), Qt::AlignLeft | Qt::AlignVCenter,
               lanes_[i].name);
    p.save();
    // A held sample can begin left of the strip or end right of it; without the clip it would run
    // into the names or the margin.
    p.setClipRect(area);
    p.setPen(QPen(kTraceColour, 1));
    PaintLane(p, area, levels_[i], first, per_pixel);
    p.restore();
  }
  if (marker_h > 0) {
    const QRect area(plot.left(), plot.top() + static_cast<int>(lanes_.size()) * lane_h, plot.width(), marker_h);
    p.setPen(Qt::black);
    p.drawText(QRect(rect.left() + 2, area.top(), kNameWidth, area.height()), Qt::AlignLeft | Qt::AlignVCenter,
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
      text += QStringLiteral("  markers %1/%2").arg(QString::number(m >> 4, 16).toUpper(), QString::number(m & 0xF, 16).toUpper());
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
  Changed();
}

int TraceView::PlotWidth() const { return std::max(1, TracePlot::PlotArea(rect()).width()); }

double TraceView::span() const { return per_pixel_ * PlotWidth(); }

// The scale is limited first, because span() in the last clamp depends on it. width_ is noted for
// resizeEvent, which needs the width that the scale belonged to.
void TraceView::Limit() {
  width_ = PlotWidth();
  const double n = static_cast<double>(std::max<int64_t>(plot_.samples(), 1));
  // The inner max keeps the bounds in order on short lanes: 10 samples on 732 pixels would fit at
  // 0.0137 a pixel, below the closest zoom of 1/64, so 1/64 serves as both bounds and the trace
  // ends before the right edge.
  per_pixel_ = std::clamp(per_pixel_, 1 / kMaxPixelsPerSample, std::max(n / PlotWidth(), 1 / kMaxPixelsPerSample));
  first_ = std::clamp(first_, 0.0, std::max(0.0, n - span()));
}

void TraceView::Changed() {
  update();
  emit viewChanged();
  emit readout(Readout());
}

// Returns -1 for no sample. The result can still lie past the last sample, when a short trace ends
// before the plot does, so callers compare it with the sample count.
int64_t TraceView::HoverSample() const {
  if (hover_x_ < 0 || plot_.empty()) return -1;
  const QRect area = TracePlot::PlotArea(rect());
  if (hover_x_ < area.left() || hover_x_ > area.right()) return -1;
  return static_cast<int64_t>(std::floor(first_ + (hover_x_ - area.left()) * per_pixel_));
}

QString TraceView::Readout() const { return plot_.Readout(HoverSample()); }

QString TraceView::ViewText() const {
  if (plot_.empty()) return QString();
  const QLocale english(QLocale::English);
  const int64_t n = plot_.samples();
  const int64_t a = static_cast<int64_t>(std::floor(first_));
  const int64_t b = std::min<int64_t>(n, static_cast<int64_t>(std::ceil(first_ + span()))) - 1;
  const QString density = per_pixel_ >= 1 ? QStringLiteral("%1/pixel").arg(english.toString(per_pixel_, 'f', per_pixel_ < 10 ? 1 : 0))
                                          : QStringLiteral("%1 pixels/sample").arg(english.toString(1 / per_pixel_, 'f', 1));
  return QStringLiteral("%1 to %2 of %3 samples, %4")
      .arg(english.toString(static_cast<qint64>(a)), english.toString(static_cast<qint64>(b)),
           english.toString(static_cast<qint64>(n)), density);
}

// Sets fitted_, which zooming, panning and ShowSamples clear and resizeEvent looks at. An empty
// plot counts as one sample, which keeps the scale above zero.
void TraceView::Fit() {
  first_ = 0;
  per_pixel_ = static_cast<double>(std::max<int64_t>(plot_.samples(), 1)) / PlotWidth();
  Limit();
  fitted_ = true;
  Changed();
}

// The sample under x stays under x. With first 0, 8 samples a pixel, x 100 and factor 2, the
// anchor is 800, the scale becomes 4 and first 400. Near either end Limit may then shift the view
// off the anchor.
void TraceView::Zoom(double factor, double x) {
  fitted_ = false;
  if (x < 0) x = PlotWidth() / 2.0;
  const double anchor = first_ + x * per_pixel_;
  per_pixel_ /= factor;
  first_ = anchor - x * per_pixel_;
  Limit();
  Changed();
}

void TraceView::Pan(double pixels) {
  fitted_ = false;
  first_ += pixels * per_pixel_;
  Limit();
  Changed();
}

// The limits have the last word: a negative first becomes 0, and a count too small for the closest
// zoom shows more samples than asked for.
void TraceView::ShowSamples(double first, double count) {
  fitted_ = false;
  per_pixel_ = std::max(count, 1.0) / PlotWidth();
  first_ = first;
  Limit();
  Changed();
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
  const QRect plot = TracePlot::PlotArea(rect());

  // The cursor: a line through the sample under the mouse and each lane's
  // value beside it, so that the readout is where the eye is.
  const int64_t sample = HoverSample();
  if (sample >= 0 && sample < plot_.samples()) {
    const double x = plot.left() + (sample + 0.5 - first_) / per_pixel_;
    p.setPen(QPen(QColor(200, 0, 0, 160), 1, Qt::DashLine));
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    QFont small = p.font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    p.setFont(small);
    const QFontMetrics fm(small);
    for (size_t i = 0; i < plot_.lanes(); ++i) {
      const std::vector<uint16_t>& s = *plot_.lane(i).samples;
      if (sample >= static_cast<int64_t>(s.size())) continue;
      const QRect area = plot_.LaneArea(plot, i);
      const QString text = QString::number(s[static_cast<size_t>(sample)]);
      const int w = fm.horizontalAdvance(text) + 6;
      // Right of the cursor, or left of it near the right edge.
      const double left = x + 4 + w > plot.right() ? x - 4 - w : x + 4;
      const double y = std::clamp(TracePlot::LaneY(area, s[static_cast<size_t>(sample)]) - fm.height() / 2.0,
                                  static_cast<double>(area.top()), static_cast<double>(area.bottom() - fm.height()));
      const QRectF box(left, y, w, fm.height());
      p.fillRect(box, QColor(255, 255, 230, 220));
      p.setPen(Qt::black);
      p.drawText(box, Qt::AlignCenter, text);
    }
  }

  // Many samples a column read as a solid band: say what it is and how to
  // see the wave itself.
  if (per_pixel_ >= kDensePerPixel) {
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    p.setFont(small);
    const QString hint = QStringLiteral("%1 samples a pixel: double-click or wheel to zoom in")
                             .arg(static_cast<qint64>(std::llround(per_pixel_)));
    const QFontMetrics fm(small);
    const QString text = fm.elidedText(hint, Qt::ElideRight, plot.width() - 16);
    const int w = fm.horizontalAdvance(text) + 8;
    const QRect box(plot.right() - 2 - w, plot.top() + 2, w, fm.height() + 2);
    p.fillRect(box, QColor(255, 255, 230, 200));
    p.setPen(QColor(90, 90, 90));
    p.drawRect(box.adjusted(0, 0, -1, -1));
    p.drawText(box, Qt::AlignCenter, text);
  }
}

void TraceView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A fitted view stays fitted; any other keeps the samples it shows.
  if (fitted_) {
    Fit();
    return;
  }
  // Has to come before Limit, which overwrites width_. Scale times old width is the span to keep:
  // 10 samples a pixel on 732 pixels become 12.2 on 600.
  per_pixel_ = per_pixel_ * width_ / PlotWidth();
  Limit();
  Changed();
}

void TraceView::wheelEvent(QWheelEvent* event) {
  // One wheel notch is 120 units and zooms by 1.25; finer devices give fractions of a step. A
  // purely sideways scroll has no y part and changes nothing.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return;
  // Over the lane names x is negative, which Zoom takes as the middle of the plot.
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
  // Stored before Pan, whose announcement reads the hover position to build the readout.
  hover_x_ = x;
  if (dragging_) {
    // Pans by the distance since the last move, so drag_x_ follows the mouse. Moving right gives a
    // negative distance, and the traces move right with the pointer.
    Pan(drag_x_ - x);
    drag_x_ = x;
    return;
  }
  update();
  emit readout(Readout());
}

void TraceView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hover_x_ = -1;
  update();
  emit readout(QString());
}

void TraceView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  Zoom(4, event->position().x() - TracePlot::PlotArea(rect()).left());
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
