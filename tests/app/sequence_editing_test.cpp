// The Sequence page as an editor: unsaved edits survive a close unless the
// user lets them go, values typed or pasted become samples, Next offers the
// names, problems lead to their cells, and the table fits the screen.
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QFileInfo>
#include <QListWidget>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <cstdlib>

#include "sequence_fixture.h"
#include "trace_view.h"

namespace {

using kv6420::app::Unsaved;

// Closing the window and EXIT ask about unsaved edits: Cancel keeps the
// window and the edits, Save writes them first, Discard lets them go.
TEST_F(SequenceTest, ClosingWithUnsavedEditsAsksAndCancelKeepsThem) {
  Start();
  OpenExample();
  Edit(0, SequenceModel::kRepeat, 7);
  unsaved_answer_ = Unsaved::kCancel;
  form_->close();
  Settle();
  EXPECT_TRUE(form_->isVisible()) << "Cancel keeps the window";
  Click("CloseFormButton");
  EXPECT_TRUE(form_->isVisible()) << "Cancel keeps the window after EXIT too";
  ASSERT_EQ(questions_.size(), 2);
  EXPECT_TRUE(questions_[0].contains(QStringLiteral("four.json has edits that are not saved"))) << questions_[0].toStdString();
  EXPECT_EQ(Model()->segment(0).repeat, 7) << "the edit is kept";
  EXPECT_TRUE(Find<QLabel>("SequenceTitle_Label")->text().contains(QStringLiteral("*")));
  EXPECT_FALSE(form_->session().OpenSlots().empty()) << "Cancel after EXIT leaves the cards open";

  // Save: written to its file, then the window closes.
  unsaved_answer_ = Unsaved::kSave;
  form_->close();
  Settle();
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(core::ReadSequenceFile(next_file_.toStdString()).segments[0].repeat, 7);
}

TEST_F(SequenceTest, QuittingWithoutEditsOrAfterDiscardAsksAtMostOnce) {
  for (bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "clean");
    Start();
    OpenExample();
    if (edited) Edit(0, SequenceModel::kRepeat, 7);
    questions_.clear();
    unsaved_answer_ = Unsaved::kDiscard;
    Click("CloseFormButton");
    EXPECT_FALSE(form_->isVisible());
    EXPECT_EQ(questions_.size(), edited ? 1 : 0);
    EXPECT_EQ(core::ReadSequenceFile(next_file_.toStdString()).segments[0].repeat, 0) << "nothing written";
    form_.reset();
  }
}


// Save for a sequence that has no file yet asks where: no file chosen, the
// window and the edits stay; a file chosen, they are written there first.
TEST_F(SequenceTest, SaveOnClosingANewSequenceAsksWhereAndKeepsTheEditsWithoutAFile) {
  Start();
  Click("SequenceAdd_Button");
  ASSERT_EQ(Model()->rowCount(), 1);
  unsaved_answer_ = Unsaved::kSave;
  next_file_.clear();
  Click("CloseFormButton");
  EXPECT_TRUE(form_->isVisible());
  EXPECT_EQ(Model()->rowCount(), 1);
  next_file_ = dir_.filePath(QStringLiteral("new"));
  form_->close();
  Settle();
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(core::ReadSequenceFile((next_file_ + QStringLiteral(".json")).toStdString()).segments.size(), 1u);
}

