// Saving and reading files when the disk is full or read-only (the fault
// shim is preloaded: KV6420_FAULT_WRITE / KV6420_FAULT_RENAME), and files
// that are longer than their format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdlib>

#include "core/files.h"
#include "core/session.h"
#include "kv6420_sim.h"
#include "test_files.h"

#if defined(__SANITIZE_ADDRESS__)
// The shim is preloaded ahead of the sanitizer's runtime.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }
#endif

namespace {

using namespace kv6420::core;

class Files : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  // Clears both fault variables, which belong to the whole process and would otherwise reach the
  // next test. Tests also call it partway through, before they inspect the directory; clearing
  // twice does no harm.
  void TearDown() override {
    unsetenv("KV6420_FAULT_WRITE");
    unsetenv("KV6420_FAULT_RENAME");
  }
  QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
  // Every name in the directory, hidden ones included.
  QStringList Names() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
  static mode_t Mode(const QString& path) {
    struct stat st {};
    // A file that cannot be examined gives mode 0, so a missing file fails the comparison. The
    // mask keeps the permission bits and the set-id and sticky bits, and drops the file type.
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  QTemporaryDir dir_;
};

struct Fault {
  const char* name;
  const char* variable;
  const char* value;  // ERROR:TEXT, the text matched against the directory
  const char* says;
};

class FilesUnderFaults : public Files, public ::testing::WithParamInterface<Fault> {
 protected:
  // Appends the test's own directory to the value, as in ENOSPC: followed by its path, so the
  // fault is aimed at files there. Call it after the starting files are written, or those writes
  // would be hit too.
  void Inject() { setenv(GetParam().variable, (std::string(GetParam().value) + dir_.path().toStdString()).c_str(), 1); }
};

TEST_P(FilesUnderFaults, SaveLeavesTheOldFileByteForByte) {
  const QString file = Path("listing.txt");
  WriteBytes(file, "the old listing\r\n");
  // This mode is unlikely to be what a newly created file gets by default, so a file that was
  // replaced after all would show.
  chmod(QFile::encodeName(file).constData(), 0640);
  Inject();
  try {
    SaveFile(file, QByteArray(4096, 'n'));
    ADD_FAILURE() << "saved on a failing disk";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("listing.txt"), std::string::npos) << e.what();
  }
  // The fault is lifted before the results are read. The framework calls this again at the end.
  TearDown();
  EXPECT_EQ(ReadBytes(file), QByteArray("the old listing\r\n"));
  EXPECT_EQ(Mode(file), 0640u);
  EXPECT_EQ(Names(), QStringList{QStringLiteral("listing.txt")});  // no temporary file left behind
}

// After a failure the directory must be empty, hidden names included: neither a partial backup
// under its final name nor a temporary file may remain.
TEST_P(FilesUnderFaults, NewFileIsNeverLeftIncomplete) {
  Inject();
  EXPECT_THROW(SaveNewFile(Path("backup.txt"), QByteArray(4096, 'b')), FileError);
  TearDown();
  EXPECT_EQ(Names(), QStringList());
}

