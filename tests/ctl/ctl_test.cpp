// kv6420ctl run as a script would run it, on simulated cards whose EEPROM is
// kept in a file between runs; results are checked on the card's EEPROM file
// and memory, not only in the messages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/listings.h"
#include "core/session.h"
#include "core/waveform.h"
#include "test_files.h"
#include "kv6420_sim.h"
#include "sox_files.h"

namespace {

// One finished run of the program. Messages and results are kept apart in err and out, so that a
// test can demand an exact result while searching the messages for a phrase.
struct Result {
  int code;
  QString out, err;
};

class CtlTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so no test works with an empty
  // directory path.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
  QString EepromPath() const { return Path("card.eeprom"); }

  Result Run(const QStringList& args, const QString& sim = QStringLiteral("cards=2")) { return RunWith(args, {}, sim); }
  // With the fault shim preloaded and these KV6420_FAULT_* settings.
  Result RunWith(const QStringList& args, const QStringList& faults, const QString& sim = QStringLiteral("cards=2")) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
    env.insert(QStringLiteral("KV6420_SIM"), sim + QStringLiteral(",eeprom=") + EepromPath());
    // The records of EEPROM writes in progress stay with this test's cards.
    env.insert(QStringLiteral("XDG_STATE_HOME"), Path("state"));
    if (!faults.isEmpty()) {
      env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV6420_FAULT_SHIM));
      // The shim comes before a sanitizer's runtime in a sanitized build.
      env.insert(QStringLiteral("ASAN_OPTIONS"),
                 env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
      for (const QString& f : faults) env.insert(f.section(QLatin1Char('='), 0, 0), f.section(QLatin1Char('='), 1));
    }
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KV6420CTL_PATH), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()), QString::fromLocal8Bit(p.readAllStandardError())};
  }
  static QByteArray Read(const QString& path) { return ReadBytes(path); }
  static void Write(const QString& path, const QByteArray& bytes) { WriteBytes(path, bytes); }
  // The factory EEPROM listing of card 1, as the tester lists it.
  QStringList FactoryListing() {
    EXPECT_EQ(kv6420_sim_configure("cards=1"), 0);
    return kv6420::core::EepromListing([](uint32_t offset) {
      return (uint32_t{kv6420_sim_eeprom_word(1, offset / 2)} << 16) | kv6420_sim_eeprom_word(1, offset / 2 + 1);
    });
  }
  // Every name in the test's directory, hidden ones included, but for the
  // card file's lock, which stays once a card was opened.
  QStringList Names() const {
    QStringList names = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    names.removeAll(QStringLiteral("card.eeprom.lock"));
    return names;
  }
  static mode_t Mode(const QString& path) {
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The card's EEPROM saved to eeprom.txt, with one row's text replaced.
  QString Listing(const char* from = nullptr, const char* to = nullptr) {
    const QString file = Path("eeprom.txt");
    EXPECT_EQ(Run({"eeprom", "save", file}).code, 0);
    if (from != nullptr) {
      QByteArray text = Read(file);
      EXPECT_TRUE(text.contains(from));
      text.replace(from, to);
      Write(file, text);
    }
    return file;
  }
  QTemporaryDir dir_;
};

TEST_F(CtlTest, ListsTheCardsAndTheirListings) {
  Result r = Run({"list"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QStringLiteral("1  10B5:9052  serial 6420001\n2  10B5:9052  serial 6420002\n"));
  r = Run({"regs", "eeprom"});
  EXPECT_EQ(r.out.split('\n', Qt::SkipEmptyParts), FactoryListing());
  r = Run({"regs", "config"});
  // The 64 bytes of a PCI configuration header make 16 rows of one dword. In the first, the high
  // half 9052 is the device and the low half 10B5 the vendor, the reverse of the order in which
  // list prints them.
  EXPECT_EQ(r.out.split('\n', Qt::SkipEmptyParts).size(), 16);
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("00h  905210B5   Device ID|Vendor ID")));
  EXPECT_EQ(Run({"list"}, QStringLiteral("cards=0")).code, 3);
}

TEST_F(CtlTest, SavedEepromWrittenBackChangesNothing) {
  const QString file = Path("eeprom.txt");
  ASSERT_EQ(Run({"eeprom", "save", file}).code, 0);
  // Compares the bytes of the saved file with the rows built in this process, so both the values
  // and the line layout are checked.
  EXPECT_EQ(Read(file), kv6420::core::FileText(FactoryListing()));
  const Result r = Run({"eeprom", "write", file});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QString());  // no dword changes
  // The simulator creates the card file when a word is programmed, so its absence is stronger
  // evidence than the empty output: even rewriting the same values would show.
  EXPECT_FALSE(QFile::exists(EepromPath()));  // the chip programmed nothing
}

