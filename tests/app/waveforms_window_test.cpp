// The Waveforms page, clicked offscreen against simulated cards, and the
// min/max decimation its traces are drawn with.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QTableWidget>
#include <random>

#include "core/waveform.h"
#include "trace_view.h"
#include "waveforms_page.h"
#include "window_fixture.h"

namespace {

using kv6420::app::MinMaxLevels;
using kv6420::app::TracePlot;
using kv6420::app::TraceView;

class WaveformsTest : public WindowTest {
 protected:
  QStringList TableRow(int row) {
    auto* table = Find<QTableWidget>("Program_Table");
    QStringList cells;
    for (int c = 0; c < table->columnCount(); ++c) cells << table->item(row, c)->text();
    return cells;
  }
  QString Text(const char* label) { return Find<QLabel>(label)->text(); }
  TraceView* View() { return Find<TraceView>("Trace_View"); }
  std::vector<uint16_t> Lane(size_t i) { return *View()->plot().lane(i).samples; }
};

TEST_F(WaveformsTest, IsTheFourthPageAndAlwaysShown) {
  Start();
  auto* pages = Find<QTabWidget>("PageControl1");
  ASSERT_EQ(pages->count(), 5);  // the Sequence page after it
  EXPECT_EQ(pages->tabText(3), QStringLiteral("Waveforms"));
  EXPECT_TRUE(pages->isTabVisible(3));
  form_->SetEngineeringMode(true);
  form_->SetEngineeringMode(false);
  EXPECT_TRUE(pages->isTabVisible(3));
  EXPECT_FALSE(Find<QCheckBox>("Verify_Make_CheckBox")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("Verify_File_CheckBox")->isChecked());
  EXPECT_TRUE(View()->plot().empty());
}

TEST_F(WaveformsTest, ShowsWhatMakeSendsAndChecksItWhenAsked) {
  Start();
  Click("Make_BitBtn");
  ASSERT_EQ(View()->plot().lanes(), 1u);
  EXPECT_EQ(View()->plot().lane(0).name, QStringLiteral("CH1"));
  const std::vector<uint16_t>& buffer = form_->session().SampleBuffer;
  EXPECT_EQ(Lane(0), std::vector<uint16_t>(buffer.begin(), buffer.begin() + 32768));
  EXPECT_TRUE(Text("Wave_Title_Label").contains(QStringLiteral("32,768 samples a channel to card 1, channel 1")));
  EXPECT_EQ(Text("Check_Label"), QString());  // MAKE is not checked by default

  Find<QCheckBox>("Verify_Make_CheckBox")->setChecked(true);
  Pick("ChanNum_ComboBox", 2);
  Click("Make_BitBtn");
  EXPECT_EQ(View()->plot().lane(0).name, QStringLiteral("CH3"));
  // Lead block, the samples, the end codes ORed into channel 4's words and
  // the markers ORed into channel 1's.
  const QString ok = QStringLiteral("Download check (MAKE, card 1): 32,837 words read back as written");
  EXPECT_EQ(Text("Check_Label"), ok);
  EXPECT_EQ(Log().last(), ok);
  // The read-back is decoded: one looping segment.
  EXPECT_EQ(TableRow(0), (QStringList{"1", "0", "32,768", "looping", "0", "seg 1"}));
}

// Once a set-up rewrites the card's memory, MAKE's samples are no longer
// shown as what the card got, and nothing is checked against them.
TEST_F(WaveformsTest, ASetUpAfterMakeClearsTheDownloadedView) {
  Start();
  Click("Make_BitBtn");
  ASSERT_FALSE(View()->plot().empty());
  form_->SetEngineeringMode(true);
  Click("Test");  // two segments on card 1
  EXPECT_FALSE(form_->session().LastDownload().has_value());
  EXPECT_TRUE(View()->plot().empty());
  EXPECT_EQ(Text("Check_Label"), QString());
}

TEST_F(WaveformsTest, FileDownloadIsCheckedAndAStuckBitReported) {
  Start("cards=2,stuck=91:0:1");  // channel 1, sample 2
  const QString path = QDir::temp().filePath(QStringLiteral("kv6420-check-%1.txt").arg(QCoreApplication::applicationPid()));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  for (int i = 0; i < 64; ++i) f.write(QByteArray::number(2 * i) + "\n");
  f.close();
  next_file_ = path;
  Click("Load_Waveform_File_BitBtn");
  QFile::remove(path);
  const QString line = Log().last();
  EXPECT_TRUE(line.startsWith(QStringLiteral("Download check (%1, card 1): 1 of ").arg(QFileInfo(path).fileName())))
      << line.toStdString();
  EXPECT_TRUE(line.endsWith(QStringLiteral("the first at word 91 reads 0005, written 0004"))) << line.toStdString();
  EXPECT_EQ(Lane(0)[2], 4);  // the view shows what was sent
}

TEST_F(WaveformsTest, ReadCardMemoryShowsTheTwoSegmentChain) {
  Start();
  form_->SetEngineeringMode(true);
  Click("Test");
  Click("Read_Memory_Button");
  auto* table = Find<QTableWidget>("Program_Table");
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(TableRow(0), (QStringList{"1", "0", "3,584", "looping", "0", "seg 2"}));
  EXPECT_EQ(TableRow(1), (QStringList{"2", "28,800", "3,584", "triggered", "0", "seg 1"}));
  EXPECT_EQ(Find<QListWidget>("Findings_List")->item(0)->text(), QStringLiteral("none"));
  EXPECT_TRUE(Text("Assumptions_Label").contains(QStringLiteral("assumed")));

  // Segment 1: eight lanes over lead, data and trailing block (3,600 samples).
  ASSERT_EQ(View()->plot().lanes(), 8u);
  EXPECT_EQ(View()->plot().samples(), 3600);
  const std::vector<uint16_t> ch1 = Lane(0);
  EXPECT_EQ(std::vector<uint16_t>(ch1.begin() + 8, ch1.begin() + 8 + 3584), kv6420::core::MakeCosine(3584, 16));
  EXPECT_EQ(ch1[0], 2047);  // the lead block

  table->selectRow(1);
  EXPECT_TRUE(Text("Wave_Title_Label").contains(QStringLiteral("segment 2: words 28,800 to 57,599")))
      << Text("Wave_Title_Label").toStdString();
  const std::vector<uint16_t> second = Lane(0);
  EXPECT_EQ(std::vector<uint16_t>(second.begin() + 8, second.begin() + 8 + 3584), kv6420::core::MakeCosine(3584, 8));
}

TEST_F(WaveformsTest, ZoomReachesSingleSamplesAndFitShowsAll) {
  Start();
  Click("Make_BitBtn");
  TraceView* view = View();
  EXPECT_NEAR(view->span(), 32768, 1);
  for (int i = 0; i < 20; ++i) Click("Zoom_In_Button");
  EXPECT_DOUBLE_EQ(view->perPixel(), 1 / TraceView::kMaxPixelsPerSample);
  const double first = view->first();
  EXPECT_GT(first, 0);
  QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  QCoreApplication::sendEvent(view, &right);
  EXPECT_GT(view->first(), first);
  Click("Fit_Button");
  EXPECT_EQ(view->first(), 0);
  EXPECT_NEAR(view->span(), 32768, 1);
  Click("Zoom_Out_Button");  // no further than everything
  EXPECT_NEAR(view->span(), 32768, 1);
}

// The readout tells of the sample under the mouse whatever moved last, the
// mouse or the view under it, and has room for eight lanes and the markers.
TEST_F(WaveformsTest, ReadoutFollowsTheViewAndShowsEveryLaneAndTheMarkers) {
  Start();
  Click("Make_BitBtn");
  Click("Read_Memory_Button");  // segment 1: lead block, then the marked first data row
  TraceView* view = View();
  auto* label = Find<QLabel>("Readout_Label");
  const int left = TracePlot::PlotArea(view->rect()).left();
  auto hover = [&](double sample) {
    const QPointF at(left + (sample - view->first()) / view->perPixel() + 0.5, 20);
    QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &move);
  };
  view->ShowSamples(0, 64);
  hover(8);
  const QString marked = label->text();
  EXPECT_TRUE(marked.startsWith(QStringLiteral("sample 8:"))) << marked.toStdString();
  EXPECT_TRUE(marked.contains(QStringLiteral("CH8 ")) && marked.contains(QStringLiteral("markers F/F")))
      << marked.toStdString();
  // All of it shows in the smallest window.
  const QRect need = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 10000),
                                                       label->wordWrap() ? Qt::TextWordWrap : 0, marked);
  EXPECT_LE(need.width(), label->width());
  EXPECT_LE(need.height(), label->height());

  Click("Zoom_Out_Button");  // the mouse stays; the sample under it changes
  EXPECT_NE(label->text(), marked);
  EXPECT_EQ(label->text(), view->Readout());
  EXPECT_FALSE(label->text().isEmpty());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(view, &leave);
  EXPECT_EQ(label->text(), QString());
  EXPECT_TRUE(Text("View_Label").startsWith(QStringLiteral("0 to "))) << Text("View_Label").toStdString();
}

