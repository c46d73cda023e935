// kv6420ctl run as a script would run it, on simulated cards whose EEPROM is
// kept in a file between runs; results are checked on the card's EEPROM file
// and memory, not only in the messages.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "core/listings.h"
#include "core/session.h"
#include "core/waveform.h"
#include "test_files.h"
#include "kv6420_sim.h"

namespace {

struct Result {
  int code;
  QString out, err;
};

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
  QString EepromPath() const { return Path("card.eeprom"); }

  Result Run(const QStringList& args, const QString& sim = QStringLiteral("cards=2")) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
    env.insert(QStringLiteral("KV6420_SIM"), sim + QStringLiteral(",eeprom=") + EepromPath());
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
  QTemporaryDir dir_;
};

TEST_F(CtlTest, ListsTheCardsAndTheirListings) {
  Result r = Run({"list"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QStringLiteral("1  10B5:9052  serial 6420001\n2  10B5:9052  serial 6420002\n"));
  r = Run({"regs", "eeprom"});
  EXPECT_EQ(r.out.split('\n', Qt::SkipEmptyParts), FactoryListing());
  r = Run({"regs", "config"});
  EXPECT_EQ(r.out.split('\n', Qt::SkipEmptyParts).size(), 16);
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("00h  905210B5   Device ID|Vendor ID")));
  EXPECT_EQ(Run({"list"}, QStringLiteral("cards=0")).code, 3);
}

TEST_F(CtlTest, SavedEepromWrittenBackChangesNothing) {
  const QString file = Path("eeprom.txt");
  ASSERT_EQ(Run({"eeprom", "save", file}).code, 0);
  EXPECT_EQ(Read(file), kv6420::core::FileText(FactoryListing()));
  const Result r = Run({"eeprom", "write", file});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QString());  // no dword changes
  EXPECT_FALSE(QFile::exists(EepromPath()));  // the chip programmed nothing
}

TEST_F(CtlTest, WritesOnlyTheChangedDwordsAndVerifies) {
  const QString file = Path("eeprom.txt");
  ASSERT_EQ(Run({"eeprom", "save", file}).code, 0);
  QByteArray text = Read(file);
  text.replace("74h  0061F621", "74h  00C0FFEE");
  Write(file, text);
  const Result r = Run({"eeprom", "write", file});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QStringLiteral("74h: 0061F621 -> 00C0FFEE\n"));
  EXPECT_TRUE(Run({"regs", "eeprom"}).out.contains(QStringLiteral("74h  00C0FFEE")));
  EXPECT_TRUE(Read(EepromPath()).contains("00C0\nFFEE\n"));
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
  bad_hex.replace("08h  642010B5", "08h  6420X0B5");
  other_id.replace("00h  905210B5", "00h  03131197");
  const Case cases[] = {{"twenty", twenty, "line 21: the file ends after 20 of 32 rows"},
                        {"badhex", bad_hex, "line 3: '0x6420X0B5' is not a valid integer value"},
                        {"otherid", other_id, "identifier 03131197 is not the card's 905210B5"}};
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
  text.replace("74h  0061F621", "74h  0061F620");  // bit 0 of this cell is worn to 1
  Write(file, text);
  const Result r = Run({"eeprom", "write", file}, QStringLiteral("cards=1,eepromstuck=0:1"));
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.err.contains(QStringLiteral("the backup was written back"))) << r.err.toStdString();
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
  EXPECT_EQ(r.out, QStringLiteral("000049 0064\n000041 0065\n000059 0066\n00004B 0000\n"));
  // The tester's MAKE on channel 1: samples 0, 40, 156 ...
  const Result sine = Run({"sine", "--divisor", "32", "--length", "32768", "then", "peek", "75", "1", "then", "peek",
                           "67", "1", "then", "peek", "91", "1"});
  EXPECT_EQ(sine.out, QStringLiteral("00004B 0000\n000043 0028\n00005B 009C\n"));
}

