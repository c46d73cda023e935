/*
 * Turns mouse, wheel, key and button input into a view of the traces, held as the sample at the
 * left edge (first_) and the samples a pixel column (per_pixel_). Fit, Zoom, Pan and ShowSamples
 * change these two, then call Limit to bring them into range and Changed to repaint and emit the
 * signals, in that order. Painting leaves the traces to TracePlot and lays the cursor and a
 * density hint over them. The zoom bar drives a view through its public methods and rewrites its
 * label on viewChanged.
 */
#include "trace_view.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace kv6420::app {

// ---- the widget

TraceView::TraceView() {
  setObjectName(QStringLiteral("Trace_View"));
  // Without tracking, Qt sends move events only while a button is held, and the cursor and readout
  // would not follow a plain hover.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(200, 120);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TraceView::Set(std::vector<TraceLane> lanes, std::vector<uint8_t> row_markers, std::vector<TraceRegion> regions) {
  // The new samples must be in plot_ before Fit, which takes the scale from their count.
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

void TraceView::SetClock(double hz) {
  if (hz == plot_.clock()) return;
  plot_.SetClock(hz);
  // The time row takes height, not width: the view stays as it is.
  Changed();
}

// At least 1, because the width is a divisor wherever a scale is worked out, even before the
// widget has a useful size.
int TraceView::PlotWidth() const { return std::max(1, plot_.Area(rect()).width()); }

double TraceView::span() const { return per_pixel_ * PlotWidth(); }

void TraceView::Limit() {
  // Remembers the width this scale belongs to; resizeEvent needs it to work out how many samples
  // were in view.
  width_ = PlotWidth();
  const double n = static_cast<double>(std::max<int64_t>(plot_.samples(), 1));
  // The inner max keeps the upper bound from falling below the lower one. 32,768 samples on 440
  // pixels may go out to 74.5 a pixel; 10 samples on 1,000 pixels would fit at 0.01, below 1/64,
  // so they stay at 64 pixels each and fill 640 pixels.
  per_pixel_ = std::clamp(per_pixel_, 1 / kMaxPixelsPerSample, std::max(n / PlotWidth(), 1 / kMaxPixelsPerSample));
  // Uses the scale just clamped, so it has to come second. When the samples do not fill the plot,
  // the upper bound is 0 and the trace starts at the left edge.
  first_ = std::clamp(first_, 0.0, std::max(0.0, n - span()));
}

void TraceView::Changed() {
  update();
  emit viewChanged();
  emit readout(Readout());
}

int64_t TraceView::HoverSample() const {
  if (hover_x_ < 0 || plot_.empty()) return -1;
  const QRect area = plot_.Area(rect());
  if (hover_x_ < area.left() || hover_x_ > area.right()) return -1;
  // May lie past the last sample when the trace ends before the right edge of the plot, so a
  // caller that indexes samples checks the upper end itself.
  return static_cast<int64_t>(std::floor(first_ + (hover_x_ - area.left()) * per_pixel_));
}

QString TraceView::Readout() const { return plot_.Readout(HoverSample()); }

QString TraceView::ViewText() const {
  if (plot_.empty()) return QString();
  const QLocale english(QLocale::English);
  const int64_t n = plot_.samples();
  const int64_t a = static_cast<int64_t>(std::floor(first_));
  // The last sample at least partly in view, inclusive: all of 32,768 samples give "0 to 32,767".
  const int64_t b = std::min<int64_t>(n, static_cast<int64_t>(std::ceil(first_ + span()))) - 1;
  // 74.5 samples a column read "74/pixel" or "75/pixel" without decimals, 2.5 read "2.5/pixel",
  // and 0.25 turns over to "4.0 pixels/sample".
  const QString density = per_pixel_ >= 1 ? QStringLiteral("%1/pixel").arg(english.toString(per_pixel_, 'f', per_pixel_ < 10 ? 1 : 0))
                                          : QStringLiteral("%1 pixels/sample").arg(english.toString(1 / per_pixel_, 'f', 1));
  return QStringLiteral("%1 to %2 of %3 samples, %4")
      .arg(english.toString(static_cast<qint64>(a)), english.toString(static_cast<qint64>(b)),
           english.toString(static_cast<qint64>(n)), density);
}

void TraceView::Fit() {
  first_ = 0;
  per_pixel_ = static_cast<double>(std::max<int64_t>(plot_.samples(), 1)) / PlotWidth();
  Limit();
  fitted_ = true;
  Changed();
}

void TraceView::Zoom(double factor, double x) {
  fitted_ = false;
  // Any negative x means the middle, so a wheel turn left of the plot area zooms about the middle
  // too.
  if (x < 0) x = PlotWidth() / 2.0;
  // Keeps the sample under x in place: with first_ 1,000, 10 a pixel and x 200 the anchor is
  // 3,000; factor 2 gives 5 a pixel and first_ 2,000, and x 200 is still sample 3,000. Near either
  // end Limit may shift it.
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

void TraceView::ShowSamples(double first, double count) {
  fitted_ = false;
  // A count below 1 is taken as 1, so that the scale stays above zero; Limit then holds it to the
  // closest zoom.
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
  const QRect plot = plot_.Area(rect());

  // The cursor: a line through the sample under the mouse and each lane's
  // value beside it, so that the readout is where the eye is.
  const int64_t sample = HoverSample();
  if (sample >= 0 && sample < plot_.samples()) {
    // Half a sample on, to the middle of its stretch: at 4 pixels a sample and first_ 0, sample 3
    // covers pixels 12 to 16 and the line stands at 14.
    const double x = plot.left() + (sample + 0.5 - first_) / per_pixel_;
    p.setPen(QPen(QColor(200, 0, 0, 160), 1, Qt::DashLine));
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    QFont small = p.font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    p.setFont(small);
    const QFontMetrics fm(small);
    for (size_t i = 0; i < plot_.lanes(); ++i) {
      const std::vector<uint16_t>& s = *plot_.lane(i).samples;
      // Lanes may differ in length; one that ends before this sample gets no value box.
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
    // Starts from the widget's font, not the painter's, which the cursor block above may already
    // have made smaller.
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
    // A one-pixel outline is drawn one pixel beyond a QRect's right and bottom, hence one less
    // each way to stay on the filled box.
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
  // Keeps the span: 10 a pixel on 400 pixels is 4,000 samples, so 800 pixels need 5 a pixel. It
  // must run before Limit, which overwrites width_ with the new width.
  per_pixel_ = per_pixel_ * width_ / PlotWidth();
  Limit();
  Changed();
}

void TraceView::wheelEvent(QWheelEvent* event) {
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return;
  // One wheel notch is 120 units and zooms by 1.25. The power lets finer wheels add up: two turns
  // of 60 zoom by about 1.118 each, together 1.25 again.
  Zoom(std::pow(1.25, steps), event->position().x() - plot_.Area(rect()).left());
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
  hover_x_ = x;
  if (dragging_) {
    // Dragging right gives a negative distance and so brings earlier samples into view. Pan
    // already repaints and emits the readout through Changed, hence the return below.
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
  Zoom(4, event->position().x() - plot_.Area(rect()).left());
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
    // Other keys go on to QWidget's own handling and skip the accept below.
    default: QWidget::keyPressEvent(event); return;
  }
  event->accept();
}

// ---- the zoom buttons

TraceZoomBar::TraceZoomBar(TraceView* view, const QString& prefix) {
  auto button = [&](const char* name, const QString& text, const QString& tip) {
    auto* b = new QPushButton(text);
    b->setObjectName(prefix + QLatin1String(name));
    b->setToolTip(tip);
    // As narrow as their captions, so that the view's extent beside them fits at 800 wide.
    b->setFixedWidth(b->fontMetrics().horizontalAdvance(text) + 20);
    return b;
  };
  auto* zoom_in = button("Zoom_In_Button", QStringLiteral("Zoom In"),
                         QStringLiteral("Zoom in (+, the mouse wheel, or a double-click on the traces)"));
  auto* zoom_out = button("Zoom_Out_Button", QStringLiteral("Zoom Out"), QStringLiteral("Zoom out (-, the mouse wheel)"));
  auto* fit = button("Fit_Button", QStringLiteral("Fit"), QStringLiteral("Show every sample (Home)"));
  view_text_ = new QLabel;
  view_text_->setObjectName(prefix + QLatin1String("View_Label"));
  // Ignored, so that a longer text does not push the page wider; the label takes whatever width
  // the buttons leave.
  view_text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(zoom_in);
  layout->addWidget(zoom_out);
  layout->addWidget(fit);
  layout->addWidget(view_text_, 1);
  connect(zoom_in, &QPushButton::clicked, view, [view] { view->Zoom(2); });
  connect(zoom_out, &QPushButton::clicked, view, [view] { view->Zoom(0.5); });
  connect(fit, &QPushButton::clicked, view, [view] { view->Fit(); });
  // The label stays empty until the view's next change, since nothing fills it here.
  connect(view, &TraceView::viewChanged, view_text_, [this, view] { view_text_->setText(view->ViewText()); });
}

}  // namespace kv6420::app
