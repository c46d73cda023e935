// Reading and replacing the files the front ends share (waveform text files,
// EEPROM listings, logs, backups).
#ifndef KV6420_CORE_FILES_H
#define KV6420_CORE_FILES_H

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace kv6420::core {

// A file that cannot be read or written; the message names the file and why.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file. Throws FileError.
QByteArray ReadFileBytes(const QString& path);

// Replaces the file only once the new content is complete: a failure never
// leaves half a file. Throws FileError.
void SaveFile(const QString& path, const QByteArray& bytes);

// Where the card's EEPROM is kept before a write from `file`, beside it:
// NAME.backup-YYYYMMDD-HHMMSS.txt (NAME: the file name without its extension).
QString EepromBackupPath(const QString& file);

}  // namespace kv6420::core

#endif
