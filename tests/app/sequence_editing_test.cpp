// The Sequence page as an editor: unsaved edits survive a close unless the
// user lets them go, values typed or pasted become samples, Next offers the
// names, problems lead to their cells, and the table fits the screen.
#include <QCloseEvent>
#include <QFileInfo>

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

}  // namespace