TEST_F(CtlTest, WritesOnlyTheChangedDwordsAndVerifies) {
  const QString file = Path("eeprom.txt");
  ASSERT_EQ(Run({"eeprom", "save", file}).code, 0);
  QByteArray text = Read(file);
  // Changes one row of the 32, so the expected output is a single line and a tool that rewrote
  // unchanged rows would print more.
  text.replace("74h  0061F621", "74h  00C0FFEE");
  Write(file, text);
  const Result r = Run({"eeprom", "write", file});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QStringLiteral("74h: 0061F621 -> 00C0FFEE\n"));
  EXPECT_TRUE(Run({"regs", "eeprom"}).out.contains(QStringLiteral("74h  00C0FFEE")));
  // The card file has one 16-bit word to a line, high half first, so the dword 00C0FFEE appears as
  // two neighbouring lines.
  EXPECT_TRUE(Read(EepromPath()).contains("00C0\nFFEE\n"));
  // The backup's name goes to stderr, which leaves stdout to the list of changed dwords.
  EXPECT_TRUE(r.err.contains(QStringLiteral("eeprom.backup-")));
}

TEST_F(CtlTest, RefusedFilesLeaveTheEepromUntouched) {
  const QString good = Path("eeprom.txt");
  ASSERT_EQ(Run({"eeprom", "save", good}).code, 0);
  const QList<QByteArray> lines = Read(good).split('\n');
  struct Case {
    const char* name;
    QByteArray text;
    const char* reason;
  };
  QByteArray twenty, bad_hex = Read(good), other_id = Read(good);
  for (int i = 0; i < 20; ++i) twenty += lines[i] + '\n';
  // Puts an X among the hex digits of the third row. The message quotes the value with the 0x
  // prefix that the reader puts in front.
  bad_hex.replace("08h  642010B5", "08h  6420X0B5");
  other_id.replace("00h  905210B5", "00h  03131197");
  const Case cases[] = {{"twenty", twenty, "line 21: the file ends after 20 of 32 rows"},
                        {"badhex", bad_hex, "line 3: '0x6420X0B5' is not a valid integer value"},
                        {"otherid", other_id, "identifier 03131197 is not the card's 905210B5"}};
  // The cases share one card file path, so a refusal that programmed something would also fail the
  // cases after it. The forced write has to come after this loop because it creates that file.
  for (const Case& c : cases) {
    const QString file = Path(c.name);
    Write(file, c.text);
    const Result r = Run({"eeprom", "write", file});
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_TRUE(r.err.contains(QLatin1String(c.reason))) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(EepromPath())) << c.name;  // nothing was programmed
  }
  // --force writes another card's identifier.
  const Result forced = Run({"eeprom", "write", Path("otherid"), "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err.toStdString();
  EXPECT_TRUE(Read(EepromPath()).startsWith("# KV6420 simulated EEPROM, 64 words\n0313\n1197\n"));
}

TEST_F(CtlTest, FailedVerifyRestoresTheBackup) {
  const QString file = Path("eeprom.txt");
  ASSERT_EQ(Run({"eeprom", "save", file}).code, 0);
  QByteArray text = Read(file);
  // Clearing bit 0 turns F621 into F620, and the worn cell gives F621 back, so the verify fails.
  // The old value has that bit set, which is why the backup can be restored even on the worn cell.
  text.replace("74h  0061F621", "74h  0061F620");  // bit 0 of this cell is worn to 1
  Write(file, text);
  const Result r = Run({"eeprom", "write", file}, QStringLiteral("cards=1,eepromstuck=0:1"));
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.err.contains(QStringLiteral("the backup was written back"))) << r.err.toStdString();
  // Read without the eepromstuck setting, so the row shows what the card file holds and not what
  // the worn bit makes of it.
  EXPECT_TRUE(Run({"regs", "eeprom"}).out.contains(QStringLiteral("74h  0061F621")));
}

