// The Sequence page, clicked offscreen against simulated cards: a file
// opened and downloaded, a repeat changed in place, undo, a bad cell, and
// the card's program read back into the table.
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <cstring>

#include "core/sequence.h"
#include "sequence_fixture.h"
#include "sequence_page.h"
#include "trace_view.h"

namespace {

TEST_F(SequenceTest, IsTheFifthPageAndAlwaysShown) {
  Start();
  auto* pages = Find<QTabWidget>("PageControl1");
  const int i = pages->indexOf(Page());
  ASSERT_EQ(i, 4);
  EXPECT_EQ(pages->tabText(i), QStringLiteral("Sequence"));
  form_->SetEngineeringMode(true);
  form_->SetEngineeringMode(false);
  EXPECT_TRUE(pages->isTabVisible(i));
  for (const char* name : {"Sequence_Table", "SequenceOpen_Button", "SequenceSave_Button", "SequenceRead_Button",
                           "SequenceDownload_Button", "SequenceUpdate_Button", "SequenceVerify_Button"})
    Find<QWidget>(name);
  Find<kv6420::app::TraceView>("SequencePreview");
}

TEST_F(SequenceTest, DownloadLeavesTheCoresComposedImageOnTheCard) {
  Start();
  OpenExample();
  EXPECT_EQ(Cell(1, SequenceModel::kRepeat), QStringLiteral("2 \u2192 3 plays"));
  EXPECT_EQ(Cell(3, SequenceModel::kNext), QStringLiteral("burst"));
  EXPECT_EQ(Cell(0, SequenceModel::kNext), QStringLiteral("burst"));  // the following one, by default
  ASSERT_TRUE(Find<QAbstractButton>("SequenceDownload_Button")->isEnabled());
  Click("SequenceDownload_Button");
  EXPECT_EQ(errors_, QStringList());

  const core::MemoryImage image = core::ComposeImage(FileSequence(next_file_));
  ASSERT_EQ(image.first, 0);
  EXPECT_EQ(CardWords(1, 0, image.end()), image.words);
  EXPECT_EQ(kv6420_sim_memory(2, 64), 0);  // the other card is untouched
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Sequence four.json downloaded to card 1: 4 segments,")))
      << Log().last().toStdString();
  EXPECT_EQ(form_->Status(), Log().last());

  // The card holds it, word for word: Verify says so.
  Click("SequenceVerify_Button");
  EXPECT_TRUE(Log().last().contains(QStringLiteral("words as the sequence"))) << Log().last().toStdString();
  kv6420_sim_set_memory(1, static_cast<uint32_t>(image.end() - 100), 0x0123);
  Click("SequenceVerify_Button");
  EXPECT_TRUE(Log().join('\n').contains(QStringLiteral("1 of "))) << Log().join('\n').toStdString();
}

TEST_F(SequenceTest, UpdateOfARepeatWritesOnlyCommandRowsAndUndoBringsTheOldValueBack) {
  Start();
  OpenExample();
  Click("SequenceDownload_Button");
  auto* update = Find<QAbstractButton>("SequenceUpdate_Button");
  EXPECT_FALSE(update->isEnabled());  // nothing changed yet

  Edit(1, SequenceModel::kRepeat, 7);
  EXPECT_EQ(Cell(1, SequenceModel::kRepeat), QStringLiteral("7 \u2192 8 plays"));
  ASSERT_TRUE(update->isEnabled());
  EXPECT_EQ(update->text(), QStringLiteral("Update (repeat)"));

  kv6420_sim_trace_clear();
  kv6420_sim_record(1);
  Click("SequenceUpdate_Button");
  kv6420_sim_record(0);
  EXPECT_EQ(errors_, QStringList());
  const core::ResolvedSequence changed = core::ResolveSequence(Model()->sequence());
  int64_t writes = 0;
  kv6420_sim_access a;
  for (size_t i = 0; kv6420_sim_trace_at(i, &a) == 0; ++i) {
    if (a.space != 2 || std::strcmp(a.op, "W16") != 0) continue;
    ++writes;
    const core::WordPlace place = core::PlaceOfWord(changed, a.offset / 2);
    EXPECT_TRUE(place.command_row) << "word " << a.offset / 2 << " is not in a command row";
  }
  EXPECT_GT(writes, 0);
  const core::MemoryImage image = core::ComposeImage(changed);
  EXPECT_EQ(CardWords(1, 0, image.end()), image.words);  // the new repeat, the markers kept
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Sequence updated on card 1 (repeat)"))) << Log().last().toStdString();
  EXPECT_FALSE(update->isEnabled());  // the card holds the table again

  // Ctrl+Z on the table takes the edit back; Ctrl+Shift+Z does it again.
  QApplication::setActiveWindow(form_.get());
  Table()->setFocus();
  auto keys = [&](Qt::KeyboardModifiers mods) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Z, mods);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Z, mods);
    QApplication::sendEvent(Table(), &press);
    QApplication::sendEvent(Table(), &release);
    Settle();
  };
  keys(Qt::ControlModifier);
  EXPECT_EQ(Cell(1, SequenceModel::kRepeat), QStringLiteral("2 \u2192 3 plays"));
  keys(Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(Cell(1, SequenceModel::kRepeat), QStringLiteral("7 \u2192 8 plays"));
  Click("SequenceUndo_Button");
  EXPECT_EQ(Cell(1, SequenceModel::kRepeat), QStringLiteral("2 \u2192 3 plays"));

  // Sample data changed: Update is no longer offered, and says why.
  Edit(0, SequenceModel::kLead, 100);
  EXPECT_FALSE(update->isEnabled());
  EXPECT_TRUE(update->toolTip().contains(QStringLiteral("a full download is needed"))) << update->toolTip().toStdString();
}

