// Reading and replacing the files the front ends share (waveform text files,
// EEPROM listings, logs, backups).
#ifndef KV6420_CORE_FILES_H
#define KV6420_CORE_FILES_H

#include <QByteArray>
#include <QString>
#include <stdexcept>
#include <string>

namespace kv6420::core {

// A file that cannot be read or written; the message names the file and why.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most each kind of input file can usefully hold: anything longer is
// refused rather than read until memory runs out (/dev/zero, a wrong file).
constexpr qint64 kMaxWaveformFileBytes = 64ll << 20;  // 1,048,575 values with room for spacing
constexpr qint64 kMaxEepromFileBytes = 64ll << 10;    // 32 listing rows, generously
constexpr qint64 kMaxCsvFileBytes = 256ll << 20;      // 1,048,448 rows of 8 cells of up to 30 characters
constexpr qint64 kMaxLogFileBytes = 64ll << 20;       // the diagnostics log saved as temp.txt

// The core's paths are the file name's bytes, as the system takes them; Qt's
// file classes and the tester's widgets take QString. These convert between
// the two, the way QFile itself does.
QString QPath(const std::string& path);
std::string NativePath(const QString& path);

// The whole file, at most max_bytes of it: a longer file (or an endless
// device) is refused with a FileError that says so. Throws FileError.
QByteArray ReadFileBytes(const std::string& path, qint64 max_bytes);

// Replaces the file only once the new content is complete and on disk: a
// new file of a unique name beside it (never following a link, never
// reusing a name), every write checked, synced, renamed over the old one,
// the directory synced. The old file's mode is kept. On any failure the old
// file is left byte for byte as it was, the temporary file is removed and
// FileError says what failed.
void SaveFile(const std::string& path, const QByteArray& bytes);

// Like SaveFile, but never replaces anything: when `path` exists the name
// gets "-2", "-3", ... before its extension until one is free. The file
// appears under its name only once complete. Returns the name used. Throws
// FileError.
std::string SaveNewFile(const std::string& path, const QByteArray& bytes);

// Where the card's EEPROM is kept before a write from `file`, beside it:
// NAME.backup-YYYYMMDD-HHMMSS-mmm.txt (NAME: the file name without its
// extension; mmm: milliseconds). Saved with SaveNewFile, so two runs in the
// same millisecond still get two files.
std::string EepromBackupPath(const std::string& file);

}  // namespace kv6420::core

#endif
