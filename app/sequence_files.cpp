// The Sequence page's document: asking before unsaved edits go, opening,
// saving, and the title that tells which file and whether it is saved.
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include "core/files.h"
#include "sequence_page.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

// The English locale is fixed, so 32768 reads "32,768" whatever the system's settings are.
QString Thousands(int64_t v) { return QLocale(QLocale::English).toString(static_cast<qint64>(v)); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// True tells the caller that it may replace the document: nothing was unsaved, the user gave the
// edits up, or they are now on disk. A failed save is shown here and turned into false, so the
// caller needs no handler for it.
bool SequencePage::MayDropEdits(const QString& before) {
  if (undo_.isClean()) return true;
  switch (host_->AskUnsaved(
      QStringLiteral("%1 has edits that are not saved. Save them before %2?").arg(doc_title_, before))) {
    case Unsaved::kDiscard: return true;
    case Unsaved::kCancel: return false;
    case Unsaved::kSave: break;
  }
  try {
    // Saved only when a file was chosen and written; else the edits stay.
    return Save(path_);
  } catch (const std::exception& e) {
    host_->ShowError(QString::fromUtf8(e.what()));
    return false;
  }
}

// Does not ask about unsaved edits; Open does that first. Throws when the file has errors, before
// OpenSequence is reached, so the document on screen stays.
void SequencePage::OpenFile(const QString& path) {
  std::vector<Problem> problems;
  Sequence seq = ReadSequenceFile(NativePath(path), {}, &problems);
  if (HasErrors(problems)) {
    // The file's form is wrong: nothing to edit yet, so nothing replaces the table.
    QStringList lines;
    for (const Problem& p : problems)
      if (lines.size() < 12) lines << Q(p.Text());
    // With 15 problems the message has 12 of them and then "... and 3 more".
    if (problems.size() > 12) lines << QStringLiteral("... and %1 more").arg(problems.size() - 12);
    throw std::runtime_error(QStringLiteral("%1 cannot be opened:\n%2").arg(QFileInfo(path).fileName(), lines.join(QLatin1Char('\n'))).toStdString());
  }
  OpenSequence(std::move(seq), path, QFileInfo(path).fileName());
  host_->SetStatus(QStringLiteral("Opened %1: %2 segments").arg(QFileInfo(path).fileName(), Thousands(model_->rowCount())));
}

void SequencePage::Open() {
  if (!MayDropEdits(QStringLiteral("opening another file"))) return;
  const QString path = host_->ChooseFile(false, QStringLiteral("Sequence files (*.json)|*.json|All files (*.*)|*"));
  if (!path.isEmpty()) OpenFile(path);
}

bool SequencePage::Save(const QString& path) {
  if (path.isEmpty()) {
    SaveAs();
    // SaveAs returns nothing, so success is read from the state that a finished Save leaves. After
    // a cancelled dialog path_ is still empty.
    return !path_.isEmpty() && undo_.isClean();
  }
  // Written first: if this throws, the path, the title and the clean mark keep their old values.
  WriteSequenceFile(NativePath(path), model_->sequence());
  path_ = path;
  doc_title_ = QFileInfo(path).fileName();
  // Set before UpdateTitle, which reads it to decide on the star.
  undo_.setClean();
  UpdateTitle();
  host_->SetStatus(QStringLiteral("Saved %1").arg(QDir::toNativeSeparators(path)));
  return true;
}

void SequencePage::SaveAs() {
  QString path = host_->ChooseFile(true, QStringLiteral("Sequence files (*.json)|*.json|All files (*.*)|*"));
  if (path.isEmpty()) return;
  // "plan" becomes "plan.json", while "plan.txt" keeps its own suffix.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".json");
  Save(path);
}

void SequencePage::UpdateTitle() {
  const Sequence& s = model_->sequence();
  // Reads for example "plan.json *: 1,024 segments, 65,536 words"; the words are left out while
  // nothing is resolved.
  QString text = doc_title_ + (undo_.isClean() ? QString() : QStringLiteral(" *"));
  text += QStringLiteral(": %1 segment%2").arg(Thousands(static_cast<int64_t>(s.segments.size())),
                                                 s.segments.size() == 1 ? QString() : QStringLiteral("s"));
  if (resolved_) text += QStringLiteral(", %1 words").arg(Thousands(resolved_->words()));
  title_->setText(text);
  title_->setToolTip(path_);
}

}  // namespace kv6420::app
