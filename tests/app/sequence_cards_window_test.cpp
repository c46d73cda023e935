// The Sequence page's card in view and its results, clicked offscreen
// against simulated cards: the card box and the KV6420 page's board box are
// one selection, a Verify's differences are listed on the page and lead to
// their cells, STOP works while Verify reads, and the Waveforms page shows
// what a sequence download sent.
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QTableView>
#include <algorithm>
#include <cstdlib>

#include "core/decoder.h"
#include "core/sequence.h"
#include "sequence_page.h"
#include "trace_view.h"
#include "window_fixture.h"

namespace {

using kv6420::app::SequenceModel;
using kv6420::app::SequencePage;
namespace core = kv6420::core;

// `segments` segments of `samples` samples, channels 1 and 3 shaped.
core::Sequence Shaped(int segments, int64_t samples) {
  core::Sequence seq;
  for (int k = 0; k < segments; ++k) {
    core::SequenceSegment s;
    s.name = "s" + std::to_string(k + 1);
    s.samples = samples;
    s.repeat = static_cast<uint32_t>(k);
    for (int c : {0, 2}) {
      s.channels[static_cast<size_t>(c)].kind = core::ChannelSource::Kind::kShape;
      s.channels[static_cast<size_t>(c)].shape.cycles = 2 + k;
    }
    seq.segments.push_back(std::move(s));
  }
  return seq;
}

class SequenceCardsTest : public WindowTest {
 protected:
  void Start(const std::string& sim = "cards=2") {
    WindowTest::Start(sim);
    Find<QTabWidget>("PageControl1")->setCurrentWidget(Page());
  }
  SequencePage* Page() { return Find<SequencePage>("Sequence"); }
  void Open(const core::Sequence& seq) {
    Page()->OpenSequence(seq, QString(), QStringLiteral("bench"));
    Settle();
  }
  // The Waveforms page draws a sent sequence off the window's thread.
  void WaitForLanes(kv6420::app::TraceView* view) {
    QElapsedTimer t;
    t.start();
    while (view->plot().empty() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QStringList Results() {
    QStringList lines;
    auto* list = Find<QListWidget>("SequenceResults_List");
    for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
    return lines;
  }
  int ResultRow(const QString& part) {
    const QStringList lines = Results();
    for (int i = 0; i < lines.size(); ++i)
      if (lines[i].contains(part)) return i;
    return -1;
  }
};

// A word flipped on the card: the pane names its segment, channel and
// sample with both values, and the line selects that cell. The log keeps
// its lines, each word number once.
TEST_F(SequenceCardsTest, AVerifyDifferenceIsListedAndLeadsToItsCell) {
  Start();
  Open(Shaped(3, 64));
  EXPECT_TRUE(Find("SequenceResults")->isHidden());  // nothing to show yet: no room taken
  Click("SequenceDownload_Button");
  ASSERT_TRUE(errors_.isEmpty()) << errors_.join('\n').toStdString();
  EXPECT_FALSE(Find("SequenceResults")->isHidden());
  EXPECT_GE(ResultRow(QStringLiteral("Sequence bench downloaded to card 1: 3 segments")), 0) << Results().join('\n').toStdString();

  const core::ResolvedSequence seq = core::ResolveSequence(Page()->model()->sequence());
  // Two words of segment s2: channel 3's sample 9 and channel 1's sample 4,
  // the later one in memory first.
  struct Flip {
    int channel;
    int64_t sample;
    int64_t word = -1;
  };
  Flip flips[] = {{3, 9}, {1, 4}};
  for (Flip& f : flips) {
    for (int64_t w = seq.segments[1].data_start(); w < seq.segments[1].data_end() && f.word < 0; ++w) {
      const core::WordPlace at = core::PlaceOfWord(seq, w);
      if (at.channel == f.channel && at.sample == f.sample) f.word = w;
    }
    ASSERT_GE(f.word, 0);
    const uint32_t word = static_cast<uint32_t>(f.word);
    kv6420_sim_set_memory(1, word, kv6420_sim_memory(1, word) ^ 0x0004);
  }
  Click("SequenceVerify_Button");
  const int outcome = ResultRow(QStringLiteral("Verify, card 1: 2 of "));
  ASSERT_GE(outcome, 0) << Results().join('\n').toStdString();
  // Under it, in channel and sample order.
  const QStringList lines = Results();
  ASSERT_GE(lines.size(), outcome + 3);
  EXPECT_TRUE(lines[outcome + 1].contains(QStringLiteral("segment \"s2\", channel 1, sample 4, word ")))
      << lines[outcome + 1].toStdString();
  EXPECT_TRUE(lines[outcome + 2].contains(QStringLiteral("segment \"s2\", channel 3, sample 9, word ")))
      << lines[outcome + 2].toStdString();
  EXPECT_TRUE(lines[outcome + 2].contains(QStringLiteral("expected 0x")) && lines[outcome + 2].contains(QStringLiteral("read 0x")));
  EXPECT_TRUE(form_->Status().contains(QStringLiteral("listed on the page"))) << form_->Status().toStdString();
  // The application log has the lines too, the word number once in each.
  const QString log = Log().join('\n');
  EXPECT_TRUE(log.contains(QStringLiteral("Verify, card 1: 2 of "))) << log.toStdString();
  EXPECT_EQ(log.count(QStringLiteral("word %1").arg(QLocale(QLocale::English).toString(static_cast<qlonglong>(flips[0].word)))), 1)
      << log.toStdString();

  auto* list = Find<QListWidget>("SequenceResults_List");
  emit list->itemClicked(list->item(outcome + 2));
  const QModelIndex current = Find<QTableView>("Sequence_Table")->currentIndex();
  EXPECT_EQ(current.row(), 1);
  EXPECT_EQ(current.column(), SequenceModel::ChannelColumn(3));
  // And the preview zooms in on that sample of the segment's first play.
  auto* view = Find<kv6420::app::TraceView>("SequencePreview");
  const core::Rendering played = core::RenderSequence(seq, view->plot().samples());
  const auto data = std::find_if(played.spans.begin(), played.spans.end(),
                                 [](const core::PlaySpan& sp) { return sp.segment == 1 && sp.kind == core::StretchKind::kData; });
  ASSERT_NE(data, played.spans.end());
  const double at = static_cast<double>(data->first + 9);
  EXPECT_LE(view->first(), at);
  EXPECT_GE(view->first() + view->span(), at + 1);
  EXPECT_LT(view->span(), static_cast<double>(view->plot().samples()) / 2);

  // Looked at by a person: the page at 1024 x 768 with the failed verify.
  if (const char* dir = std::getenv("KV6420_SCREENSHOT_DIR")) {
    form_->resize(1024, 768);
    Settle();
    form_->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("sequence-failed-verify.png")));
  }
}

// The page's card box and the KV6420 page's board box are one selection,
// whichever is changed; the jobs go to that card and say so.
TEST_F(SequenceCardsTest, CardBoxAndBoardBoxAgree) {
  Start();
  Open(Shaped(2, 64));
  auto* page_box = Find<QComboBox>("SequenceCard_ComboBox");
  auto* board_box = Find<QComboBox>("CardNum_ComboBox");
  EXPECT_EQ(page_box->currentIndex(), 0);
  Pick("CardNum_ComboBox", 1);
  EXPECT_EQ(form_->CardNum, 2);
  EXPECT_EQ(page_box->currentIndex(), 1);
  Pick("SequenceCard_ComboBox", 0);
  EXPECT_EQ(form_->CardNum, 1);
  EXPECT_EQ(board_box->currentIndex(), 0);
  Pick("SequenceCard_ComboBox", 1);
  EXPECT_EQ(board_box->currentIndex(), 1);
  EXPECT_EQ(form_->CardNum, 2);

  // The download goes to card 2, and its caption and outcome say so.
  Find<QAbstractButton>("SequenceDownload_Button")->click();
  ASSERT_TRUE(form_->jobs().busy());
  EXPECT_EQ(Find<QLabel>("BusyLabel")->text(), QStringLiteral("Working: Download of bench to card 2 ..."));
  Settle();
  EXPECT_TRUE(Log().last().startsWith(QStringLiteral("Sequence bench downloaded to card 2:"))) << Log().last().toStdString();
  const core::MemoryImage image = core::ComposeImage(core::ResolveSequence(Page()->model()->sequence()));
  EXPECT_EQ(kv6420_sim_memory(2, 100), image.at(100));
  // The RUN/STOP beside it is card 2's, as the KV6420 page's is.
  Click("SequenceRunStop_Button");
  EXPECT_TRUE(form_->session().Running(2));
  EXPECT_FALSE(form_->session().Running(1));
  EXPECT_EQ(Caption("SequenceRunStop_Button"), QStringLiteral("STOP"));
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("STOP"));
  Pick("CardNum_ComboBox", 0);
  EXPECT_EQ(Caption("SequenceRunStop_Button"), QStringLiteral("RUN"));
}

