/*
 * Turns a sequence into samples and draws them: the ticked channels as traces, and below them a
 * strip of blocks in play order. A new sequence from the owner, or a change of the channel, length
 * or trigger controls, leads to Render, which fills both and keeps the stretches, events and names
 * from which PlaceOf and ShowSample later answer. The strip reads its scale from the trace view,
 * so that blocks, hovers and clicks line up with the samples. The sequence is only read here: a
 * chosen clock, a clicked segment and messages leave as signals.
 */
#include "sequence_preview.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "core/card_rules.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Thousands(int64_t v) { return QLocale(QLocale::English).toString(static_cast<qint64>(v)); }
QString MHz(int64_t hz) { return QStringLiteral("%1 MHz").arg(QLocale(QLocale::English).toString(hz / 1e6, 'g', 6)); }

// The most samples a preview of "one pass" renders; a longer pass is cut
// there rather than rendered whole on every edit.
constexpr int64_t kMostAutoPreview = 4 * 1048576;

const QColor kBlockColours[] = {QColor(180, 205, 240), QColor(200, 230, 190), QColor(240, 215, 170),
                                QColor(225, 195, 235), QColor(190, 225, 225), QColor(240, 195, 195)};
const QColor kNotDrawnBlock(200, 200, 200);

// A label of one line that ends in "..." where the width runs out; its text
// stays whole (and is offered whole on hover).
class OneLineLabel : public QLabel {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
};

const char* PartName(StretchKind kind) {
  switch (kind) {
    case StretchKind::kLead: return "lead block";
    case StretchKind::kData: return "data";
    case StretchKind::kTrailing: return "trailing block";
  }
  return "";
}

}  // namespace

// ---- the play-order strip

PlayStrip::PlayStrip(const TraceView* view) : view_(view) {
  setObjectName(QStringLiteral("PlayOrder_Strip"));
  setFixedHeight(28);
  setToolTip(QStringLiteral("Segments in play order. \u00d7N: the segment plays N times (its repeat field + 1) before "
                            "it goes on; T, hatched: it waits for a trigger; grey: it has an error and is not drawn. "
                            "Hover a block for its plays, click it to select its segment."));
}

void PlayStrip::Clear() {
  blocks_.clear();
  names_.clear();
  stand_ins_.clear();
  samples_ = 0;
  update();
}

