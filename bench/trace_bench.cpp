// Drawing eight channel lanes of 1,048,448 samples (the tester's longest
// MAKE) into a 1000 x 560 image, as the Waveforms page draws them: min/max
// decimation at full view, zoomed in, and down to single samples; the cost
// of building the min/max levels; and, beside them, the same lanes drawn as
// plain polylines and through Qt Charts (when Qt Charts is installed). Run:
//   build/bench/trace_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/waveform.h"
#include "trace_view.h"

#ifdef KV6420_BENCH_CHARTS
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#endif

namespace {

using namespace kv6420::app;

constexpr int64_t kSamples = 1048448;
constexpr int kWidth = 1000, kHeight = 560;

// Eight different lanes: sines of the MAKE periods, a ramp and noise.
std::vector<TraceLane> Lanes() {
  std::vector<TraceLane> lanes;
  const double periods[5] = {4, 8, 16, 32, 64};
  for (int c = 0; c < 8; ++c) {
    auto v = std::make_shared<std::vector<uint16_t>>(kSamples);
    if (c < 5) kv6420::core::MakeSine(v->data(), kSamples, periods[c]);
    else if (c == 5) for (int64_t i = 0; i < kSamples; ++i) (*v)[i] = static_cast<uint16_t>(i % 4096);
    else for (int64_t i = 0; i < kSamples; ++i) (*v)[i] = static_cast<uint16_t>((i * 2654435761u) >> 20 & 0xFFF);
    lanes.push_back({QStringLiteral("CH%1").arg(c + 1), std::move(v)});
  }
  return lanes;
}

const TracePlot& Plot() {
  static const TracePlot plot = [] {
    TracePlot p;
    std::vector<uint8_t> markers(kSamples / 2, 0);
    markers[0] = 0xFF;
    p.Set(Lanes(), std::move(markers));
    return p;
  }();
  return plot;
}

QRect Rect() { return QRect(0, 0, kWidth, kHeight); }

void Draw(benchmark::State& state, double first, double span) {
  const TracePlot& plot = Plot();
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  const double per_pixel = span / TracePlot::PlotArea(Rect()).width();
  for (auto _ : state) {
    QPainter p(&image);
    plot.Paint(p, Rect(), first, per_pixel);
  }
  int64_t inked = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) inked += image.pixel(x, y) != qRgb(255, 255, 255);
  state.counters["inked_pixels"] = static_cast<double>(inked);
}
BENCHMARK_CAPTURE(Draw, fit, 0.0, static_cast<double>(kSamples))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Draw, zoomed_20000, 500000.0, 20000.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Draw, single_samples_60, 500000.0, 60.0)->Unit(benchmark::kMillisecond);

// New data: the min/max levels of eight lanes, then the first draw.
void SetAndDraw(benchmark::State& state) {
  const std::vector<TraceLane> lanes = Lanes();
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    TracePlot plot;
    plot.Set(lanes);
    QPainter p(&image);
    plot.Paint(p, Rect(), 0, static_cast<double>(kSamples) / TracePlot::PlotArea(Rect()).width());
  }
}
BENCHMARK(SetAndDraw)->Unit(benchmark::kMillisecond);

// Without decimation: every sample a polyline vertex.
void PolylineEverySample(benchmark::State& state) {
  const std::vector<TraceLane> lanes = Lanes();
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  const double lane_h = kHeight / 8.0;
  std::vector<std::vector<QPointF>> points(8);
  for (int c = 0; c < 8; ++c)
    for (int64_t i = 0; i < kSamples; ++i)
      points[c].emplace_back(i * kWidth / double(kSamples), (c + 1) * lane_h - (*lanes[c].samples)[i] * lane_h / 4095);
  for (auto _ : state) {
    QPainter p(&image);
    p.fillRect(image.rect(), Qt::white);
    for (const auto& lane : points) p.drawPolyline(lane.data(), static_cast<int>(lane.size()));
  }
}
BENCHMARK(PolylineEverySample)->Unit(benchmark::kMillisecond)->Iterations(2);

#ifdef KV6420_BENCH_CHARTS
// Qt Charts: eight line series in one chart, rendered to the same image.
// Full: every sample a point. Decimated: the min/max pairs of each pixel
// column, as TracePlot finds them, fed as points.
void Charts(benchmark::State& state, bool decimated) {
  const std::vector<TraceLane> lanes = Lanes();
  auto* chart = new QChart;
  chart->legend()->hide();
  for (int c = 0; c < 8; ++c) {
    auto* series = new QLineSeries;
    QList<QPointF> pts;
    const std::vector<uint16_t>& s = *lanes[c].samples;
    if (decimated) {
      MinMaxLevels levels;
      levels.Build(lanes[c].samples);
      const double per = double(kSamples) / kWidth;
      for (int x = 0; x < kWidth; ++x) {
        const auto [lo, hi] = levels.Range(int64_t(x * per), std::min<int64_t>(kSamples, int64_t((x + 1) * per) + 1));
        pts << QPointF(x * per, c * 4096 + lo) << QPointF(x * per, c * 4096 + hi);
      }
    } else {
      pts.reserve(kSamples);
      for (int64_t i = 0; i < kSamples; ++i) pts << QPointF(double(i), c * 4096 + s[i]);
    }
    series->replace(pts);
    chart->addSeries(series);
  }
  chart->createDefaultAxes();
  QChartView view(chart);
  view.resize(kWidth, kHeight);
  view.show();
  QCoreApplication::processEvents();  // the chart lays out its plot area
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    image.fill(Qt::white);
    QPainter p(&image);
    view.render(&p);
  }
  // A render that draws no trace would measure nothing.
  int64_t inked = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) inked += image.pixel(x, y) != qRgb(255, 255, 255);
  state.counters["inked_pixels"] = static_cast<double>(inked);
}
BENCHMARK_CAPTURE(Charts, every_sample, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(Charts, decimated, true)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