TEST_F(SequenceTest, ABadCellIsMarkedWithItsReasonAndBlocksTheDownload) {
  Start();
  OpenExample();
  Edit(2, SequenceModel::kSamples, 50);  // not a multiple of 8
  const QModelIndex bad = Model()->index(2, SequenceModel::kSamples);
  const QString why = bad.data(Qt::ToolTipRole).toString();
  EXPECT_TRUE(why.contains(QStringLiteral("segment \"wait\", samples"))) << why.toStdString();
  EXPECT_TRUE(why.contains(QStringLiteral("multiple of 8"))) << why.toStdString();
  EXPECT_TRUE(bad.data(Qt::BackgroundRole).isValid());
  EXPECT_FALSE(Model()->index(2, SequenceModel::kRepeat).data(Qt::BackgroundRole).isValid());
  // The selected cell's reason, selected in the one list of problems.
  QStringList selected;
  for (const QListWidgetItem* item : Find<QListWidget>("SequenceProblems_List")->selectedItems()) selected << item->text();
  EXPECT_EQ(selected.join(QLatin1Char('\n')), why);

  auto* download = Find<QAbstractButton>("SequenceDownload_Button");
  EXPECT_FALSE(download->isEnabled());
  EXPECT_EQ(download->text(), QStringLiteral("Download (1 problem)"));
  Edit(1, SequenceModel::kRepeat, 20000);  // above 16383
  EXPECT_EQ(download->text(), QStringLiteral("Download (2 problems)"));
  // Nothing reaches the card, even when asked past the button.
  Page()->findChild<QAbstractButton*>(QStringLiteral("SequenceDownload_Button"))->setEnabled(true);
  Click("SequenceDownload_Button");
  EXPECT_EQ(CardWords(1, 0, 256), std::vector<uint16_t>(256, 0));

  // Mended, it goes.
  Edit(2, SequenceModel::kSamples, 48);
  Edit(1, SequenceModel::kRepeat, 2);
  EXPECT_EQ(download->text(), QStringLiteral("Download"));
  EXPECT_TRUE(download->isEnabled());
  EXPECT_FALSE(bad.data(Qt::BackgroundRole).isValid());
}