// Builds the blocks from the rendering's events, which have to come in time order because it is
// the last block that each event changes. For example, segment 0 entered at 0 for 3 plays, repeats
// numbered 1 and 2, and segment 1 entered at 300 of 500 samples give a block from 0 to 300 with 3
// plays shown and one from 300 to 500. An event before the first entry is ignored.
void PlayStrip::Set(const Rendering& r, std::map<int, std::string> stand_ins) {
  blocks_.clear();
  names_ = r.segment_names;
  stand_ins_ = std::move(stand_ins);
  samples_ = r.samples;
  for (const PlayEvent& e : r.events) {
    switch (e.kind) {
      case PlayEventKind::kSegmentEntered:
        if (!blocks_.empty()) blocks_.back().last = e.sample;
        // The end starts as the end of the rendering and is kept when no later entry or stop
        // closes the block. first is part of the block, last is not.
        blocks_.push_back({e.sample, r.samples, e.segment, e.plays, 1, {}});
        break;
      case PlayEventKind::kRepeat:
        if (!blocks_.empty()) blocks_.back().shown = e.repeat + 1;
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

// A segment named ramp with 3 plays, 2 of them begun, and one wait reads "ramp ×3, 2 shown T". A
// segment that is not drawn gets its name and that remark only.
QString PlayStrip::Label(const Block& b) const {
  QString label = b.segment >= 0 && b.segment < static_cast<int>(names_.size()) ? Q(names_[static_cast<size_t>(b.segment)])
                                                                                : QString();
  if (stand_ins_.count(b.segment) > 0) return label + QStringLiteral(" (not drawn)");
  if (b.plays > 1) label += QStringLiteral(" \u00d7%1").arg(Thousands(b.plays));
  if (b.shown < b.plays) label += QStringLiteral(", %1 shown").arg(Thousands(b.shown));
  if (!b.waits.empty()) label += QStringLiteral(" T");
  return label;
}

QString PlayStrip::Tip(const Block& b) const {
  const QString name = b.segment >= 0 && b.segment < static_cast<int>(names_.size())
                           ? Q(names_[static_cast<size_t>(b.segment)])
                           : QString();
  // last is the first sample after the block, hence the - 1: a block from 0 to 300 reads "0 to
  // 299".
  QString tip = QStringLiteral("segment \"%1\": output samples %2 to %3").arg(name, Thousands(b.first), Thousands(b.last - 1));
  tip += b.plays > 1 ? QStringLiteral("; plays %1 times (repeat %2, + 1)").arg(Thousands(b.plays), Thousands(b.plays - 1))
                     : QStringLiteral("; plays once (repeat 0)");
  if (b.shown < b.plays) tip += QStringLiteral(", %1 of them begun in this preview").arg(Thousands(b.shown));
  if (!b.waits.empty())
    tip += QStringLiteral("; waits for a trigger %1 here (hatched)")
               .arg(b.waits.size() == 1 ? QStringLiteral("once") : QStringLiteral("%1 times").arg(b.waits.size()));
  const auto bad = stand_ins_.find(b.segment);
  if (bad != stand_ins_.end())
    tip += QStringLiteral("\nNot drawn (2047 on every channel, on to the following segment): %1").arg(Q(bad->second));
  return tip;
}

// Turns a pixel into a sample with the trace view's own scale: with the plot starting at pixel 60,
// first() at 1000 and 2 samples a pixel, x = 160 is sample 1200. A sample on the border of two
// blocks belongs to the later one. The pointer is into blocks_ and lasts until the next Set or
// Clear.
const PlayStrip::Block* PlayStrip::BlockAt(double x) const {
  const QRect plot = view_->plot().Area(QRect(0, 0, width(), view_->height()));
  const double s = view_->first() + (x - plot.left()) * view_->perPixel();
  for (const Block& b : blocks_)
    if (s >= static_cast<double>(b.first) && s < static_cast<double>(b.last)) return &b;
  return nullptr;
}

bool PlayStrip::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const Block* b = BlockAt(help->pos().x());
    QToolTip::showText(help->globalPos(), b != nullptr ? Tip(*b) : toolTip(), this);
    return true;
  }
  return QWidget::event(event);
}

void PlayStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  // The same area as in BlockAt; the two must agree, or a click would pick another block than the
  // one drawn there.
  const QRect plot = view_->plot().Area(QRect(0, 0, width(), view_->height()));
  p.setPen(Qt::black);
  p.drawText(QRect(0, 0, plot.left() - 4, height()), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("play"));
  const double first = view_->first(), per = view_->perPixel();
  auto x = [&](double s) { return plot.left() + (s - first) / per; };
  p.setClipRect(QRect(plot.left(), 0, plot.width(), height()));
  const QRectF band(plot.left(), 2, plot.width(), height() - 4);
  for (const Block& b : blocks_) {
    // Each block is cut to the visible band first. Zoomed in, one can be far wider than the
    // widget, and the cut also makes its label start at the visible left edge.
    const double x0 = std::max(x(static_cast<double>(b.first)), band.left());
    const double x1 = std::min(x(static_cast<double>(b.last)), band.right() + 1);
    if (x1 < band.left() || x0 > band.right()) continue;
    const QRectF r(x0, band.top(), std::max(1.0, x1 - x0), band.height());
    const bool drawn = stand_ins_.count(b.segment) == 0;
    p.fillRect(r, drawn ? kBlockColours[static_cast<size_t>(std::max(b.segment, 0)) % std::size(kBlockColours)]
                        : kNotDrawnBlock);
    if (!drawn) p.fillRect(r, QBrush(QColor(150, 150, 150), Qt::DiagCrossPattern));
    for (const auto& [w0, w1] : b.waits) {
      const double a = std::max(x(static_cast<double>(w0)), band.left());
      const double c = std::min(x(static_cast<double>(w1)), band.right() + 1);
      if (c > a) p.fillRect(QRectF(a, band.top(), std::max(1.0, c - a), band.height()), QBrush(QColor(120, 120, 120), Qt::BDiagPattern));
    }
    p.setPen(QColor(90, 90, 90));
    p.drawRect(r.adjusted(0, 0, -0.5, -0.5));
    if (r.width() > 24) {
      p.setPen(drawn ? Qt::black : QColor(80, 80, 80));
      p.drawText(r.adjusted(3, 0, -3, 0), Qt::AlignLeft | Qt::AlignVCenter,
                 p.fontMetrics().elidedText(Label(b), Qt::ElideRight, static_cast<int>(r.width()) - 6));
    }
  }
}

