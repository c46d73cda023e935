#include "trace_plot.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/card_rules.h"

namespace kv6420::app {
namespace {

constexpr int kNameWidth = 64;    // lane names and their code scale left of the traces
constexpr int kAxisHeight = 16;   // sample numbers below them
constexpr int kTimeHeight = 14;   // and the times under those, with a clock
constexpr int kMarkerHeight = 20; // the marker lanes (first and second nibble) under the channel lanes
const double kFullScale = static_cast<double>(core::rules::kSampleValue.max);

const QColor kTraceColour(0, 90, 200);
// Columns that each span many samples: the band between their lowest and
// highest sample, lighter than a line so that it reads as an envelope.
const QColor kEnvelopeColour(120, 165, 225);

// 1, 2 or 5 times a power of ten, at least `least` (> 0).
double NiceStep(double least) {
  const double p = std::pow(10.0, std::floor(std::log10(least)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= least * (1 - 1e-9)) return m * p;
  return 10 * p;
}

// The unit a time is written in: s, ms, µs or ns.
std::pair<double, const char*> TimeUnit(double seconds) {
  seconds = std::abs(seconds);
  if (seconds >= 1) return {1, "s"};
  if (seconds >= 1e-3) return {1e-3, "ms"};
  if (seconds >= 1e-6) return {1e-6, "\u00b5s"};
  return {1e-9, "ns"};
}

QString Hex(int v) { return QString::number(v, 16).toUpper(); }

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

QRect TracePlot::PlotArea(const QRect& rect, bool timed) {
  return rect.adjusted(kNameWidth, 2, -4, -kAxisHeight - (timed ? kTimeHeight : 0));
}

QString TracePlot::TimeText(double seconds, double step, double in) {
  const auto [unit, name] = TimeUnit(in > 0 ? in : std::max(std::abs(seconds), step));
  const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step / unit) - 1e-9)), 0, 9);
  return QLocale(QLocale::English).toString(seconds / unit, 'f', decimals) + QLatin1Char(' ') + QString::fromUtf8(name);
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

// Each run of rows with the same nibble as a band in its marker lane, its
// value written on it where there is room, and a faint band through the
// channel lanes above, so that a marked row is seen against the traces. A run
// narrower than a few pixels still shows.
void TracePlot::PaintMarkerBands(QPainter& p, const QRect& plot, const QRect& area, double first, double per_pixel) const {
  const int64_t rows = static_cast<int64_t>(markers_.size());
  const int64_t r0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(first / 2)));
  const int64_t r1 = std::min<int64_t>(rows, static_cast<int64_t>(std::ceil((first + plot.width() * per_pixel) / 2)) + 1);
  const int half = area.height() / 2;
  const QFontMetrics fm = p.fontMetrics();
  p.save();
  p.setClipRect(QRect(plot.left(), plot.top(), plot.width(), area.bottom() - plot.top() + 1));
  for (int nibble = 0; nibble < 2; ++nibble) {
    const QRect lane = nibble == 0 ? QRect(area.left(), area.top(), area.width(), half)
                                   : QRect(area.left(), area.top() + half, area.width(), area.height() - half);
    const QColor colour = nibble == 0 ? kMarkerFirstColour : kMarkerSecondColour;
    QColor faint = colour;
    faint.setAlpha(40);
    auto value = [&](int64_t r) { return nibble == 0 ? markers_[static_cast<size_t>(r)] >> 4 : markers_[static_cast<size_t>(r)] & 0xF; };
    double drawn_to = -1e300;
    for (int64_t r = r0; r < r1;) {
      const int v = value(r);
      int64_t e = r + 1;
      while (e < r1 && value(e) == v) ++e;
      if (v != 0) {
        double x0 = plot.left() + (2.0 * static_cast<double>(r) - first) / per_pixel;
        double x1 = plot.left() + (2.0 * static_cast<double>(e) - first) / per_pixel;
        if (x1 - x0 < 3) {
          const double mid = (x0 + x1) / 2;
          x0 = mid - 1.5;
          x1 = mid + 1.5;
        }
        // Runs inside a pixel already drawn add nothing.
        if (x1 > drawn_to + 0.5) {
          const double from = std::max(x0, drawn_to);
          p.fillRect(QRectF(from, plot.top(), x1 - from, area.top() - plot.top()), faint);
          p.fillRect(QRectF(from, lane.top() + 1, x1 - from, lane.height() - 2), colour);
          const QString text = Hex(v);
          if (x1 - x0 >= fm.horizontalAdvance(text) + 4) {
            p.setPen(Qt::white);
            p.drawText(QRectF(x0, lane.top(), x1 - x0, lane.height()), Qt::AlignCenter, text);
          }
          drawn_to = x1;
        }
      }
      r = e;
    }
  }
  p.restore();
}

