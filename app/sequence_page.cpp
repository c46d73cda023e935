#include "sequence_page.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/files.h"
#include "main_window.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

QString Thousands(int64_t v) { return QLocale(QLocale::English).toString(static_cast<qint64>(v)); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

QPushButton* Button(const char* name, const QString& text, const QString& tip = {}) {
  auto* b = Named(new QPushButton(text), name);
  if (!tip.isEmpty()) b->setToolTip(tip);
  return b;
}

QDoubleSpinBox* Spin(const char* name, double lo, double hi, int decimals, double step) {
  auto* s = Named(new QDoubleSpinBox, name);
  s->setRange(lo, hi);
  s->setDecimals(decimals);
  s->setSingleStep(step);
  s->setKeyboardTracking(false);
  return s;
}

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

// ---- the page

SequencePage::SequencePage(TForm1* form, Session& session) : form_(form), session_(session) {
  setObjectName(QStringLiteral("Sequence"));
  model_ = new SequenceModel(this);

  open_ = Button("SequenceOpen_Button", QStringLiteral("Open..."), QStringLiteral("Open a sequence file (Ctrl+O)"));
  save_ = Button("SequenceSave_Button", QStringLiteral("Save"), QStringLiteral("Save the sequence file (Ctrl+S)"));
  save_as_ = Button("SequenceSaveAs_Button", QStringLiteral("Save As..."));
  read_ = Button("SequenceRead_Button", QStringLiteral("Read from card"),
                 QStringLiteral("Read the selected card's program back into the table"));
  download_ = Button("SequenceDownload_Button", QStringLiteral("Download"),
                     QStringLiteral("Write the whole sequence to the selected card"));
  update_ = Button("SequenceUpdate_Button", QStringLiteral("Update"));
  verify_ = Button("SequenceVerify_Button", QStringLiteral("Verify"),
                   QStringLiteral("Compare the selected card's memory with the sequence, word by word"));
  all_cards_ = Named(new QCheckBox(QStringLiteral("All open cards")), "SequenceAllCards_CheckBox");
  all_cards_->setToolTip(QStringLiteral("Download, Update, Verify and Read from card work on every open card as one "
                                        "instrument: channel c plays on card (c + 7) / 8's output (c - 1) % 8 + 1"));
  add_ = Button("SequenceAdd_Button", QStringLiteral("Add"), QStringLiteral("Add a segment after the selected one (Ins)"));
  duplicate_ = Button("SequenceDuplicate_Button", QStringLiteral("Duplicate"), QStringLiteral("Duplicate the selected segments (Ctrl+D)"));
  remove_ = Button("SequenceRemove_Button", QStringLiteral("Remove"), QStringLiteral("Remove the selected segments (Del)"));
  up_ = Button("SequenceUp_Button", QStringLiteral("Up"), QStringLiteral("Move the segment up (Ctrl+Up)"));
  down_ = Button("SequenceDown_Button", QStringLiteral("Down"), QStringLiteral("Move the segment down (Ctrl+Down)"));
  auto* undo_button = Button("SequenceUndo_Button", QStringLiteral("Undo"), QStringLiteral("Undo (Ctrl+Z)"));
  auto* redo_button = Button("SequenceRedo_Button", QStringLiteral("Redo"), QStringLiteral("Redo (Ctrl+Shift+Z)"));
  for (QPushButton* b : {add_, duplicate_, remove_, up_, down_, undo_button, redo_button})
    b->setFixedWidth(b->fontMetrics().horizontalAdvance(b->text()) + 18);

  title_ = Named(new QLabel, "SequenceTitle_Label");
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  table_ = Named(new QTableView, "Sequence_Table");
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectItems);
  table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                          QAbstractItemView::AnyKeyPressed);
  // Fixed row heights and column widths: nothing is measured per row, so
  // 32,768 segments open and scroll as fast as eight.
  QHeaderView* rows = table_->verticalHeader();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  rows->setMinimumWidth(table_->fontMetrics().horizontalAdvance(QString::number(core::rules::kSegments.max)) + 8);
  QHeaderView* columns = table_->horizontalHeader();
  columns->setSectionResizeMode(QHeaderView::Interactive);
  columns->setStretchLastSection(true);
  const int digit = table_->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  const int widths[SequenceModel::kColumns] = {10, 9, 10, 10, 10, 10, 10, 10, 10, 10, 7, 7, 9, 5, 5, 10};
  for (int c = 0; c < SequenceModel::kColumns; ++c) table_->setColumnWidth(c, widths[c] * digit + 8);

  cell_problem_ = Named(new QLabel, "SequenceProblem_Label");
  cell_problem_->setWordWrap(true);
  cell_problem_->setStyleSheet(QStringLiteral("color: rgb(190,0,0);"));
  cell_problem_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  problems_ = Named(new QListWidget, "SequenceProblems_List");
  problems_->setMaximumHeight(5 * problems_->fontMetrics().height());
  problems_->setWordWrap(true);

  auto* table_area = new QWidget;
  auto* table_layout = new QVBoxLayout(table_area);
  table_layout->setContentsMargins(0, 0, 0, 0);
  table_layout->setSpacing(2);
  table_layout->addWidget(table_, 1);
  table_layout->addWidget(cell_problem_);
  table_layout->addWidget(problems_);

  source_box_ = Named(new QGroupBox(QStringLiteral("Channel source")), "ChannelSource_Box");
  BuildSourceEditor(source_box_);

  auto* upper = new QSplitter(Qt::Horizontal);
  upper->addWidget(table_area);
  upper->addWidget(source_box_);
  upper->setStretchFactor(0, 1);
  upper->setStretchFactor(1, 0);

  // The preview.
  auto* preview_area = new QWidget;
  auto* preview_layout = new QVBoxLayout(preview_area);
  preview_layout->setContentsMargins(0, 0, 0, 0);
  preview_layout->setSpacing(2);
  auto* preview_bar = new QHBoxLayout;
  preview_bar->addWidget(new QLabel(QStringLiteral("Preview:")));
  for (int c = 1; c <= kSequenceChannels; ++c) {
    auto* box = new QCheckBox(QStringLiteral("%1").arg(c));
    box->setObjectName(QStringLiteral("PreviewChannel%1_CheckBox").arg(c));
    box->setToolTip(QStringLiteral("Show channel %1 in the preview").arg(c));
    box->setChecked(c <= 2);
    preview_channels_[static_cast<size_t>(c - 1)] = box;
    preview_bar->addWidget(box);
    connect(box, &QCheckBox::toggled, this, [this] { RenderPreview(); });
  }
  preview_bar->addSpacing(8);
  preview_bar->addWidget(new QLabel(QStringLiteral("samples")));
  preview_samples_ = Named(new QSpinBox, "PreviewSamples_SpinBox");
  preview_samples_->setRange(0, static_cast<int>(core::rules::MemoryWords()));
  preview_samples_->setSingleStep(1024);
  preview_samples_->setSpecialValueText(QStringLiteral("one pass"));
  preview_samples_->setKeyboardTracking(false);
  preview_samples_->setToolTip(QStringLiteral("Output samples to model; \"one pass\": along the play path until it "
                                              "comes back, each end its repeat + 1 times"));
  preview_bar->addWidget(preview_samples_);
  external_ = Named(new QCheckBox(QStringLiteral("external trigger")), "PreviewExternal_CheckBox");
  external_->setToolTip(QStringLiteral("Model the card running with the external trigger enabled (trigger mode 2): "
                                       "a triggered segment's end waits for a trigger. Unticked: nothing waits."));
  preview_bar->addWidget(external_);
  connect(external_, &QCheckBox::toggled, this, [this] { RenderPreview(); });
  preview_bar->addWidget(new QLabel(QStringLiteral("triggers at")));
  triggers_ = Named(new QLineEdit, "PreviewTriggers_Edit");
  triggers_->setPlaceholderText(QStringLiteral("at once"));
  triggers_->setToolTip(QStringLiteral("With the external trigger: output sample times of the triggers, e.g. 5000, 12000; "
                                       "empty: every wait ends at once"));
  preview_bar->addWidget(triggers_, 1);
  connect(preview_samples_, &QSpinBox::valueChanged, this, [this] { RenderPreview(); });
  connect(triggers_, &QLineEdit::editingFinished, this, [this] { RenderPreview(); });
  preview_layout->addLayout(preview_bar);

  preview_ = new TraceView;
  preview_->setObjectName(QStringLiteral("SequencePreview"));
  preview_->setMinimumHeight(100);
  strip_ = new PlayStrip(preview_);
  assumptions_ = Named(new QLabel, "SequenceAssumption_Label");
  assumptions_->setWordWrap(true);
  QFont small = assumptions_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  assumptions_->setFont(small);
  assumptions_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* readout = Named(new QLabel, "SequenceReadout_Label");
  readout->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  preview_layout->addWidget(preview_, 1);
  preview_layout->addWidget(strip_);
  preview_layout->addWidget(readout);
  preview_layout->addWidget(assumptions_);
  connect(preview_, &TraceView::readout, readout, &QLabel::setText);
  connect(preview_, &TraceView::viewChanged, strip_, qOverload<>(&QWidget::update));
  connect(strip_, &PlayStrip::segmentClicked, this, [this](int segment) {
    if (segment >= 0 && segment < model_->rowCount()) table_->setCurrentIndex(model_->index(segment, SequenceModel::kName));
  });

  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(upper);
  split->addWidget(preview_area);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  split->setSizes({300, 400});

  auto* files = new QHBoxLayout;
  for (QWidget* w : {static_cast<QWidget*>(open_), static_cast<QWidget*>(save_), static_cast<QWidget*>(save_as_)})
    files->addWidget(w);
  files->addSpacing(12);
  files->addWidget(read_);
  files->addStretch(1);
  files->addWidget(download_);
  files->addWidget(update_);
  files->addWidget(verify_);
  files->addWidget(all_cards_);
  auto* edits = new QHBoxLayout;
  for (QPushButton* b : {add_, duplicate_, remove_, up_, down_, undo_button, redo_button}) edits->addWidget(b);
  edits->addSpacing(8);
  edits->addWidget(title_, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(4);
  layout->addLayout(files);
  layout->addLayout(edits);
  layout->addWidget(split, 1);

  // Undo and redo, as in every editor.
  QAction* undo = undo_.createUndoAction(this);
  undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
  QAction* redo = undo_.createRedoAction(this);
  redo->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
  for (QAction* a : {undo, redo}) {
    a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(a);
  }
  connect(undo_button, &QPushButton::clicked, undo, &QAction::trigger);
  connect(redo_button, &QPushButton::clicked, redo, &QAction::trigger);
  connect(&undo_, &QUndoStack::canUndoChanged, undo_button, &QWidget::setEnabled);
  connect(&undo_, &QUndoStack::canRedoChanged, redo_button, &QWidget::setEnabled);
  undo_button->setEnabled(false);
  redo_button->setEnabled(false);
  auto shortcut = [this](QKeySequence keys, std::function<void()> f) {
    auto* a = new QAction(this);
    a->setShortcut(keys);
    a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(a, &QAction::triggered, this, [this, f] { form_->Handle(false, f); });
    addAction(a);
  };
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), [this] { Open(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_S), [this] { Save(path_); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_D), [this] { DuplicateSegments(); });
  shortcut(QKeySequence(Qt::Key_Insert), [this] { AddSegment(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Up), [this] { MoveSegment(-1); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Down), [this] { MoveSegment(1); });
  auto* del = new QAction(table_);
  del->setShortcut(QKeySequence::Delete);
  del->setShortcutContext(Qt::WidgetShortcut);
  connect(del, &QAction::triggered, this, [this] { form_->Handle(false, [this] { RemoveSegments(); }); });
  table_->addAction(del);

  form_->OnClick(open_, false, [this] { Open(); });
  form_->OnClick(save_, false, [this] { Save(path_); });
  form_->OnClick(save_as_, false, [this] { SaveAs(); });
  form_->OnClick(read_, true, [this] { ReadFromCard(); });
  form_->OnClick(download_, true, [this] { Download(); });
  form_->OnClick(update_, true, [this] { Update(); });
  form_->OnClick(verify_, true, [this] { Verify(); });
  form_->OnClick(add_, false, [this] { AddSegment(); });
  form_->OnClick(duplicate_, false, [this] { DuplicateSegments(); });
  form_->OnClick(remove_, false, [this] { RemoveSegments(); });
  form_->OnClick(up_, false, [this] { MoveSegment(-1); });
  form_->OnClick(down_, false, [this] { MoveSegment(1); });

  connect(model_, &SequenceModel::edited, this, [this](int row, const SequenceSegment& s, const QString& what) {
    ApplyEdit(row, s, what);
  });
  connect(model_, &SequenceModel::refused, this, [this](const QString& why) { form_->SetStatus(why); });
  // Any change: check again once the typing pauses, and show it changed.
  check_timer_.setSingleShot(true);
  check_timer_.setInterval(150);
  connect(&check_timer_, &QTimer::timeout, this, [this] { form_->Handle(false, [this] { CheckNow(); }); });
  connect(&undo_, &QUndoStack::indexChanged, this, [this] {
    ScheduleCheck();
    UpdateTitle();
    ShowSource();
  });
  connect(&undo_, &QUndoStack::cleanChanged, this, [this] { UpdateTitle(); });
  connect(table_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { CurrentCellChanged(); });
  connect(problems_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const QVariant cell = item->data(Qt::UserRole);
    if (cell.isValid()) {
      const QPoint rc = cell.toPoint();
      table_->setCurrentIndex(model_->index(rc.x(), rc.y()));
      table_->scrollTo(table_->currentIndex());
    }
  });
  // A job ended or a card changed: what Update and Verify may do changed.
  connect(form_, &TForm1::cardsChanged, this, [this] {
    // A card opened or closed changes the group's channels: check again.
    if (AllCards() && checked_for_ != Cards()) CheckNow();
    else UpdateButtons();
  });
  connect(all_cards_, &QCheckBox::toggled, this, [this] { form_->Handle(false, [this] { CheckNow(); }); });

  Sequence fresh;
  OpenSequence(std::move(fresh), QString(), QStringLiteral("new sequence"));
}