// A read at the card's pace (seconds for the whole memory) stops when
// cancelled; the page shows nothing of the part read and goes on working.
TEST_F(WaveformsTest, CancelledReadCardMemoryLeavesThePageUsable) {
  Start("cards=1,timing=real");
  Find<QAbstractButton>("Read_Memory_Button")->click();
  QCoreApplication::processEvents();
  ASSERT_TRUE(form_->jobs().busy());
  EXPECT_EQ(Caption("Read_Memory_Button"), QStringLiteral("READING"));
  auto* cancel = Find<QAbstractButton>("CancelJobButton");
  ASSERT_TRUE(cancel->isVisibleTo(form_.get()));
  Click("CancelJobButton");
  EXPECT_TRUE(errors_.isEmpty()) << errors_.join('\n').toStdString();
  EXPECT_EQ(form_->Status(), QStringLiteral("Read Card Memory of card 1 cancelled: the page shows what it showed before"));
  EXPECT_EQ(Caption("Read_Memory_Button"), QStringLiteral("Read Card Memory"));
  EXPECT_TRUE(Find("Read_Memory_Button")->isEnabled());
  EXPECT_EQ(Find<QTableWidget>("Program_Table")->rowCount(), 0);
  EXPECT_FALSE(Find("Edit_As_Sequence_Button")->isEnabled());  // nothing was read
  // The page goes on: MAKE shows what it sent.
  Click("Make_BitBtn");
  ASSERT_EQ(View()->plot().lanes(), 1u);
  EXPECT_TRUE(Text("Wave_Title_Label").contains(QStringLiteral("32,768 samples a channel to card 1")));
}