std::vector<std::pair<QString, QColor>> TracePlot::Legend() const {
  std::vector<std::pair<QString, QColor>> items;
  uint8_t any = 0;
  for (uint8_t m : markers_) any |= m;
  if (any & 0xF0) items.emplace_back(QStringLiteral("M1: first marker nibble"), kMarkerFirstColour);
  if (any & 0x0F) items.emplace_back(QStringLiteral("M2: second marker nibble"), kMarkerSecondColour);
  std::set<QString> seen;
  for (const TraceRegion& r : regions_)
    if (!r.legend.isEmpty() && seen.insert(r.legend).second) items.emplace_back(r.legend, r.colour);
  return items;
}

QString TracePlot::LegendHtml(const std::vector<std::pair<QString, QColor>>& items) {
  QString html;
  for (const auto& [text, colour] : items)
    html += QStringLiteral("<span style=\"background-color:%1; color:%1\">&nbsp;&nbsp;&nbsp;</span>&nbsp;%2&nbsp;&nbsp;&nbsp; ")
                .arg(colour.name(), text.toHtmlEscaped());
  return html;
}

// Sample numbers under the traces and, with a clock, the times under them
// at steps of their own, each label kept whole inside the plot's width.
void TracePlot::PaintAxis(QPainter& p, const QRect& rect, const QRect& plot, double first, double per_pixel) const {
  const QFontMetrics fm = p.fontMetrics();
  const double last = first + plot.width() * per_pixel;
  auto row = [&](int top, int height, double step, double scale, auto text) {
    // Ticks at multiples of step (in the row's unit); a sample is `scale` units.
    for (double k = std::ceil(first * scale / step); k * step <= last * scale; k += 1) {
      const double x = plot.left() + (k * step / scale - first) / per_pixel;
      const QString label = text(k * step);
      const double w = fm.horizontalAdvance(label) + 2;
      const double left = std::clamp(x - w / 2, static_cast<double>(plot.left()), rect.right() - w);
      p.drawLine(QPointF(x, top), QPointF(x, top + 3));
      p.drawText(QRectF(left, top + 1, w, height - 1), Qt::AlignHCenter | Qt::AlignTop, label);
    }
  };
  p.setPen(Qt::gray);
  const QLocale english(QLocale::English);
  row(plot.bottom() + 1, kAxisHeight, NiceStep(std::max(90 * per_pixel, 1.0)), 1.0,
      [&](double s) { return english.toString(static_cast<qint64>(std::llround(s))); });
  if (clock_ <= 0) return;
  const QRect names(rect.left() + 2, plot.bottom() + 1, kNameWidth - 8, kAxisHeight + kTimeHeight);
  p.drawText(names, Qt::AlignRight | Qt::AlignTop, QStringLiteral("sample"));
  p.drawText(names, Qt::AlignRight | Qt::AlignBottom, QStringLiteral("time"));
  // One unit for the whole row (that of its right edge), decimals from the step.
  const double step = NiceStep(110 * per_pixel / clock_);
  const double unit = TimeUnit(std::max(last / clock_, step)).first;
  row(plot.bottom() + kAxisHeight, kTimeHeight, step, 1 / clock_, [&](double t) { return TimeText(t, step, unit); });
}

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

QRect TracePlot::LaneArea(const QRect& plot, size_t i) const {
  const int marker_h = markers_.empty() ? 0 : kMarkerHeight;
  const int lane_h = std::max(1, (plot.height() - marker_h) / static_cast<int>(std::max<size_t>(lanes_.size(), 1)));
  return QRect(plot.left(), plot.top() + static_cast<int>(i) * lane_h, plot.width(), lane_h);
}