void PlayStrip::mousePressEvent(QMouseEvent* event) {
  if (const Block* b = BlockAt(event->position().x())) emit segmentClicked(b->segment);
}

// ---- the preview

SequencePreview::SequencePreview() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* bar = new QHBoxLayout;
  bar->addWidget(new QLabel(QStringLiteral("Preview:")));
  for (int c = 1; c <= kSequenceChannels; ++c) {
    auto* box = new QCheckBox(QStringLiteral("%1").arg(c));
    box->setObjectName(QStringLiteral("PreviewChannel%1_CheckBox").arg(c));
    box->setToolTip(QStringLiteral("Show channel %1 in the preview").arg(c));
    // Set before the connection below is made: Render uses the view, the strip and the labels,
    // which do not exist yet at this point.
    box->setChecked(c <= 2);
    channels_[static_cast<size_t>(c - 1)] = box;
    bar->addWidget(box);
    connect(box, &QCheckBox::toggled, this, [this] { Render(); });
  }
  bar->addSpacing(8);
  bar->addWidget(new QLabel(QStringLiteral("samples")));
  samples_ = Named(new QSpinBox, "PreviewSamples_SpinBox");
  // 0 is not a length but asks for one pass; as the smallest value it is the one for which the
  // special text below is shown.
  samples_->setRange(0, static_cast<int>(kMostRendered));
  samples_->setSingleStep(1024);
  samples_->setSpecialValueText(QStringLiteral("one pass"));
  // A number being typed takes effect when it is finished, so 50000 is rendered once and not once
  // for each digit.
  samples_->setKeyboardTracking(false);
  samples_->setToolTip(QStringLiteral("Output samples to model; \"one pass\": along the play path until it comes back, "
                                      "each end its repeat + 1 times (at most %1 samples)")
                           .arg(Thousands(kMostAutoPreview)));
  bar->addWidget(samples_);
  external_ = Named(new QCheckBox(QStringLiteral("external trigger")), "PreviewExternal_CheckBox");
  external_->setToolTip(QStringLiteral("Model the card running with the external trigger enabled (trigger mode 2): "
                                       "a triggered segment's end waits for a trigger. Unticked: nothing waits."));
  bar->addWidget(external_);
  connect(external_, &QCheckBox::toggled, this, [this] { Render(); });
  bar->addWidget(new QLabel(QStringLiteral("triggers at")));
  triggers_ = Named(new QLineEdit, "PreviewTriggers_Edit");
  triggers_->setPlaceholderText(QStringLiteral("at once"));
  triggers_->setToolTip(QStringLiteral("With the external trigger: output sample times of the triggers, e.g. 5000, 12000; "
                                       "empty: every wait ends at once"));
  bar->addWidget(triggers_, 1);
  connect(samples_, &QSpinBox::valueChanged, this, [this] { Render(); });
  connect(triggers_, &QLineEdit::editingFinished, this, [this] { Render(); });
  layout->addLayout(bar);

  view_ = new TraceView;
  view_->setObjectName(QStringLiteral("SequencePreview"));
  view_->setMinimumHeight(100);
  view_->SetPlaceText([this](int64_t sample) { return PlaceOf(sample); });
  strip_ = new PlayStrip(view_);

  // The time scale: the sequence's own clock, saved in its file and selected
  // on the card by a download, or the card's.
  clock_ = Named(new QComboBox, "SequenceClock_ComboBox");
  clock_->setToolTip(QStringLiteral("The sequence's sample clock: saved in its file, selected on the card by a "
                                    "download, and the preview's time scale"));
  // Index 0 stands for the card's clock: its data is invalid, which the handler below turns into
  // no clock, and ShowClock fills in its text.
  clock_->addItem(QString(), QVariant());
  for (const rules::Named& c : rules::Clocks()) clock_->addItem(MHz(c.value), QVariant::fromValue<qlonglong>(c.value));
  // activated comes from the user's choice alone. With currentIndexChanged, the setCurrentIndex in
  // ShowClock would report the shown clock back as a choice.
  connect(clock_, &QComboBox::activated, this, [this](int index) {
    const QVariant hz = clock_->itemData(index);
    emit clockChosen(hz.isValid() ? std::optional<int64_t>(hz.toLongLong()) : std::nullopt);
  });
  auto* zoom = new QHBoxLayout;
  zoom->addWidget(new TraceZoomBar(view_, QStringLiteral("Preview")), 1);
  zoom->addWidget(new QLabel(QStringLiteral("clock")));
  zoom->addWidget(clock_);

  cut_ = Named(new QLabel, "PreviewCut_Label");
  cut_->setWordWrap(true);
  cut_->setStyleSheet(QStringLiteral("color: rgb(150,80,0);"));
  cut_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  render_more_ = Named(new QPushButton, "PreviewRenderMore_Button");
  connect(render_more_, &QPushButton::clicked, this, [this] { samples_->setValue(render_more_->property("samples").toInt()); });
  auto* cut_row = new QHBoxLayout;
  cut_row->addWidget(cut_, 1);
  cut_row->addWidget(render_more_);

  // Two lines, so that the place, eight lanes and the markers fit at 1024 wide.
  readout_ = Named(new QLabel, "SequenceReadout_Label");
  readout_->setWordWrap(true);
  readout_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  readout_->setFixedHeight(2 * readout_->fontMetrics().lineSpacing() + 2);
  readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  legend_ = Named(new QLabel, "PreviewLegend_Label");
  legend_->setTextFormat(Qt::RichText);
  legend_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  // The assumption in one line, the whole on hover: the traces keep the height.
  assumptions_ = Named(new OneLineLabel, "SequenceAssumption_Label");
  assumptions_->setToolTip(QString::fromUtf8(kPlayAssumptions));
  QFont small = assumptions_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  assumptions_->setFont(small);
  assumptions_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(view_, 1);
  layout->addWidget(strip_);
  layout->addLayout(zoom);
  layout->addLayout(cut_row);
  layout->addWidget(readout_);
  // The legend and the assumption share a row, so that the traces keep their height at 768 high.
  auto* notes = new QHBoxLayout;
  notes->addWidget(legend_);
  notes->addWidget(assumptions_, 1);
  layout->addLayout(notes);
  connect(view_, &TraceView::readout, readout_, &QLabel::setText);
  connect(view_, &TraceView::viewChanged, strip_, qOverload<>(&QWidget::update));
  connect(strip_, &PlayStrip::segmentClicked, this, &SequencePreview::segmentClicked);
  ShowClock();
  Render();
}

