/*
 * Bridges Qt paths and byte arrays to the helpers of file_replace.h, which work on std::string.
 * Each call encodes the path, runs one helper and turns its error text into a FileError, so a
 * failed helper reaches the caller as an exception.
 */
#include "core/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <string>

#include "file_replace.h"

namespace kv6420::core {
namespace {

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The text is taken as local 8-bit and carried in the exception as UTF-8.
[[noreturn]] void Throw(const std::string& error) {
  throw FileError(QString::fromLocal8Bit(error.data(), static_cast<qsizetype>(error.size())).toStdString());
}

}  // namespace

QByteArray ReadFileBytes(const QString& path, qint64 max_bytes) {
  std::string bytes, error;
  if (files::ReadFile(Native(path), static_cast<size_t>(max_bytes), &bytes, &error) != files::ReadResult::kRead)
    Throw(error);
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

void SaveFile(const QString& path, const QByteArray& bytes) {
  std::string error;
  if (!files::ReplaceFile(Native(path), std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), &error))
    Throw(error);
}

QString SaveNewFile(const QString& path, const QByteArray& bytes) {
  std::string used, error;
  if (!files::CreateNewFile(Native(path), std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), &used,
                            &error))
    Throw(error);
  // The helper may have settled on a numbered name, so the name it reports is returned, not
  // `path`.
  return QFile::decodeName(QByteArray::fromStdString(used));
}

// completeBaseName drops only the last extension: "card.v2.txt" gives a name that starts
// "card.v2.backup-".
QString EepromBackupPath(const QString& file) {
  const QFileInfo info(file);
  return info.dir().filePath(info.completeBaseName() + QStringLiteral(".backup-") +
                             QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) +
                             QStringLiteral(".txt"));
}

}  // namespace kv6420::core