void SequencePage::BuildSourceEditor(QWidget* parent) {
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
  auto* browse = Button("SourceFileBrowse_Button", QStringLiteral("Browse..."));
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

  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(3);
  layout->addWidget(source_where_);
  layout->addWidget(source_kind_);
  layout->addWidget(source_pages_);
  layout->addWidget(source_view_, 1);
  layout->addWidget(source_problem_);
  parent->setMinimumWidth(240);
  parent->setMaximumWidth(320);

  connect(source_kind_, &QComboBox::activated, this, [this] { form_->Handle(false, [this] { SourceEdited(); }); });
  connect(shape_kind_, &QComboBox::activated, this, [this] { form_->Handle(false, [this] { SourceEdited(); }); });
  for (QDoubleSpinBox* s : {cycles_, start_cycles_, end_cycles_, amplitude_, offset_, phase_, duty_, width_})
    connect(s, &QDoubleSpinBox::valueChanged, this, [this] { form_->Handle(false, [this] { SourceEdited(); }); });
  for (QSpinBox* s : {seed_, file_channel_})
    connect(s, &QSpinBox::valueChanged, this, [this] { form_->Handle(false, [this] { SourceEdited(); }); });
  connect(file_path_, &QLineEdit::editingFinished, this, [this] { form_->Handle(false, [this] { SourceEdited(); }); });
  connect(browse, &QPushButton::clicked, this, [this] {
    form_->Handle(false, [this] {
      const QString path = form_->chooseFile(
          false, QStringLiteral("Waveform files (*.txt *.wav *.csv)|*.txt;*.wav;*.csv|All files (*.*)|*"));
      if (path.isEmpty()) return;
      // Beside the sequence file it is named relative to it, so that the two move together.
      const QString base = Q(model_->sequence().base_dir);
      file_path_->setText(base.isEmpty() ? path : QDir(base).relativeFilePath(path));
      SourceEdited();
    });
  });
}

