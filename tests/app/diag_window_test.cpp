// The PCI_Diag and Special_Test pages, clicked offscreen against simulated
// cards and checked against the cards' registers, memory and EEPROM.
#include <QCheckBox>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include "core/eeprom_journal.h"
#include "core/files.h"
#include "core/listings.h"
#include "test_files.h"
#include "window_fixture.h"

namespace {

using kv6420::core::EepromRows;
using kv6420::core::Hex8;
using kv6420::core::ListingRow;

// Reads the 64 EEPROM words from the simulator, not through the window, so that tests can compare
// the whole contents before and after an action.
std::vector<uint16_t> Eeprom(int card = 1) {
  std::vector<uint16_t> words;
  for (int w = 0; w < 64; ++w) words.push_back(kv6420_sim_eeprom_word(card, w));
  return words;
}

// The current directory belongs to the whole process. Each test moves into a temporary directory
// of its own, so the relative "temp.txt" and the backups beside it never mix with those of another
// test.
class DiagTest : public WindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    previous_ = QDir::currentPath();
    QDir::setCurrent(dir_.path());  // "temp.txt" lands here
  }
  void TearDown() override {
    WindowTest::TearDown();
    // The fixture's members are destroyed after TearDown, so the process has left the directory by
    // the time QTemporaryDir deletes it; some platforms refuse to delete a current directory.
    QDir::setCurrent(previous_);
  }
  QString Path(const char* name) { return dir_.filePath(QLatin1String(name)); }
  static QByteArray Read(const QString& path) { return ReadBytes(path); }
  static void Write(const QString& path, const QByteArray& bytes) { WriteBytes(path, bytes); }
  QTemporaryDir dir_;
  QString previous_;
};

TEST_F(DiagTest, OpenReportsEveryVerdictInWords) {
  Start("cards=2,openfail=2");
  const QString kernel = QStringLiteral("Opened Windriver (Kernel Driver) Successfully.");
  struct Case {
    std::function<void()> arrange;
    QStringList log;
    QString status;
  };
  // The cases run in this order in one window and build on each other: the identifier set in the
  // second holds until the third sets 0x10B59052 again, and the driver that goes down in the last
  // is not brought up again.
  const Case cases[] = {
      {[] {}, {"Opened Windriver Successfully.", "KV6420 Card Found Successfully.", ""},
       "Opened Windriver Successfully and KV6420 Card Found Successfully."},
      {[] { SetDeviceID(0x10B59050); }, {kernel, "NO KV6420 CARDS FOUND !!", ""},
       "Opened Windriver Successfully, but NO KV6420 CARDS FOUND"},
      {[this] { SetDeviceID(0x10B59052); Pick("CardNum_ComboBox", 1); },
       {kernel, "Card found, but unable to open.", "simulated card 2 refuses to open (openfail)", ""},
       "Opened Windriver Successfully, Card found, but unable to open."},
      {[this] {
         // Slot 1 stays open behind a close that answers 13, so the open finds it open.
         Pick("CardNum_ComboBox", 0);
         kv6420_Open(1);
         kv6420_sim_set_driver_down(1);
         kv6420_Open(3);
         // The driver is up again before the click, so the expected log starts with the kernel
         // driver's success line and then meets the slot still open.
         kv6420_sim_set_driver_down(0);
       },
       {kernel, "Board already open !!", ""}, "Opened Windriver Successfully, but Board already open"},
      {[this] { Pick("CardNum_ComboBox", 2); }, {"Card number exceeds number of cards !!", ""},
       "Card number exceeds number of cards !!"},
      {[] { kv6420_sim_set_driver_down(1); },
       {"FAILED TO OPEN Windriver (Kernel Driver) for KV6420 !!", "kernel driver not reachable (simulated driver=down)", ""},
       "FAILED TO OPEN Windriver Kernel Driver for KV6420 !!"},
  };
  for (const Case& c : cases) {
    c.arrange();
    Click("Open_Driver_Button");
    // The whole log is compared, not its end, so this also fails if an open leaves the lines of
    // the case before it standing.
    EXPECT_EQ(DiagLog(), c.log);
    EXPECT_EQ(form_->Status(), c.status);
  }
}