// Each problem is shown once, in the list, and leads to its cell: a
// duplicate name to the row that repeats it, not the first with the name;
// the selected cell's problems are selected in the list.
TEST_F(SequenceTest, ProblemsAreListedOnceAndLeadToTheirCells) {
  Start();
  next_file_ = WriteFile(R"({"format": "kv6420-sequence", "version": 1, "segments": [
    {"name": "a", "samples": 64}, {"name": "b", "samples": 64}, {"name": "a", "samples": 64},
    {"name": "c", "samples": 50}]})");
  Click("SequenceOpen_Button");
  auto* list = Find<QListWidget>("SequenceProblems_List");
  ASSERT_EQ(list->count(), 2);
  const struct {
    const char* text;
    int row, column;
  } cases[] = {{"name: the name is used already by segment 1", 2, SequenceModel::kName},
               {"multiple of 8", 3, SequenceModel::kSamples}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto items = list->findItems(QString::fromLatin1(c.text), Qt::MatchContains);
    ASSERT_EQ(items.size(), 1);
    Table()->setCurrentIndex(Model()->index(0, SequenceModel::kLead));
    emit list->itemClicked(items.front());
    EXPECT_EQ(Table()->currentIndex().row(), c.row);
    EXPECT_EQ(Table()->currentIndex().column(), c.column);
    EXPECT_EQ(list->selectedItems(), items) << "the current cell's problem is the one selected";
  }
  // Both rows with the name are marked; either selects the one problem.
  Table()->setCurrentIndex(Model()->index(0, SequenceModel::kName));
  EXPECT_EQ(list->selectedItems().size(), 1);
  EXPECT_TRUE(Model()->index(0, SequenceModel::kName).data(Qt::BackgroundRole).isValid());

  // The texts stand nowhere else on the page, nor does an empty sequence's one message.
  auto elsewhere = [&](const QString& text) {
    for (const QLabel* label : Page()->findChildren<QLabel*>())
      if (label->isVisible() && label->text().contains(text)) return label->objectName();
    return QString();
  };
  EXPECT_EQ(elsewhere(QStringLiteral("used already")), QString());
  Page()->OpenSequence(core::Sequence(), QString(), QStringLiteral("empty"));
  ASSERT_EQ(list->count(), 1);
  EXPECT_TRUE(list->item(0)->text().contains(QStringLiteral("the sequence has no segment")));
  EXPECT_EQ(elsewhere(QStringLiteral("no segment")), QString());
  EXPECT_EQ(elsewhere(QStringLiteral("problem")), QString());
}

// Eight segments with all eight channels named, each kind of source.
core::Sequence EightChannels() {
  core::Sequence seq;
  const core::ShapeKind kinds[] = {core::ShapeKind::kSine,   core::ShapeKind::kSquare, core::ShapeKind::kTriangle,
                                   core::ShapeKind::kRampUp, core::ShapeKind::kPulse,  core::ShapeKind::kGaussian,
                                   core::ShapeKind::kNoise,  core::ShapeKind::kChirp};
  for (int k = 0; k < 8; ++k) {
    core::SequenceSegment s;
    s.name = "segment_" + std::to_string(k + 1);
    s.samples = 1024;
    s.repeat = k;
    s.trigger = k == 2;
    s.lead = k == 2 ? 1000 : 2047;
    if (k == 7) s.next = "segment_2";
    s.markers = {{0, 15, 15}, {512, 1, 0}};
    for (int c = 0; c < 8; ++c) {
      core::ChannelSource& src = s.channels[static_cast<size_t>(c)];
      src.kind = core::ChannelSource::Kind::kShape;
      src.shape.kind = kinds[(c + k) % 8];
      src.shape.cycles = c + 1;
    }
    seq.segments.push_back(std::move(s));
  }
  return seq;
}

