// The Sequence page's tests: the window on the Sequence page, a sequence of
// four segments to open, and the table's cells by row and column.
#ifndef KV6420_TESTS_SEQUENCE_FIXTURE_H
#define KV6420_TESTS_SEQUENCE_FIXTURE_H

#include <QElapsedTimer>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>

#include "core/sequence.h"
#include "sequence_page.h"
#include "window_fixture.h"

using kv6420::app::SequenceModel;
using kv6420::app::SequencePage;
namespace core = kv6420::core;

// Four segments with distinct channel data, repeats, a triggered segment,
// a backward next and a marker.
inline constexpr char kFourSegments[] = R"({
  "format": "kv6420-sequence", "version": 1,
  "segments": [
    {"name": "intro", "samples": 64, "channels": {"1": {"shape": "sine", "cycles": 2}, "3": {"values": [
      0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500,
      1600, 1700, 1800, 1900, 2000, 2100, 2200, 2300, 2400, 2500, 2600, 2700, 2800, 2900, 3000, 3100,
      3200, 3300, 3400, 3500, 3600, 3700, 3800, 3900, 4000, 4095, 0, 1, 2, 3, 4, 5,
      6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21]}},
     "markers": [{"sample": 0, "first": 15, "second": 15}]},
    {"name": "burst", "samples": 32, "repeat": 2, "channels": {"2": {"shape": "square", "cycles": 4, "duty": 0.25}}},
    {"name": "wait", "samples": 48, "trigger": true, "lead": 1000, "channels": {"1": {"shape": "triangle", "cycles": 3}}},
    {"name": "tail", "samples": 16, "next": "burst", "trail": 3000, "channels": {"8": {"shape": "dc", "offset": -0.5}}}
  ]
})";

class SequenceTest : public WindowTest {
 protected:
  void Start(const std::string& sim = "cards=2") {
    WindowTest::Start(sim);
    ASSERT_TRUE(dir_.isValid());
    Find<QTabWidget>("PageControl1")->setCurrentWidget(Page());
  }
  SequencePage* Page() { return Find<SequencePage>("Sequence"); }
  SequenceModel* Model() { return Page()->model(); }
  QTableView* Table() { return Find<QTableView>("Sequence_Table"); }
  QString Cell(int row, int column) { return Model()->index(row, column).data().toString(); }

  QString WriteFile(const char* text) {
    const QString path = dir_.filePath(QStringLiteral("four.json"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return path;
  }
  void OpenExample() {
    next_file_ = WriteFile(kFourSegments);
    Click("SequenceOpen_Button");
    ASSERT_EQ(Model()->rowCount(), 4);
  }
  // Types into a cell as the table's editor would hand it over, then lets
  // the check that follows an edit run (after its pause, as for a person).
  void Edit(int row, int column, const QVariant& value) {
    Table()->selectionModel()->setCurrentIndex(Model()->index(row, column), QItemSelectionModel::ClearAndSelect);
    ASSERT_TRUE(Model()->setData(Model()->index(row, column), value, Qt::EditRole));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  static core::ResolvedSequence FileSequence(const QString& path) {
    return core::ResolveSequence(core::ReadSequenceFile(path.toStdString()));
  }
  static std::vector<uint16_t> CardWords(int card, int64_t from, int64_t to) {
    std::vector<uint16_t> words;
    for (int64_t w = from; w < to; ++w) words.push_back(kv6420_sim_memory(card, static_cast<uint32_t>(w)));
    return words;
  }

  QTemporaryDir dir_;
};

#endif