TEST_F(CtlTest, MemtestAndBadInputHaveTheirExitCodes) {
  Result r = Run({"memtest"}, QStringLiteral("cards=1,stuck=7:0:1"));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("Memory Errors = ")));
  EXPECT_EQ(Run({"memtest"}).code, 0);
  EXPECT_EQ(Run({"atten", "64", "--channel", "1"}).code, 2);
  EXPECT_EQ(Run({"frobnicate"}).code, 2);
  EXPECT_EQ(Run({"--card", "5", "stop"}).code, 2);
  EXPECT_EQ(Run({"--card", "3", "stop"}).code, 3);
  r = Run({"stop"}, QStringLiteral("cards=2,openfail=1"));
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.contains(QStringLiteral("openfail"))) << r.err.toStdString();
  EXPECT_EQ(Run({"stop"}, QStringLiteral("cards=2,driver=down")).code, 4);
  EXPECT_EQ(Run({"peek", "16777216"}).code, 2);
  EXPECT_EQ(Run({"--help"}).code, 0);
  EXPECT_EQ(Run({"eeprom", "write", Path("missing.txt")}).code, 2);
}

// ---- the program in memory

// The special test page's two-segment chain as a raw memory file, written by
// the library on a simulated card in this process.
QByteArray ChainMemory() {
  EXPECT_EQ(kv6420_sim_configure("cards=1"), 0);
  kv6420::core::Session session;
  session.TwoSegmentSetUp();
  QByteArray bytes;
  for (uint32_t w = 0; w < 57600; ++w) {
    const uint16_t v = kv6420_sim_memory(1, w);
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8);
  }
  session.Close(1);
  return bytes;
}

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
  EXPECT_EQ(seg[0].toObject()["next_segment"].toInt(), 1);
  EXPECT_EQ(p["returns_to"].toInt(), 0);
  EXPECT_TRUE(p["findings"].toArray().isEmpty());

  // The second segment on its own: its way back leaves the range, which is noted, not an error.
  r = Run({"memory", "load", chain, "then", "decode", "--json", "--from", "28800", "--to", "57600"});
  const QJsonObject part = Json(r);
  EXPECT_EQ(part["segments"].toArray()[0].toObject()["start"].toInt(), 28800);
  for (const QJsonValue f : part["findings"].toArray()) EXPECT_FALSE(f.toObject()["error"].toBool());

  r = Run({"memory", "load", chain, "then", "decode", "--to", "65536"});
  EXPECT_TRUE(r.out.contains(QStringLiteral("then segment 0 again"))) << r.out.toStdString();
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
  r = Run({"export", "--channel", "1", "--segment", "1", b});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("no segment 1"))) << r.err.toStdString();
}

TEST_F(CtlTest, SavedMemoryLoadsBackWordForWord) {
  const QString saved = Path("saved.bin"), again = Path("again.bin");
  Result r = Run({"sine", "--divisor", "8", "--length", "16384", "--channel", "3", "--trigger", "--marker", "then", "poke",
                  "200000", "0xBEEF", "then", "memory", "save", saved, "--count", "262144"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QByteArray bytes = Read(saved);
  ASSERT_EQ(bytes.size(), 2 * 262144);
  EXPECT_EQ(bytes.mid(2 * 200000, 2), QByteArray("\xEF\xBE"));  // little-endian
  EXPECT_EQ(bytes.mid(0, 2), QByteArray("\xFF\x07"));            // 2047, the lead block
  // A fresh simulated card is a cleared one.
  r = Run({"memory", "load", saved, "then", "memory", "save", again, "--count", "262144"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Read(again), bytes);

  r = Run({"memory", "load", saved, "--at", "16600000"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("would run past the memory"))) << r.err.toStdString();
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
  EXPECT_TRUE(r.err.contains(QStringLiteral("1 of 32838 words differ; the first at word 75 reads 0001, written 0000")))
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
}

}  // namespace