TEST_F(CtlTest, LoadLandsSamplesInTheChannelLanes) {
  const QString wave = Path("wave.txt");
  QByteArray text;
  for (int i = 0; i < 64; ++i) text += QByteArray::number(100 + i) + "\n";
  Write(wave, text);
  // Channel 3: sample 2k in word 9 of row k, sample 2k+1 in word 1.
  const Result r = Run({"load", wave, "--channel", "3", "then", "peek", "73", "1", "then", "peek", "65", "1", "then",
                        "peek", "89", "1", "then", "peek", "75", "1"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  // Word 11 of the first data row carries the second marker nibble: marked
  // by default, as the tester and every other front end mark it.
  EXPECT_EQ(r.out, QStringLiteral("000049 0064\n000041 0065\n000059 0066\n00004B F000\n"));
  EXPECT_EQ(Run({"load", wave, "--channel", "3", "--no-marker", "then", "peek", "75", "1"}).out,
            QStringLiteral("00004B 0000\n"));
  // The tester's MAKE on channel 1: samples 0, 40, 156 ...
  const Result sine = Run({"sine", "--divisor", "32", "--length", "32768", "then", "peek", "75", "1", "then", "peek",
                           "67", "1", "then", "peek", "91", "1"});
  EXPECT_EQ(sine.out, QStringLiteral("00004B F000\n000043 F028\n00005B 009C\n"));
}

// WAV (made by sox) and CSV files: file channel k on card channel k, scaled
// from signed full scale, or kept with --raw; a one-channel file on --channel.
TEST_F(CtlTest, LoadsWavAndCsvIntoTheirLanes) {
  SoxFiles sox;
  std::vector<double> samples;  // frame i of channel c: ((c + 1) * 100 + i) * 16
  // The frame loop is outside the channel loop because WAV samples are interleaved. The factor 16
  // takes a 12-bit step to 16-bit full scale, so dividing by it and adding the midscale 2048 gives
  // the expected code.
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 4; ++c) samples.push_back(((c + 1) * 100 + i) * 16);
  const QString four = QString::fromStdString(sox.Wav("four", kS16, 4, samples, 75000000));
  const QString csv = Path("codes.csv");
  // The first line is a heading and takes no sample's place: 10 is sample 0. Eight values follow,
  // the fewest a load accepts without --force.
  Write(csv, "level\n10\n20\n30\n40\n50\n60\n70\n80\n");
  struct Case {
    QStringList args;
    QString out;  // peeks
  };
  // Expected codes in hex: 2048 + 400 = 2448 is 0990h, and 2048 + 201 = 2249 is 08C9h. With --raw
  // the CSV values 10 and 20 stay as they are, 000Ah and 0014h.
  const Case cases[] = {
      // Channel 4's sample 0 in word 8 of row 0 (word 72), channel 2's sample 1 in word 2 (66): 2048 + 400, 2048 + 201.
      {{"load", four, "then", "peek", "72", "then", "peek", "66"}, "000048 0990\n000042 08C9\n"},
      // Channel 5: sample 0 in word 15 (79), sample 1 in word 7 (71).
      {{"load", csv, "--raw", "--channel", "5", "then", "peek", "79", "then", "peek", "71"}, "00004F 000A\n000047 0014\n"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
  }
  // What the files' own rules refuse, before any card is opened.
  const QString mono = QString::fromStdString(sox.Wav("mono", kS16, 1, std::vector<double>(16, 0)));
  // wave.txt does not exist in this test, so its case also shows that --raw is refused before the
  // file is missed. In the last case frame 1 holds 1600, 3200, 4800 and 6400: channel 3 is the
  // first above 4095 and is the one named.
  const struct {
    QStringList args;
    const char* error;
  } refused[] = {
      {{"load", mono, "--channel", "9"}, "channel: 9 is not 1 to 8"},
      {{"load", four, "--channel", "2"}, "its 4 channels go to card channels 1 to 4; --channel is for one-channel files"},
      {{"load", Path("wave.txt"), "--raw", "--channel", "1"}, "--raw is for WAV and CSV files"},
      {{"load", four, "--raw"}, "frame 1, channel 3: raw sample 4800 lies outside 0..4095; nothing written"},
  };
  for (const auto& c : refused) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.join(' ').toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(c.error))) << r.err.toStdString();
  }
  // load takes channel 1 when none is named, as sine does.
  EXPECT_EQ(Run({"load", mono}).code, 0);
}

// A truncated WAV, a CSV with a text cell and a file over the limit are
// refused with their reason, and nothing reaches the card.
TEST_F(CtlTest, RefusedDataFilesWriteNothing) {
  SoxFiles sox;
  const std::string whole = sox.Wav("whole", kS16, 2, std::vector<double>(2 * 512, 100));
  QByteArray bytes = Read(QString::fromStdString(whole));
  const QString cut = Path("cut.wav");
  // The 512 frames of two 16-bit channels take 2048 bytes. Cutting 1000 leaves 1048, and at 4
  // bytes a frame that is 262 whole frames, the count in the message.
  Write(cut, bytes.left(bytes.size() - 1000));
  const QString cell = Path("cell.csv");
  Write(cell, "a;b\n0,5;0,25\n0,5;n/a\n");
  // One frame more than the limit of 1048448.
  const QString over = QString::fromStdString(sox.SilentWav("over", 1048449));
  const QString trace = Path("bus.txt");
  const struct {
    QString path;
    const char* reason;
  } cases[] = {
      {cut, "truncated: the header declares 512 frames, the file holds 262 (a file written to a pipe has no true "
            "length: rewrite it with sox IN.wav OUT.wav)"},
      {cell, "line 3, column 2: 'n/a' is not a number"},
      {over, "1048449 frames; one segment holds at most 1048448 samples per channel"},
  };
  for (const auto& c : cases) {
    const Result r = Run({"load", c.path, "--channel", "1"}, QStringLiteral("cards=2,trace=") + trace);
    EXPECT_EQ(r.code, 2) << c.path.toStdString();
    // Compares the whole of stderr, so a second message or a missing "nothing written" fails too.
    EXPECT_EQ(r.err.toStdString(),
              QStringLiteral("kv6420ctl: %1: %2; nothing written\n").arg(c.path, QLatin1String(c.reason)).toStdString());
    EXPECT_FALSE(Read(trace).contains(" W16 2 ")) << c.path.toStdString();
  }
}

