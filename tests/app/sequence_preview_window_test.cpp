// The Sequence page's preview, clicked offscreen: the strip's play counts,
// a cut preview and the render that shows the rest, the clock through the
// file, a file source saved beside the JSON, and a bad segment that leaves
// the others drawn. With KV6420_SCREENSHOT_DIR set, the preview with markers
// and shaded blocks is also saved there at 1024 x 768, for a person to look at.
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QTableView>
#include <QTemporaryDir>
#include <algorithm>

#include "core/sequence.h"
#include "sequence_page.h"
#include "sequence_preview.h"
#include "trace_view.h"
#include "window_fixture.h"

namespace {

using kv6420::app::PlayStrip;
using kv6420::app::SequenceModel;
using kv6420::app::SequencePage;
using kv6420::app::TracePlot;
using kv6420::app::TraceView;
namespace core = kv6420::core;

// A long looping segment (600,000 samples, repeat 9) after a triggered one
// with markers, lead and trailing values.
const char kLong[] = R"({
  "format": "kv6420-sequence", "version": 1,
  "segments": [
    {"name": "arm", "samples": 256, "trigger": true, "lead": 3000, "trail": 1000,
     "channels": {"1": {"shape": "sine", "cycles": 2}, "2": {"shape": "square", "cycles": 4}},
     "markers": [{"sample": 0, "first": 15, "second": 0}, {"sample": 64, "first": 0, "second": 9},
                 {"sample": 128, "first": 3, "second": 3}]},
    {"name": "long", "samples": 600000, "repeat": 9, "channels": {"1": {"shape": "triangle", "cycles": 3}}}
  ]
})";

class PreviewTest : public WindowTest {
 protected:
  void Start() {
    WindowTest::Start("cards=1");
    ASSERT_TRUE(dir_.isValid());
    Find<QTabWidget>("PageControl1")->setCurrentWidget(Find<SequencePage>("Sequence"));
  }
  SequenceModel* Model() { return Find<SequencePage>("Sequence")->model(); }
  PlayStrip* Strip() { return Find<PlayStrip>("PlayOrder_Strip"); }
  TraceView* View() { return Find<TraceView>("SequencePreview"); }

  QString Write(const QString& name, const QByteArray& text) {
    const QString path = dir_.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return path;
  }
  void Open(const QString& path) {
    next_file_ = path;
    Click("SequenceOpen_Button");
  }
  void Edit(int row, int column, const QVariant& value) {
    ASSERT_TRUE(Model()->setData(Model()->index(row, column), value, Qt::EditRole));
    Pause();
  }
  // The check after an edit runs after its pause, as for a person.
  static void Pause() {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  const PlayStrip::Block* BlockOf(int segment) {
    for (const PlayStrip::Block& b : Strip()->blocks())
      if (b.segment == segment) return &b;
    ADD_FAILURE() << "no block of segment " << segment;
    return nullptr;
  }
  QString Hover(double sample) {
    TraceView* view = View();
    const int left = view->plot().Area(view->rect()).left();
    const QPointF at(left + (sample - view->first()) / view->perPixel() + 0.5, 20);
    QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &move);
    return Find<QLabel>("SequenceReadout_Label")->text();
  }

  QTemporaryDir dir_;
};

TEST_F(PreviewTest, ARepeatOfNineShowsTenPlaysAndACutPreviewSaysSoAndRendersTheRest) {
  Start();
  Open(Write("long.json", kLong));
  const PlayStrip::Block* arm = BlockOf(0);
  const PlayStrip::Block* looped = BlockOf(1);
  ASSERT_TRUE(arm && looped);
  EXPECT_EQ(arm->plays, 1);
  EXPECT_EQ(looped->plays, 10) << "repeat 9 plays ten times";
  // One pass (about 6 M samples) is cut at the automatic preview's 4 Mi: so
  // the strip says how many of the ten it shows, and the page why.
  EXPECT_EQ(View()->plot().samples(), 4194304);
  EXPECT_LT(looped->shown, 10);
  EXPECT_EQ(Strip()->Label(*looped), QStringLiteral("long \u00d710, %1 shown").arg(looped->shown));
  EXPECT_TRUE(Strip()->Tip(*looped).contains(QStringLiteral("plays 10 times (repeat 9, + 1)")))
      << Strip()->Tip(*looped).toStdString();
  auto* cut = Find<QLabel>("PreviewCut_Label");
  auto* more = Find<QAbstractButton>("PreviewRenderMore_Button");
  const int64_t whole = arm->last + 8 + 10 * 600000;  // arm, long's lead block, ten plays
  EXPECT_FALSE(cut->isHidden());
  EXPECT_TRUE(cut->text().startsWith(QStringLiteral("Preview cut at 4,194,304 samples of %1: ")
                                         .arg(QLocale(QLocale::English).toString(static_cast<qint64>(whole)))))
      << cut->text().toStdString();
  EXPECT_EQ(more->text(), QStringLiteral("Render %1 samples").arg(QLocale(QLocale::English).toString(static_cast<qint64>(whole))));

  more->click();
  Settle();
  EXPECT_EQ(View()->plot().samples(), whole);
  EXPECT_TRUE(cut->isHidden());
  ASSERT_TRUE((looped = BlockOf(1)));
  EXPECT_EQ(looped->shown, 10);
  EXPECT_EQ(Strip()->Label(*looped), QStringLiteral("long \u00d710"));

  // The readout: which segment and play, the time at the card's clock, every lane and the markers.
  View()->ShowSamples(static_cast<double>(looped->first) + 600000, 1000);
  const QString at = Hover(static_cast<double>(looped->first) + 600000 + 500);
  EXPECT_TRUE(at.startsWith(QStringLiteral("segment \"long\" (play 2 of 10), data, sample "))) << at.toStdString();
  EXPECT_TRUE(at.contains(QStringLiteral(" ms:")) && at.contains(QStringLiteral("CH1 ")) && at.contains(QStringLiteral("CH2 ")) &&
              at.contains(QStringLiteral("markers 0/0")))
      << at.toStdString();
}