// At the card's pace Verify reads for a while: STOP stays offered, the card
// stops between two reads, and the verify still ends as it would have.
// During a download (which writes) the page says why STOP waits.
TEST_F(SequenceCardsTest, StopWorksWhileVerifyReads) {
  Start("cards=1,timing=real");
  Open(Shaped(2, 131064));
  Find<QAbstractButton>("SequenceDownload_Button")->click();
  ASSERT_TRUE(form_->jobs().busy());
  EXPECT_FALSE(Find("SequenceRunStop_Button")->isEnabled());
  EXPECT_TRUE(Find<QLabel>("SequenceCardState_Label")->text().contains(QStringLiteral("RUN waits for Download of bench to card 1")))
      << Find<QLabel>("SequenceCardState_Label")->text().toStdString();
  Settle();
  Click("SequenceRunStop_Button");
  ASSERT_TRUE(form_->session().Running(1));

  Find<QAbstractButton>("SequenceVerify_Button")->click();
  QCoreApplication::processEvents();
  ASSERT_TRUE(form_->jobs().busy());
  auto* stop = Find<QAbstractButton>("SequenceRunStop_Button");
  ASSERT_TRUE(stop->isEnabled());
  EXPECT_EQ(stop->text(), QStringLiteral("STOP"));
  EXPECT_FALSE(Find("SequenceDownload_Button")->isEnabled());  // the other card controls wait
  stop->click();
  Settle();
  EXPECT_TRUE(errors_.isEmpty()) << errors_.join('\n').toStdString();
  EXPECT_FALSE(form_->session().Running(1));
  EXPECT_EQ(Caption("SequenceRunStop_Button"), QStringLiteral("RUN"));
  EXPECT_TRUE(Log().last().contains(QStringLiteral("words as the sequence"))) << Log().last().toStdString();
}