TEST_F(CtlTest, MemtestAndBadInputHaveTheirExitCodes) {
  // The stuck setting reads as word, bit, value: bit 0 of word 7 stays 1, and the memory test
  // reports that with exit code 1.
  Result r = Run({"memtest"}, QStringLiteral("cards=1,stuck=7:0:1"));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("Memory Errors = ")));
  EXPECT_EQ(Run({"memtest"}).code, 0);
  EXPECT_EQ(Run({"atten", "64", "--channel", "1"}).code, 2);
  EXPECT_EQ(Run({"frobnicate"}).code, 2);
  // Card 5 is refused as a number, with the code for bad input. Card 3 is a possible number but
  // two cards are present, so it gets the same code as finding no card. A card that is there but
  // will not open gives 4.
  EXPECT_EQ(Run({"--card", "5", "stop"}).code, 2);
  EXPECT_EQ(Run({"--card", "3", "stop"}).code, 3);
  r = Run({"stop"}, QStringLiteral("cards=2,openfail=1"));
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.contains(QStringLiteral("openfail"))) << r.err.toStdString();
  EXPECT_EQ(Run({"stop"}, QStringLiteral("cards=2,driver=down")).code, 4);
  // The memory has 2^24 = 16777216 words, so this is the first address past the end.
  EXPECT_EQ(Run({"peek", "16777216"}).code, 2);
  EXPECT_EQ(Run({"--help"}).code, 0);
  EXPECT_EQ(Run({"eeprom", "write", Path("missing.txt")}).code, 2);
}

// ---- nothing lost, nothing false

TEST_F(CtlTest, SaveOnAFailingDiskKeepsTheOldFileAndFails) {
  const QString file = Path("eeprom.txt");
  Write(file, "the listing of last week\r\n");
  const QString dir = dir_.path();
  // A save can fail while writing the new content or while renaming it into place. The part after
  // the colon limits the fault to paths containing it, here the test's directory.
  for (const QString& fault : {QStringLiteral("KV6420_FAULT_WRITE=ENOSPC:") + dir,
                               QStringLiteral("KV6420_FAULT_RENAME=EROFS:") + dir}) {
    const Result r = RunWith({"eeprom", "save", file}, {fault});
    EXPECT_EQ(r.code, 2) << fault.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("eeprom.txt"))) << r.err.toStdString();
    // The old text ends in CR LF, unlike a listing, so a file that was rewritten or truncated
    // cannot pass as the old one.
    EXPECT_EQ(Read(file), QByteArray("the listing of last week\r\n")) << fault.toStdString();
  }
  // A temporary file from either failed save would be listed here.
  EXPECT_EQ(Names(), QStringList{QStringLiteral("eeprom.txt")});
}

TEST_F(CtlTest, BackupThatCannotBeSavedStopsTheEepromWrite) {
  const QString file = Listing("74h  0061F621", "74h  00C0FFEE");
  // The fault strikes paths containing ".backup-", so writing the card file would still work. That
  // it is absent shows the backup comes first and its failure ends the command.
  const Result r = RunWith({"eeprom", "write", file}, {QStringLiteral("KV6420_FAULT_WRITE=ENOSPC:.backup-")});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("No space left on device"))) << r.err.toStdString();
  EXPECT_FALSE(QFile::exists(EepromPath()));  // the chip programmed nothing
  // The half-written backup must not stay, since it could be taken for a complete one.
  EXPECT_EQ(Names(), QStringList{QStringLiteral("eeprom.txt")});
}

TEST_F(CtlTest, AnEepromWordTheCardFileCannotKeepIsReported) {
  // The card file exists (one write went through), then its disk fills up.
  const QString file = Listing("74h  0061F621", "74h  00C0FFEE");
  ASSERT_EQ(Run({"eeprom", "write", file}).code, 0);
  const QByteArray kept = Read(EepromPath());
  // The row now holds the value written above, so that is the text to look for. The new value must
  // differ from it, or the write would have nothing to program.
  Write(file, Read(file).replace("74h  00C0FFEE", "74h  00BADBAD"));
  const Result r = RunWith({"eeprom", "write", file}, {QStringLiteral("KV6420_FAULT_WRITE=ENOSPC:card.eeprom")});
  EXPECT_EQ(r.code, 5) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("cannot be saved"))) << r.err.toStdString();
  // The card file must be the old one byte for byte, not cut short by the full disk; the run after
  // it shows that it can still be read.
  EXPECT_EQ(Read(EepromPath()), kept);
  EXPECT_TRUE(Run({"regs", "eeprom"}).out.contains(QStringLiteral("74h  00C0FFEE")));
}