TEST_F(DiagTest, CloseReportsEveryVerdictAndOpenShowsTheSerialNumber) {
  Start();
  Click("Open_Driver_Button");
  EXPECT_EQ(Find<QLabel>("SerNum_Label")->text(), QStringLiteral("Serial Number = 6420001"));
  Click("Close_Driver_Button");
  EXPECT_EQ(DiagLog(), (QStringList{"Closed Windriver Successfully for KV6420 #1.", ""}));
  // The slot is closed by now, so a second close has to tell a working driver with a closed card
  // apart from a failed driver, which comes next.
  Click("Close_Driver_Button");
  EXPECT_EQ(DiagLog(), (QStringList{"Windriver (Kernel Driver) Working Properly", "KV6420 Card Already Closed. ", ""}));
  EXPECT_EQ(form_->Status(), QStringLiteral("KV6420 Card Already Closed."));
  kv6420_sim_set_driver_down(1);
  Click("Open_Driver_Button");
  Click("Close_Driver_Button");
  EXPECT_EQ(DiagLog(), (QStringList{"Windriver (Kernel Driver) Failed!", ""}));
  EXPECT_EQ(form_->Status(), QStringLiteral("Windriver (Kernel Driver) Failed!"));
  // Without the clear, the lines add up; List_Boards always appends.
  Find<QCheckBox>("Clear_Before_Command_CheckBox")->setChecked(false);
  kv6420_sim_set_driver_down(0);
  Click("List_Boards_Button");
  // The failed close left two lines, its message and an empty one. With clearing off they stay,
  // and mid(2) steps over them to the new lines.
  EXPECT_EQ(DiagLog().mid(2), (QStringList{"Number of P9050 Cards Found = 2", ""}));
}

TEST_F(DiagTest, DeviceIdentifierChangeClosesAndReopens) {
  Start();
  Pick("DeviceID_ComboBox", 9);  // TOLK 0313: no such card here
  // The change closes the card before it opens again, but clearing is still on, so only the lines
  // of the open remain.
  EXPECT_EQ(DiagLog(), (QStringList{"Opened Windriver (Kernel Driver) Successfully.", "NO KV6420 CARDS FOUND !!", ""}));
  EXPECT_EQ(kv6420_sim_is_open(1), 0);
  // With clearing off and the screen emptied by hand, the next change shows both halves: the
  // close, which finds the slot already closed by the change before, and then the open.
  Find<QCheckBox>("Clear_Before_Command_CheckBox")->setChecked(false);
  Click("Clear_Screen_Button");
  Pick("DeviceID_ComboBox", 2);  // back to the 9052
  EXPECT_EQ(DiagLog(), (QStringList{"Windriver (Kernel Driver) Working Properly", "KV6420 Card Already Closed. ", "",
                                    "Opened Windriver Successfully.", "KV6420 Card Found Successfully.", ""}));
  EXPECT_EQ(kv6420_sim_is_open(1), 1);
  Pick("DeviceID_ComboBox", 10);  // TESTING ONLY is the 9050 again
  // The simulated cards answer to the 9052 identifier, so none is counted under the 9050 one.
  EXPECT_EQ(kv6420_CountCards(), 0);
}