TEST_F(SequenceTest, ReadFromCardAfterALoadGivesTheFilesTable) {
  Start();
  OpenExample();
  Click("SequenceDownload_Button");
  std::vector<QStringList> rows;
  // Every column but the names (the card keeps none: it gives s1, s2, ...)
  // and the sources (the card holds values, not shapes).
  const int columns[] = {SequenceModel::kSamples, SequenceModel::kRepeat, SequenceModel::kTrigger,
                         SequenceModel::kLead,    SequenceModel::kTrail,  SequenceModel::kMarkers};
  auto table = [&] {
    std::vector<QStringList> out;
    for (int r = 0; r < Model()->rowCount(); ++r) {
      QStringList cells;
      for (int c : columns) cells << Cell(r, c);
      // next as the row it names
      const QString next = Cell(r, SequenceModel::kNext);
      for (int k = 0; k < Model()->rowCount(); ++k)
        if (Cell(k, SequenceModel::kName) == next) cells << QString::number(k);
      out.push_back(cells);
    }
    return out;
  };
  const std::vector<QStringList> file_table = table();
  const core::ResolvedSequence file = FileSequence(next_file_);

  Click("SequenceRead_Button");
  EXPECT_EQ(errors_, QStringList());
  ASSERT_EQ(Model()->rowCount(), 4);
  EXPECT_EQ(table(), file_table);
  const core::ResolvedSequence read = core::ResolveSequence(Model()->sequence());
  for (size_t s = 0; s < 4; ++s)
    EXPECT_EQ(read.segments[s].channels, file.segments[s].channels) << "segment " << s;
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Read card 1's program: 4 segments"))) << Log().last().toStdString();
}

// Unsaved edits are not thrown away by an open or a read without asking.
TEST_F(SequenceTest, UnsavedEditsAreKeptUnlessTheUserAgreesToLoseThem) {
  Start();
  OpenExample();
  Click("SequenceDownload_Button");
  ASSERT_TRUE(questions_.isEmpty()) << "a clean table is replaced without a question";
  Edit(0, SequenceModel::kRepeat, 7);
  unsaved_answer_ = kv6420::app::Unsaved::kCancel;
  for (const char* button : {"SequenceRead_Button", "SequenceOpen_Button"}) {
    Click(button);
    EXPECT_EQ(Cell(0, SequenceModel::kRepeat), QStringLiteral("7 \u2192 8 plays")) << button;
  }
  EXPECT_EQ(questions_.size(), 2);
  unsaved_answer_ = kv6420::app::Unsaved::kDiscard;
  Click("SequenceRead_Button");
  EXPECT_EQ(questions_.size(), 3);
  EXPECT_NE(Cell(0, SequenceModel::kRepeat), QStringLiteral("7 \u2192 8 plays"));
  EXPECT_EQ(Cell(0, SequenceModel::kName), QStringLiteral("s1")) << "the card's program replaced the table";
}

