/*
 * Builds the page on which a sequence is edited and keeps its table, detail editors, problem list
 * and preview in step. An edit, whether made in the table, the detail editors or the preview's
 * clock box, is pushed as a command on the undo stack. The stack's index signal restarts a short
 * timer, and CheckNow then validates the sequence, refills the problem list and hands the preview
 * the sequence with its resolved form. Moving the current cell runs beside this: it highlights
 * that cell's problems and points the detail editors at its segment, with no new check.
 */
#include "sequence_page.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLocale>
#include <QSignalBlocker>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

QString Thousands(int64_t v) { return QLocale(QLocale::English).toString(static_cast<qint64>(v)); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A problem list item's index in the model's problems.
constexpr int kProblemRole = Qt::UserRole + 1;

QPushButton* Button(const char* name, const QString& text, const QString& tip = {}) {
  auto* b = Named(new QPushButton(text), name);
  if (!tip.isEmpty()) b->setToolTip(tip);
  return b;
}

}  // namespace

// ---- the page

SequencePage::SequencePage(PageHost* host, Session& session) : host_(host), session_(session) {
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

  table_ = new SequenceTable(model_);
  channel_columns_ = Named(new QCheckBox(QStringLiteral("Channel columns")), "SequenceChannelColumns_CheckBox");
  channel_columns_->setToolTip(QStringLiteral("CH1 .. CH8 as columns of their own, for a wide screen, instead of "
                                              "the Channels summary"));
  channel_columns_->setChecked(table_->channelColumns());
  // Connected after setChecked above, so that taking over the table's present state does not run
  // the handler.
  connect(channel_columns_, &QCheckBox::toggled, this, [this](bool shown) {
    table_->ShowChannelColumns(shown);
    // The current cell stays in view: a channel's column and its summary stand for each other.
    const QModelIndex i = table_->currentIndex();
    // The current cell moves only when the toggle has hidden its column: from CH3 to Channels when
    // the columns go, and from Channels to the editor's channel when they come, with channel 1 as
    // the least.
    if (!i.isValid() || !table_->isColumnHidden(i.column())) return;
    Select(i.row(), shown ? SequenceModel::ChannelColumn(std::max(source_->channel(), 1)) : SequenceModel::kChannels);
  });

  problems_ = Named(new QListWidget, "SequenceProblems_List");
  problems_->setMaximumHeight(5 * problems_->fontMetrics().height());
  problems_->setWordWrap(true);
  problems_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  problems_->setToolTip(QStringLiteral("Click a problem to go to its cell; the selected cell's problems are highlighted"));

  auto* table_area = new QWidget;
  auto* table_layout = new QVBoxLayout(table_area);
  table_layout->setContentsMargins(0, 0, 0, 0);
  table_layout->setSpacing(2);
  table_layout->addWidget(table_, 1);
  table_layout->addWidget(problems_);
  // The results under the table: their room comes from the table's rows,
  // not from the editors beside it or the preview below.
  results_ = new SequenceResults;
  connect(results_, &SequenceResults::differenceClicked, this, [this](int segment, int channel, int64_t sample) {
    host_->Handle(false, [=, this] { ShowDifference(segment, channel, sample); });
  });
  table_layout->addWidget(results_);

  source_ = new SequenceSourceEditor(host_, model_);
  connect(source_, &SequenceSourceEditor::edited, this,
          [this](int row, const SequenceSegment& s, const QString& what, int merge_key) {
            undo_.push(new SegmentEdit(model_, row, s, what, merge_key));
          });

  markers_ = new SegmentMarkersEditor(host_, model_);
  connect(markers_, &SegmentMarkersEditor::edited, this,
          [this](int row, const SequenceSegment& s, const QString& what) { undo_.push(new SegmentEdit(model_, row, s, what)); });
  // The selected segment's details: its channels' sources and its markers.
  // Each scrolls on its own, so that the preview below may take the height.
  details_ = Named(new QTabWidget, "SegmentDetails_Tabs");
  // The order here fixes the tab indexes, 0 for Channels and 1 for Markers, which ShowSource uses
  // as plain numbers.
  for (auto [page, title] : {std::pair<QWidget*, const char*>{source_, "Channels"}, {markers_, "Markers"}}) {
    auto* scroll = new QScrollArea;
    scroll->setWidget(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    details_->addTab(scroll, QString::fromLatin1(title));
  }
  details_->setMaximumWidth(source_->maximumWidth());

  auto* upper = new QSplitter(Qt::Horizontal);
  upper->addWidget(table_area);
  upper->addWidget(details_);
  upper->setStretchFactor(0, 1);
  upper->setStretchFactor(1, 0);
  upper->setSizes({100000, details_->maximumWidth()});  // the table takes what the details leave

  preview_ = Named(new SequencePreview, "SequencePreview_Area");
  connect(preview_, &SequencePreview::status, this, [this](const QString& text) { host_->SetStatus(text); });
  connect(preview_, &SequencePreview::clockChosen, this, [this](std::optional<int64_t> hz) {
    // Choosing the clock the sequence already has pushes nothing, so it leaves no empty undo step
    // and does not mark the document changed.
    if (hz != model_->sequence().clock) undo_.push(new ClockEdit(model_, hz));
  });
  connect(preview_, &SequencePreview::segmentClicked, this, [this](int segment) {
    // The preview gets a new sequence only at a check, so for a moment after an edit it can show
    // more segments than the table has rows; a number out of range is ignored.
    if (segment >= 0 && segment < model_->rowCount()) Select(segment, CurrentColumn());
  });

  card_bar_ = new SequenceCardBar(host_, session_, all_cards_, [this] { return Cards(); });

  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(upper);
  split->addWidget(preview_);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  split->setSizes({250, 450});  // the preview gets the height the table does not need

  auto* files = new QHBoxLayout;
  for (QWidget* w : {static_cast<QWidget*>(open_), static_cast<QWidget*>(save_), static_cast<QWidget*>(save_as_)})
    files->addWidget(w);
  files->addSpacing(12);
  files->addWidget(read_);
  files->addStretch(1);
  files->addWidget(download_);
  files->addWidget(update_);
  files->addWidget(verify_);
  auto* edits = new QHBoxLayout;
  for (QPushButton* b : {add_, duplicate_, remove_, up_, down_, undo_button, redo_button}) edits->addWidget(b);
  edits->addSpacing(8);
  edits->addWidget(title_, 1);
  edits->addWidget(channel_columns_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(4);
  layout->addWidget(card_bar_);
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
    connect(a, &QAction::triggered, this, [this, f] { host_->Handle(false, f); });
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
  // Del acts only while the table itself has the focus. Were it bound to the whole page like the
  // keys above, pressing it on a list or a button beside the table would remove segments.
  del->setShortcutContext(Qt::WidgetShortcut);
  connect(del, &QAction::triggered, this, [this] { host_->Handle(false, [this] { RemoveSegments(); }); });
  table_->addAction(del);
  // Samples pasted onto a channel's cell (a column of numbers, a spreadsheet's cells).
  auto* paste = new QAction(table_);
  paste->setShortcut(QKeySequence::Paste);
  paste->setShortcutContext(Qt::WidgetShortcut);
  connect(paste, &QAction::triggered, this, [this] {
    host_->Handle(false, [this] {
      const QModelIndex i = table_->currentIndex();
      if (!i.isValid() || (i.column() != SequenceModel::kChannels && !SequenceModel::ColumnChannel(i.column()))) {
        host_->SetStatus(QStringLiteral("Samples are pasted onto a channel's cell (Channels, or CH1 .. CH8)"));
        return;
      }
      // PasteValues is given no row or channel: the samples go where source_ already points, which
      // CurrentCellChanged has set from the current cell. That is why the column is checked first.
      source_->PasteValues(QGuiApplication::clipboard()->text());
    });
  });
  table_->addAction(paste);

  host_->OnClick(open_, false, [this] { Open(); });
  host_->OnClick(save_, false, [this] { Save(path_); });
  host_->OnClick(save_as_, false, [this] { SaveAs(); });
  host_->OnClick(read_, true, [this] { ReadFromCard(); });
  host_->OnClick(download_, true, [this] { Download(); });
  host_->OnClick(update_, true, [this] { Update(); });
  host_->OnClick(verify_, true, [this] { Verify(); });
  host_->OnClick(add_, false, [this] { AddSegment(); });
  host_->OnClick(duplicate_, false, [this] { DuplicateSegments(); });
  host_->OnClick(remove_, false, [this] { RemoveSegments(); });
  host_->OnClick(up_, false, [this] { MoveSegment(-1); });
  host_->OnClick(down_, false, [this] { MoveSegment(1); });

  // ApplyEdit compares the new segment with the one the model still holds, so this signal has to
  // come before the model is changed; the change itself is made by the command.
  connect(model_, &SequenceModel::edited, this, [this](int row, const SequenceSegment& s, const QString& what) {
    ApplyEdit(row, s, what);
  });
  connect(model_, &SequenceModel::refused, this, [this](const QString& why) { host_->SetStatus(why); });
  // Any change: check again once the typing pauses, and show it changed.
  check_timer_.setSingleShot(true);
  // Starting a running timer begins its interval anew: edits at 0, 100 and 200 ms give one check,
  // at 350 ms.
  check_timer_.setInterval(150);
  connect(&check_timer_, &QTimer::timeout, this, [this] { host_->Handle(false, [this] { CheckNow(); }); });
  // This signal follows a push, an undo and a redo alike, so code that pushes a command need not
  // ask for a check itself. A macro gives it once, at its end, however many commands it holds.
  connect(&undo_, &QUndoStack::indexChanged, this, [this] {
    ScheduleCheck();
    UpdateTitle();
    ShowSource();
  });
  connect(&undo_, &QUndoStack::cleanChanged, this, [this] { UpdateTitle(); });
  connect(table_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { CurrentCellChanged(); });
  connect(problems_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // CheckNow stores the cell as a point with the row in x and the column in y. The closing "...
    // more" line and a problem without a cell have none, and a click on them does nothing.
    const QVariant cell = item->data(Qt::UserRole);
    if (cell.isValid()) {
      const QPoint rc = cell.toPoint();
      // A channel's cell in the compact table: its summary, the channel in the editor.
      const int channel = SequenceModel::ColumnChannel(rc.y());
      if (channel > 0 && table_->isColumnHidden(rc.y())) {
        Select(rc.x(), SequenceModel::kChannels);
        // This call has to follow Select: Select runs ShowSource, which passes channel 0 for the
        // Channels column and so keeps the editor's old channel.
        source_->ShowCell(rc.x(), channel);
      } else {
        Select(rc.x(), rc.y());
      }
    }
  });
  connect(all_cards_, &QCheckBox::toggled, this, [this] { host_->Handle(false, [this] { CheckNow(); }); });

  Sequence fresh;
  OpenSequence(std::move(fresh), QString(), QStringLiteral("new sequence"));
}

int32_t SequencePage::Slot() const { return host_->SelectedCard(); }

// Makes a cell current, which through currentChanged also refreshes the highlighted problems and
// the detail editors. A row out of range is ignored, and callers rely on that: after the last
// segment is removed, RemoveSegments passes -1.
void SequencePage::Select(int row, int column) {
  if (row < 0 || row >= model_->rowCount()) return;
  const QModelIndex i = model_->index(row, column);
  table_->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
  table_->scrollTo(i);
}

int SequencePage::CurrentColumn() const {
  const QModelIndex i = table_->currentIndex();
  return i.isValid() ? i.column() : SequenceModel::kName;
}

int SequencePage::CurrentRow() const {
  const QModelIndex i = table_->currentIndex();
  return i.isValid() ? i.row() : -1;
}

// Replaces the whole document without asking about unsaved edits; a caller that could lose some
// has to ask MayDropEdits before. CheckNow runs before Fit, so that Fit works on the new
// document's rendering.
void SequencePage::OpenSequence(Sequence seq, const QString& path, const QString& title) {
  path_ = path;
  doc_title_ = title;
  // The preview keeps a pointer to this value until CheckNow calls Show, so nothing between here
  // and there may make it render.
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

// ---- checking

void SequencePage::ScheduleCheck() { check_timer_.start(); }

// Validates the sequence as it stands and brings the list, buttons, title and preview up to date
// with the outcome. It runs on the timer after edits, and at once when a document is opened, the
// all-cards box is toggled or the group's cards change. Stopping the timer first spares a second
// check of the same state.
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
  // Warnings do not count here: after a check resolved_ is empty only when there is an error, and
  // shares_ is emptied along with it so that the two agree.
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
  // Two passes over the same vector put the errors first. With 150 errors and 100 warnings the
  // list takes all 150 and then 50 warnings, and its last line reads "... 50 more: 150 errors and
  // 100 warnings in all".
  for (bool errors : {true, false})
    for (const Problem& p : all) {
      if (p.error != errors || listed == kListed) continue;
      auto* item = new QListWidgetItem(Q(p.Text()));
      if (p.error) item->setForeground(QColor(190, 0, 0));
      // The file's own path of the field, for whoever edits the JSON by hand.
      if (!p.field.empty()) item->setToolTip(QStringLiteral("field: %1").arg(Q(p.field)));
      if (const auto cell = model_->CellOf(p)) item->setData(Qt::UserRole, QPoint(cell->first, cell->second));
      // p is a reference into the vector, so the pointer difference is its index there.
      // ShowCellProblems looks the problem up by it; the list's own row would not do, since the
      // errors are moved to the front.
      item->setData(kProblemRole, static_cast<qulonglong>(&p - all.data()));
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
  preview_->SetCardClock(session_.Settings(Slot()).clock);
  // With errors the preview gets a null resolved form and works out a drawable one from the
  // sequence itself.
  preview_->Show(&model_->sequence(), resolved_ ? &*resolved_ : nullptr,
                 AllCards() && !cards.empty() ? static_cast<int>(cards.size()) : 1);
}

void SequencePage::ShowCellProblems() {
  // The list is the one place of the texts: the current cell's are selected there.
  const QModelIndex i = table_->currentIndex();
  // Problems are matched by address, not by text, so two problems with the same wording stay
  // apart. ProblemsAt has to return pointers into the vector that problems() gives.
  std::set<const Problem*> here;
  if (i.isValid())
    for (const Problem* p : model_->ProblemsAt(i.row(), i.column())) here.insert(p);
  const std::vector<Problem>& all = model_->problems();
  const QSignalBlocker quiet(problems_);
  QListWidgetItem* first = nullptr;
  for (int k = 0; k < problems_->count(); ++k) {
    QListWidgetItem* item = problems_->item(k);
    const QVariant n = item->data(kProblemRole);
    const bool at = n.isValid() && n.toULongLong() < all.size() && here.count(&all[n.toULongLong()]) > 0;
    item->setSelected(at);
    if (at && first == nullptr) first = item;
  }
  if (first != nullptr) problems_->scrollToItem(first);
}

// ---- editing

void SequencePage::ApplyEdit(int row, const SequenceSegment& segment, const QString& what) {
  // Copied before the push below changes the model, as the loop still needs the name the others
  // refer to.
  const std::string old_name = model_->segment(row).name;
  // An empty old name is left out because it would match each segment whose next is empty and tie
  // them all to the new name.
  if (segment.name != old_name && !old_name.empty()) {
    // A rename carries the segments that go on to it along.
    undo_.beginMacro(QStringLiteral("rename %1 to %2").arg(Q(old_name), Q(segment.name)));
    // The rename is pushed before the loop reads the rows. A segment that goes on to itself is
    // then read with its new name, and only its next changes; the other way round, this push would
    // put the old next back. A rename followed by three other segments is four commands but one
    // undo step.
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

// Returns base if it is free, else the first free name of base_2, base_3 and so on: with seg3 and
// seg3_2 taken, seg3 gives seg3_3.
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
  // With no current cell CurrentRow() is -1, so the new segment goes in at row 0.
  const int row = CurrentRow() + 1;
  SequenceSegment s;
  s.name = UniqueName("seg" + std::to_string(model_->rowCount() + 1));
  s.samples = 1024;
  s.channels[0].kind = ChannelSource::Kind::kShape;  // a sine on channel 1 to start from
  undo_.push(new SegmentsInsert(model_, row, {s}, QStringLiteral("add %1").arg(Q(s.name))));
  Select(row, CurrentColumn());  // in the column being looked at: the table does not scroll back
}

// Copies the picked rows as one block placed after the last of them: rows 1 and 3 give copies in
// rows 4 and 5. A copy keeps its next field, so it goes on to the same segment as its original.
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
    // Names given in this loop count as taken too, so two picked rows with the same name get
    // different ones, such as a_copy and a_copy2.
    taken.insert(name);
    s.name = name;
    s.line = 0;
    copies.push_back(std::move(s));
  }
  const int at = *picked.rbegin() + 1;
  const int n = static_cast<int>(copies.size());
  undo_.push(new SegmentsInsert(model_, at, std::move(copies),
                                n == 1 ? QStringLiteral("duplicate") : QStringLiteral("duplicate %1 segments").arg(n)));
  Select(at, CurrentColumn());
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
  // Walks the sorted rows from the back and joins neighbours: rows 1, 2 and 5 give a removal of
  // one row at 5, then of two rows at 1.
  for (size_t end = list.size(); end > 0;) {
    size_t begin = end - 1;
    while (begin > 0 && list[begin - 1] == list[begin] - 1) --begin;
    undo_.push(new SegmentsRemove(model_, list[begin], static_cast<int>(end - begin)));
    end = begin;
  }
  undo_.endMacro();
  // Selects the row that has moved into the first removed place, or the last row if the end was
  // removed. rowCount() is already the new count here, so an emptied table gives -1.
  Select(std::min(list.front(), model_->rowCount() - 1), CurrentColumn());
}

void SequencePage::MoveSegment(int by) {
  const QModelIndex current = table_->currentIndex();
  const int row = CurrentRow();
  const int to = row + by;
  if (row < 0 || to < 0 || to >= model_->rowCount()) return;
  undo_.push(new SegmentMove(model_, row, to));
  Select(to, current.column());
}

// Updates the time scale at once, as that needs no check. A new check runs only in group mode and
// only when the cards differ from checked_for_, because the check of a single card takes nothing
// but the sequence.
void SequencePage::CardsChanged() {
  preview_->SetCardClock(session_.Settings(Slot()).clock);
  // A card opened or closed changes the group's channels: check again.
  if (AllCards() && checked_for_ != Cards()) CheckNow();
  else UpdateButtons();
  card_bar_->Refresh();
}

void SequencePage::CardSelected(int32_t) {
  UpdateButtons();  // Update offers what changed since the download to this card
  card_bar_->Refresh();
}

// segment is used as the table row. A channel out of range selects the Name column instead, and a
// negative sample means that there is no sample to show.
void SequencePage::ShowDifference(int segment, int channel, int64_t sample) {
  const bool lane = channel >= 1 && channel <= core::kSequenceChannels;
  Select(segment, lane ? SequenceModel::ChannelColumn(channel) : SequenceModel::kName);
  // The sample in the preview, at its first play there.
  if (sample >= 0 && !preview_->ShowSample(segment, sample))
    host_->SetStatus(QStringLiteral("Sample %1 of this segment is past the preview's samples: render more to see it.")
                         .arg(QLocale(QLocale::English).toString(static_cast<qlonglong>(sample))));
}

void SequencePage::CurrentCellChanged() {
  ShowCellProblems();
  ShowSource();
}

// Row -1 tells both editors that there is no segment. The tab is changed only for a marker or
// channel cell; on any other column the user keeps the tab that was open.
void SequencePage::ShowSource() {
  const QModelIndex i = table_->currentIndex();
  // A channel column picks the editor's channel; any other cell keeps it.
  const int channel = i.isValid() ? SequenceModel::ColumnChannel(i.column()) : 0;
  source_->ShowCell(i.isValid() ? i.row() : -1, channel);
  markers_->ShowRow(i.isValid() ? i.row() : -1);
  if (i.isValid() && i.column() == SequenceModel::kMarkers) details_->setCurrentIndex(1);
  else if (channel > 0 || (i.isValid() && i.column() == SequenceModel::kChannels)) details_->setCurrentIndex(0);
}

}  // namespace kv6420::app