TEST_F(DiagTest, ListingsHaveTheirRowsToTheCharacter) {
  Start();
  Click("Read_PCIConfigRegs_Button");
  QStringList log = DiagLog();
  ASSERT_EQ(log.size(), 19);
  EXPECT_TRUE(log[0].startsWith(QStringLiteral("PCI Configuration Registers for PLX9050 #1     ")));
  EXPECT_EQ(log[2], QStringLiteral("00h  905210B5   Device ID|Vendor ID") + QString(32, ' '));
  EXPECT_EQ(log[1], QString());
  EXPECT_EQ(log[18], QString());
  Click("Read_PCILocalRegs_Button");
  log = DiagLog();
  ASSERT_EQ(log.size(), 24);
  EXPECT_TRUE(log[0].startsWith(QStringLiteral("Local Configuration Registers for PLX9050 #1     ")));
  // Bit 27 is the EEPROM's data-out pin, pulled high while the chip is idle.
  EXPECT_EQ(log[22], QStringLiteral("50h  08780000   EEPROM Control, PCI Slave Response, User I/O Control, Init Control"));
  Click("Read_EEPROM_Button");
  log = DiagLog();
  ASSERT_EQ(log.size(), 32);
  // The EEPROM listing has no title, so a line's index is its dword's number: 29 * 4 = 116 = 74h.
  // The write-back relies on this layout when it reads the log again. The trailing blanks are part
  // of the row.
  EXPECT_EQ(log[29], QStringLiteral("74h  0061F621   Serial Number") + QString(56 - 16, ' '));
  // Slot 1 closed: every value reads 00000000, the rows are all there.
  kv6420_Close(1);
  Click("Read_PCIConfigRegs_Button");
  log = DiagLog();
  ASSERT_EQ(log.size(), 19);
  // A row starts with the offset and two blanks, "00h  ", so the eight digits of the value begin
  // at column 5.
  for (int i = 2; i < 18; ++i) EXPECT_EQ(log[i].mid(5, 8), QStringLiteral("00000000")) << i;
}

TEST_F(DiagTest, BrowserReadsAndWritesEachRegisterType) {
  Start();
  auto* field = Find<QLineEdit>("Rd_Value_Edit");
  Pick("Reg_Type_ComboBox", 1);  // LCR
  EXPECT_EQ(field->text(), QStringLiteral("FE000000"));
  // Offsets go up in steps of four bytes, so item 29 is 29 * 4 = 74h. The choice outlasts the
  // changes of register type below, which read at the same item.
  Pick("Offset_ComboBox", 29);  // 74h
  Pick("Reg_Type_ComboBox", 2);  // EEPROM
  EXPECT_EQ(field->text(), QStringLiteral("0061F621"));
  kv6420_sim_set_memory(1, 29, 0xBEEF);
  Pick("Reg_Type_ComboBox", 4);  // RAM: word address = item index
  EXPECT_EQ(field->text(), QStringLiteral("BEEF"));
  field->setText(QStringLiteral("12345"));
  Click("WR_Button");
  // A memory word has 16 bits, so 12345h loses its top digit. The field then shows 2345, the word
  // as the card holds it and not the text typed.
  EXPECT_EQ(kv6420_sim_memory(1, 29), 0x2345);
  EXPECT_EQ(field->text(), QStringLiteral("2345"));
  Pick("Reg_Type_ComboBox", 3);  // PORT: nothing read, nothing written
  field->setText(QStringLiteral("zz"));
  Click("WR_Button");
  // The text is parsed even though PORT writes nothing, and the message quotes it with the 0x put
  // in front. The field keeps what was typed.
  EXPECT_EQ(errors_, QStringList{"'0xzz' is not a valid integer value"});
  EXPECT_EQ(field->text(), QStringLiteral("zz"));
  // EEPROM at 84h: nothing written, the field shows what the library returns.
  const auto before = Eeprom();
  // Item 33 is 84h, beyond the last of the EEPROM's 32 dwords at 7Ch. The contents are taken
  // before the write, so a write that wrapped round to a low address would show.
  Pick("Offset_ComboBox", 33);
  Pick("Reg_Type_ComboBox", 2);
  EXPECT_EQ(field->text(), QStringLiteral("00000000"));
  field->setText(QStringLiteral("12345678"));
  Click("WR_Button");
  EXPECT_EQ(Eeprom(), before);
  EXPECT_EQ(field->text(), QStringLiteral("00000000"));
  // EEPROM at 78h: written and read back.
  Pick("Offset_ComboBox", 30);
  field->setText(QStringLiteral("20261215"));
  Click("WR_Button");
  // Byte offset 78h is word 78h / 2 = 60. The high half of a dword lies in the even word and the
  // low half in the odd one after it.
  EXPECT_EQ(kv6420_sim_eeprom_word(1, 60), 0x2026);
  EXPECT_EQ(kv6420_sim_eeprom_word(1, 61), 0x1215);
  EXPECT_EQ(field->text(), QStringLiteral("20261215"));
  // PCI configuration write, then another board.
  Pick("Reg_Type_ComboBox", 0);
  Pick("Offset_ComboBox", 15);
  field->setText(QStringLiteral("0000010a"));
  Click("WR_Button");
  EXPECT_EQ(kv6420_sim_config(1, 0x3C), 0x0000010Au);
  Pick("Brd_Num_ComboBox", 1);
  EXPECT_EQ(field->text(), QStringLiteral("0000010B"));  // card 2, untouched
  Pick("Brd_Num_ComboBox", 4);  // Brd_5: no such slot
  EXPECT_EQ(field->text(), QStringLiteral("00000000"));
}

