/*
 * Reads and saves whole files through the helpers of file_replace.h, turning their failure results
 * into FileError. Paths travel as the file name's bytes in std::string and become QString only for
 * Qt calls, through QPath and NativePath.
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

// The helpers' error text is taken as being in the locale's encoding and is passed on as UTF-8, so
// that a file name in it stays readable.
[[noreturn]] void Throw(const std::string& error) {
  throw FileError(QString::fromLocal8Bit(error.data(), static_cast<qsizetype>(error.size())).toStdString());
}

}  // namespace

QString QPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

std::string NativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QByteArray ReadFileBytes(const std::string& path, qint64 max_bytes) {
  std::string bytes, error;
  if (files::ReadFile(path, static_cast<size_t>(max_bytes), &bytes, &error) != files::ReadResult::kRead)
    Throw(error);
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

void SaveFile(const std::string& path, const QByteArray& bytes) {
  std::string error;
  if (!files::ReplaceFile(path, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), &error))
    Throw(error);
}

std::string SaveNewFile(const std::string& path, const QByteArray& bytes) {
  std::string used, error;
  // `used` receives the name really taken, which differs from `path` when that already exists.
  if (!files::CreateNewFile(path, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), &used,
                            &error))
    Throw(error);
  return used;
}

std::string EepromBackupPath(const std::string& file) {
  // completeBaseName drops only the last extension, so "a.b.txt" gives a backup starting
  // "a.b.backup-".
  const QFileInfo info(QPath(file));
  return NativePath(info.dir().filePath(info.completeBaseName() + QStringLiteral(".backup-") +
                                        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) +
                                        QStringLiteral(".txt")));
}

}  // namespace kv6420::core