int32_t SequencePage::Slot() const { return form_->CardNum; }

std::vector<std::pair<const ShapeParameter*, QWidget*>> SequencePage::ShapeWidgets() const {
  const std::pair<const char*, QWidget*> boxes[] = {
      {"cycles", cycles_}, {"start_cycles", start_cycles_}, {"end_cycles", end_cycles_}, {"amplitude", amplitude_},
      {"offset", offset_}, {"phase", phase_},               {"duty", duty_},             {"width", width_},
      {"seed", seed_}};
  std::vector<std::pair<const ShapeParameter*, QWidget*>> out;
  for (const auto& [key, w] : boxes) out.emplace_back(ShapeParameterNamed(key), w);
  return out;
}

void SequencePage::Select(int row, int column) {
  if (row < 0 || row >= model_->rowCount()) return;
  const QModelIndex i = model_->index(row, column);
  table_->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
  table_->scrollTo(i);
}

int SequencePage::CurrentRow() const {
  const QModelIndex i = table_->currentIndex();
  return i.isValid() ? i.row() : -1;
}

void SequencePage::OpenSequence(Sequence seq, const QString& path, const QString& title) {
  path_ = path;
  doc_title_ = title;
  resolved_.reset();
  model_->SetSequence(std::move(seq));
  undo_.clear();
  undo_.setClean();
  Select(0, SequenceModel::kName);
  CheckNow();
  preview_->Fit();
  UpdateTitle();
  ShowSource();
}