// At 1024 x 768 every column of an eight-channel sequence lies inside the
// table's viewport, so no column needs a scroll that hides the row's name.
TEST_F(SequenceTest, TheTableFitsAt1024By768) {
  Start();
  form_->resize(1024, 768);
  Page()->OpenSequence(EightChannels(), QString(), QStringLiteral("eight channels"));
  Settle();
  QHeaderView* header = Table()->horizontalHeader();
  const int viewport = Table()->viewport()->width();
  int shown = 0;
  for (int c = 0; c < SequenceModel::kColumns; ++c) {
    if (Table()->isColumnHidden(c)) continue;
    ++shown;
    SCOPED_TRACE(Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().toStdString());
    EXPECT_GE(header->sectionViewportPosition(c), 0);
    EXPECT_LE(header->sectionViewportPosition(c) + header->sectionSize(c), viewport);
  }
  EXPECT_EQ(shown, SequenceModel::kColumns - 8) << "the channel summary stands for CH1 .. CH8";
  EXPECT_TRUE(Cell(0, SequenceModel::kChannels).startsWith(QStringLiteral("1 sine")));
  // Scrolled to the right (the channel columns shown, at 800 wide), Add keeps the view.
  form_->resize(800, 600);
  Find<QCheckBox>("SequenceChannelColumns_CheckBox")->setChecked(true);
  Settle();
  Table()->setCurrentIndex(Model()->index(3, SequenceModel::kMarkers));
  Table()->scrollTo(Table()->currentIndex());
  const int scrolled = Table()->horizontalScrollBar()->value();
  ASSERT_GT(scrolled, 0);
  Click("SequenceAdd_Button");
  EXPECT_EQ(Model()->rowCount(), 9);
  EXPECT_EQ(Table()->currentIndex(), Model()->index(4, SequenceModel::kMarkers)) << "the new row, in the same column";
  EXPECT_EQ(Table()->horizontalScrollBar()->value(), scrolled) << "the table does not scroll back";
  form_->resize(1024, 768);
  Find<QCheckBox>("SequenceChannelColumns_CheckBox")->setChecked(false);
  Settle();
  Table()->setCurrentIndex(Model()->index(2, SequenceModel::kChannels));
  EXPECT_NE(Find<QTabWidget>("SegmentDetails_Tabs")->currentWidget()->findChild<QWidget*>(QStringLiteral("ChannelSource_Box")), nullptr);
  if (const char* dir = std::getenv("KV6420_SCREENSHOT_DIR"))
    form_->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("sequence-eight-channels.png")));
}