// "Downloaded Waveform" on the Waveforms page shows what a sequence
// download sent, word for word, until the memory is written otherwise.
TEST_F(SequenceCardsTest, DownloadedWaveformFollowsSequenceDownloads) {
  Start();
  Open(Shaped(3, 64));
  Click("SequenceDownload_Button");
  Find<QTabWidget>("PageControl1")->setCurrentWidget(Find<QWidget>("Waveforms"));
  Settle();
  auto* view = Find<kv6420::app::TraceView>("Trace_View");
  WaitForLanes(view);
  const core::MemoryImage image = core::ComposeImage(core::ResolveSequence(Page()->model()->sequence()));
  ASSERT_EQ(view->plot().lanes(), 8u);
  EXPECT_EQ(view->plot().samples(), image.end() / 8);
  const auto ch1 = core::AllChannelSamples(image, 0, image.end())[0];
  EXPECT_EQ(*view->plot().lane(0).samples, ch1);
  EXPECT_TRUE(Find<QLabel>("Wave_Title_Label")->text().startsWith(QStringLiteral("Downloaded (sequence bench): 3 segments")))
      << Find<QLabel>("Wave_Title_Label")->text().toStdString();
  // A fill writes the memory: the sent sequence is no longer what it holds.
  Click("SetMem_0_BitBtn");
  EXPECT_TRUE(view->plot().empty());
  // Another download shows again, and MAKE replaces it.
  Find<QTabWidget>("PageControl1")->setCurrentWidget(Page());
  Click("SequenceDownload_Button");
  Find<QTabWidget>("PageControl1")->setCurrentWidget(Find<QWidget>("Waveforms"));
  Settle();
  WaitForLanes(view);
  EXPECT_EQ(view->plot().lanes(), 8u);
  Click("Make_BitBtn");
  EXPECT_EQ(view->plot().lanes(), 1u);
  EXPECT_TRUE(Find<QLabel>("Wave_Title_Label")->text().startsWith(QStringLiteral("Downloaded (MAKE)")));
}

}  // namespace
