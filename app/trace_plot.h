// Waveform traces of up to eight channel lanes with their marker rows,
// drawn by min/max decimation: each pixel column shows the lowest and highest
// sample it covers, found in O(log n) from precomputed min/max levels, so a
// million samples a lane draw as fast as a thousand. TracePlot paints into
// any QPainter (the bench paints into an image); TraceView (trace_view.h) is
// the widget with zoom and pan down to single samples.
#ifndef KV6420_APP_TRACE_PLOT_H
#define KV6420_APP_TRACE_PLOT_H

#include <QColor>
#include <QPainter>
#include <QString>
#include <cstdint>
#include <functional>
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

// A shaded stretch of samples [first, last), e.g. a lead or trailing block:
// its label is written on it where there is room and named in the readout;
// `legend` is its entry in the plot's legend (one for all regions that give
// the same), none when empty.
struct TraceRegion {
  int64_t first, last;
  QString label;
  QColor colour;
  QString legend = {};
};

// The shades of the stretches every page marks the same way.
inline const QColor kLeadShade(255, 240, 200);
inline const QColor kTrailShade(220, 235, 255);
inline const QColor kWaitShade(255, 222, 222);
inline const QColor kNotDrawnShade(205, 205, 205);

// The marker nibbles' colours, in the plot and its legend.
inline const QColor kMarkerFirstColour(200, 60, 0);
inline const QColor kMarkerSecondColour(0, 140, 60);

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
  const std::vector<TraceRegion>& regions() const { return regions_; }

  // The sample clock in Hz, for a time axis under the sample numbers and
  // times in the readout; 0: samples only.
  void SetClock(double hz) { clock_ = hz; }
  double clock() const { return clock_; }
  // What the readout says of the place of a sample before its values
  // ("segment \"a\", play 2 of 10"); none by default.
  void SetPlaceText(std::function<QString(int64_t)> place) { place_ = std::move(place); }

  // Where traces go inside a widget or image rectangle (names and axis
  // outside); `timed`: with the time axis's row.
  static QRect PlotArea(const QRect& rect, bool timed = false);
  QRect Area(const QRect& rect) const { return PlotArea(rect, clock_ > 0); }
  // Draws the view whose left edge is sample `first`, per_pixel samples a pixel column.
  void Paint(QPainter& p, const QRect& rect, double first, double per_pixel) const;
  // "sample 1,024 at 6.827 µs:  CH1 2047  CH2 ...  markers 0/F  (lead 100)"
  // for the sample under a cursor, after the place text; the markers (first
  // nibble / second) whenever the plot has a marker lane.
  QString Readout(int64_t sample) const;
  // Lane i's strip inside the plot area.
  QRect LaneArea(const QRect& plot, size_t i) const;
  // Where a code sits in a lane's strip.
  static double LaneY(const QRect& area, double code);

  // What the colours mean: each marker nibble set somewhere, and each
  // region's legend entry (once), in that order.
  std::vector<std::pair<QString, QColor>> Legend() const;
  // The same as a line of rich text for a label beside the plot, where it
  // hides no trace.
  static QString LegendHtml(const std::vector<std::pair<QString, QColor>>& items);

  // A time with as many decimals as `step` (the smallest difference that
  // matters, in seconds) needs: "6.8 µs", "12 ms"; in the unit (s, ms, µs,
  // ns) that suits `in` seconds, or the time itself when 0.
  static QString TimeText(double seconds, double step, double in = 0);

 private:
  void PaintScale(QPainter& p, const QRect& rect, const QRect& area) const;
  void PaintAxis(QPainter& p, const QRect& rect, const QRect& plot, double first, double per_pixel) const;
  void PaintLane(QPainter& p, const QRect& area, const MinMaxLevels& levels, double first, double per_pixel) const;
  void PaintMarkerBands(QPainter& p, const QRect& plot, const QRect& area, double first, double per_pixel) const;

  std::vector<TraceLane> lanes_;
  std::vector<MinMaxLevels> levels_;
  std::vector<uint8_t> markers_;
  std::vector<TraceRegion> regions_;
  int64_t samples_ = 0;
  double clock_ = 0;
  std::function<QString(int64_t)> place_;
};

}  // namespace kv6420::app

#endif
