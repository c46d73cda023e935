#include "sequence_preview.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "core/card_rules.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The most samples a preview of "one pass" renders; a longer pass is cut
// there rather than rendered whole on every edit.
constexpr int64_t kMostAutoPreview = 4 * 1048576;

const QColor kBlockColours[] = {QColor(180, 205, 240), QColor(200, 230, 190), QColor(240, 215, 170),
                                QColor(225, 195, 235), QColor(190, 225, 225), QColor(240, 195, 195)};

}  // namespace

// ---- the play-order strip

PlayStrip::PlayStrip(const TraceView* view) : view_(view) {
  setObjectName(QStringLiteral("PlayOrder_Strip"));
  setFixedHeight(34);
  setToolTip(QStringLiteral("Segments in play order: \u00d7N plays N times, hatched: waiting for a trigger. "
                            "Click a block to select its segment."));
}

void PlayStrip::Clear() {
  blocks_.clear();
  names_.clear();
  samples_ = 0;
  update();
}

void PlayStrip::Set(const Rendering& r) {
  blocks_.clear();
  names_ = r.segment_names;
  samples_ = r.samples;
  for (const PlayEvent& e : r.events) {
    switch (e.kind) {
      case PlayEventKind::kSegmentEntered:
        if (!blocks_.empty()) blocks_.back().last = e.sample;
        blocks_.push_back({e.sample, r.samples, e.segment, 1, {}});
        break;
      case PlayEventKind::kRepeat:
        if (!blocks_.empty()) blocks_.back().plays = static_cast<int>(e.repeat) + 1;
        break;
      case PlayEventKind::kWaitingForTrigger:
        if (!blocks_.empty()) blocks_.back().waits.push_back({e.sample, r.samples});
        break;
      case PlayEventKind::kTriggered:
        if (!blocks_.empty() && !blocks_.back().waits.empty()) blocks_.back().waits.back().second = e.sample;
        break;
      case PlayEventKind::kStopped:
        if (!blocks_.empty()) blocks_.back().last = e.sample;
        break;
    }
  }
  update();
}

void PlayStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  const QRect plot = TracePlot::PlotArea(QRect(0, 0, width(), view_->height()));
  p.setPen(Qt::black);
  p.drawText(QRect(0, 0, plot.left() - 4, height()), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("play"));
  const double first = view_->first(), per = view_->perPixel();
  auto x = [&](double s) { return plot.left() + (s - first) / per; };
  p.setClipRect(QRect(plot.left(), 0, plot.width(), height()));
  const QRectF band(plot.left(), 2, plot.width(), height() - 4);
  for (const Block& b : blocks_) {
    const double x0 = std::max(x(static_cast<double>(b.first)), band.left());
    const double x1 = std::min(x(static_cast<double>(b.last)), band.right() + 1);
    if (x1 < band.left() || x0 > band.right()) continue;
    const QRectF r(x0, band.top(), std::max(1.0, x1 - x0), band.height());
    p.fillRect(r, kBlockColours[static_cast<size_t>(std::max(b.segment, 0)) % std::size(kBlockColours)]);
    for (const auto& [w0, w1] : b.waits) {
      const double a = std::max(x(static_cast<double>(w0)), band.left());
      const double c = std::min(x(static_cast<double>(w1)), band.right() + 1);
      if (c > a) p.fillRect(QRectF(a, band.top(), std::max(1.0, c - a), band.height()), QBrush(QColor(120, 120, 120), Qt::BDiagPattern));
    }
    p.setPen(QColor(90, 90, 90));
    p.drawRect(r.adjusted(0, 0, -0.5, -0.5));
    if (r.width() > 24) {
      QString label = b.segment >= 0 && b.segment < static_cast<int>(names_.size()) ? Q(names_[static_cast<size_t>(b.segment)])
                                                                                    : QString();
      if (b.plays > 1) label += QStringLiteral(" \u00d7%1").arg(b.plays);
      if (!b.waits.empty()) label += QStringLiteral(" T");
      p.setPen(Qt::black);
      p.drawText(r.adjusted(3, 0, -3, 0), Qt::AlignLeft | Qt::AlignVCenter,
                 p.fontMetrics().elidedText(label, Qt::ElideRight, static_cast<int>(r.width()) - 6));
    }
  }
}

void PlayStrip::mousePressEvent(QMouseEvent* event) {
  const QRect plot = TracePlot::PlotArea(QRect(0, 0, width(), view_->height()));
  const double s = view_->first() + (event->position().x() - plot.left()) * view_->perPixel();
  for (const Block& b : blocks_)
    if (s >= static_cast<double>(b.first) && s < static_cast<double>(b.last)) {
      emit segmentClicked(b.segment);
      return;
    }
}

// ---- the preview

