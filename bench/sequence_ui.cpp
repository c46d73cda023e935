// The Sequence page on simulated cards at the card's own pace (timing=real):
// how long a file of 32,768 segments takes to open (read, checked, shown,
// previewed and painted), and the longest time the event loop is kept from
// running while a sequence that fills the whole memory downloads. Run by
// hand: prints one line per figure.
//   QT_QPA_PLATFORM=offscreen build/bench/sequence_ui
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "core/sequence.h"
#include "kv6420_sim.h"
#include "loop_watch.h"
#include "main_window.h"
#include "sequence_page.h"
#include "sequence_table.h"

namespace {

using kv6420::app::SequencePage;
using kv6420::app::TForm1;
namespace core = kv6420::core;

// `segments` segments of `samples` samples, every channel a shape (or none).
core::Sequence MakeSequence(int segments, int64_t samples, bool shapes = true) {
  core::Sequence seq;
  const core::ShapeKind kinds[] = {core::ShapeKind::kSine,   core::ShapeKind::kSquare, core::ShapeKind::kTriangle,
                                   core::ShapeKind::kRampUp, core::ShapeKind::kPulse,  core::ShapeKind::kGaussian,
                                   core::ShapeKind::kNoise,  core::ShapeKind::kChirp};
  for (int k = 0; k < segments; ++k) {
    core::SequenceSegment s;
    s.name = "s" + std::to_string(k + 1);
    s.samples = samples;
    s.repeat = k % 4;
    s.trigger = k % 7 == 3;
    for (int c = 0; shapes && c < core::kSequenceChannels; ++c) {
      core::ChannelSource& src = s.channels[static_cast<size_t>(c)];
      src.kind = core::ChannelSource::Kind::kShape;
      src.shape.kind = kinds[c];
      // Never above a cycle every 4 samples: no aliasing warnings.
      src.shape.cycles = 1 + (k + c) % std::min<int64_t>(5, samples / 4);
      src.shape.end_cycles = 2;
    }
    seq.segments.push_back(std::move(s));
  }
  return seq;
}

QString WriteSequence(const QTemporaryDir& dir, const char* name, const core::Sequence& seq) {
  const QString path = dir.filePath(QLatin1String(name));
  core::WriteSequenceFile(path.toStdString(), seq);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (kv6420_sim_configure("cards=2,timing=real") != 0) return 1;
  QTemporaryDir dir;
  // 32,768 segments of 8 samples (6,291,456 words); 8 segments that fill
  // the 16,777,216-word memory exactly.
  const core::Sequence many = MakeSequence(32768, 8);
  const QString plain = WriteSequence(dir, "plain.json", MakeSequence(32768, 8, false));
  const QString full = WriteSequence(dir, "full.json", MakeSequence(8, 262128));

  TForm1 form;
  form.resize(1024, 768);
  form.showError = [](const QString& text) { std::fprintf(stderr, "error: %s\n", qPrintable(text)); };
  QString next;
  form.chooseFile = [&next](bool, const QString&) { return next; };
  form.show();
  Settle(form);
  auto* page = form.findChild<SequencePage*>(QStringLiteral("Sequence"));
  form.findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentWidget(page);
  Settle(form);
  LoopWatch watch;

  std::printf("%-52s %10s %14s\n", "action", "took ms", "worst block ms");
  auto run = [&](const char* label, const QString& file, const char* button) {
    next = file;
    QElapsedTimer took;
    watch.Reset();
    took.start();
    form.findChild<QAbstractButton*>(QLatin1String(button))->click();
    Settle(form);
    form.repaint();  // painted as well
    std::printf("%-52s %10.1f %14.1f\n", label, static_cast<double>(took.nsecsElapsed()) / 1e6, watch.WorstMs());
  };
  {
    // The core's parts the page calls on every check: the validator (which
    // computes every shape) and the sequencer model over one pass.
    QElapsedTimer took;
    took.start();
    core::ResolvedSequence resolved;
    const auto problems = core::CheckSequence(many, &resolved);
    const double check = static_cast<double>(took.nsecsElapsed()) / 1e6;
    took.restart();
    const int64_t pass = core::PassSamples(resolved, core::kMaxRenderSamples);
    const core::Rendering r = core::RenderSequence(resolved, pass);
    std::printf("%-52s %10.1f\n", "CheckSequence: 32,768 segments, 8 shapes each", check);
    if (!problems.empty())
      std::printf("  (%zu problems; the first: %s)\n", problems.size(), problems.front().Text().c_str());
    std::printf("%-52s %10.1f\n", "RenderSequence: one pass of them",
                static_cast<double>(took.nsecsElapsed()) / 1e6);
  }
  {
    // The table's model alone: what the rows cost before any check.
    kv6420::app::SequenceModel model;
    QElapsedTimer took;
    took.start();
    model.SetSequence(many);
    std::printf("%-52s %10.1f\n", "SequenceModel: 32,768 segments set (model load)",
                static_cast<double>(took.nsecsElapsed()) / 1e6);
  }
  {
    // The page's own part: table, check (shapes computed), preview, paint.
    QElapsedTimer took;
    watch.Reset();
    took.start();
    page->OpenSequence(many, QString(), QStringLiteral("many"));
    Settle(form);
    form.repaint();
    std::printf("%-52s %10.1f %14.1f\n", "32,768 segments, 8 shapes each, into the page",
                static_cast<double>(took.nsecsElapsed()) / 1e6, watch.WorstMs());
  }
  if (page->model()->rowCount() != 32768) std::fprintf(stderr, "rows: %d\n", page->model()->rowCount());
  // "page": only the figures above (for a profiler).
  if (argc > 1 && QLatin1String(argv[1]) == QLatin1String("page")) return 0;
  {
    QElapsedTimer took;
    took.start();
    auto* table = form.findChild<QTableView*>(QStringLiteral("Sequence_Table"));
    table->scrollToBottom();
    table->repaint();
    std::printf("%-52s %10.1f\n", "scroll to the last segment and paint", static_cast<double>(took.nsecsElapsed()) / 1e6);
    // Next's drop-down holds every name.
    const QModelIndex next = page->model()->index(page->model()->rowCount() - 1, kv6420::app::SequenceModel::kNext);
    const kv6420::app::NextDelegate delegate;
    took.restart();
    const std::unique_ptr<QWidget> editor(delegate.createEditor(nullptr, QStyleOptionViewItem(), next));
    delegate.setEditorData(editor.get(), next);
    std::printf("%-52s %10.1f\n", "make Next's drop-down of 32,768 names", static_cast<double>(took.nsecsElapsed()) / 1e6);
  }
  {
    // The core's reader alone, on a file of 32,768 plain segments.
    QElapsedTimer took;
    took.start();
    std::vector<core::Problem> problems;
    const core::Sequence read = core::ReadSequenceFile(plain.toStdString(), {}, &problems);
    std::printf("%-52s %10.1f\n", "ReadSequenceFile: 32,768 plain segments (1 file)",
                static_cast<double>(took.nsecsElapsed()) / 1e6);
  }
  run("open 32,768 plain segments from the file", plain, "SequenceOpen_Button");
  run("open 8 segments filling the memory", full, "SequenceOpen_Button");
  run("download them at the card's pace (timing=real)", full, "SequenceDownload_Button");
  std::printf("%s\n", qPrintable(form.Status()));
  run("verify them at the card's pace (timing=real)", full, "SequenceVerify_Button");
  std::printf("%s\n", qPrintable(form.Status()));
  {
    // The Waveforms page then shows what went: the whole memory, drawn.
    QElapsedTimer took;
    watch.Reset();
    took.start();
    form.findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentWidget(form.findChild<QWidget*>(QStringLiteral("Waveforms")));
    // Drawn off the window's thread: until its lanes are in the view.
    auto* view = form.findChild<kv6420::app::TraceView*>(QStringLiteral("Trace_View"));
    while (view->plot().empty() && took.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    form.repaint();
    std::printf("%-52s %10.1f %14.1f\n", "the Waveforms page shows the download",
                static_cast<double>(took.nsecsElapsed()) / 1e6, watch.WorstMs());
  }
  form.close();
  return 0;
}