bool SequencePage::MayReplaceTable() {
  return undo_.isClean() ||
         form_->confirm(QStringLiteral("%1 has edits that are not saved. Replace the table and lose them?").arg(doc_title_));
}

void SequencePage::OpenFile(const QString& path) {
  std::vector<Problem> problems;
  Sequence seq = ReadSequenceFile(NativePath(path), {}, &problems);
  if (HasErrors(problems)) {
    // The file's form is wrong: nothing to edit yet, so nothing replaces the table.
    QStringList lines;
    for (const Problem& p : problems)
      if (lines.size() < 12) lines << Q(p.Text());
    if (problems.size() > 12) lines << QStringLiteral("... and %1 more").arg(problems.size() - 12);
    throw std::runtime_error(QStringLiteral("%1 cannot be opened:\n%2").arg(QFileInfo(path).fileName(), lines.join(QLatin1Char('\n'))).toStdString());
  }
  OpenSequence(std::move(seq), path, QFileInfo(path).fileName());
  form_->SetStatus(QStringLiteral("Opened %1: %2 segments").arg(QFileInfo(path).fileName(), Thousands(model_->rowCount())));
}

void SequencePage::Open() {
  if (!MayReplaceTable()) return;
  const QString path = form_->chooseFile(false, QStringLiteral("Sequence files (*.json)|*.json|All files (*.*)|*"));
  if (!path.isEmpty()) OpenFile(path);
}