TEST_F(DiagTest, EepromRoundTripLeavesTheEepromUnchanged) {
  Start();
  const auto factory = Eeprom();
  Click("Read_EEPROM_Button");
  next_file_ = Path("eeprom.txt");
  Click("Save_Scrn_To_File_Button");
  const QByteArray saved = Read(next_file_);
  // One CR LF for each of the 32 dwords, the last line included.
  EXPECT_EQ(saved.count("\r\n"), 32);
  EXPECT_TRUE(saved.endsWith("\r\n"));
  Click("Clear_Screen_Button");
  Click("Load_EEPROM_File_Button");
  EXPECT_EQ(DiagLog().size(), 32);
  EXPECT_EQ(Caption("Load_EEPROM_File_Button"), QStringLiteral("Load_EEPROM_File"));
  Click("Write_To_EEPROM_Button");
  EXPECT_EQ(Eeprom(), factory);
  EXPECT_TRUE(DiagLog().contains(QStringLiteral("EEPROM already holds these values; nothing written.")));
  // The write-back puts the log into temp.txt, which must match the saved file byte for byte:
  // saving, loading and saving again lose neither blanks nor line ends.
  EXPECT_EQ(Read(QStringLiteral("temp.txt")), saved);
  EXPECT_EQ(Caption("Write_To_EEPROM_Button"), QStringLiteral("Write_To_EEPROM"));
}

// The write-back saves a backup, writes only what changed, reads all back,
// and on a worn cell writes the backup back.
TEST_F(DiagTest, EepromWriteBackVerifiesOrRestores) {
  struct Case {
    const char* sim;
    const char* edited;  // dword 74h as the log holds it
    QString verdict;
    uint16_t low_word;  // EEPROM word 59 (74h's low half) afterwards
  };
  // The second case can be restored although the bit stays stuck: the old low word F621 has bit 0
  // set already, so the backup goes in and reads back right.
  const Case cases[] = {
      {"cards=1", "00C0FFEE", QStringLiteral("EEPROM verified: 1 dword(s) written, all 32 read back."), 0xFFEE},
      // Bit 0 of every programmed word comes out 1: F620 reads F621.
      {"cards=1,eepromstuck=0:1", "0061F620", QStringLiteral("EEPROM verify failed; the backup was written back"), 0xF621},
  };
  for (const Case& c : cases) {
    Start(c.sim);
    Click("Read_EEPROM_Button");
    QStringList lines = DiagLog();
    // Checked first, because the edit below replaces columns 5 to 12 by position and would spoil
    // the row without notice if the layout moved.
    ASSERT_EQ(lines[29].left(13), QStringLiteral("74h  0061F621"));
    lines[29].replace(5, 8, QLatin1String(c.edited));
    form_->Log_Memo()->SetLines(lines);
    Click("Write_To_EEPROM_Button");
    EXPECT_TRUE(DiagLog().contains(QStringLiteral("EEPROM 74h: 0061F621 -> %1").arg(QLatin1String(c.edited)))) << c.sim;
    EXPECT_EQ(DiagLog().last(), c.verdict) << DiagLog().join('\n').toStdString();
    EXPECT_EQ(form_->Status(), c.verdict);
    EXPECT_EQ(kv6420_sim_eeprom_word(1, 59), c.low_word) << c.sim;
    // 9052h has bit 0 clear, so on the stuck card it would come out as 9053h if it were
    // programmed. This shows that neither the write nor the restore touched a dword that had not
    // changed.
    EXPECT_EQ(kv6420_sim_eeprom_word(1, 0), 0x9052) << c.sim;  // the identifier never moved
    // The backup beside temp.txt holds the EEPROM as it was.
    const QStringList backups = QDir(dir_.path()).entryList({QStringLiteral("temp.backup-*.txt")});
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(Read(Path(backups[0].toLatin1().constData())).contains("74h  0061F621"));
    // The next case runs in the same directory and again expects exactly one backup.
    QFile::remove(Path(backups[0].toLatin1().constData()));
    form_->close();
    form_.reset();
  }
}