// A memory full of test patterns: each kind of finding is one counted line,
// with at most its first three in full under it, not a wall of them.
TEST_F(WaveformsTest, JunkMemoryFindingsAreGroupedAndCounted) {
  Start();
  form_->SetEngineeringMode(true);
  Click("MemTestButton");  // leaves its patterns in the whole memory
  Click("Read_Memory_Button");
  const kv6420::core::Program& p = form_->findChild<kv6420::app::WaveformsPage*>()->program();
  ASSERT_GT(p.findings.size(), 3u);
  auto* list = Find<QListWidget>("Findings_List");
  QStringList heads, full;
  int under = 0;
  for (int i = 0; i < list->count(); ++i) {
    const QString text = list->item(i)->text();
    if (text.startsWith(QStringLiteral("error: ")) || text.startsWith(QStringLiteral("note: "))) {
      heads << text;
      under = 0;
    } else if (text.startsWith(QStringLiteral("    word "))) {
      full << text;
      EXPECT_LE(++under, 3) << text.toStdString();
    }
  }
  ASSERT_FALSE(heads.isEmpty());
  EXPECT_LT(list->count(), static_cast<int>(p.findings.size()));
  // The counts of the heads add up to the findings kept.
  int64_t counted = 0;
  for (const QString& h : heads) {
    const QString n = h.section(QLatin1Char('('), -1).chopped(1).remove(QLatin1Char(','));
    counted += n.toLongLong();
  }
  EXPECT_EQ(counted, static_cast<int64_t>(p.findings.size()));
  // The first finding stands in full, as the decoder words it.
  EXPECT_TRUE(full.first().endsWith(QString::fromStdString(p.findings.front().text))) << full.first().toStdString();
  if (p.findings_total > static_cast<int64_t>(p.findings.size())) {
    EXPECT_TRUE(list->item(list->count() - 1)->text().contains(QStringLiteral("not kept")));
  }
}

// ---- min/max decimation

TEST(MinMaxLevels, RangesMatchAPlainScan) {
  std::mt19937 random(7);
  for (size_t n : {1u, 2u, 3u, 64u, 1000u, 4099u}) {
    auto v = std::make_shared<std::vector<uint16_t>>(n);
    for (auto& s : *v) s = static_cast<uint16_t>(random() % 4096);
    MinMaxLevels levels;
    levels.Build(v);
    for (int t = 0; t < 300; ++t) {
      const int64_t a = static_cast<int64_t>(random() % n);
      const int64_t b = a + 1 + static_cast<int64_t>(random() % (n - static_cast<size_t>(a)));
      const auto [lo, hi] = levels.Range(a, b);
      const auto [plo, phi] = std::minmax_element(v->begin() + a, v->begin() + b);
      ASSERT_EQ(lo, *plo) << n << " [" << a << ", " << b << ")";
      ASSERT_EQ(hi, *phi) << n << " [" << a << ", " << b << ")";
    }
  }
}

// One sample in a million away from the rest still shows at full view.
TEST(TracePlot, ASingleSpikeSurvivesDecimation) {
  auto v = std::make_shared<std::vector<uint16_t>>(1048448, 0);
  (*v)[700001] = 4095;
  TracePlot plot;
  plot.Set({{QStringLiteral("CH1"), v}});
  const QRect rect(0, 0, 600, 200);
  const QRect area = TracePlot::PlotArea(rect);
  QImage image(rect.size(), QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  const double per_pixel = 1048448.0 / area.width();
  plot.Paint(p, rect, 0, per_pixel);
  p.end();
  const int x = area.left() + static_cast<int>(700001 / per_pixel);
  const int top = area.top() + 3;  // near full scale
  auto inked = [&](int px) { return image.pixel(px, top) != qRgb(255, 255, 255); };
  EXPECT_TRUE(inked(x));
  EXPECT_FALSE(inked(x - 5));
  EXPECT_FALSE(inked(x + 5));
}

}  // namespace