bool SequencePage::Save(const QString& path) {
  if (path.isEmpty()) {
    SaveAs();
    return !path_.isEmpty() && undo_.isClean();
  }
  WriteSequenceFile(NativePath(path), model_->sequence());
  path_ = path;
  doc_title_ = QFileInfo(path).fileName();
  undo_.setClean();
  UpdateTitle();
  form_->SetStatus(QStringLiteral("Saved %1").arg(QDir::toNativeSeparators(path)));
  return true;
}

void SequencePage::SaveAs() {
  QString path = form_->chooseFile(true, QStringLiteral("Sequence files (*.json)|*.json|All files (*.*)|*"));
  if (path.isEmpty()) return;
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".json");
  Save(path);
}

void SequencePage::UpdateTitle() {
  const Sequence& s = model_->sequence();
  QString text = doc_title_ + (undo_.isClean() ? QString() : QStringLiteral(" *"));
  text += QStringLiteral(": %1 segment%2").arg(Thousands(static_cast<int64_t>(s.segments.size())),
                                                 s.segments.size() == 1 ? QString() : QStringLiteral("s"));
  if (resolved_) text += QStringLiteral(", %1 words").arg(Thousands(resolved_->words()));
  title_->setText(text);
  title_->setToolTip(path_);
}

// ---- checking

void SequencePage::ScheduleCheck() { check_timer_.start(); }