// A write-back a killed process left between the halves of dword 6Ch (the
// card's EEPROM kept in a file, the write's record in the state directory):
// the window's start-up names the dword and the backup.
TEST_F(DiagTest, StartUpNamesAnInterruptedEepromWrite) {
  // The simulator is set up without a window first, just to learn the factory contents from which
  // the interrupted state is made.
  ASSERT_EQ(kv6420_sim_configure("cards=1"), 0);
  kv6420::core::EepromDwords before{};
  QStringList words;
  // The EEPROM file holds one word a line, as four hex digits.
  for (int k = 0; k < 64; ++k) words << QStringLiteral("%1").arg(kv6420_sim_eeprom_word(1, k), 4, 16, QLatin1Char('0'));
  for (int k = 0; k < 32; ++k) before[k] = kv6420_sim_eeprom_word(1, 2 * k) << 16 | kv6420_sim_eeprom_word(1, 2 * k + 1);
  kv6420::core::EepromDwords image = before;
  // Every bit is flipped so that both halves differ from the old ones; otherwise a half-written
  // dword could equal the old or the new value. Dword 27 is 27 * 4 = 6Ch, and its low half is word
  // 2 * 27 + 1 = 55.
  image[27] = ~before[27];
  words[55] = QStringLiteral("%1").arg(image[27] & 0xFFFF, 4, 16, QLatin1Char('0'));  // the low half written
  WriteBytes(Path("card.eeprom"), (words.join('\n') + '\n').toLatin1());
  // Set before the record is written and kept until the window has started, so both use the same
  // state directory and the user's own stays out of it.
  qputenv("XDG_STATE_HOME", Path("state").toLocal8Bit());
  kv6420::core::RecordEepromWrite(kv6420::core::NativePath(Path("card.backup.txt")), before, image);
  Start(("cards=1,eeprom=" + Path("card.eeprom")).toStdString());
  qunsetenv("XDG_STATE_HOME");
  // The value expected has the old high half and the new low half: an old 12345678 with the new
  // EDCBA987 would read 1234A987.
  const QString said = QStringLiteral("Card 1: an EEPROM write was interrupted: dword 6Ch reads %1, neither the old %2 nor the new %3")
                           .arg(kv6420::core::Hex8((before[27] & 0xFFFF0000u) | (image[27] & 0xFFFF)),
                                kv6420::core::Hex8(before[27]), kv6420::core::Hex8(image[27]));
  const QStringList log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(said); }))
      << log.join('\n').toStdString();
  EXPECT_TRUE(form_->Status().contains(QStringLiteral("kv6420ctl eeprom restore ") + Path("card.backup.txt")))
      << form_->Status().toStdString();
}

TEST_F(DiagTest, EepromFileIsWrittenByLinePositionInAnyCase) {
  Start();
  QByteArray text;
  for (int k = 0; k < 32; ++k) {
    // Only dword 29 gets a new value; the others repeat what the card holds.
    const uint32_t value = k == 29 ? 0x00ABCDEFu : (uint32_t{kv6420_sim_eeprom_word(1, 2 * k)} << 16) | kv6420_sim_eeprom_word(1, 2 * k + 1);
    // "zzh" is no offset, so the row's position alone can tell which dword it is: row 29 must
    // reach words 58 and 59. The value still starts at column 5, and its digits are in lower case.
    text += ("zzh  " + Hex8(value).toLower() + "   whatever\r\n").toLatin1();
  }
  Write(Path("edited.txt"), text);
  next_file_ = Path("edited.txt");
  Click("Load_EEPROM_File_Button");
  Click("Write_To_EEPROM_Button");
  EXPECT_EQ(kv6420_sim_eeprom_word(1, 58), 0x00AB);
  EXPECT_EQ(kv6420_sim_eeprom_word(1, 59), 0xCDEF);
}

