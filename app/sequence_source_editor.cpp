#include "sequence_source_editor.h"

#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/card_rules.h"
#include "core/files.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

QString Thousands(int64_t v) { return QLocale(QLocale::English).toString(static_cast<qint64>(v)); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

QDoubleSpinBox* Spin(const char* name, double lo, double hi, int decimals, double step) {
  auto* s = Named(new QDoubleSpinBox, name);
  s->setRange(lo, hi);
  s->setDecimals(decimals);
  s->setSingleStep(step);
  s->setKeyboardTracking(false);
  return s;
}

}  // namespace

SequenceSourceEditor::SequenceSourceEditor(PageHost* host, const SequenceModel* model)
    : QGroupBox(QStringLiteral("Channel source")), host_(host), model_(model) {
  setObjectName(QStringLiteral("ChannelSource_Box"));
  source_where_ = Named(new QLabel(QStringLiteral("Select a channel cell (CH1 .. CH8).")), "SourceWhere_Label");
  source_where_->setWordWrap(true);
  source_kind_ = Named(new QComboBox, "SourceKind_ComboBox");
  source_kind_->addItems({QStringLiteral("2047 (not named)"), QStringLiteral("Values"), QStringLiteral("File"),
                          QStringLiteral("Shape")});
  source_pages_ = new QStackedWidget;

  auto* mid = new QLabel(QStringLiteral("Every sample 2047, as the lead and trailing blocks."));
  mid->setWordWrap(true);
  source_pages_->addWidget(mid);

  values_info_ = Named(new QLabel, "SourceValues_Label");
  values_info_->setWordWrap(true);
  source_pages_->addWidget(values_info_);

  auto* file_page = new QWidget;
  auto* file_form = new QFormLayout(file_page);
  file_form->setContentsMargins(0, 0, 0, 0);
  file_path_ = Named(new QLineEdit, "SourceFile_Edit");
  file_path_->setToolTip(QStringLiteral("A text, WAV or CSV file; relative to the sequence file"));
  auto* browse = Named(new QPushButton(QStringLiteral("Browse...")), "SourceFileBrowse_Button");
  file_channel_ = Named(new QSpinBox, "SourceFileChannel_SpinBox");
  file_channel_->setRange(1, 8);
  file_channel_->setKeyboardTracking(false);
  file_form->addRow(QStringLiteral("File"), file_path_);
  file_form->addRow(QString(), browse);
  file_form->addRow(QStringLiteral("Its channel"), file_channel_);
  source_pages_->addWidget(file_page);

  auto* shape_page = new QWidget;
  // Two parameters a row, so that the editor leaves the preview its height.
  auto* shape_form = new QGridLayout(shape_page);
  shape_form->setContentsMargins(0, 0, 0, 0);
  shape_form->setVerticalSpacing(2);
  shape_form->setHorizontalSpacing(4);
  shape_kind_ = Named(new QComboBox, "ShapeKind_ComboBox");
  for (const std::string& name : ShapeNames()) shape_kind_->addItem(Q(name));
  cycles_ = Spin("ShapeCycles_SpinBox", 0, 1e6, 2, 1);
  start_cycles_ = Spin("ShapeStart_SpinBox", 0, 1e6, 2, 1);
  end_cycles_ = Spin("ShapeEnd_SpinBox", 0, 1e6, 2, 1);
  amplitude_ = Spin("ShapeAmplitude_SpinBox", 0, 1, 3, 0.05);
  offset_ = Spin("ShapeOffset_SpinBox", -1, 1, 3, 0.05);
  phase_ = Spin("ShapePhase_SpinBox", -360, 360, 1, 15);
  duty_ = Spin("ShapeDuty_SpinBox", 0, 1, 3, 0.05);
  width_ = Spin("ShapeWidth_SpinBox", 0.001, 1, 3, 0.01);
  seed_ = Named(new QSpinBox, "ShapeSeed_SpinBox");
  seed_->setRange(0, 2147483647);
  seed_->setKeyboardTracking(false);
  const std::pair<const char*, QWidget*> params[] = {
      {"cycles", cycles_}, {"ampl.", amplitude_}, {"from", start_cycles_}, {"to", end_cycles_},
      {"offset", offset_}, {"phase", phase_},     {"duty", duty_},         {"width", width_},
      {"seed", seed_}};
  shape_form->addWidget(new QLabel(QStringLiteral("shape")), 0, 0);
  shape_form->addWidget(shape_kind_, 0, 1, 1, 3);
  int n = 0;
  for (const auto& [label, w] : params) {
    const int row = 1 + n / 2, column = (n % 2) * 2;
    shape_form->addWidget(new QLabel(QLatin1String(label)), row, column);
    shape_form->addWidget(w, row, column + 1);
    w->setMinimumWidth(60);
    ++n;
  }
  for (const auto& [p, w] : ShapeWidgets()) w->setToolTip(QString::fromUtf8(p->about));
  source_pages_->addWidget(shape_page);

  source_view_ = new TraceView;
  source_view_->setObjectName(QStringLiteral("SourcePreview"));
  source_view_->setMinimumSize(180, 70);
  source_view_->setMaximumHeight(110);
  source_problem_ = Named(new QLabel, "SourceProblem_Label");
  source_problem_->setWordWrap(true);
  source_problem_->setStyleSheet(QStringLiteral("color: rgb(190,0,0);"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(3);
  layout->addWidget(source_where_);
  layout->addWidget(source_kind_);
  layout->addWidget(source_pages_);
  layout->addWidget(source_view_, 1);
  layout->addWidget(source_problem_);
  setMinimumWidth(240);
  setMaximumWidth(320);

  connect(source_kind_, &QComboBox::activated, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  connect(shape_kind_, &QComboBox::activated, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  for (QDoubleSpinBox* s : {cycles_, start_cycles_, end_cycles_, amplitude_, offset_, phase_, duty_, width_})
    connect(s, &QDoubleSpinBox::valueChanged, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  for (QSpinBox* s : {seed_, file_channel_})
    connect(s, &QSpinBox::valueChanged, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  connect(file_path_, &QLineEdit::editingFinished, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  connect(browse, &QPushButton::clicked, this, [this] {
    host_->Handle(false, [this] {
      const QString path = host_->ChooseFile(
          false, QStringLiteral("Waveform files (*.txt *.wav *.csv)|*.txt;*.wav;*.csv|All files (*.*)|*"));
      if (path.isEmpty()) return;
      // Beside the sequence file it is named relative to it, so that the two move together.
      const QString base = Q(model_->sequence().base_dir);
      file_path_->setText(base.isEmpty() ? path : QDir(base).relativeFilePath(path));
      SourceEdited();
    });
  });
}

std::vector<std::pair<const ShapeParameter*, QWidget*>> SequenceSourceEditor::ShapeWidgets() const {
  const std::pair<const char*, QWidget*> boxes[] = {
      {"cycles", cycles_}, {"start_cycles", start_cycles_}, {"end_cycles", end_cycles_}, {"amplitude", amplitude_},
      {"offset", offset_}, {"phase", phase_},               {"duty", duty_},             {"width", width_},
      {"seed", seed_}};
  std::vector<std::pair<const ShapeParameter*, QWidget*>> out;
  for (const auto& [key, w] : boxes) out.emplace_back(ShapeParameterNamed(key), w);
  return out;
}

QString SequenceSourceEditor::SourceWhy(const SequenceSegment& segment, int channel, std::vector<uint16_t>* codes) const {
  // The segment alone, with only this channel: the core's own check and
  // resolution, so that the editor shows exactly what a download would send.
  Sequence one;
  one.base_dir = model_->sequence().base_dir;
  one.source = model_->sequence().source;
  one.files = model_->sequence().files;
  SequenceSegment s = segment;
  s.next.clear();
  s.markers.clear();
  for (int c = 1; c <= kSequenceChannels; ++c)
    if (c != channel) s.channels[static_cast<size_t>(c - 1)] = ChannelSource();
  one.segments.push_back(std::move(s));
  ResolvedSequence resolved;
  const std::vector<Problem> problems = CheckSequence(one, &resolved);
  QStringList lines;
  for (const Problem& p : problems)
    if (p.error) lines << Q(p.Text());
  if (!lines.isEmpty()) return lines.join(QLatin1Char('\n'));
  *codes = resolved.segments.front().channels[static_cast<size_t>(channel - 1)];
  return {};
}

void SequenceSourceEditor::ShowCell(int row, int channel) {
  if (row < 0 || row >= model_->rowCount()) channel = 0;
  row_ = row;
  channel_ = channel;
  setEnabled(channel > 0);
  if (channel == 0) {
    source_where_->setText(QStringLiteral("Select a channel cell (CH1 .. CH8) to pick its source."));
    source_view_->Clear(QString());
    source_problem_->clear();
    return;
  }
  const SequenceSegment& s = model_->segment(row);
  const ChannelSource& src = s.channels[static_cast<size_t>(channel - 1)];
  showing_source_ = true;
  source_where_->setText(QStringLiteral("Segment %1, channel %2 (%3 samples)")
                             .arg(Q(s.name))
                             .arg(channel)
                             .arg(Thousands(s.samples)));
  source_kind_->setCurrentIndex(static_cast<int>(src.kind));
  source_pages_->setCurrentIndex(static_cast<int>(src.kind));
  values_info_->setText(QStringLiteral("%1 values, as the file or the card gave them. Pick File or Shape to replace them.")
                            .arg(Thousands(static_cast<int64_t>(src.values.size()))));
  file_path_->setText(QPath(src.path));
  file_channel_->setValue(src.file_channel);
  const Shape& sh = src.shape;
  shape_kind_->setCurrentIndex(static_cast<int>(sh.kind));
  cycles_->setValue(sh.cycles);
  start_cycles_->setValue(sh.start_cycles);
  end_cycles_->setValue(sh.end_cycles);
  amplitude_->setValue(sh.amplitude);
  offset_->setValue(sh.offset);
  phase_->setValue(sh.phase);
  duty_->setValue(sh.duty);
  width_->setValue(sh.width);
  seed_->setValue(static_cast<int>(std::min<uint64_t>(sh.seed, 2147483647)));
  // Only the parameters the shape takes (the core's table).
  for (const auto& [p, w] : ShapeWidgets()) w->setEnabled(p->TakenBy(sh.kind));
  showing_source_ = false;

  // The result at once.
  std::vector<uint16_t> codes;
  const QString why = SourceWhy(s, channel, &codes);
  source_problem_->setText(why);
  if (why.isEmpty())
    source_view_->Set({{QStringLiteral("CH%1").arg(channel), std::make_shared<const std::vector<uint16_t>>(std::move(codes))}});
  else
    source_view_->Clear(QStringLiteral("nothing to show"));
}

void SequenceSourceEditor::SourceEdited() {
  if (showing_source_) return;
  const int channel = channel_;
  if (channel == 0 || row_ < 0 || row_ >= model_->rowCount()) return;
  SequenceSegment s = model_->segment(row_);
  ChannelSource& src = s.channels[static_cast<size_t>(channel - 1)];
  src.kind = static_cast<ChannelSource::Kind>(source_kind_->currentIndex());
  if (src.kind == ChannelSource::Kind::kValues && src.values.empty()) src.values.assign(static_cast<size_t>(std::max<int64_t>(s.samples, 0)), core::rules::kMidScale);
  src.path = NativePath(file_path_->text().trimmed());
  src.file_channel = file_channel_->value();
  Shape& sh = src.shape;
  sh.kind = static_cast<ShapeKind>(shape_kind_->currentIndex());
  sh.cycles = cycles_->value();
  sh.start_cycles = start_cycles_->value();
  sh.end_cycles = end_cycles_->value();
  sh.amplitude = amplitude_->value();
  sh.offset = offset_->value();
  sh.phase = phase_->value();
  sh.duty = duty_->value();
  sh.width = width_->value();
  sh.seed = static_cast<uint64_t>(seed_->value());
  // Steps of one channel's parameters undo as one.
  emit edited(row_, s, QStringLiteral("CH%1").arg(channel), row_ * 16 + channel);
}

}  // namespace kv6420::app