void SequencePage::CheckNow() {
  check_timer_.stop();
  ResolvedSequence resolved;
  std::vector<Problem> problems;
  shares_.clear();
  const std::vector<int32_t> cards = Cards();
  checked_for_ = cards;
  if (AllCards() && !cards.empty()) {
    // Checked for the group: channels up to 8 x its cards, each card's share.
    problems = CheckGroupSequence(model_->sequence(), static_cast<int>(cards.size()), &shares_);
    if (!HasErrors(problems) && !shares_.empty()) resolved = shares_.front();
  } else {
    problems = CheckSequence(model_->sequence(), &resolved);
  }
  const bool ok = !HasErrors(problems);
  if (ok) resolved_ = std::move(resolved);
  else resolved_.reset();
  if (!ok) shares_.clear();
  model_->SetProblems(std::move(problems));

  // The list shows the first problems (errors before warnings); the cells
  // show all of them.
  problems_->clear();
  constexpr int kListed = 200;
  const std::vector<Problem>& all = model_->problems();
  const int warnings = static_cast<int>(all.size()) - model_->errors();
  int listed = 0;
  for (bool errors : {true, false})
    for (const Problem& p : all) {
      if (p.error != errors || listed == kListed) continue;
      auto* item = new QListWidgetItem(Q(p.Text()));
      if (p.error) item->setForeground(QColor(190, 0, 0));
      // The file's own path of the field, for whoever edits the JSON by hand.
      if (!p.field.empty()) item->setToolTip(QStringLiteral("field: %1").arg(Q(p.field)));
      if (const auto cell = model_->CellOf(p)) item->setData(Qt::UserRole, QPoint(cell->first, cell->second));
      problems_->addItem(item);
      ++listed;
    }
  if (listed < static_cast<int>(all.size()))
    problems_->addItem(QStringLiteral("... %1 more: %2 errors and %3 warnings in all")
                           .arg(Thousands(static_cast<int64_t>(all.size()) - listed), Thousands(model_->errors()),
                                Thousands(warnings)));
  problems_->setVisible(problems_->count() > 0);
  ShowCellProblems();
  UpdateButtons();
  UpdateTitle();
  RenderPreview();
}

void SequencePage::ShowCellProblems() {
  const QModelIndex i = table_->currentIndex();
  QStringList lines;
  if (i.isValid())
    for (const Problem* p : model_->ProblemsAt(i.row(), i.column())) lines << Q(p->Text());
  cell_problem_->setText(lines.join(QLatin1Char('\n')));
  cell_problem_->setVisible(!lines.isEmpty());
}

void SequencePage::UpdateButtons() {
  const bool busy = form_->jobs().busy();
  const int errors = model_->errors();
  // The download says what stands in its way.
  download_->setText(errors == 0 ? QStringLiteral("Download")
                                 : QStringLiteral("Download (%1 problem%2)").arg(errors).arg(errors == 1 ? "" : "s"));
  const std::vector<int32_t> cards = Cards();
  const QString where = CardsText(cards);
  download_->setToolTip(errors == 0 ? QStringLiteral("Write the whole sequence to %1").arg(where)
                                    : QStringLiteral("Mend the marked cells first (see the list under the table)"));

  // Update: only the fields the command rows carry changed since the
  // download to these cards.
  update_fields_.clear();
  QString why;
  if (!downloaded_ || downloaded_->cards != cards) {
    why = QStringLiteral("Nothing downloaded to %1 from this page yet").arg(where);
  } else if (!resolved_ || (AllCards() && checked_for_ != cards)) {
    why = QStringLiteral("The sequence has problems");
  } else {
    std::set<QString> fields;
    QString other;
    for (size_t k = 0; other.isEmpty() && k < cards.size(); ++k) {
      const std::vector<ResolvedSegment>& a = downloaded_->resolved[k].segments;
      const std::vector<ResolvedSegment>& b = Share(k).segments;
      if (a.size() != b.size()) other = QStringLiteral("the number of segments");
      for (size_t i = 0; other.isEmpty() && i < a.size(); ++i) {
        const ResolvedSegment &x = a[i], &y = b[i];
        if (x.samples != y.samples) other = QStringLiteral("samples");
        else if (x.channels != y.channels) other = QStringLiteral("channel data");
        else if (x.lead != y.lead || x.trail != y.trail) other = QStringLiteral("lead or trail");
        else if (x.markers != y.markers) other = QStringLiteral("markers");
        if (x.repeat != y.repeat) fields.insert(QStringLiteral("repeat"));
        if (x.trigger != y.trigger) fields.insert(QStringLiteral("trigger"));
        if (x.next != y.next) fields.insert(QStringLiteral("next"));
      }
    }
    if (!other.isEmpty()) why = QStringLiteral("%1 changed since the download: a full download is needed").arg(other);
    else if (fields.empty()) why = QStringLiteral("Nothing changed since the download to %1").arg(where);
    else update_fields_ = QStringList(fields.begin(), fields.end()).join(QStringLiteral(", "));
  }
  update_->setText(update_fields_.isEmpty() ? QStringLiteral("Update") : QStringLiteral("Update (%1)").arg(update_fields_));
  update_->setToolTip(update_fields_.isEmpty() ? why
                                               : QStringLiteral("Rewrite only the command rows on %1: %2 changed")
                                                     .arg(where)
                                                     .arg(update_fields_));
  if (busy) return;  // the job's end gives the card controls back, then this runs again
  download_->setEnabled(errors == 0);
  update_->setEnabled(!update_fields_.isEmpty());
  verify_->setEnabled(resolved_.has_value());
  read_->setEnabled(true);
}