TEST_F(CtlTest, TheCardFileKeepsItsModeAndIgnoresAPlantedLink) {
  const QString file = Listing("74h  0061F621", "74h  00C0FFEE");
  const QString victim = Path("victim");
  Write(victim, "not an EEPROM");
  // The link has the name card.eeprom.new. Opening that name for writing would follow the link and
  // replace the contents of victim.
  ASSERT_TRUE(QFile::link(victim, EepromPath() + QStringLiteral(".new")));
  ASSERT_EQ(Run({"eeprom", "write", file}).code, 0);
  EXPECT_EQ(Read(victim), QByteArray("not an EEPROM"));
  EXPECT_TRUE(Read(EepromPath()).contains("00C0\nFFEE\n"));
  // Set after the first write so that the second has a mode to carry over. A replacement created
  // with default permissions would commonly be 0644.
  chmod(QFile::encodeName(EepromPath()).constData(), 0600);
  // A different value is needed: an unchanged listing programs nothing, and the card file would
  // not be replaced at all.
  Write(file, Read(file).replace("74h  00C0FFEE", "74h  00BADBAD"));
  ASSERT_EQ(Run({"eeprom", "write", file}).code, 0);
  EXPECT_EQ(Mode(EepromPath()), 0600u);
}

TEST_F(CtlTest, RefusedInputChangesNothingAndSaysWhy) {
  const QString good = Listing();
  QByteArray swapped;
  QList<QByteArray> lines = Read(good).split('\n');
  std::swap(lines[4], lines[5]);  // rows 10h and 14h
  swapped = lines.join('\n');
  QByteArray nul = Read(good);
  // Skips the five characters of "08h  " and four hex digits, then overwrites the fifth digit.
  // What precedes the NUL, 6420, is a valid number by itself, so a reader that stopped at the NUL
  // would accept a wrong value.
  nul[nul.indexOf("08h  ") + 5 + 4] = '\0';  // inside row 08h's value
  Write(Path("swapped.txt"), swapped);
  Write(Path("nul.txt"), nul);
  struct Case {
    QStringList args;
    const char* says;
  };
  // Several cases put a sound step before a faulty one, or after it, to show that the whole
  // command line and its files are checked before the first step runs. /dev/zero has no end, so
  // those cases finish because reading stops at the size limit.
  const Case cases[] = {
      {{"eeprom", "write", Path("swapped.txt")}, "line 5: row '14h' where row 10h belongs"},
      {{"eeprom", "write", Path("nul.txt")}, "line 3: '0x6420\\x00"},
      {{"eeprom", "write", good, "then", "peek", "99999999"}, "memory word: 99999999 is not 0 to 16777215"},
      {{"poke", "0", "1", "then", "eeprom", "write", Path("swapped.txt")}, "row '14h'"},
      {{"eeprom", "write", good, "then", "load", Path("missing.txt"), "--channel", "1"}, "missing.txt"},
      {{"eeprom", "write", "/dev/zero"}, "longer than 65536 bytes"},
      {{"load", "/dev/zero", "--channel", "1"}, "longer than 67108864 bytes"},
      {{"peek", "0x"}, "'0x' is not a number"},
  };
  // The table holds the file's name, not its text, so it can be changed after the table is built.
  // Without this change the listing would equal the card, and a write that ran too early would
  // leave no trace.
  Write(good, Read(good).replace("74h  0061F621", "74h  00C0FFEE"));  // a write that would program
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.join(' ').toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
    EXPECT_EQ(r.out, QString()) << c.args.join(' ').toStdString();
    EXPECT_FALSE(QFile::exists(EepromPath())) << c.args.join(' ').toStdString();
  }
}

TEST_F(CtlTest, NumbersWithLeadingZerosAreDecimal) {
  // Read as octal, 010 would be word 8; the peek at word 10 (00000Ah) finds the value, so it was
  // decimal. The 0x prefix still means hex.
  EXPECT_EQ(Run({"poke", "010", "0x0101", "then", "peek", "10"}).out, QStringLiteral("00000A 0101\n"));
  const Result clock = Run({"clock", "0150000000"});
  EXPECT_EQ(clock.code, 0);
  EXPECT_EQ(clock.err, QString());  // 150,000,000 Hz is a card clock
  // Ten lines, one for a card; octal would give eight.
  EXPECT_EQ(Run({"list"}, QStringLiteral("cards=010")).out.count(QLatin1Char('\n')), 10);
}

// One text file and the words that must be reported for it; name becomes the test's suffix and so
// has to be made of letters, digits or underscores.
struct LoadCase {
  const char* name;
  QByteArray text;
  const char* says;  // on stderr
};

// Joins the parameter to the fixture, so a case has its own directory and card file.
class CtlLoad : public CtlTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(CtlLoad, SaysWhereReadingStoppedAndStrictRefuses) {
  const QString wave = Path("wave.txt");
  Write(wave, GetParam().text);
  // Every case plays nothing (fewer than 8 values): refused unless forced.
  Result r = Run({"load", wave, "--channel", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QLatin1String(GetParam().says))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QLatin1String("is not 8 to 2097136 samples"))) << r.err.toStdString();
  // With --force the short load goes through, but the place where reading stopped must still be
  // reported.
  r = Run({"load", wave, "--channel", "1", "--force"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.contains(QLatin1String(GetParam().says))) << r.err.toStdString();
  // The poke and the peek surround the load so that a check made too late would show: the peek
  // would print a line on stdout.
  r = Run({"poke", "75", "9", "then", "load", wave, "--channel", "1", "--strict", "then", "peek", "75"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QLatin1String(GetParam().says))) << r.err.toStdString();
  EXPECT_EQ(r.out, QString());  // not even the steps before ran
}