TEST_F(DiagTest, ALogThatIsNoCompleteImageWritesNothing) {
  Start();
  const auto factory = Eeprom();
  Click("Read_EEPROM_Button");
  // The extra line is read as a value like the others and fails to parse, which refuses the whole
  // log, although the 32 lines before it are good.
  form_->Log_Memo()->Append(QStringLiteral("checked by J. on Monday"));  // a 33rd line
  Click("Write_To_EEPROM_Button");
  ASSERT_EQ(errors_.size(), 1);
  EXPECT_TRUE(errors_[0].endsWith(QStringLiteral("is not a valid integer value")));
  EXPECT_EQ(Caption("Write_To_EEPROM_Button"), QStringLiteral("Write_To_EEPROM"));
  Click("Clear_Screen_Button");
  Click("Write_To_EEPROM_Button");  // empty log
  // With no text at all, what is left to parse is the bare prefix.
  EXPECT_EQ(errors_.last(), QStringLiteral("'0x' is not a valid integer value"));
  Click("Read_EEPROM_Button");
  // These 20 lines all parse, so no number error can stop them: the log has to be refused for
  // being too short.
  form_->Log_Memo()->SetLines(DiagLog().mid(0, 20));  // 20 good lines
  // Recording starts after the EEPROM was read, so an empty trace means that the refusal came
  // before the first bus access.
  kv6420_sim_record(1);
  Click("Write_To_EEPROM_Button");
  EXPECT_EQ(kv6420_sim_trace_size(), 0u);
  EXPECT_EQ(Eeprom(), factory);
  EXPECT_TRUE(form_->Status().contains(QStringLiteral("not written")));
}

TEST_F(DiagTest, MemoryTestsCountStuckBits) {
  Start("cards=1,stuck=7:0:1");
  // The count is measured here and not written down as a constant, so the test compares the window
  // with the library and does not depend on how the library counts.
  const int32_t once = [] {
    // What one run counts on this card, straight from the library.
    return MemTest(1);
  }();
  // With no errors the comparisons below would prove nothing.
  ASSERT_GT(once, 0);
  Click("MemTestButton");
  EXPECT_EQ(Log().mid(Log().size() - 3), (QStringList{"", "Running Memory Test ...", QStringLiteral("Memory Errors = %1").arg(once)}));
  Click("MemTestButton10x");
  EXPECT_EQ(Log().mid(Log().size() - 3),
            (QStringList{"", "Running Memory Test 10x ...", QStringLiteral("Memory Errors = %1").arg(10 * once)}));
  // The pattern buttons are created disabled, their handlers bound all the same.
  auto* zeros = Find<QAbstractButton>("Zeros_BitBtn");
  EXPECT_FALSE(zeros->isEnabled());
  // Enabled by hand, as a disabled button ignores clicks and its handler would not run.
  zeros->setEnabled(true);
  Click("Zeros_BitBtn");
  EXPECT_EQ(Log().mid(Log().size() - 2), (QStringList{"Running Zeros() Memory Test ...", "No Zeros() Errors Detected."}));
  auto* place = Find<QAbstractButton>("PlacePointButton");
  place->setEnabled(true);
  Click("PlacePointButton");
  EXPECT_EQ(Log().last(), QStringLiteral("PlacePoint() Memory Errors = 1"));
}

TEST_F(DiagTest, DisplayAfterClearMem) {
  Start();
  // Word 1023 is the last one shown, as 64 rows of 16 words end there. A clear that did nothing or
  // stopped short would leave BEEF in the last row.
  kv6420_sim_set_memory(1, 1023, 0xBEEF);
  Click("ClearMem");
  EXPECT_EQ(Log().mid(Log().size() - 3), (QStringList{"", "Clearing Memory ...", "DONE!"}));
  Click("ClearLog");
  EXPECT_TRUE(Log().isEmpty());
  Click("DisplayMem");
  const QStringList log = Log();
  // Three lines come before the 64 rows. Each row starts with the address of its first word in
  // four hex digits, so row 63 starts with 03F0.
  ASSERT_EQ(log.size(), 67);
  EXPECT_EQ(log[1], QLatin1String(kv6420::core::kMemoryHeader1));
  for (int r = 0; r < 64; ++r)
    EXPECT_EQ(log[3 + r], QStringLiteral("%1").arg(16 * r, 4, 16, QLatin1Char('0')).toUpper() + QString(" 0000").repeated(16));
}