// ---- editing

void SequencePage::ApplyEdit(int row, const SequenceSegment& segment, const QString& what) {
  const std::string old_name = model_->segment(row).name;
  if (segment.name != old_name && !old_name.empty()) {
    // A rename carries the segments that go on to it along.
    undo_.beginMacro(QStringLiteral("rename %1 to %2").arg(Q(old_name), Q(segment.name)));
    undo_.push(new SegmentEdit(model_, row, segment, what));
    for (int r = 0; r < model_->rowCount(); ++r) {
      if (model_->segment(r).next != old_name) continue;
      SequenceSegment s = model_->segment(r);
      s.next = segment.name;
      undo_.push(new SegmentEdit(model_, r, s, QStringLiteral("Next")));
    }
    undo_.endMacro();
    return;
  }
  undo_.push(new SegmentEdit(model_, row, segment, what));
}

std::string SequencePage::UniqueName(const std::string& base) const {
  std::set<std::string> names;
  for (const SequenceSegment& s : model_->sequence().segments) names.insert(s.name);
  if (!names.count(base)) return base;
  for (int k = 2;; ++k) {
    const std::string n = base + "_" + std::to_string(k);
    if (!names.count(n)) return n;
  }
}

void SequencePage::AddSegment() {
  const int row = CurrentRow() + 1;
  SequenceSegment s;
  s.name = UniqueName("seg" + std::to_string(model_->rowCount() + 1));
  s.samples = 1024;
  s.channels[0].kind = ChannelSource::Kind::kShape;  // a sine on channel 1 to start from
  undo_.push(new SegmentsInsert(model_, row, {s}, QStringLiteral("add %1").arg(Q(s.name))));
  Select(row, SequenceModel::kName);
}

void SequencePage::DuplicateSegments() {
  std::set<int> picked;
  for (const QModelIndex& i : table_->selectionModel()->selectedIndexes()) picked.insert(i.row());
  if (picked.empty() && CurrentRow() >= 0) picked.insert(CurrentRow());
  if (picked.empty()) return;
  std::vector<SequenceSegment> copies;
  std::set<std::string> taken;
  for (const SequenceSegment& s : model_->sequence().segments) taken.insert(s.name);
  for (int r : picked) {
    SequenceSegment s = model_->segment(r);
    std::string name = s.name + "_copy";
    for (int k = 2; taken.count(name); ++k) name = s.name + "_copy" + std::to_string(k);
    taken.insert(name);
    s.name = name;
    s.line = 0;
    copies.push_back(std::move(s));
  }
  const int at = *picked.rbegin() + 1;
  const int n = static_cast<int>(copies.size());
  undo_.push(new SegmentsInsert(model_, at, std::move(copies),
                                n == 1 ? QStringLiteral("duplicate") : QStringLiteral("duplicate %1 segments").arg(n)));
  Select(at, SequenceModel::kName);
}