INSTANTIATE_TEST_SUITE_P(
    Files, CtlLoad,
    ::testing::Values(LoadCase{"bom", QByteArray("\xEF\xBB\xBF" "1 2 3\n"),
                               "read 0 values; stopped at line 1, column 1 (byte 0)"},
                      LoadCase{"nul", QByteArray("1 2\n3\0 4\n", 10), "read 3 values; stopped at line 2, column 2 (byte 5)"},
                      LoadCase{"above", QByteArray("1 2\n 3 70000 4\n"),
                               "read 3 values; stopped at line 2, column 4 (byte 7), where no value 0 to 65535 is: '70000"}),
    [](const auto& info) { return std::string(info.param.name); });

// A text file with more values than the sample buffer holds is refused
// whole, not loaded up to the buffer's end with its next value blamed.
TEST_F(CtlTest, TextFileOverTheSampleBufferIsRefused) {
  const QString wave = Path("long.txt");
  Write(wave, QByteArray("5\n").repeated(1048576));
  const Result r = Run({"load", wave, "then", "peek", "75"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QLatin1String("read 1048575 values; the file holds more from line 1048576 on: a waveform "
                                            "text file loads at most 1048575 values (the sample buffer); nothing written")))
      << r.err.toStdString();
  EXPECT_TRUE(r.out.isEmpty()) << "no step ran";
}

TEST_F(CtlTest, CompleteFileLoadsUnderStrict) {
  const QString wave = Path("wave.txt");
  QByteArray text;
  for (int i = 0; i < 64; ++i) text += QByteArray::number(100 + i) + "\r\n";
  Write(wave, text + "\r\n \t\r\n");  // blank lines at the end are no stop
  const Result r = Run({"load", wave, "--channel", "1", "--strict", "then", "peek", "75"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QStringLiteral("00004B F064\n"));  // marked by default
  EXPECT_TRUE(r.err.contains(QStringLiteral("read 64 values\n"))) << r.err.toStdString();
}

// ---- the program in memory

// The special test page's two-segment chain as a raw memory file, written by
// the library on a simulated card in this process.
QByteArray ChainMemory() {
  // Uses the simulator in this process without an EEPROM file, so building the chain leaves the
  // test's card file alone.
  EXPECT_EQ(kv6420_sim_configure("cards=1"), 0);
  kv6420::core::Session session;
  session.TwoSegmentSetUp();
  QByteArray bytes;
  // 57600 words are two segments of 28800, the second starting at word 28800, as the decode test
  // expects.
  for (uint32_t w = 0; w < 57600; ++w) {
    const uint16_t v = kv6420_sim_memory(1, w);
    // Low byte first, the order in which memory files are stored.
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8);
  }
  session.Close(1);
  return bytes;
}

// Parses stdout alone, so a message that strayed into it would break the JSON and fail here. On a
// parse error an empty object is returned, and stderr is shown to explain it.
QJsonObject Json(const Result& r) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << r.err.toStdString();
  return doc.object();
}