// Keeps both pointers instead of copies and reads them again at each later Render, so the caller
// has to keep them valid until the next Show. A null resolved means that the sequence has errors.
void SequencePreview::Show(const Sequence* seq, const ResolvedSequence* resolved, int cards) {
  seq_ = seq;
  resolved_ = resolved;
  cards_ = cards;
  ShowClock();
  Render();
}

// Only the time scale changes with the clock, not the samples, so nothing is rendered again.
void SequencePreview::SetCardClock(uint32_t hz) {
  if (hz == card_clock_) return;
  card_clock_ = hz;
  ShowClock();
  view_->SetClock(Clock());
}

void SequencePreview::Fit() { view_->Fit(); }

// The sequence's clock counts only if the card has it; with any other value in the file the time
// scale follows the card.
double SequencePreview::Clock() const {
  if (seq_ != nullptr && seq_->clock && rules::IsClock(*seq_->clock)) return static_cast<double>(*seq_->clock);
  return card_clock_;
}

void SequencePreview::ShowClock() {
  clock_->setItemText(0, QStringLiteral("the card's (%1)").arg(MHz(card_clock_)));
  int index = 0;
  if (seq_ != nullptr && seq_->clock) {
    // Looks for the value with the type the items were stored with. A value not found is appended
    // below, so the same odd clock is found the next time and not added twice.
    index = clock_->findData(QVariant::fromValue<qlonglong>(*seq_->clock));
    if (index < 0) {
      // A file's clock the card has not: shown as it is (the check names it).
      clock_->addItem(QStringLiteral("%1 Hz (not a card clock)").arg(Thousands(*seq_->clock)),
                      QVariant::fromValue<qlonglong>(*seq_->clock));
      index = clock_->count() - 1;
    }
  }
  clock_->setCurrentIndex(index);
}

