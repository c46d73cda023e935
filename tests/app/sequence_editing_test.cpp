// The Sequence page as an editor: unsaved edits survive a close unless the
// user lets them go, values typed or pasted become samples, Next offers the
// names, problems lead to their cells, and the table fits the screen.
#include <QCloseEvent>
#include <QFileInfo>
#include <QListWidget>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <cstdlib>

#include "sequence_fixture.h"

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
  if (const char* dir = std::getenv("KV6420_SCREENSHOTS"))
    form_->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("sequence-eight-channels.png")));
}

}  // namespace
