// Saving and reading files when the disk is full or read-only (the fault
// shim is preloaded: KV6420_FAULT_WRITE / KV6420_FAULT_RENAME), and files
// that are longer than their format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>

#include "core/eeprom_journal.h"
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
  void TearDown() override {
    unsetenv("KV6420_FAULT_WRITE");
    unsetenv("KV6420_FAULT_RENAME");
  }
  std::string Path(const char* name) const { return NativePath(dir_.filePath(QLatin1String(name))); }
  // Every name in the directory, hidden ones included.
  QStringList Names() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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
  const std::string file = Path("listing.txt");
  WriteBytes(QPath(file), "the old listing\r\n");
  chmod(file.c_str(), 0640);
  Inject();
  try {
    SaveFile(file, QByteArray(4096, 'n'));
    ADD_FAILURE() << "saved on a failing disk";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("listing.txt"), std::string::npos) << e.what();
  }
  TearDown();
  EXPECT_EQ(ReadBytes(QPath(file)), QByteArray("the old listing\r\n"));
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
  const std::string file = Path("eeprom.txt");
  WriteBytes(QPath(file), "old");
  chmod(file.c_str(), 0600);
  SaveFile(file, "new");
  EXPECT_EQ(ReadBytes(QPath(file)), QByteArray("new"));
  EXPECT_EQ(Mode(file), 0600u);
  // A name that is a link: the link is replaced, the file it pointed to is not written.
  const std::string victim = Path("victim"), link = Path("link.txt");
  WriteBytes(QPath(victim), "keep");
  ASSERT_TRUE(QFile::link(QPath(victim), QPath(link)));
  SaveFile(link, "saved");
  EXPECT_EQ(ReadBytes(QPath(victim)), QByteArray("keep"));
  EXPECT_EQ(ReadBytes(QPath(link)), QByteArray("saved"));
  EXPECT_FALSE(QFileInfo(QPath(link)).isSymLink());
}

TEST_F(Files, NewFilesNeverReplaceOne) {
  const std::string wanted = Path("card.backup-20240101-120000-000.txt");
  EXPECT_EQ(SaveNewFile(wanted, "first"), wanted);
  EXPECT_EQ(SaveNewFile(wanted, "second"), Path("card.backup-20240101-120000-000-2.txt"));
  EXPECT_EQ(SaveNewFile(wanted, "third"), Path("card.backup-20240101-120000-000-3.txt"));
  EXPECT_EQ(ReadBytes(QPath(wanted)), QByteArray("first"));
  EXPECT_EQ(ReadBytes(QPath(Path("card.backup-20240101-120000-000-2.txt"))), QByteArray("second"));
  // Backup names carry milliseconds: two runs in one second get two names.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("/card\\.backup-\\d{8}-\\d{6}-\\d{3}\\.txt$"))
                  .match(QPath(EepromBackupPath(Path("card.txt"))))
                  .hasMatch())
      << EepromBackupPath(Path("card.txt"));
}


// A path is the name's bytes: UTF-8 letters and a byte that is no UTF-8 at
// all name the same file in and out, as the system holds it.
TEST_F(Files, NamesKeepTheirBytes) {
  for (const char* name : {"caf\xc3\xa9 \xe2\x82\xac.txt", "raw\xff\xfe.txt"}) {
    const std::string file = dir_.path().toStdString() + "/" + name;
    SaveFile(file, "saved");
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0) << name;
    EXPECT_EQ(ReadFileBytes(file, 100), QByteArray("saved")) << name;
    EXPECT_EQ(SaveNewFile(file, "again"), file.substr(0, file.size() - 4) + "-2.txt") << name;
  }
}
TEST_F(Files, ReadsAreBoundedByTheFormat) {
  const std::string file = Path("values.txt");
  WriteBytes(QPath(file), QByteArray(100, '7'));
  EXPECT_EQ(ReadFileBytes(file, 100).size(), 100);
  try {
    ReadFileBytes(file, 99);
    ADD_FAILURE() << "a file longer than its limit was read";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("longer than 99 bytes"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ReadFileBytes("/dev/zero", kMaxWaveformFileBytes), FileError);  // endless
  EXPECT_THROW(ReadFileBytes(Path("missing.txt"), 100), FileError);
}

// The EEPROM write-back on simulated card 1: its backup comes first, whole.
class Backups : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    // Records of writes in progress go to a state directory of the test's own.
    ASSERT_TRUE(state_.isValid());
    setenv("XDG_STATE_HOME", state_.path().toLocal8Bit().constData(), 1);
    ASSERT_EQ(kv6420_sim_configure("cards=1"), 0);
    ASSERT_EQ(session_.Open(1), 0);
    original_ = session_.ReadEeprom(1);
  }
  void TearDown() override {
    Files::TearDown();
    session_.Close(1);
    unsetenv("XDG_STATE_HOME");
  }
  QTemporaryDir state_;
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
  const std::string name = Path("eeprom.backup.txt");
  const EepromWrite first = session_.WriteEeprom(1, changed, name);
  const EepromWrite second = session_.WriteEeprom(1, original_, name);
  ASSERT_TRUE(first.verified && second.verified);
  EXPECT_EQ(first.backup_path, name);
  EXPECT_EQ(second.backup_path, Path("eeprom.backup-2.txt"));
  // The backup of the EEPROM as it first was survives the second write.
  EXPECT_EQ(ReadBytes(QPath(first.backup_path)), FileText(Session::EepromListingRows(original_)));
  EXPECT_EQ(ReadBytes(QPath(second.backup_path)), FileText(Session::EepromListingRows(changed)));
}