// The preview is the core's model of the sequencer: the strip shows the
// segments in play order with their plays and, with the external trigger
// ticked, the wait at a triggered segment's end, during which the outputs
// hold the trailing value; the assumption is stated beside it.
TEST_F(SequenceTest, PreviewShowsThePlayOrderAndATriggerWait) {
  Start();
  OpenExample();
  // The first segment waits too (ticked in its Trigger cell), with its own lead value.
  ASSERT_TRUE(Model()->setData(Model()->index(0, SequenceModel::kTrigger), Qt::Checked, Qt::CheckStateRole));
  Edit(0, SequenceModel::kLead, 500);
  Find<QCheckBox>("PreviewExternal_CheckBox")->setChecked(true);
  auto* triggers = Find<QLineEdit>("PreviewTriggers_Edit");
  triggers->setText(QStringLiteral("1000"));
  emit triggers->editingFinished();
  auto* strip = Find<kv6420::app::PlayStrip>("PlayOrder_Strip");
  const auto& blocks = strip->blocks();
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].segment, 0);
  ASSERT_EQ(blocks[0].waits.size(), 1u);
  // Lead block (8 samples), 64 samples of data, trailing block (8): then the wait.
  EXPECT_EQ(blocks[0].waits[0], std::make_pair(int64_t{80}, int64_t{1000}));
  EXPECT_EQ(blocks[1].segment, 1);
  EXPECT_EQ(blocks[1].plays, 3);  // repeat 2
  auto* preview = Find<kv6420::app::TraceView>("SequencePreview");
  ASSERT_GE(preview->plot().lanes(), 1u);
  const std::vector<uint16_t>& ch1 = *preview->plot().lane(0).samples;
  ASSERT_GT(ch1.size(), 1000u);
  for (size_t s = 0; s < 8; ++s) ASSERT_EQ(ch1[s], 500) << s;
  for (size_t s = 72; s < 1000; s += 37) ASSERT_EQ(ch1[s], 2047) << s;
  EXPECT_TRUE(Find<QLabel>("SequenceAssumption_Label")->text().contains(QStringLiteral("repeat + 1")));

  // Unticked, nothing waits.
  Find<QCheckBox>("PreviewExternal_CheckBox")->setChecked(false);
  triggers->clear();
  emit triggers->editingFinished();
  for (const auto& b : strip->blocks()) EXPECT_TRUE(b.waits.empty()) << b.segment;
}

// A download at the card's pace stops when cancelled, says how far it got,
// and leaves nothing for Update to build on.
TEST_F(SequenceTest, ACancelledDownloadSaysHowFarItGot) {
  Start("cards=2,timing=real");
  core::Sequence seq;
  for (int k = 0; k < 4; ++k) {
    core::SequenceSegment s;
    s.name = "s" + std::to_string(k);
    s.samples = 262128;  // a quarter of the memory each: seconds at the card's pace
    s.channels[0].kind = core::ChannelSource::Kind::kShape;
    seq.segments.push_back(s);
  }
  Page()->OpenSequence(seq, QString(), QStringLiteral("big"));
  Find<QAbstractButton>("SequenceDownload_Button")->click();
  QCoreApplication::processEvents();
  ASSERT_TRUE(form_->jobs().busy());
  EXPECT_FALSE(Find<QAbstractButton>("SequenceRead_Button")->isEnabled());  // card controls wait
  Click("CancelJobButton");
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Sequence download to card 1 cancelled:"))) << Log().last().toStdString();
  EXPECT_TRUE(Find<QAbstractButton>("SequenceRead_Button")->isEnabled());
  Edit(0, SequenceModel::kRepeat, 3);
  EXPECT_FALSE(Find<QAbstractButton>("SequenceUpdate_Button")->isEnabled());
}

// The Waveforms page's decoded program opens here, as the card holds it.
TEST_F(SequenceTest, EditAsSequenceOpensTheDecodedProgram) {
  Start();
  Click("Make_BitBtn");  // one looping segment of 32,768 samples on channel 1
  auto* edit = Find<QAbstractButton>("Edit_As_Sequence_Button");
  EXPECT_FALSE(edit->isEnabled());  // nothing read yet
  Click("Read_Memory_Button");
  ASSERT_TRUE(edit->isEnabled());
  Click("Edit_As_Sequence_Button");
  EXPECT_EQ(Find<QTabWidget>("PageControl1")->currentWidget(), Page());
  ASSERT_EQ(Model()->rowCount(), 1);
  EXPECT_EQ(Cell(0, SequenceModel::kSamples), QStringLiteral("32,768"));
  const core::ResolvedSequence seq = core::ResolveSequence(Model()->sequence());
  const std::vector<uint16_t>& buffer = form_->session().SampleBuffer;
  EXPECT_EQ(seq.segments[0].channels[0], std::vector<uint16_t>(buffer.begin(), buffer.begin() + 32768));
  EXPECT_EQ(Model()->errors(), 0);
}

