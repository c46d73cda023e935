// The Waveforms page's findings of a decoded memory, grouped by kind and
// counted, and the sequence downloads it follows.
#include <algorithm>

#include "core/card_rules.h"
#include "main_window.h"
#include "waveforms_page.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

QString Thousands(int64_t v) { return QLocale(QLocale::English).toString(static_cast<qint64>(v)); }

// The findings of a kind shown in full under its count.
constexpr size_t kFindingsInFull = 3;

// A kind of finding in the user's words, for the line that counts them.
QString FindingTitle(FindingKind kind) {
  switch (kind) {
    case FindingKind::kNoProgram: return QStringLiteral("no waveform program");
    case FindingKind::kCopiesDisagree: return QStringLiteral("command rows whose three copies disagree");
    case FindingKind::kPointsNowhere: return QStringLiteral("next or loop blocks that start no stretch");
    case FindingKind::kEndMissing: return QStringLiteral("data that runs to the end with no end field");
    case FindingKind::kNeverReturns: return QStringLiteral("a play path that does not come back");
    case FindingKind::kNotPlayed: return QStringLiteral("segments the play path never reaches");
    case FindingKind::kAbove4095: return QStringLiteral("sample lanes with values above %1").arg(core::rules::kSampleValue.max);
    case FindingKind::kTooManyEnds: return QStringLiteral("more end fields than any chain has");
  }
  return QString::fromLatin1(FindingName(kind));
}

}  // namespace

// A memory full of test patterns gives hundreds of findings of a few kinds:
// one line a kind with its count, then the first few of it in full, so the
// kinds stay in sight.
void WaveformsPage::ShowFindings(const Program& p) {
  findings_->clear();
  struct Group {
    const Finding* first;
    std::vector<const Finding*> members;
  };
  std::vector<Group> groups;  // in the order of their first word
  for (const Finding& f : p.findings) {
    auto same = std::find_if(groups.begin(), groups.end(), [&f](const Group& g) {
      return g.first->kind == f.kind && g.first->error == f.error;
    });
    if (same == groups.end()) groups.push_back({&f, {&f}});
    else same->members.push_back(&f);
  }
  QFont bold = findings_->font();
  bold.setBold(true);
  for (const Group& g : groups) {
    const Finding& f = *g.first;
    auto* head = new QListWidgetItem(QStringLiteral("%1: %2 (%3)")
                                         .arg(f.error ? QStringLiteral("error") : QStringLiteral("note"),
                                              FindingTitle(f.kind), Thousands(static_cast<int64_t>(g.members.size()))));
    head->setData(Qt::UserRole, static_cast<qint64>(f.word));
    head->setFont(bold);
    if (f.error) head->setForeground(QColor(200, 0, 0));
    findings_->addItem(head);
    const size_t shown = std::min(g.members.size(), kFindingsInFull);
    for (size_t i = 0; i < shown; ++i) {
      auto* item = new QListWidgetItem(QStringLiteral("    word %1: %2")
                                           .arg(Thousands(g.members[i]->word), QString::fromStdString(g.members[i]->text)));
      item->setData(Qt::UserRole, static_cast<qint64>(g.members[i]->word));
      findings_->addItem(item);
    }
    if (g.members.size() > shown)
      findings_->addItem(QStringLiteral("    ... and %1 more like these").arg(Thousands(static_cast<int64_t>(g.members.size() - shown))));
  }
  if (p.findings_total > static_cast<int64_t>(p.findings.size()))
    findings_->addItem(QStringLiteral("... and %1 more findings past the first %2, not kept")
                           .arg(Thousands(p.findings_total - static_cast<int64_t>(p.findings.size())),
                                Thousands(static_cast<int64_t>(p.findings.size()))));
  if (p.findings.empty()) findings_->addItem(QStringLiteral("none"));
}

WaveformsPage::~WaveformsPage() {
  if (builder_.joinable()) builder_.join();
}

void WaveformsPage::SequenceDownloaded(std::shared_ptr<const SentSequence> sent) {
  if (!sent || sent->cards.empty() || !sent->shares || sent->shares->size() != sent->cards.size()) return;
  prepared_.reset();
  check_->clear();
  sent_ = std::move(sent);
  sent_writes_.clear();
  for (int32_t card : sent_->cards) sent_writes_.push_back(session_.MemoryWrites(card));
  // The view follows a download when it shows the downloaded waveform.
  if (show_prepared_->isChecked()) ShowPrepared();
}

}  // namespace kv6420::app