QString SequencePreview::PlaceOf(int64_t sample) const {
  // spans_ is in order of first, so the span wanted is the one before the first that starts after
  // the sample: with starts at 0, 100 and 300, sample 150 finds 300 and steps back to 100. A
  // sample before the first span has no place.
  auto at = std::upper_bound(spans_.begin(), spans_.end(), sample, [](int64_t s, const PlaySpan& sp) { return s < sp.first; });
  if (at == spans_.begin()) return QString();
  const PlaySpan& sp = *(at - 1);
  auto name = [&](int segment) { return Q(names_[static_cast<size_t>(segment)]); };
  if (sample >= sp.last) return QStringLiteral("held after segment \"%1\"").arg(name(sp.segment));
  // Which play: the repeats since the segment was last entered.
  int64_t play = 1, plays = 1;
  // Walks back from the sample to the latest entry of this segment and counts the repeats passed:
  // entered at 0 for 3 plays, with repeats at 100 and 200, sample 250 is play 3 of 3. An event at
  // the sample itself counts as passed.
  auto e = std::upper_bound(events_.begin(), events_.end(), sample, [](int64_t s, const PlayEvent& ev) { return s < ev.sample; });
  while (e != events_.begin()) {
    --e;
    if (e->segment != sp.segment) continue;
    if (e->kind == PlayEventKind::kRepeat) ++play;
    if (e->kind == PlayEventKind::kSegmentEntered) {
      plays = e->plays;
      break;
    }
  }
  QString text = QStringLiteral("segment \"%1\"").arg(name(sp.segment));
  if (plays > 1) text += QStringLiteral(" (play %1 of %2)").arg(Thousands(play), Thousands(plays));
  text += QStringLiteral(", ") + QLatin1String(PartName(sp.kind));
  if (stand_ins_.count(sp.segment) > 0) text += QStringLiteral(" (not drawn)");
  return text;
}

