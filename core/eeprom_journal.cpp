/*
 * Keeps a text record of an EEPROM write under way and later tells, from that record and the
 * card's present dwords, whether the write was cut short. RecordEepromWrite comes before the first
 * dword changes, and the path it returns is what ForgetEepromWrite removes once the record is no
 * longer needed. At a later open, EepromJournals reads back the records left, JudgeEepromWrite
 * sets one against the card, and Text words the outcome with the command that restores the backup.
 */
#include "core/eeprom_journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/conversion.h"
#include "core/files.h"
#include "core/listings.h"

namespace kv6420::core {

namespace {

// Compared exactly on reading, so changing it makes records already on disk be passed over.
constexpr const char* kFirstLine = "kv6420 EEPROM write in progress";

QString Dwords(const EepromDwords& d) {
  QStringList parts;
  for (uint32_t v : d) parts << QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
  return parts.join(QLatin1Char(' '));
}

// Needs exactly 32 hexadecimal dwords. On failure *out may be partly filled, so the caller must
// drop it.
bool ParseDwords(const QString& text, EepromDwords* out) {
  const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (parts.size() != static_cast<qsizetype>(out->size())) return false;
  for (size_t k = 0; k < out->size(); ++k) {
    bool ok = false;
    (*out)[k] = parts[static_cast<qsizetype>(k)].toUInt(&ok, 16);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// A relative XDG_STATE_HOME is ignored, as the XDG convention asks; otherwise the directory would
// move with the working directory.
std::string EepromJournalDir() {
  const QByteArray state = qgetenv("XDG_STATE_HOME");
  if (!state.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(state))) return state.toStdString() + "/kv6420";
  return NativePath(QDir::homePath()) + "/.local/state/kv6420";
}

std::string RecordEepromWrite(const std::string& backup_path, const EepromDwords& before, const EepromDwords& image) {
  const std::string dir = EepromJournalDir();
  if (!QDir().mkpath(QPath(dir)))
    throw FileError("Cannot record the EEPROM write: cannot make the directory \"" + dir + "\"");
  // The order is the format: EepromJournals finds these lines by position. The backup path is made
  // absolute because a later process may run from another directory.
  const QStringList lines{QString::fromLatin1(kFirstLine),
                          QStringLiteral("backup ") + QFileInfo(QPath(backup_path)).absoluteFilePath(),
                          QStringLiteral("before ") + Dwords(before), QStringLiteral("image ") + Dwords(image)};
  // A record left by an earlier write is not overwritten; the new one becomes eeprom-write-2.txt,
  // which the wildcard in EepromJournals also finds.
  return SaveNewFile(dir + "/eeprom-write.txt", FileText(lines));
}

void ForgetEepromWrite(const std::string& journal) {
  if (!journal.empty()) QFile::remove(QPath(journal));
}

std::vector<EepromJournal> EepromJournals() {
  std::vector<EepromJournal> out;
  const QDir dir(QPath(EepromJournalDir()));
  for (const QString& name : dir.entryList({QStringLiteral("eeprom-write*.txt")}, QDir::Files, QDir::Name)) {
    EepromJournal j;
    j.path = NativePath(dir.filePath(name));
    QStringList lines;
    // One unreadable record must not hide the others.
    try {
      lines = FileTextLines(ReadFileBytes(j.path, kMaxEepromFileBytes));
    } catch (const FileError&) {
      continue;
    }
    // The line count is tested first, so the indexing after it stays in range. The offsets 7 and 6
    // are the lengths of "before " and "image ".
    if (lines.size() < 4 || lines[0] != QLatin1String(kFirstLine) || !lines[1].startsWith(QLatin1String("backup ")) ||
        !lines[2].startsWith(QLatin1String("before ")) || !lines[3].startsWith(QLatin1String("image ")) ||
        !ParseDwords(lines[2].mid(7), &j.before) || !ParseDwords(lines[3].mid(6), &j.image))
      continue;
    j.backup_path = NativePath(lines[1].mid(7));
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<InterruptedEepromWrite> JudgeEepromWrite(const EepromJournal& j, const EepromDwords& card,
                                                       bool* resolved) {
  *resolved = false;
  // A dword that is the same in `before` and `image` was not changed by the write, so this card
  // must still hold it.
  for (size_t k = 0; k < card.size(); ++k)
    if (j.before[k] == j.image[k] && card[k] != j.before[k]) return std::nullopt;  // another card
  if (card == j.image || card == j.before) {
    *resolved = true;
    return std::nullopt;
  }
  InterruptedEepromWrite w{j.path, j.backup_path, {}};
  // Offsets are in bytes: k = 27 gives 108, shown as 6Ch. The list cannot be empty here, since the
  // card differs from the image and the untouched dwords have matched.
  for (uint32_t k = 0; k < card.size(); ++k)
    if (card[k] != j.image[k] && j.before[k] != j.image[k]) w.unfinished.push_back({4 * k, j.before[k], j.image[k], card[k]});
  return w;
}

std::string InterruptedEepromWrite::Text() const {
  std::string t = "an EEPROM write was interrupted:";
  auto hex = [](uint32_t v) { return Hex8(v).toStdString(); };
  for (size_t i = 0; i < unfinished.size(); ++i) {
    const Dword& d = unfinished[i];
    char off[8];
    std::snprintf(off, sizeof off, "%02Xh", d.offset);
    // A dword still at its old value was not rewritten; one that matches neither value was torn
    // midway.
    t += std::string(i ? ";" : "") + " dword " + off + " reads " + hex(d.reads) +
         (d.reads == d.before ? " (still the old value; the write wanted " + hex(d.wanted) + ")"
                              : ", neither the old " + hex(d.before) + " nor the new " + hex(d.wanted));
  }
  const std::string backup = Printable(backup_path);
  return t + ". The EEPROM from before is in " + backup + ": kv6420ctl eeprom restore " + backup + " writes it back";
}

}  // namespace kv6420::core