TEST_F(SequenceTest, RowsAreAddedDuplicatedMovedAndRemovedAsOneUndoStepEach) {
  Start();
  OpenExample();
  Table()->selectionModel()->setCurrentIndex(Model()->index(1, SequenceModel::kName), QItemSelectionModel::ClearAndSelect);
  Click("SequenceDuplicate_Button");
  ASSERT_EQ(Model()->rowCount(), 5);
  EXPECT_EQ(Cell(2, SequenceModel::kName), QStringLiteral("burst_copy"));
  EXPECT_EQ(Cell(2, SequenceModel::kRepeat), QStringLiteral("2 \u2192 3 plays"));
  Click("SequenceUp_Button");
  EXPECT_EQ(Cell(1, SequenceModel::kName), QStringLiteral("burst_copy"));
  Click("SequenceRemove_Button");
  EXPECT_EQ(Model()->rowCount(), 4);
  Click("SequenceAdd_Button");
  EXPECT_EQ(Model()->rowCount(), 5);
  for (int i = 0; i < 4; ++i) Click("SequenceUndo_Button");
  ASSERT_EQ(Model()->rowCount(), 4);
  EXPECT_EQ(Cell(1, SequenceModel::kName), QStringLiteral("burst"));
  // A rename carries the segments that go on to it along.
  Edit(1, SequenceModel::kName, QStringLiteral("loop"));
  EXPECT_EQ(Model()->segment(3).next, "loop");
  EXPECT_EQ(Model()->errors(), 0);
}

}  // namespace