TEST_F(CtlTest, DecodeShowsAChainRestoredFromItsMemoryFile) {
  const QString chain = Path("chain.bin");
  Write(chain, ChainMemory());
  Result r = Run({"memory", "load", chain, "then", "decode", "--json", "--to", "65536"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QJsonObject p = Json(r);
  const QJsonArray st = p["stretches"].toArray(), seg = p["segments"].toArray();
  ASSERT_EQ(st.size(), 6);
  EXPECT_EQ(st[1].toObject()["kind"].toString(), QStringLiteral("data"));
  EXPECT_EQ(st[1].toObject()["end_code"].toString(), QStringLiteral("01"));
  EXPECT_EQ(st[1].toObject()["next_block"].toInt(), 451);
  EXPECT_EQ(st[1].toObject()["samples_per_channel"].toInt(), 3584);
  EXPECT_EQ(st[1].toObject()["markers"].toArray()[0].toObject()["row"].toInt(), 64);
  EXPECT_EQ(st[5].toObject()["kind"].toString(), QStringLiteral("trailing"));
  EXPECT_EQ(st[5].toObject()["end_code"].toString(), QStringLiteral("11"));
  EXPECT_EQ(st[5].toObject()["loop_block"].toInt(), 450);
  EXPECT_TRUE(st[0].toObject()["end_code"].isNull());
  ASSERT_EQ(seg.size(), 2);
  EXPECT_EQ(seg[1].toObject()["start"].toInt(), 28800);
  EXPECT_TRUE(seg[1].toObject()["triggered"].toBool());
  // Numbered from 1, as the read-back names them s1, s2.
  EXPECT_EQ(seg[0].toObject()["segment"].toInt(), 1);
  EXPECT_EQ(st[5].toObject()["segment"].toInt(), 2);
  EXPECT_EQ(seg[0].toObject()["next_segment"].toInt(), 2);
  EXPECT_EQ(p["returns_to"].toInt(), 1);
  EXPECT_TRUE(p["findings"].toArray().isEmpty());

  // The second segment on its own: its way back leaves the range, which is noted, not an error.
  r = Run({"memory", "load", chain, "then", "decode", "--json", "--from", "28800", "--to", "57600"});
  const QJsonObject part = Json(r);
  EXPECT_EQ(part["segments"].toArray()[0].toObject()["start"].toInt(), 28800);
  for (const QJsonValue f : part["findings"].toArray()) EXPECT_FALSE(f.toObject()["error"].toBool());

  r = Run({"memory", "load", chain, "then", "decode", "--to", "65536"});
  EXPECT_TRUE(r.out.contains(QStringLiteral("then segment 1 again"))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("Findings: none")));
  EXPECT_EQ(Run({"decode", "--from", "5", "--to", "5"}).code, 2);
}

TEST_F(CtlTest, ExportedLaneLoadsBackUnchanged) {
  const QString a = Path("a.txt"), b = Path("b.txt");
  Result r = Run({"sine", "--divisor", "16", "--length", "4096", "--channel", "5", "then", "export", "--channel", "5", a});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  std::vector<uint16_t> sine(4096);
  kv6420::core::MakeSine(sine.data(), 4096, 16);
  const QList<QByteArray> lines = Read(a).split('\n');
  ASSERT_EQ(lines.size(), 4097);  // a final line break
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(lines[i].trimmed().toInt(), sine[static_cast<size_t>(i)]) << i;
  r = Run({"load", a, "--channel", "2", "--verify", "then", "export", "--channel", "2", b});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Read(b), Read(a));
  // Segments count from 1, as decode lists them.
  r = Run({"load", a, "--channel", "1", "then", "export", "--channel", "1", "--segment", "1", b});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Read(b), Read(a));
  r = Run({"load", a, "--channel", "1", "then", "export", "--channel", "1", "--segment", "2", b});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("no segment 2 (the memory holds 1)"))) << r.err.toStdString();
  r = Run({"export", "--channel", "1", "--segment", "0", b});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("segment '0' is not a number from 1"))) << r.err.toStdString();

  // A segment longer than a WAV or CSV file may hold is not exported as one
  // that load would refuse; as text it still is.
  const QString longest = Path("long.txt");
  Write(longest, QByteArray("7\n").repeated(1048500));
  r = Run({"load", longest, "--channel", "3", "then", "export", "--channel", "3", Path("long.wav")});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("segment 1 holds 1048496 samples a channel; load takes at most 1048448")))
      << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("the last 4 are not played"))) << r.err.toStdString();
  EXPECT_FALSE(QFile::exists(Path("long.wav")));
  EXPECT_EQ(Run({"load", longest, "--channel", "3", "then", "export", "--channel", "3", Path("long2.txt")}).code, 0);
  EXPECT_EQ(Read(Path("long2.txt")).count('\n'), 1048496);

  // As WAV and CSV: what load reads back at full scale is the same lane.
  for (const char* name : {"lane.wav", "lane.csv"}) {
    const QString file = Path(name);
    r = Run({"sine", "--divisor", "16", "--length", "4096", "--channel", "5", "then", "export", "--channel", "5", file});
    ASSERT_EQ(r.code, 0) << name << ": " << r.err.toStdString();
    r = Run({"load", file, "--channel", "2", "--verify", "then", "export", "--channel", "2", b});
    ASSERT_EQ(r.code, 0) << name << ": " << r.err.toStdString();
    EXPECT_EQ(Read(b), Read(a)) << name;
  }
  // sox reads the WAV as a user's tools would: 16-bit, one channel, all samples.
  QProcess sox;
  sox.start(QStringLiteral(SOX_PATH), {QStringLiteral("--i"), Path("lane.wav")});
  ASSERT_TRUE(sox.waitForFinished(30000));
  const QString info = QString::fromLocal8Bit(sox.readAllStandardOutput());
  EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Channels\\s*: 1\\b")))) << info.toStdString();
  EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Sample Rate\\s*: (150000000|1\\.5e\\+08)\\b")))) << info.toStdString();
  EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Precision\\s*: 16-bit")))) << info.toStdString();
  EXPECT_TRUE(info.contains(QStringLiteral("= 4096 samples"))) << info.toStdString();
  r = Run({"export", "--channel", "1", "--rate", "1000", b});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("--rate is for WAV files"))) << r.err.toStdString();
}