// Samples typed or pasted into the values box become the channel's samples:
// a column of numbers, or a spreadsheet's cells (the first column); text
// that is not numbers is kept, marked, and changes nothing.
TEST_F(SequenceTest, TypedOrPastedValuesBecomeTheChannelsSamples) {
  Start();
  OpenExample();
  Table()->setCurrentIndex(Model()->index(1, SequenceModel::kChannels));
  Pick("SourceChannel_ComboBox", 2);                       // CH3
  Pick("SourceKind_ComboBox", 1);                          // samples from values
  ASSERT_EQ(Model()->segment(1).channels[2].kind, core::ChannelSource::Kind::kValues);
  ASSERT_EQ(Model()->segment(1).channels[2].values, std::vector<uint16_t>(32, 2047)) << "mid-scale to start from";
  auto* box = Find<QPlainTextEdit>("SourceValues_Edit");
  const struct {
    const char* name;
    QString text;
    std::vector<uint16_t> samples;
  } cases[] = {
      {"a column", QStringLiteral("0\n100\n4095\n7\n"), {0, 100, 4095, 7}},
      {"a spreadsheet's cells", QStringLiteral("1\t900\n2\t901\r\n3\t902\n"), {1, 2, 3}},
      {"one line", QStringLiteral("5 6  7\t"), {5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box->setPlainText(c.text);
    Click("SourceValuesApply_Button");
    EXPECT_EQ(Model()->segment(1).channels[2].values, c.samples);
  }
  // Pasted onto the channel's cell in the table, as from a spreadsheet.
  QGuiApplication::clipboard()->setText(QStringLiteral("11\r\n12\r\n13\r\n"));
  QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
  Table()->setFocus();
  QCoreApplication::sendEvent(Table(), &paste);
  Settle();
  EXPECT_EQ(Model()->segment(1).channels[2].values, std::vector<uint16_t>({11, 12, 13}));
  Page()->undoStack()->undo();
  // Text that is not numbers: kept as typed, the channel as it was.
  box->setPlainText(QStringLiteral("1\n2\n2x\n4"));
  Click("SourceValuesApply_Button");
  EXPECT_EQ(Model()->segment(1).channels[2].values, std::vector<uint16_t>({5, 6, 7}));
  EXPECT_EQ(box->toPlainText(), QStringLiteral("1\n2\n2x\n4"));
  EXPECT_EQ(box->textCursor().selectedText(), QStringLiteral("2x"));
  EXPECT_TRUE(Find<QLabel>("SourceValues_Label")->text().contains(QStringLiteral("Line 3")));
  // The length is the core's to judge, once, in the list.
  Settle();
  Page()->CheckNow();
  EXPECT_EQ(Find<QListWidget>("SequenceProblems_List")->findItems(QStringLiteral("channel 3"), Qt::MatchContains).size(), 1);
  // One undo step each.
  Page()->undoStack()->undo();
  EXPECT_EQ(Model()->segment(1).channels[2].values, std::vector<uint16_t>({1, 2, 3}));
}

// Next is picked from the segment names, or typed for one not made yet.
TEST_F(SequenceTest, NextOffersTheSegmentNames) {
  Start();
  OpenExample();
  const QModelIndex next = Model()->index(0, SequenceModel::kNext);
  Table()->setCurrentIndex(next);
  Table()->edit(next);
  auto* box = Table()->findChild<QComboBox*>(QStringLiteral("SequenceNext_ComboBox"));
  ASSERT_NE(box, nullptr);
  QStringList names;
  for (int i = 0; i < box->count(); ++i) names << box->itemText(i);
  EXPECT_EQ(names, QStringList({QString(), QStringLiteral("intro"), QStringLiteral("burst"), QStringLiteral("wait"),
                                QStringLiteral("tail")}));
  // Picked from the list: taken at once.
  box->setCurrentIndex(3);
  emit box->activated(3);
  Settle();
  EXPECT_EQ(Model()->segment(0).next, "wait");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(Table()->findChild<QComboBox*>(QStringLiteral("SequenceNext_ComboBox")), nullptr) << "the editor closed";
  // A name no segment has yet, typed.
  Table()->edit(next);
  box = Table()->findChild<QComboBox*>(QStringLiteral("SequenceNext_ComboBox"));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->currentText(), QStringLiteral("wait"));
  box->setEditText(QStringLiteral("later"));
  Table()->itemDelegateForColumn(SequenceModel::kNext)->setModelData(box, Model(), next);
  EXPECT_EQ(Model()->segment(0).next, "later");
  Table()->itemDelegateForColumn(SequenceModel::kNext)->setEditorData(box, next);
  EXPECT_EQ(box->currentText(), QStringLiteral("later")) << "a forward reference stays as typed";
}

// "samples from file" asks for the file first: no file, no change and no
// error; a file of another length is drawn with its length problem listed.
TEST_F(SequenceTest, AFileSourceAsksForItsFileFirst) {
  Start();
  OpenExample();
  const QString sequence_file = next_file_;
  Table()->setCurrentIndex(Model()->index(0, SequenceModel::kChannels));
  Pick("SourceChannel_ComboBox", 0);
  next_file_.clear();
  Pick("SourceKind_ComboBox", 2);
  EXPECT_EQ(filters_.size(), 2) << "the sequence file, then the source's";
  EXPECT_EQ(errors_, QStringList());
  EXPECT_EQ(Model()->segment(0).channels[0].kind, core::ChannelSource::Kind::kShape);
  EXPECT_EQ(Find<QComboBox>("SourceKind_ComboBox")->currentIndex(), 3) << "the box shows the source as it is";
  EXPECT_EQ(Page()->undoStack()->count(), 0);

  next_file_ = dir_.filePath(QStringLiteral("ten.txt"));
  QFile ten(next_file_);
  ASSERT_TRUE(ten.open(QIODevice::WriteOnly));
  ten.write("0\n400\n800\n1200\n1600\n2000\n2400\n2800\n3200\n3600\n");
  ten.close();
  Pick("SourceKind_ComboBox", 2);
  EXPECT_EQ(errors_, QStringList());
  const core::ChannelSource& src = Model()->segment(0).channels[0];
  EXPECT_EQ(src.kind, core::ChannelSource::Kind::kFile);
  EXPECT_EQ(src.path, "ten.txt") << "beside the sequence file, named relative to it";
  EXPECT_EQ(Find<kv6420::app::TraceView>("SourcePreview")->plot().samples(), 10) << "the file's data, drawn";
  Page()->CheckNow();
  EXPECT_EQ(Find<QListWidget>("SequenceProblems_List")->findItems(QStringLiteral("holds 10 samples"), Qt::MatchContains).size(), 1);
  EXPECT_NE(sequence_file, next_file_);
}

// Markers have an editor of their own: an entry that is not a number is
// kept and marked and changes nothing; one out of range is the core's to
// mark, at the Markers cell.
TEST_F(SequenceTest, MarkersAreEditedOneARowAndABadEntryIsKept) {
  Start();
  OpenExample();
  Table()->setCurrentIndex(Model()->index(0, SequenceModel::kMarkers));
  EXPECT_NE(Find<QTabWidget>("SegmentDetails_Tabs")->currentWidget()->findChild<QWidget*>(QStringLiteral("SegmentMarkers_Editor")), nullptr);
  auto* markers = Find<QTableWidget>("SegmentMarkers_Table");
  ASSERT_EQ(markers->rowCount(), 1);
  EXPECT_EQ(markers->item(0, 0)->text(), QStringLiteral("0"));
  Click("SegmentMarkersAdd_Button");
  ASSERT_EQ(Model()->segment(0).markers.size(), 2u);
  markers->item(1, 2)->setText(QStringLiteral("x"));
  markers->item(1, 0)->setText(QStringLiteral("2000"));
  EXPECT_EQ(Model()->segment(0).markers[1], (core::Marker{2, 15, 15})) << "nothing taken from a bad entry";
  EXPECT_EQ(markers->item(1, 2)->text(), QStringLiteral("x")) << "kept as typed";
  EXPECT_TRUE(markers->item(1, 2)->background().color().isValid());
  EXPECT_NE(markers->item(1, 2)->background().style(), Qt::NoBrush) << "marked";
  markers->item(1, 1)->setText(QStringLiteral("16"));
  markers->item(1, 2)->setText(QStringLiteral("0"));
  EXPECT_EQ(Model()->segment(0).markers[1], (core::Marker{2000, 16, 0}));
  Page()->CheckNow();
  EXPECT_TRUE(Model()->index(0, SequenceModel::kMarkers).data(Qt::BackgroundRole).isValid()) << "the core marks 16";
  Page()->undoStack()->undo();
  EXPECT_EQ(Model()->segment(0).markers[1], (core::Marker{2, 15, 15})) << "one undo step";
}

// The window's size and the table's column widths and columns are kept
// from one run to the next.
TEST_F(SequenceTest, TheWindowSizeAndTheColumnsAreRemembered) {
  Start();
  form_->resize(1000, 700);
  Table()->setColumnWidth(SequenceModel::kName, 150);
  Find<QCheckBox>("SequenceChannelColumns_CheckBox")->setChecked(true);
  form_->close();
  form_.reset();
  Start();
  EXPECT_EQ(form_->size(), QSize(1000, 700));
  EXPECT_EQ(Table()->columnWidth(SequenceModel::kName), 150);
  EXPECT_TRUE(Find<QCheckBox>("SequenceChannelColumns_CheckBox")->isChecked());
  EXPECT_FALSE(Table()->isColumnHidden(SequenceModel::ChannelColumn(8)));
  EXPECT_TRUE(Table()->isColumnHidden(SequenceModel::kChannels));
}

}  // namespace