SequencePreview::SequencePreview() {
  auto* preview_layout = new QVBoxLayout(this);
  preview_layout->setContentsMargins(0, 0, 0, 0);
  preview_layout->setSpacing(2);
  auto* preview_bar = new QHBoxLayout;
  preview_bar->addWidget(new QLabel(QStringLiteral("Preview:")));
  for (int c = 1; c <= kSequenceChannels; ++c) {
    auto* box = new QCheckBox(QStringLiteral("%1").arg(c));
    box->setObjectName(QStringLiteral("PreviewChannel%1_CheckBox").arg(c));
    box->setToolTip(QStringLiteral("Show channel %1 in the preview").arg(c));
    box->setChecked(c <= 2);
    channels_[static_cast<size_t>(c - 1)] = box;
    preview_bar->addWidget(box);
    connect(box, &QCheckBox::toggled, this, [this] { Render(); });
  }
  preview_bar->addSpacing(8);
  preview_bar->addWidget(new QLabel(QStringLiteral("samples")));
  samples_ = Named(new QSpinBox, "PreviewSamples_SpinBox");
  samples_->setRange(0, static_cast<int>(core::rules::MemoryWords()));
  samples_->setSingleStep(1024);
  samples_->setSpecialValueText(QStringLiteral("one pass"));
  samples_->setKeyboardTracking(false);
  samples_->setToolTip(QStringLiteral("Output samples to model; \"one pass\": along the play path until it "
                                              "comes back, each end its repeat + 1 times"));
  preview_bar->addWidget(samples_);
  external_ = Named(new QCheckBox(QStringLiteral("external trigger")), "PreviewExternal_CheckBox");
  external_->setToolTip(QStringLiteral("Model the card running with the external trigger enabled (trigger mode 2): "
                                       "a triggered segment's end waits for a trigger. Unticked: nothing waits."));
  preview_bar->addWidget(external_);
  connect(external_, &QCheckBox::toggled, this, [this] { Render(); });
  preview_bar->addWidget(new QLabel(QStringLiteral("triggers at")));
  triggers_ = Named(new QLineEdit, "PreviewTriggers_Edit");
  triggers_->setPlaceholderText(QStringLiteral("at once"));
  triggers_->setToolTip(QStringLiteral("With the external trigger: output sample times of the triggers, e.g. 5000, 12000; "
                                       "empty: every wait ends at once"));
  preview_bar->addWidget(triggers_, 1);
  connect(samples_, &QSpinBox::valueChanged, this, [this] { Render(); });
  connect(triggers_, &QLineEdit::editingFinished, this, [this] { Render(); });
  preview_layout->addLayout(preview_bar);

  view_ = new TraceView;
  view_->setObjectName(QStringLiteral("SequencePreview"));
  view_->setMinimumHeight(100);
  strip_ = new PlayStrip(view_);
  assumptions_ = Named(new QLabel, "SequenceAssumption_Label");
  assumptions_->setWordWrap(true);
  QFont small = assumptions_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  assumptions_->setFont(small);
  assumptions_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* readout = Named(new QLabel, "SequenceReadout_Label");
  readout->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  preview_layout->addWidget(view_, 1);
  preview_layout->addWidget(strip_);
  preview_layout->addWidget(readout);
  preview_layout->addWidget(assumptions_);
  connect(view_, &TraceView::readout, readout, &QLabel::setText);
  connect(view_, &TraceView::viewChanged, strip_, qOverload<>(&QWidget::update));
  connect(strip_, &PlayStrip::segmentClicked, this, &SequencePreview::segmentClicked);
  Render();
}

void SequencePreview::Show(const ResolvedSequence* resolved, const QString& instead) {
  resolved_ = resolved;
  instead_ = instead;
  Render();
}

void SequencePreview::Fit() { view_->Fit(); }

void SequencePreview::Render() {
  if (!resolved_) {
    view_->Clear(instead_);
    strip_->Clear();
    assumptions_->setText(QStringLiteral("Assumed: ") + QString::fromUtf8(kPlayAssumptions));
    return;
  }
  Triggers triggers;
  try {
    triggers = ParseTriggerTimes(triggers_->text().toStdString());
  } catch (const core::rules::ArgumentError& e) {
    emit status(QStringLiteral("Triggers at: %1").arg(QString::fromStdString(e.what())));
    return;
  }
  int64_t n = samples_->value();
  // One pass, and the waits for the triggers given.
  if (n == 0)
    n = std::min<int64_t>(PassSamples(*resolved_, kMostAutoPreview) + (triggers.times.empty() ? 0 : triggers.times.back()),
                          kMostAutoPreview);
  Rendering r;
  try {
    r = RenderSequence(*resolved_, std::max<int64_t>(n, 1), {external_->isChecked(), triggers});
  } catch (const SequenceError& e) {
    emit status(QStringLiteral("Preview: ") + Q(e.problems().front().text));
    return;
  }
  std::vector<TraceLane> lanes;
  for (int c = 1; c <= kSequenceChannels; ++c)
    if (channels_[static_cast<size_t>(c - 1)]->isChecked())
      lanes.push_back({QStringLiteral("CH%1").arg(c), std::make_shared<const std::vector<uint16_t>>(r.channels[static_cast<size_t>(c - 1)])});
  // Each output sample's markers, as the trace takes them: one entry a row of two samples.
  std::vector<uint8_t> markers((r.markers.size() + 1) / 2, 0);
  for (size_t i = 0; i < r.markers.size(); ++i) markers[i / 2] |= r.markers[i];
  // Trigger waits shaded.
  std::vector<TraceRegion> regions;
  int64_t wait = -1;
  for (const PlayEvent& e : r.events) {
    if (e.kind == PlayEventKind::kWaitingForTrigger) wait = e.sample;
    if (e.kind == PlayEventKind::kTriggered && wait >= 0) {
      regions.push_back({wait, e.sample, QStringLiteral("waiting"), QColor(255, 240, 200)});
      wait = -1;
    }
  }
  if (wait >= 0) regions.push_back({wait, r.samples, QStringLiteral("waiting"), QColor(255, 240, 200)});
  const double first = view_->first(), span = view_->span();
  const bool keep = !view_->plot().empty() && view_->plot().samples() == r.samples;
  if (lanes.empty()) view_->Clear(QStringLiteral("Tick a channel above to see what it plays."));
  else view_->Set(std::move(lanes), std::move(markers), std::move(regions));
  // An edit keeps the stretch being looked at.
  if (keep && !lanes.empty() && span < static_cast<double>(r.samples)) view_->ShowSamples(first, span);
  strip_->Set(r);
  assumptions_->setText(QStringLiteral("Assumed: ") + Q(r.assumptions));
}

}  // namespace kv6420::app