void SequencePage::RemoveSegments() {
  std::set<int> picked;
  for (const QModelIndex& i : table_->selectionModel()->selectedIndexes()) picked.insert(i.row());
  if (picked.empty() && CurrentRow() >= 0) picked.insert(CurrentRow());
  if (picked.empty()) return;
  // Runs of rows, last first, so that the earlier rows keep their places.
  undo_.beginMacro(picked.size() == 1 ? QStringLiteral("remove %1").arg(Q(model_->segment(*picked.begin()).name))
                                      : QStringLiteral("remove %1 segments").arg(picked.size()));
  std::vector<int> list(picked.begin(), picked.end());
  for (size_t end = list.size(); end > 0;) {
    size_t begin = end - 1;
    while (begin > 0 && list[begin - 1] == list[begin] - 1) --begin;
    undo_.push(new SegmentsRemove(model_, list[begin], static_cast<int>(end - begin)));
    end = begin;
  }
  undo_.endMacro();
  Select(std::min(list.front(), model_->rowCount() - 1), SequenceModel::kName);
}

void SequencePage::MoveSegment(int by) {
  const QModelIndex current = table_->currentIndex();
  const int row = CurrentRow();
  const int to = row + by;
  if (row < 0 || to < 0 || to >= model_->rowCount()) return;
  undo_.push(new SegmentMove(model_, row, to));
  Select(to, current.column());
}

void SequencePage::CurrentCellChanged() {
  ShowCellProblems();
  ShowSource();
}

// ---- the channel source editor

QString SequencePage::SourceWhy(const SequenceSegment& segment, int channel, std::vector<uint16_t>* codes) const {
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

void SequencePage::ShowSource() {
  const QModelIndex i = table_->currentIndex();
  const int channel = i.isValid() ? SequenceModel::ColumnChannel(i.column()) : 0;
  source_box_->setEnabled(channel > 0);
  if (channel == 0) {
    source_where_->setText(QStringLiteral("Select a channel cell (CH1 .. CH8) to pick its source."));
    source_view_->Clear(QString());
    source_problem_->clear();
    return;
  }
  const SequenceSegment& s = model_->segment(i.row());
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

void SequencePage::SourceEdited() {
  if (showing_source_) return;
  const QModelIndex i = table_->currentIndex();
  const int channel = i.isValid() ? SequenceModel::ColumnChannel(i.column()) : 0;
  if (channel == 0) return;
  SequenceSegment s = model_->segment(i.row());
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
  undo_.push(new SegmentEdit(model_, i.row(), s, QStringLiteral("CH%1").arg(channel), i.row() * 16 + channel));
}

// ---- the preview

void SequencePage::RenderPreview() {
  if (!resolved_) {
    preview_->Clear(QStringLiteral("No preview while the sequence has problems: mend the marked cells."));
    strip_->Clear();
    assumptions_->setText(QStringLiteral("Assumed: ") + QString::fromUtf8(kPlayAssumptions));
    return;
  }
  Triggers triggers;
  try {
    triggers = ParseTriggerTimes(triggers_->text().toStdString());
  } catch (const core::rules::ArgumentError& e) {
    form_->SetStatus(QStringLiteral("Triggers at: %1").arg(QString::fromStdString(e.what())));
    return;
  }
  int64_t n = preview_samples_->value();
  // One pass, and the waits for the triggers given.
  if (n == 0)
    n = std::min<int64_t>(PassSamples(*resolved_, kMostAutoPreview) + (triggers.times.empty() ? 0 : triggers.times.back()),
                          kMostAutoPreview);
  Rendering r;
  try {
    r = RenderSequence(*resolved_, std::max<int64_t>(n, 1), {external_->isChecked(), triggers});
  } catch (const SequenceError& e) {
    form_->SetStatus(QStringLiteral("Preview: ") + Q(e.problems().front().text));
    return;
  }
  std::vector<TraceLane> lanes;
  for (int c = 1; c <= kSequenceChannels; ++c)
    if (preview_channels_[static_cast<size_t>(c - 1)]->isChecked())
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
  const double first = preview_->first(), span = preview_->span();
  const bool keep = !preview_->plot().empty() && preview_->plot().samples() == r.samples;
  if (lanes.empty()) preview_->Clear(QStringLiteral("Tick a channel above to see what it plays."));
  else preview_->Set(std::move(lanes), std::move(markers), std::move(regions));
  // An edit keeps the stretch being looked at.
  if (keep && !lanes.empty() && span < static_cast<double>(r.samples)) preview_->ShowSamples(first, span);
  strip_->Set(r);
  assumptions_->setText(QStringLiteral("Assumed: ") + Q(r.assumptions));
}

}  // namespace kv6420::app