// Which records speak of which card: the dwords the write did not touch
// tell the card; the card holding the image, or the EEPROM from before,
// ends the record.
TEST(EepromJournal, ARecordNamesWhatTheCardHoldsOfItsWrite) {
  EepromJournal j;
  j.backup_path = "/b/card.backup.txt";
  for (uint32_t k = 0; k < 32; ++k) j.before[k] = j.image[k] = 0x1000 + k;
  j.before[27] = 0x20260301;
  j.image[27] = 0xABCD1234;
  struct Case {
    const char* name;
    uint32_t dword27, dword29;
    bool interrupted, resolved;
  };
  const Case cases[] = {
      {"torn", 0xABCD0301, 0x1000 + 29, true, false},
      {"not yet written", 0x20260301, 0x1000 + 29, false, true},
      {"finished", 0xABCD1234, 0x1000 + 29, false, true},
      {"another card", 0xABCD0301, 0x77, false, false},
  };
  for (const Case& c : cases) {
    EepromDwords card = j.before;
    card[27] = c.dword27;
    card[29] = c.dword29;
    bool resolved = true;
    const auto w = JudgeEepromWrite(j, card, &resolved);
    EXPECT_EQ(w.has_value(), c.interrupted) << c.name;
    EXPECT_EQ(resolved, c.resolved) << c.name;
    if (!w) continue;
    ASSERT_EQ(w->unfinished.size(), 1u);
    EXPECT_EQ(w->Text(),
              "an EEPROM write was interrupted: dword 6Ch reads ABCD0301, neither the old 20260301 nor the new "
              "ABCD1234. The EEPROM from before is in /b/card.backup.txt: kv6420ctl eeprom restore "
              "/b/card.backup.txt writes it back");
  }
}

TEST_F(Backups, AWriteIsRecordedWhileItRunsAndACutShortOneIsNamedUntilRestored) {
  EepromDwords image = original_;
  image[27] = ~original_[27];
  // While the dwords are written, the record is on disk.
  size_t recorded = 0;
  const EepromWrite w = session_.WriteEeprom(1, image, Path("card.backup.txt"),
                                             [&](int64_t, int64_t) { recorded = std::max(recorded, EepromJournals().size()); });
  ASSERT_TRUE(w.verified);
  EXPECT_EQ(recorded, 1u);
  EXPECT_TRUE(EepromJournals().empty()) << "a finished write leaves no record";

  // A write cut short between the halves of dword 6Ch: its record stays.
  const std::string journal = RecordEepromWrite(w.backup_path, image, original_);
  const uint32_t torn = (original_[27] & 0xFFFF0000u) | (image[27] & 0xFFFFu);
  session_.WriteRegister(1, RegisterKind::kEeprom, 0x6C, torn);
  const auto found = session_.InterruptedEepromWrites(1);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].unfinished.size(), 1u);
  EXPECT_EQ(found[0].unfinished[0].offset, 0x6Cu);
  EXPECT_EQ(found[0].unfinished[0].reads, torn);
  EXPECT_EQ(found[0].backup_path, w.backup_path);
  EXPECT_EQ(session_.InterruptedEepromWrites(1).size(), 1u) << "named at every open until dealt with";
  // Writing the backup back ends it.
  const StrictEepromFile backup = ReadEepromFileStrict(ReadBytes(QPath(w.backup_path)));
  ASSERT_TRUE(session_.WriteEeprom(1, backup.dwords, Path("torn.backup.txt")).verified);
  EXPECT_TRUE(session_.InterruptedEepromWrites(1).empty());
  EXPECT_FALSE(QFile::exists(QPath(journal)));
}

}  // namespace