void TracePlot::Paint(QPainter& p, const QRect& rect, double first, double per_pixel) const {
  p.fillRect(rect, Qt::white);
  if (lanes_.empty()) return;
  const QRect plot = Area(rect);
  const int marker_h = markers_.empty() ? 0 : kMarkerHeight;
  const int lane_h = LaneArea(plot, 0).height();

  // Shaded regions, across every lane; those that fall inside a pixel
  // column already shaded in their colour add nothing.
  std::map<QRgb, double> shaded_to;
  for (const TraceRegion& r : regions_) {
    double x0 = std::max<double>(plot.left(), plot.left() + (static_cast<double>(r.first) - first) / per_pixel);
    const double x1 = std::min<double>(plot.right() + 1, plot.left() + (static_cast<double>(r.last) - first) / per_pixel);
    if (x1 <= x0) continue;
    double& to = shaded_to.try_emplace(r.colour.rgba(), -1e300).first->second;
    if (x1 < to + 1) continue;
    x0 = std::max(x0, to);
    to = std::max(x1, x0 + 1);
    p.fillRect(QRectF(x0, plot.top(), std::max(1.0, x1 - x0), plot.height()), r.colour);
    if (x1 - x0 > 40) {
      p.setPen(Qt::darkGray);
      p.drawText(QRectF(x0 + 2, plot.top(), x1 - x0 - 4, 14), Qt::AlignLeft | Qt::AlignTop, r.label);
    }
  }

  PaintAxis(p, rect, plot, first, per_pixel);

  for (size_t i = 0; i < lanes_.size(); ++i) {
    const QRect area = LaneArea(plot, i);
    p.setPen(QColor(225, 225, 225));
    p.drawLine(area.left(), area.bottom(), area.right(), area.bottom());
    PaintScale(p, rect, area);
    p.setPen(Qt::black);
    p.drawText(QRect(rect.left() + 2, area.top(), kNameWidth, area.height()), Qt::AlignLeft | Qt::AlignVCenter,
               lanes_[i].name);
    p.save();
    p.setClipRect(area);
    p.setPen(QPen(kTraceColour, 1));
    PaintLane(p, area, levels_[i], first, per_pixel);
    p.restore();
  }
  if (marker_h > 0) {
    const QRect area(plot.left(), plot.top() + static_cast<int>(lanes_.size()) * lane_h, plot.width(), marker_h);
    QFont small = p.font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    p.save();
    p.setFont(small);
    const int half = area.height() / 2;
    p.setPen(kMarkerFirstColour);
    p.drawText(QRect(rect.left() + 2, area.top(), kNameWidth, half), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("M1"));
    p.setPen(kMarkerSecondColour);
    p.drawText(QRect(rect.left() + 2, area.top() + half, kNameWidth, area.height() - half), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("M2"));
    p.setPen(QColor(225, 225, 225));
    p.drawLine(area.left(), area.top() + half, area.right(), area.top() + half);
    PaintMarkerBands(p, plot, area, first, per_pixel);
    p.restore();
  }
  p.setPen(Qt::gray);
  p.drawRect(plot.adjusted(0, 0, -1, -1));
}

QString TracePlot::Readout(int64_t sample) const {
  if (sample < 0 || sample >= samples_) return QString();
  const QLocale english(QLocale::English);
  QString text = place_ ? place_(sample) : QString();
  if (!text.isEmpty()) text += QStringLiteral(", ");
  text += QStringLiteral("sample %1").arg(english.toString(static_cast<qint64>(sample)));
  if (clock_ > 0) text += QStringLiteral(" at ") + TimeText(static_cast<double>(sample) / clock_, 1 / clock_);
  text += QLatin1Char(':');
  for (size_t i = 0; i < lanes_.size(); ++i) {
    const std::vector<uint16_t>& s = *lanes_[i].samples;
    if (sample < static_cast<int64_t>(s.size()))
      text += QStringLiteral("  %1 %2").arg(lanes_[i].name).arg(s[static_cast<size_t>(sample)]);
  }
  if (sample / 2 < static_cast<int64_t>(markers_.size())) {
    const uint8_t m = markers_[static_cast<size_t>(sample / 2)];
    text += QStringLiteral("  markers %1/%2").arg(Hex(m >> 4), Hex(m & 0xF));
  }
  for (const TraceRegion& r : regions_)
    if (sample >= r.first && sample < r.last) text += QStringLiteral("  (%1)").arg(r.label);
  return text;
}

}  // namespace kv6420::app