// Renders from the current sequence and controls and replaces the traces, strip, regions and
// notes. The spans and events of the last rendering are emptied first, so after an early return
// PlaceOf and ShowSample find nothing instead of places that no longer hold.
void SequencePreview::Render() {
  cut_->hide();
  render_more_->hide();
  view_->SetClock(Clock());
  spans_.clear();
  events_.clear();
  stand_ins_.clear();
  assumptions_->setText(QString::fromUtf8(kPlayAssumptionsInShort) + QStringLiteral(" (hover for more)"));
  legend_->clear();
  const ResolvedSequence* show = resolved_;
  // Declared out here because show may point into it until the end of the function.
  PreviewForm form;
  if (show == nullptr) {
    if (seq_ != nullptr) form = ResolveForPreview(*seq_, cards_);
    if (seq_ == nullptr || !form.why_none.empty()) {
      // The problem itself is listed under the table: an empty sequence's
      // one message says it all, any other is said here only in other words.
      view_->Clear(seq_ == nullptr || seq_->segments.empty()
                       ? QString()
                       : QStringLiteral("No preview: the chain does not fit the card (see the problems under the table)."));
      strip_->Clear();
      return;
    }
    show = &form.sequence;
    for (size_t i = 0; i < form.stand_ins.size(); ++i) stand_ins_[form.stand_ins[i]] = form.stand_in_why[i];
  }
  Triggers triggers;
  try {
    triggers = ParseTriggerTimes(triggers_->text().toStdString());
  } catch (const core::rules::ArgumentError& e) {
    emit status(QStringLiteral("Triggers at: %1").arg(QString::fromStdString(e.what())));
    return;
  }
  int64_t n = samples_->value();
  PreviewLength pass;
  if (n == 0) {
    pass = OnePassLength(*show, triggers, kMostAutoPreview);
    n = pass.samples;
  }
  Rendering r;
  try {
    // At least one sample is asked for, even if the pass comes out with a length of 0.
    r = RenderSequence(*show, std::max<int64_t>(n, 1), {external_->isChecked(), triggers});
  } catch (const SequenceError& e) {
    emit status(QStringLiteral("Preview: ") + Q(e.problems().front().text));
    return;
  }
  // Only a one-pass preview gets this notice. A negative pass.whole means that the pass is longer
  // than kMaxRenderSamples; the button then offers kMostRendered samples, otherwise the whole pass
  // up to that limit.
  if (samples_->value() == 0 && pass.cut()) {
    // Said where and why, with the way to see the rest.
    const int64_t more = pass.whole < 0 ? kMostRendered : std::min(pass.whole, kMostRendered);
    cut_->setText(QStringLiteral("Preview cut at %1 samples of %2: one pass is longer than the %3 samples rendered on "
                                 "every edit.")
                      .arg(Thousands(r.samples),
                           pass.whole < 0 ? QStringLiteral("more than %1").arg(Thousands(kMaxRenderSamples)) : Thousands(pass.whole),
                           Thousands(kMostAutoPreview)));
    render_more_->setText(QStringLiteral("Render %1 samples").arg(Thousands(more)));
    render_more_->setToolTip(more == pass.whole ? QStringLiteral("The whole pass, once")
                                                : QStringLiteral("The most a preview renders"));
    // more is at most kMostRendered, the spin box's upper limit, so the click sets just this
    // number. As it is not 0, the next Render takes it as a plain length and shows no notice.
    render_more_->setProperty("samples", QVariant::fromValue<int>(static_cast<int>(more)));
    cut_->show();
    render_more_->show();
  }
  // Has to run before the events and names are moved out of r further down.
  strip_->Set(r, stand_ins_);
  // The lanes take the rendering's samples over rather than copying them.
  std::vector<TraceLane> lanes;
  for (int c = 1; c <= kSequenceChannels; ++c)
    if (channels_[static_cast<size_t>(c - 1)]->isChecked())
      lanes.push_back({QStringLiteral("CH%1").arg(c),
                       std::make_shared<const std::vector<uint16_t>>(std::move(r.channels[static_cast<size_t>(c - 1)]))});
  // Each output sample's markers, as the trace takes them: one entry a row of two samples.
  std::vector<uint8_t> markers((r.markers.size() + 1) / 2, 0);
  // Samples 2k and 2k + 1 share an entry, and a marker set in either is set for both: samples 4
  // and 5 go to entry 2. Five samples need (5 + 1) / 2 = 3 entries.
  for (size_t i = 0; i < r.markers.size(); ++i) markers[i / 2] |= r.markers[i];
  // Lead and trailing blocks as played, segments not drawn, and trigger waits.
  std::vector<TraceRegion> regions;
  for (const PlaySpan& sp : r.spans) {
    const ResolvedSegment& s = show->segments[static_cast<size_t>(sp.segment)];
    if (stand_ins_.count(sp.segment) > 0)
      regions.push_back({sp.first, sp.last, QStringLiteral("%1: not drawn").arg(Q(s.name)), kNotDrawnShade,
                         QStringLiteral("segment with an error: not drawn")});
    else if (sp.kind == StretchKind::kLead)
      regions.push_back({sp.first, sp.last, QStringLiteral("lead %1").arg(s.lead), kLeadShade, QStringLiteral("lead block")});
    else if (sp.kind == StretchKind::kTrailing)
      regions.push_back({sp.first, sp.last, QStringLiteral("trailing %1").arg(s.trail), kTrailShade,
                         QStringLiteral("trailing block")});
  }
  // The start of the wait that is still open, -1 for none. A wait whose trigger does not come is
  // closed after the loop, at the end of the rendering.
  int64_t wait = -1;
  for (const PlayEvent& e : r.events) {
    if (e.kind == PlayEventKind::kWaitingForTrigger) wait = e.sample;
    if (e.kind == PlayEventKind::kTriggered && wait >= 0) {
      regions.push_back({wait, e.sample, QStringLiteral("waiting"), kWaitShade, QStringLiteral("waiting for a trigger")});
      wait = -1;
    }
  }
  if (wait >= 0) regions.push_back({wait, r.samples, QStringLiteral("waiting"), kWaitShade, QStringLiteral("waiting for a trigger")});
  spans_ = std::move(r.spans);
  events_ = std::move(r.events);
  names_ = std::move(r.segment_names);

  // Read before Set replaces the plot. With 1,000 of 10,000 samples in view, an edit that leaves
  // the length at 10,000 goes back to the same stretch; after one that changes the length, the
  // view stays as Set leaves it.
  const double first = view_->first(), span = view_->span();
  const bool keep = !view_->plot().empty() && view_->plot().samples() == r.samples;
  if (lanes.empty()) {
    view_->Clear(QStringLiteral("Tick a channel above to see what it plays."));
  } else {
    view_->Set(std::move(lanes), std::move(markers), std::move(regions));
    // An edit keeps the stretch being looked at.
    if (keep && span < static_cast<double>(r.samples)) view_->ShowSamples(first, span);
  }
  legend_->setText(TracePlot::LegendHtml(view_->plot().Legend()));
  assumptions_->setToolTip(Q(r.assumptions));
}

// Shows a sample of the segment's data, counted from the start of its first data stretch: with
// that at 5000, sample 100 is output sample 5100 and the view runs from 5036 over 129 samples.
// Later plays are not looked at. The answer is false when the segment's data is not reached in the
// rendering, when the sample is negative or when it lies past the end of that stretch.
bool SequencePreview::ShowSample(int segment, int64_t sample) {
  for (const PlaySpan& sp : spans_) {
    if (sp.segment != segment || sp.kind != StretchKind::kData) continue;
    const int64_t at = sp.first + sample;
    if (sample < 0 || at >= sp.last) return false;
    constexpr int64_t kAround = 64;  // samples either side: each one a few pixels wide
    view_->ShowSamples(static_cast<double>(std::max<int64_t>(0, at - kAround)), 2.0 * kAround + 1);
    return true;
  }
  return false;
}

}  // namespace kv6420::app
