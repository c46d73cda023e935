/*
 * Edits where one channel of one segment takes its samples from, and draws the result. ShowCell
 * copies the cell from the model into the widgets and has SourceProblems compute the drawn
 * samples. A user's change runs the other way: SourceEdited, or UseTypedValues for a typed list,
 * changes a copy of the segment and emits it with edited, and the model itself is not written
 * here. row_ and channel_ name the cell both ways, and showing_source_ keeps ShowCell's own
 * filling of the widgets from being taken for an edit.
 */
#include "sequence_source_editor.h"

#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QLocale>
#include <QPushButton>
#include <QAction>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>

#include "core/card_rules.h"
#include "core/files.h"
#include "core/sequence/sources.h"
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
    : host_(host), model_(model) {
  setFlat(true);  // a tab of the details: its tab names it
  setObjectName(QStringLiteral("ChannelSource_Box"));
  source_where_ = Named(new QLabel, "SourceWhere_Label");
  source_where_->setWordWrap(true);
  channel_box_ = Named(new QComboBox, "SourceChannel_ComboBox");
  channel_box_->setToolTip(QStringLiteral("The channel whose source is edited here"));
  for (int c = 1; c <= kSequenceChannels; ++c) channel_box_->addItem(QStringLiteral("CH%1").arg(c));
  source_kind_ = Named(new QComboBox, "SourceKind_ComboBox");
  // In the order of ChannelSource::Kind.
  source_kind_->addItems({QStringLiteral("2047 (not named)"), QStringLiteral("samples from values"),
                          QStringLiteral("samples from file"), QStringLiteral("shape")});
  // The pages must be added in the order of the items above: ShowCell uses the source's kind as
  // the index of both the box and the stack.
  source_pages_ = new QStackedWidget;

  auto* mid = new QLabel(QStringLiteral("Every sample 2047, as the lead and trailing blocks."));
  mid->setWordWrap(true);
  source_pages_->addWidget(mid);

  auto* values_page = new QWidget;
  auto* values_layout = new QVBoxLayout(values_page);
  values_layout->setContentsMargins(0, 0, 0, 0);
  values_layout->setSpacing(2);
  values_edit_ = Named(new QPlainTextEdit, "SourceValues_Edit");
  values_edit_->setPlaceholderText(QStringLiteral("Type or paste the samples, %1 to %2: one a line, "
                                                  "or a column copied from a spreadsheet")
                                       .arg(core::rules::kSampleValue.min)
                                       .arg(core::rules::kSampleValue.max));
  values_edit_->setMaximumHeight(6 * values_edit_->fontMetrics().height());
  values_info_ = Named(new QLabel, "SourceValues_Label");
  values_info_->setWordWrap(true);
  auto* use_values = Named(new QPushButton(QStringLiteral("Use these samples")), "SourceValuesApply_Button");
  use_values->setToolTip(QStringLiteral("The typed or pasted values become the channel's samples (Ctrl+Return)"));
  auto* values_bar = new QHBoxLayout;
  values_bar->addWidget(values_info_, 1);
  values_bar->addWidget(use_values);
  values_layout->addWidget(values_edit_);
  values_layout->addLayout(values_bar);
  source_pages_->addWidget(values_page);
  // The widget context limits the shortcut to when the text box has the focus. It clicks the
  // button, so both ways run the same handler.
  auto* use_keys = new QAction(values_edit_);
  use_keys->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  use_keys->setShortcutContext(Qt::WidgetShortcut);
  values_edit_->addAction(use_keys);
  connect(use_keys, &QAction::triggered, use_values, &QPushButton::click);
  connect(use_values, &QPushButton::clicked, this, [this] { host_->Handle(false, [this] { UseTypedValues(); }); });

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
  // The item's index is cast to ShapeKind in SourceEdited and back in ShowCell, so ShapeNames has
  // to list the names in the order of that enum.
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
  // QSpinBox holds an int, which makes 2147483647 the largest seed it can show; ShowCell limits
  // the 64-bit seed to that before the cast.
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
    // Row 0 holds the shape box. After it each parameter takes a label column and a widget column:
    // "to" is n = 3, so its label goes to row 2, column 2, and its box to column 3.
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
  layout->addWidget(channel_box_);
  layout->addWidget(source_kind_);
  layout->addWidget(source_pages_);
  layout->addWidget(source_view_, 1);
  layout->addWidget(source_problem_);
  setMinimumWidth(240);
  setMaximumWidth(290);

  // activated fires for a user's pick only, not for setCurrentIndex, so ShowCell can set the combo
  // boxes without calling itself again. Items count from 0 and channels from 1.
  connect(channel_box_, &QComboBox::activated, this, [this](int i) { ShowCell(row_, i + 1); });
  connect(source_kind_, &QComboBox::activated, this, [this] { host_->Handle(false, [this] { KindPicked(); }); });
  connect(shape_kind_, &QComboBox::activated, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  // Unlike activated, valueChanged also fires when ShowCell calls setValue; showing_source_ is
  // what stops those calls in SourceEdited.
  for (QDoubleSpinBox* s : {cycles_, start_cycles_, end_cycles_, amplitude_, offset_, phase_, duty_, width_})
    connect(s, &QDoubleSpinBox::valueChanged, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  for (QSpinBox* s : {seed_, file_channel_})
    connect(s, &QSpinBox::valueChanged, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  connect(file_path_, &QLineEdit::editingFinished, this, [this] { host_->Handle(false, [this] { SourceEdited(); }); });
  // Setting the path from code does not fire editingFinished, so a picked file has to be handed to
  // SourceEdited here.
  connect(browse, &QPushButton::clicked, this, [this] {
    host_->Handle(false, [this] {
      if (PickFile()) SourceEdited();
    });
  });
}

bool SequenceSourceEditor::PickFile() {
  const QString path = host_->ChooseFile(
      false, QStringLiteral("Waveform files (*.txt *.wav *.csv)|*.txt;*.wav;*.csv|All files (*.*)|*"));
  if (path.isEmpty()) return false;
  // Beside the sequence file it is named relative to it, so that the two move together.
  const QString base = Q(model_->sequence().base_dir);
  file_path_->setText(base.isEmpty() ? path : QDir(base).relativeFilePath(path));
  return true;
}

// The box already shows the new kind when this runs. If no file is picked, ShowCell sets it back
// to the kind the model holds.
void SequenceSourceEditor::KindPicked() {
  // Samples from a file: the file first; no file picked, nothing changes.
  if (source_kind_->currentIndex() == static_cast<int>(ChannelSource::Kind::kFile) && !PickFile()) {
    ShowCell(row_, channel_);
    return;
  }
  SourceEdited();
}

void SequenceSourceEditor::PasteValues(const QString& text) {
  values_edit_->setPlainText(text);
  UseTypedValues();
}

// Takes the whole text or nothing: one bad item leaves the segment as it was, and no edit is
// emitted. Without a valid cell it does nothing, as ShowCell then sets row_ to -1 and channel_ to
// 0.
void SequenceSourceEditor::UseTypedValues() {
  if (channel_ == 0 || row_ < 0 || row_ >= model_->rowCount()) return;
  std::vector<uint16_t> values;
  QString why;
  int columns = 1;
  std::pair<int, int> bad;
  if (!SequenceModel::ParseValues(values_edit_->toPlainText(), &values, &why, &columns, &bad)) {
    // The text stays as typed, the bad item selected and the box marked.
    QTextCursor cursor(values_edit_->document());
    // The pair holds character positions in the text: the first sets the anchor, and moving to the
    // second with the anchor kept selects what lies between.
    cursor.setPosition(bad.first);
    cursor.setPosition(bad.second, QTextCursor::KeepAnchor);
    values_edit_->setTextCursor(cursor);
    values_edit_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgb(255,205,205); }"));
    values_info_->setText(why);
    host_->SetStatus(why);
    return;
  }
  // A copy, so that the model changes only through the edited signal. The source's path and shape
  // stay in it, and picking another kind later finds them again.
  SequenceSegment s = model_->segment(row_);
  ChannelSource& src = s.channels[static_cast<size_t>(channel_ - 1)];
  src.kind = ChannelSource::Kind::kValues;
  src.values = std::move(values);
  if (columns > 1)
    host_->SetStatus(QStringLiteral("%1 columns pasted: the first became channel %2's samples").arg(columns).arg(channel_));
  // The last argument is the id by which SourceEdited groups steps for undo, row * 16 + channel:
  // row 2, channel 3 gives 35. Channels start at 1 and rows at 0, so -1 never equals one of those
  // ids.
  emit edited(row_, s, QStringLiteral("CH%1 samples").arg(channel_), -1);
}

// Pairs each shape box with its entry in the core's parameter table, for the tooltips and for
// enabling the boxes that a shape takes. The keys must be names the table knows, because the
// callers use the entry without a null check. A new parameter needs a line here as well as its box
// in the grid, and its reading and writing in ShowCell and SourceEdited.
std::vector<std::pair<const ShapeParameter*, QWidget*>> SequenceSourceEditor::ShapeWidgets() const {
  const std::pair<const char*, QWidget*> boxes[] = {
      {"cycles", cycles_}, {"start_cycles", start_cycles_}, {"end_cycles", end_cycles_}, {"amplitude", amplitude_},
      {"offset", offset_}, {"phase", phase_},               {"duty", duty_},             {"width", width_},
      {"seed", seed_}};
  std::vector<std::pair<const ShapeParameter*, QWidget*>> out;
  for (const auto& [key, w] : boxes) out.emplace_back(ShapeParameterNamed(key), w);
  return out;
}

// Returns the number of errors in this channel's source and fills codes with what to draw. With no
// errors these are the resolved samples; otherwise they are the raw ones, or none when the source
// holds no list and no readable file. A shape with an error therefore leaves codes empty.
int SequenceSourceEditor::SourceProblems(const SequenceSegment& segment, int channel, std::vector<uint16_t>* codes) const {
  // The segment alone, with only this channel: the core's own check and
  // resolution, so that the editor shows exactly what a download would send.
  const Sequence& seq = model_->sequence();
  Sequence one;
  // The base folder and the files come along so that a relative path leads to the same data as in
  // the full sequence.
  one.base_dir = seq.base_dir;
  one.source = seq.source;
  one.files = seq.files;
  SequenceSegment s = segment;
  // The links, the markers and, below, the other channels are reset to their defaults, so that
  // their own problems are not counted against this channel.
  s.next.clear();
  s.markers.clear();
  for (int c = 1; c <= kSequenceChannels; ++c)
    if (c != channel) s.channels[static_cast<size_t>(c - 1)] = ChannelSource();
  one.segments.push_back(std::move(s));
  ResolvedSequence resolved;
  int errors = 0;
  // Adds 1 for an error and 0 for a problem that is only a warning, so warnings do not keep the
  // resolved samples from being drawn.
  for (const Problem& p : CheckSequence(one, &resolved)) errors += p.error;
  codes->clear();
  if (errors == 0) {
    *codes = resolved.segments.front().channels[static_cast<size_t>(channel - 1)];
    return 0;
  }
  // Not what a download would send: the samples as the source holds them,
  // when it holds any (a file of another length, values out of range).
  const ChannelSource& src = segment.channels[static_cast<size_t>(channel - 1)];
  if (src.kind == ChannelSource::Kind::kValues) {
    *codes = src.values;
  } else if (src.kind == ChannelSource::Kind::kFile && !src.path.empty()) {
    SourceFiles files(seq.base_dir, seq.files);
    const LoadedFile& f = files.Load(src.path, src.scaling);
    // A text file is taken as one list of samples, whatever file channel is set; the other formats
    // are read by channel, counted from 0 here and from 1 in the source.
    if (f.error.empty() && f.text) {
      *codes = f.text_samples;
    } else if (f.error.empty()) {
      const auto samples = f.data.channel(src.file_channel - 1);
      codes->assign(samples.begin(), samples.end());
    }
  }
  // Limits the raw samples to the top of the range for drawing only: the error count was taken
  // before, and the source keeps its values. Being unsigned, they need no limit at 0.
  for (uint16_t& v : *codes) v = std::min<uint16_t>(v, static_cast<uint16_t>(core::rules::kSampleValue.max));
  return errors;
}

// Loads a cell into the widgets and redraws it. A channel outside the range means the one now
// picked in the channel box, so a caller can change the row and keep the channel. A row the model
// does not have disables the editor.
void SequenceSourceEditor::ShowCell(int row, int channel) {
  if (channel < 1 || channel > kSequenceChannels) channel = channel_box_->currentIndex() + 1;
  const bool valid = row >= 0 && row < model_->rowCount();
  // Has to be worked out before row_ and channel_ take the new cell, as it compares the two.
  const bool moved = row != row_ || channel != channel_;
  // The -1 and 0 make UseTypedValues and SourceEdited return at once, so an edit that arrives late
  // cannot reach a wrong segment.
  row_ = valid ? row : -1;
  channel_ = valid ? channel : 0;
  setEnabled(valid);
  if (!valid) {
    // An empty sequence: the problem list says it all.
    source_where_->setText(model_->rowCount() == 0 ? QString() : QStringLiteral("Select a segment to edit its channels."));
    source_view_->Clear(QString());
    source_problem_->clear();
    return;
  }
  const SequenceSegment& s = model_->segment(row);
  const ChannelSource& src = s.channels[static_cast<size_t>(channel - 1)];
  // The setValue calls below fire valueChanged one by one. Without this flag, the first would make
  // SourceEdited read the boxes while the rest still hold the previous cell, and emit that mixture
  // as an edit. Nothing may return before the flag is cleared.
  showing_source_ = true;
  for (int c = 1; c <= kSequenceChannels; ++c) {
    const QString summary = SequenceModel::SourceSummary(s.channels[static_cast<size_t>(c - 1)]);
    channel_box_->setItemText(c - 1, QStringLiteral("CH%1: %2").arg(c).arg(summary.isEmpty() ? QStringLiteral("2047") : summary));
  }
  channel_box_->setCurrentIndex(channel - 1);
  source_where_->setText(QStringLiteral("Segment %1, %2 samples").arg(Q(s.name), Thousands(s.samples)));
  source_kind_->setCurrentIndex(static_cast<int>(src.kind));
  source_pages_->setCurrentIndex(static_cast<int>(src.kind));
  // Typed values not yet used stay while the same channel is shown.
  if (moved || src.values != shown_values_) {
    // Remembers the list the box was filled from. A later call for the same cell with the same
    // list, such as after a change of shape, leaves the text alone; a different list, such as
    // after an undo, replaces the text and clears the red mark.
    shown_values_ = src.values;
    QStringList lines;
    // A list longer than kListedValues leaves the box empty, and the label below says why.
    if (src.values.size() <= kListedValues)
      for (uint16_t v : src.values) lines << QString::number(v);
    values_edit_->setPlainText(lines.join(QLatin1Char('\n')));
    values_edit_->setStyleSheet(QString());
    values_info_->setText(src.values.size() <= kListedValues
                              ? QStringLiteral("%1 values").arg(Thousands(static_cast<int64_t>(src.values.size())))
                              : QStringLiteral("%1 values, too many to list: paste to replace them")
                                    .arg(Thousands(static_cast<int64_t>(src.values.size()))));
  }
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

  // The result at once; the problems' texts are in the list, once.
  std::vector<uint16_t> codes;
  // Works from the model's segment, not from the widgets, so text typed but not yet used is not in
  // the drawing.
  const int problems = SourceProblems(s, channel, &codes);
  // Two errors with samples to draw read "2 problems here: see the list under the table; drawn as
  // the source holds it". This has to come before the drawing, which moves codes away and leaves
  // nothing for the empty test.
  source_problem_->setText(problems == 0 ? QString()
                                         : QStringLiteral("%1 problem%2 here: see the list under the table%3")
                                               .arg(problems)
                                               .arg(problems == 1 ? "" : "s")
                                               .arg(codes.empty() ? QString() : QStringLiteral("; drawn as the source holds it")));
  if (!codes.empty())
    source_view_->Set({{QStringLiteral("CH%1").arg(channel), std::make_shared<const std::vector<uint16_t>>(std::move(codes))}});
  else
    source_view_->Clear(problems == 0 ? QString() : QStringLiteral("nothing to draw"));
}

// Builds the source from all the widgets, not just the one that changed. This works because
// ShowCell has filled each of them from the same cell, so the untouched ones give back what the
// model holds.
void SequenceSourceEditor::SourceEdited() {
  if (showing_source_) return;
  const int channel = channel_;
  if (channel == 0 || row_ < 0 || row_ >= model_->rowCount()) return;
  SequenceSegment s = model_->segment(row_);
  ChannelSource& src = s.channels[static_cast<size_t>(channel - 1)];
  src.kind = static_cast<ChannelSource::Kind>(source_kind_->currentIndex());
  // Changing to values with no list yet starts with one mid-scale sample for each sample of the
  // segment, so the length fits: 4 samples give a list of 4. A negative count gives an empty list,
  // and a list already there is kept.
  if (src.kind == ChannelSource::Kind::kValues && src.values.empty())
    src.values.assign(static_cast<size_t>(std::max<int64_t>(s.samples, 0)), core::rules::kMidScale);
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