// "All open cards": a 16-channel chain on both simulated cards, channel 9 on
// card 2's output 1; unticked, the page is the selected card's again.
TEST_F(SequenceTest, AllOpenCardsLoadsVerifiesAndReadsTheGroup) {
  Start();
  const char kSixteen[] = R"({
    "format": "kv6420-sequence", "version": 1,
    "segments": [
      {"name": "a", "samples": 64, "repeat": 3, "channels": {"1": {"shape": "sine", "cycles": 2},
                                                             "9": {"shape": "square", "cycles": 4}}},
      {"name": "b", "samples": 32, "next": "a", "channels": {"16": {"shape": "triangle", "cycles": 1}}}
    ]
  })";
  next_file_ = WriteFile(kSixteen);
  Click("SequenceOpen_Button");
  ASSERT_EQ(Model()->rowCount(), 2);
  auto* all = Find<QCheckBox>("SequenceAllCards_CheckBox");
  auto* download = Find<QAbstractButton>("SequenceDownload_Button");
  EXPECT_FALSE(download->isEnabled()) << "channel 9 needs a second card";

  all->setChecked(true);
  Settle();
  ASSERT_TRUE(download->isEnabled()) << download->text().toStdString();
  Click("SequenceDownload_Button");
  EXPECT_EQ(errors_, QStringList());
  const std::vector<core::ResolvedSequence> shares = core::ResolveGroupSequence(Model()->sequence(), 2);
  for (int card : {1, 2}) {
    const core::MemoryImage image = core::ComposeImage(shares[static_cast<size_t>(card - 1)]);
    EXPECT_EQ(CardWords(card, 0, image.end()), image.words) << "card " << card;
  }
  EXPECT_NE(shares[0].segments[0].channels[0], shares[1].segments[0].channels[0]);  // each card its own eight
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Sequence four.json downloaded to cards 1-2: 2 segments,")))
      << Log().last().toStdString();

  Click("SequenceVerify_Button");
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Verify, cards 1-2:")) &&
              Log().last().contains(QStringLiteral("words as the sequence")))
      << Log().last().toStdString();
  const int64_t end = core::ComposeImage(shares[1]).end();
  const uint16_t kept = kv6420_sim_memory(2, static_cast<uint32_t>(end - 8));
  kv6420_sim_set_memory(2, static_cast<uint32_t>(end - 8), kept ^ 0x0001);
  Click("SequenceVerify_Button");
  EXPECT_TRUE(Log().join('\n').contains(QStringLiteral("card 2 (channels 9 to 16)"))) << Log().join('\n').toStdString();
  kv6420_sim_set_memory(2, static_cast<uint32_t>(end - 8), kept);

  // A repeat changed in place on both cards.
  Edit(0, SequenceModel::kRepeat, 5);
  auto* update = Find<QAbstractButton>("SequenceUpdate_Button");
  ASSERT_TRUE(update->isEnabled()) << update->toolTip().toStdString();
  Click("SequenceUpdate_Button");
  EXPECT_EQ(errors_, QStringList());
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Sequence updated on cards 1-2 (repeat)"))) << Log().last().toStdString();
  const std::vector<core::ResolvedSequence> changed = core::ResolveGroupSequence(Model()->sequence(), 2);
  for (int card : {1, 2}) {
    const core::MemoryImage image = core::ComposeImage(changed[static_cast<size_t>(card - 1)]);
    EXPECT_EQ(CardWords(card, 0, image.end()), image.words) << "card " << card;
  }

  // Read back: the table holds all sixteen channels again.
  Click("SequenceRead_Button");
  EXPECT_EQ(errors_, QStringList());
  ASSERT_EQ(Model()->rowCount(), 2);
  const std::vector<core::ResolvedSequence> read = core::ResolveGroupSequence(Model()->sequence(), 2);
  for (size_t k = 0; k < 2; ++k)
    for (size_t s = 0; s < 2; ++s)
      EXPECT_EQ(read[k].segments[s].channels, changed[k].segments[s].channels) << "card " << k + 1 << " segment " << s;
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Read cards 1-2' program: 2 segments"))) << Log().last().toStdString();

  // Unticked: an eight-channel sequence goes to the selected card only.
  all->setChecked(false);
  OpenExample();
  const std::vector<uint16_t> card2 = CardWords(2, 0, end);
  Click("SequenceDownload_Button");
  EXPECT_EQ(errors_, QStringList());
  const core::MemoryImage image = core::ComposeImage(FileSequence(next_file_));
  EXPECT_EQ(CardWords(1, 0, image.end()), image.words);
  EXPECT_EQ(CardWords(2, 0, end), card2);
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Sequence four.json downloaded to card 1:"))) << Log().last().toStdString();

  // Channel 17 needs a third card: refused on two.
  all->setChecked(true);
  next_file_ = WriteFile(R"({"format": "kv6420-sequence", "version": 1,
    "segments": [{"name": "a", "samples": 64, "channels": {"17": {"shape": "sine", "cycles": 1}}}]})");
  Click("SequenceOpen_Button");
  EXPECT_FALSE(download->isEnabled());
  EXPECT_EQ(download->text(), QStringLiteral("Download (1 problem)"));
  auto* list = Find<QListWidget>("SequenceProblems_List");
  ASSERT_GT(list->count(), 0);
  EXPECT_TRUE(list->item(0)->text().contains(QStringLiteral("channel 17"))) << list->item(0)->text().toStdString();
}

TEST(SequenceCardsText, NamesARunOfCardsAsARange) {
  const std::pair<std::vector<int32_t>, const char*> cases[] = {
      {{2}, "card 2"}, {{1, 2}, "cards 1-2"}, {{1, 2, 3, 4}, "cards 1-4"}, {{1, 3}, "cards 1, 3"}, {{1, 2, 4}, "cards 1, 2, 4"}};
  for (const auto& [cards, text] : cases) EXPECT_EQ(kv6420::app::CardsText(cards), QString::fromLatin1(text));
}