TEST_F(PreviewTest, MarkersAndLeadAndTrailingBlocksAreShownWithTheirLegend) {
  Start();
  form_->resize(1024, 768);
  Open(Write("long.json", kLong));
  const PlayStrip::Block* arm = BlockOf(0);
  ASSERT_TRUE(arm);
  View()->ShowSamples(0, static_cast<double>(arm->last) + 40);
  std::vector<QString> legends;
  for (const kv6420::app::TraceRegion& r : View()->plot().regions())
    if (r.first <= arm->last) legends.push_back(r.legend);
  // arm: its lead block, then its trailing block; then long's lead block.
  EXPECT_EQ(legends, (std::vector<QString>{QStringLiteral("lead block"), QStringLiteral("trailing block"),
                                           QStringLiteral("lead block")}));
  EXPECT_EQ(View()->plot().regions().front().label, QStringLiteral("lead 3000"));
  const QString legend = Find<QLabel>("PreviewLegend_Label")->text();
  for (const char* entry : {"M1: first marker nibble", "M2: second marker nibble", "lead block", "trailing block"})
    EXPECT_TRUE(legend.contains(QLatin1String(entry))) << entry << " in " << legend.toStdString();
  // A marked row: both nibbles in the readout; the marker lanes painted in their colours.
  const QString at = Hover(8 + 64);  // arm's data starts after its 8-sample lead block
  EXPECT_TRUE(at.contains(QStringLiteral("markers 0/9"))) << at.toStdString();
  if (const QByteArray dir = qgetenv("KV6420_SCREENSHOT_DIR"); !dir.isEmpty())
    form_->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/sequence-preview.png"));
  const QImage trace = View()->grab().toImage();
  int first = 0, second = 0;
  for (int y = 0; y < trace.height(); ++y)
    for (int x = 0; x < trace.width(); ++x) {
      const QColor c = trace.pixelColor(x, y);
      first += c == kv6420::app::kMarkerFirstColour;
      second += c == kv6420::app::kMarkerSecondColour;
    }
  EXPECT_GT(first, 20);
  EXPECT_GT(second, 20);

  // Zoom and Fit as on the Waveforms page, by the same buttons.
  const double per_pixel = View()->perPixel();
  Click("PreviewZoom_In_Button");
  EXPECT_DOUBLE_EQ(View()->perPixel(), per_pixel / 2);
  Click("PreviewFit_Button");
  EXPECT_EQ(View()->first(), 0);
  EXPECT_DOUBLE_EQ(View()->span(), static_cast<double>(View()->plot().samples()));
  EXPECT_TRUE(Find<QLabel>("PreviewView_Label")->text().startsWith(QStringLiteral("0 to 4,194,303 of 4,194,304 samples")))
      << Find<QLabel>("PreviewView_Label")->text().toStdString();
}

TEST_F(PreviewTest, TheClockIsChosenSavedAndReadBackAndSetsTheTimeScale) {
  Start();
  Open(Write("long.json", kLong));
  auto* clock = Find<QComboBox>("SequenceClock_ComboBox");
  EXPECT_EQ(clock->currentText(), QStringLiteral("the card's (150 MHz)"));
  EXPECT_EQ(View()->plot().clock(), 150e6);
  const int slow = clock->findText(QStringLiteral("37.5 MHz"));
  ASSERT_GE(slow, 0);
  Pick("SequenceClock_ComboBox", slow);
  Pause();
  EXPECT_EQ(Model()->sequence().clock, 37500000);
  EXPECT_EQ(View()->plot().clock(), 37.5e6);
  const QString saved = dir_.filePath(QStringLiteral("slow.json"));
  next_file_ = saved;
  Click("SequenceSaveAs_Button");
  EXPECT_EQ(core::ReadSequenceFile(saved.toStdString()).clock, 37500000);
  // Undone, the card's clock again; the file opened, its own.
  Find<SequencePage>("Sequence")->undoStack()->undo();
  Pause();
  EXPECT_FALSE(Model()->sequence().clock.has_value());
  EXPECT_EQ(clock->currentIndex(), 0);
  Find<SequencePage>("Sequence")->undoStack()->setClean();
  Open(saved);
  EXPECT_EQ(clock->currentText(), QStringLiteral("37.5 MHz"));
  EXPECT_EQ(View()->plot().clock(), 37.5e6);
}