// The top four bits of a memory word, which lie above the 12-bit sample and hold the sequencing
// bits.
uint32_t Nib(uint32_t word) { return kv6420_sim_memory(1, word) >> 12; }

// The three buttons run one after another on the same card, so each also has to replace the clock,
// mode and trigger bits the one before it set.
TEST_F(DiagTest, FixedSetUpsProgramCardOne) {
  Start();
  Click("Test");
  EXPECT_EQ(Nib(28688), 0x4u);
  EXPECT_EQ(kv6420_sim_memory(1, 57552), 0xC7FF);
  // Data starts at word 64 in rows of 16 words, and a row holds two samples of each channel,
  // channel 1 at columns 11 and 3. Sample 2 is therefore in the second row, at 64 + 16 + 11 = 91.
  // Its value is 2047 - 1447.4 = 599.6, rounded up to 600.
  EXPECT_EQ(kv6420_sim_memory(1, 64 + 16 + 11), 600);  // A[2] = ceil(2047 - 2047 cos(pi / 4))
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x8FC0, 0x8400);    // external trigger; 300 MHz selected nothing
  // Bit 12 of this register is set while the card runs.
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x1000, 0x1000);

  Click("Test2");
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x8FC0, 0x0040);  // 75 MHz, mode 1
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x1000, 0x1000);
  // 384 rows of 8 words make L = 3072, so the data of segment 0 ends at word 3136. The next
  // segment begins at L + 128 = 3200, and the same sample lies there at the same distance, 64 + 16
  // + 11, from its start.
  const uint32_t L = 8 * 384, data_end = 64 + L;
  EXPECT_EQ(Nib(data_end - 48 + 5), 2u);          // segment 0 repeats twice
  EXPECT_EQ(kv6420_sim_memory(1, 64 + 16 + 11), 31);
  EXPECT_EQ(kv6420_sim_memory(1, L + 128 + 64 + 16 + 11), 3);
  EXPECT_EQ(kv6420_sim_memory(1, 0), 0);

  // A mark that is neither zero nor left by the earlier buttons tells the channels Test3 writes
  // from those it leaves alone. Columns 11, 8 and 15 are channels 1, 4 and 5.
  for (uint32_t w : {64u + 16 + 11, 64u + 16 + 8, 64u + 16 + 15}) kv6420_sim_set_memory(1, w, 0x0ABC);
  // Filled with a value other than zero, so the zero found near the buffer's end below must come
  // from the button.
  std::fill(form_->session().SampleBuffer.begin(), form_->session().SampleBuffer.end(), 4000);
  Click("Test3_BitBtn");
  EXPECT_EQ(kv6420_sim_memory(1, 64 + 16 + 11), 0);       // channel 1: zeros
  EXPECT_EQ(kv6420_sim_memory(1, 64 + 16 + 8), 0);        // channel 4 (mask 8)
  EXPECT_EQ(kv6420_sim_memory(1, 64 + 16 + 15), 0x0ABC);  // channel 5 untouched
  EXPECT_EQ(form_->session().SampleBuffer[1048574], 0);
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x8FC0, 0x0400);
}

TEST_F(DiagTest, BusEnableAndRamOffset) {
  Start();
  Click("PCI_Enable_CheckBox");
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x4000, 0x4000);
  Click("PCI_Enable_CheckBox");
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x4000, 0);
  Pick("RAM_Offset_ComboBox", 5);
  // The offset sits in bits 9 to 11: 5 << 9 = 0A00h.
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x0E00, 0x0A00);
  Type("RAM_Offset_ComboBox", QStringLiteral("3x"));  // FFFFh: refused by the library
  // Still the 5 from before: the refused text has not changed the register.
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x0E00, 0x0A00);
}

}  // namespace