// The first case fails while the bytes are being written; the second fails at the rename, when the
// content is already complete. Clean-up has to work at both points.
INSTANTIATE_TEST_SUITE_P(Disk, FilesUnderFaults,
                         ::testing::Values(Fault{"full", "KV6420_FAULT_WRITE", "ENOSPC:", "No space left on device"},
                                           Fault{"readonly", "KV6420_FAULT_RENAME", "EROFS:", "Read-only file system"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Files, SaveKeepsTheModeAndReplacesALinkNotItsTarget) {
  const QString file = Path("eeprom.txt");
  WriteBytes(file, "old");
  chmod(QFile::encodeName(file).constData(), 0600);
  // A save that puts a new file in place of the old one has to carry the old mode over, or a file
  // private to its owner could become readable by others.
  SaveFile(file, "new");
  EXPECT_EQ(ReadBytes(file), QByteArray("new"));
  EXPECT_EQ(Mode(file), 0600u);
  // A name that is a link: the link is replaced, the file it pointed to is not written.
  const QString victim = Path("victim"), link = Path("link.txt");
  WriteBytes(victim, "keep");
  ASSERT_TRUE(QFile::link(victim, link));
  SaveFile(link, "saved");
  EXPECT_EQ(ReadBytes(victim), QByteArray("keep"));
  EXPECT_EQ(ReadBytes(link), QByteArray("saved"));
  EXPECT_FALSE(QFileInfo(link).isSymLink());
}

TEST_F(Files, NewFilesNeverReplaceOne) {
  const QString wanted = Path("card.backup-20240101-120000-000.txt");
  // SaveNewFile returns the name it really used. If the wanted one is taken it counts up from -2,
  // placed before the extension, so callers must go on with the returned path and not with the one
  // they passed.
  EXPECT_EQ(SaveNewFile(wanted, "first"), wanted);
  EXPECT_EQ(SaveNewFile(wanted, "second"), Path("card.backup-20240101-120000-000-2.txt"));
  EXPECT_EQ(SaveNewFile(wanted, "third"), Path("card.backup-20240101-120000-000-3.txt"));
  EXPECT_EQ(ReadBytes(wanted), QByteArray("first"));
  EXPECT_EQ(ReadBytes(Path("card.backup-20240101-120000-000-2.txt")), QByteArray("second"));
  // Backup names carry milliseconds: two runs in one second get two names.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("/card\\.backup-\\d{8}-\\d{6}-\\d{3}\\.txt$"))
                  .match(EepromBackupPath(Path("card.txt")))
                  .hasMatch())
      << EepromBackupPath(Path("card.txt")).toStdString();
}

TEST_F(Files, ReadsAreBoundedByTheFormat) {
  const QString file = Path("values.txt");
  WriteBytes(file, QByteArray(100, '7'));
  // The limit itself is allowed: 100 bytes pass at 100 and fail at 99. The file is refused, not
  // cut short, so a caller never works on part of it.
  EXPECT_EQ(ReadFileBytes(file, 100).size(), 100);
  try {
    ReadFileBytes(file, 99);
    ADD_FAILURE() << "a file longer than its limit was read";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("longer than 99 bytes"), std::string::npos) << e.what();
  }
  // A device reports no useful size, so the limit has to hold while reading; a check of the size
  // beforehand would let this one through.
  EXPECT_THROW(ReadFileBytes(QStringLiteral("/dev/zero"), kMaxWaveformFileBytes), FileError);  // endless
  EXPECT_THROW(ReadFileBytes(Path("missing.txt"), 100), FileError);
}

// The EEPROM write-back on simulated card 1: its backup comes first, whole.
class Backups : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    ASSERT_EQ(kv6420_sim_configure("cards=1"), 0);
    ASSERT_EQ(session_.Open(1), 0);
    // Read while no fault is set; the tests compare the EEPROM and its backups with this copy.
    original_ = session_.ReadEeprom(1);
  }
  void TearDown() override {
    Files::TearDown();
    session_.Close(1);
  }
  Session session_;
  EepromDwords original_;
};

TEST_F(Backups, AnIncompleteBackupStopsTheWriteBeforeTheEepromIsTouched) {
  EepromDwords image = original_;
  // Changes one dword so that a write that went ahead would be seen when the EEPROM is read back.
  image[29] ^= 0xFF;  // serial number
  setenv("KV6420_FAULT_WRITE", ("ENOSPC:" + dir_.path().toStdString()).c_str(), 1);
  EXPECT_THROW(session_.WriteEeprom(1, image, Path("eeprom.backup.txt")), FileError);
  // Calls the base version on purpose: the one in this class also closes the card, which is still
  // needed for the read that follows.
  Files::TearDown();
  EXPECT_EQ(session_.ReadEeprom(1), original_);
  EXPECT_EQ(Names(), QStringList());
}

TEST_F(Backups, TwoWritesWithOneBackupNameKeepBothBackups) {
  EepromDwords changed = original_;
  changed[29] ^= 0xFF;
  const QString name = Path("eeprom.backup.txt");
  // The first write backs up the original, and the second, which restores it, backs up the changed
  // image. With the same name passed twice, the second backup moves to -2 and does not overwrite
  // the first.
  const EepromWrite first = session_.WriteEeprom(1, changed, name);
  const EepromWrite second = session_.WriteEeprom(1, original_, name);
  ASSERT_TRUE(first.verified && second.verified);
  EXPECT_EQ(first.backup_path, name);
  EXPECT_EQ(second.backup_path, Path("eeprom.backup-2.txt"));
  // The backup of the EEPROM as it first was survives the second write.
  EXPECT_EQ(ReadBytes(first.backup_path), FileText(Session::EepromListingRows(original_)));
  EXPECT_EQ(ReadBytes(second.backup_path), FileText(Session::EepromListingRows(changed)));
}

}  // namespace