TEST_F(PreviewTest, AFileSourceBesideTheSequenceIsSavedByARelativeName) {
  Start();
  QByteArray values;
  for (int i = 0; i < 64; ++i) values += QByteArray::number(60 * i) + "\n";
  const QString wave = Write(QStringLiteral("set/wave.txt"), values);
  // Named by its whole path, as a file picked before the sequence had a folder.
  const QString json = Write(QStringLiteral("elsewhere/s.json"),
                             QStringLiteral(R"({"format": "kv6420-sequence", "version": 1, "segments": [
                                 {"name": "a", "samples": 64, "channels": {"1": {"file": "%1"}}}]})")
                                 .arg(wave)
                                 .toUtf8());
  Open(json);
  const QString beside = dir_.filePath(QStringLiteral("set/s.json"));
  next_file_ = beside;
  Click("SequenceSaveAs_Button");
  QFile f(beside);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("\"file\": \"wave.txt\""));
  // Another folder: the whole path again, so that it still finds the file.
  const QString away = dir_.filePath(QStringLiteral("away/s.json"));
  QDir().mkpath(QFileInfo(away).absolutePath());
  next_file_ = away;
  Click("SequenceSaveAs_Button");
  EXPECT_EQ(core::ReadSequenceFile(away.toStdString()).segments[0].channels[0].path, wave.toStdString());
  EXPECT_EQ(core::ResolveSequence(core::ReadSequenceFile(beside.toStdString())).segments[0].channels[0][63], 60 * 63);
}

TEST_F(PreviewTest, OneBadSegmentIsGreyedAndTheOthersStayDrawn) {
  Start();
  Open(Write("long.json", kLong));
  Find<QAbstractButton>("PreviewRenderMore_Button")->click();
  Settle();
  const PlayStrip::Block* arm = BlockOf(0);
  ASSERT_TRUE(arm);
  const int64_t arm_end = arm->last;
  const std::vector<uint16_t> before = *View()->plot().lane(0).samples;
  Edit(1, SequenceModel::kSamples, 600001);  // not a multiple of 8
  ASSERT_GT(Model()->errors(), 0);
  ASSERT_FALSE(View()->plot().empty()) << "one bad cell no longer blanks the preview";
  const std::vector<uint16_t>& after = *View()->plot().lane(0).samples;
  ASSERT_GE(after.size(), static_cast<size_t>(arm_end));
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + arm_end, after.begin())) << "arm is drawn as before";
  const PlayStrip::Block* bad = BlockOf(1);
  ASSERT_TRUE(bad);
  EXPECT_EQ(Strip()->Label(*bad), QStringLiteral("long (not drawn)"));
  EXPECT_TRUE(Strip()->Tip(*bad).contains(QStringLiteral("multiple of 8"))) << Strip()->Tip(*bad).toStdString();
  EXPECT_TRUE(std::all_of(after.begin() + bad->first, after.begin() + bad->last, [](uint16_t v) { return v == 2047; }));
  const auto& regions = View()->plot().regions();
  EXPECT_TRUE(std::any_of(regions.begin(), regions.end(), [&](const kv6420::app::TraceRegion& r) {
    return r.first == bad->first && r.label == QStringLiteral("long: not drawn");
  }));
  if (const QByteArray dir = qgetenv("KV6420_SCREENSHOT_DIR"); !dir.isEmpty()) {
    form_->resize(1024, 768);
    Settle();
    View()->ShowSamples(static_cast<double>(bad->first) - 300, 900);
    form_->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/sequence-preview-bad.png"));
  }
  // Mended, drawn again.
  Edit(1, SequenceModel::kSamples, 600000);
  EXPECT_EQ(Strip()->Label(*BlockOf(1)), QStringLiteral("long \u00d710"));
}

// ---- the plot's time scale

TEST(TracePlotTime, TimesAreWrittenInTheUnitAndDecimalsTheirStepNeeds) {
  const struct {
    double seconds, step, in;
    const char* text;
  } cases[] = {
      {0, 1e-6, 0, "0 \u00b5s"},
      {6.82666e-6, 1 / 150e6, 0, "6.827 \u00b5s"},  // a sample at 150 MHz: to the nanosecond
      {1.5e-3, 5e-4, 0, "1.5 ms"},
      {5e-4, 5e-4, 2e-3, "0.5 ms"},  // in the unit of the axis's right edge
      {2.5, 0.5, 0, "2.5 s"},
      {40e-9, 1 / 37.5e6, 0, "40 ns"},
      {1234.6e-6, 1e-6, 0, "1.235 ms"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TracePlot::TimeText(c.seconds, c.step, c.in), QString::fromUtf8(c.text)) << c.text;
}

}  // namespace