TEST_F(CtlTest, SavedMemoryLoadsBackWordForWord) {
  const QString saved = Path("saved.bin"), again = Path("again.bin");
  // The sine's 16384 samples span 131072 words, so word 200000 lies beyond them: the save must
  // copy the range as it is and not just the waveform.
  Result r = Run({"sine", "--divisor", "8", "--length", "16384", "--channel", "3", "--trigger", "--marker", "then", "poke",
                  "200000", "0xBEEF", "then", "memory", "save", saved, "--count", "262144"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QByteArray bytes = Read(saved);
  // Two bytes for a 16-bit word.
  ASSERT_EQ(bytes.size(), 2 * 262144);
  EXPECT_EQ(bytes.mid(2 * 200000, 2), QByteArray("\xEF\xBE"));  // little-endian
  EXPECT_EQ(bytes.mid(0, 2), QByteArray("\xFF\x07"));            // 2047, the lead block
  // A fresh simulated card is a cleared one.
  r = Run({"memory", "load", saved, "then", "memory", "save", again, "--count", "262144"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Read(again), bytes);

  // The file's 262144 words from 16600000 would end at word 16862143, past the last one.
  r = Run({"memory", "load", saved, "--at", "16600000"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("past the memory's last word 16777215"))) << r.err.toStdString();
  // Three bytes are not a whole number of 16-bit words.
  Write(Path("odd.bin"), QByteArray("abc"));
  EXPECT_EQ(Run({"memory", "load", Path("odd.bin")}).code, 2);
}

TEST_F(CtlTest, VerifyCatchesAStuckBitInADownloadedSample) {
  const QStringList sine{"sine", "--divisor", "32", "--length", "32768", "--verify"};
  Result r = Run(sine);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("read back as written"))) << r.err.toStdString();
  // Channel 1's first sample (0) lies in word 75. Compared: lead block,
  // samples, and the six command-row words whose field bits alone are known.
  r = Run(sine, QStringLiteral("cards=1,stuck=75:0:1"));
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.err.contains(QStringLiteral("1 of 32838 words differ; the first at word 75 reads F001, written F000")))
      << r.err.toStdString();

  const QString wave = Path("wave.txt");
  QByteArray text;
  for (int i = 0; i < 64; ++i) text += QByteArray::number(100 + i) + "\n";
  Write(wave, text);
  EXPECT_EQ(Run({"load", wave, "--channel", "1", "--verify"}).code, 0);
  // Sample 2 (102, bit 0 clear) lies in word 91.
  r = Run({"load", wave, "--channel", "1", "--verify"}, QStringLiteral("cards=1,stuck=91:0:1"));
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.err.contains(QStringLiteral("first at word 91"))) << r.err.toStdString();

  // A four-channel WAV: each file channel checked in its own lane. Channel
  // 3's sample 0 (2048 + 300, bit 0 clear) lies in word 64 + 9.
  SoxFiles sox;
  std::vector<double> samples;
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 4; ++c) samples.push_back(((c + 1) * 100 + i) * 16);
  const QString four = QString::fromStdString(sox.Wav("four", kS16, 4, samples));
  r = Run({"load", four, "--verify"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("verify, channel 4: "))) << r.err.toStdString();
  r = Run({"load", four, "--verify"}, QStringLiteral("cards=1,stuck=73:0:1"));
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.err.contains(QStringLiteral("verify, channel 3: 1 of "))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("first at word 73 reads 092D, written 092C"))) << r.err.toStdString();
}

}  // namespace

namespace {

// --cards: the group's start writes come back to back in the bus trace, and
// a group that cannot be is refused before any card is opened.
TEST_F(CtlTest, CardsRunTogetherAndABadGroupTouchesNoCard) {
  const QString trace = Path("bus.txt");
  const QString sim = QStringLiteral("cards=4,trace=") + trace;
  Result r = Run({"--cards", "1-4", "run", "--external"}, sim);
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out.toStdString(), "cards 1,2,3,4 armed: waiting for the external trigger\n");
  QStringList lines = QString::fromLatin1(Read(trace)).split('\n', Qt::SkipEmptyParts);
  ASSERT_GE(lines.size(), 4);
  for (int k = 0; k < 4; ++k) {
    const QStringList f = lines[lines.size() - 4 + k].split(' ');
    EXPECT_EQ(f.value(0).toInt(), k + 1);
    EXPECT_EQ(f.mid(1, 3).join(' '), "W16 3 0002");
    EXPECT_EQ(f.value(4).toUInt(nullptr, 16) & 0x1001u, 0x1000u);  // RUN on, HOLD off
  }

  struct Case {
    QStringList args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"--cards", "1,2,2", "run"}, 2, "card 2 is named twice"},
      {{"--cards", "1-5", "run"}, 2, "slot: 5 is not 1 to 4"},
      {{"--cards", "3-1", "stop"}, 2, "runs backwards"},
      {{"--cards", "1-2", "peek", "0"}, 2, "peek acts on one card"},
      {{"--card", "1", "--cards", "1-2", "run"}, 2, "give one of them"},
  };
  for (const Case& c : cases) {
    QFile::remove(trace);
    r = Run(c.args, sim);
    EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(trace) && !Read(trace).isEmpty()) << c.args.join(' ').toStdString();
  }
  // A group of cards that are not there: the open fails, nothing runs.
  r = Run({"--cards", "1-4", "run"}, QStringLiteral("cards=2"));
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.err.contains(QLatin1String("no card in slot 3"))) << r.err.toStdString();
}

}  // namespace
