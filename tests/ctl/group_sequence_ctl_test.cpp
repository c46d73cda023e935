// kv6420ctl --cards with a sequence of 8 x N channels: each card holds the
// chain of its own eight channels, which a single-card verify of those
// channels confirms, the group's programs save back as one file, and a group
// that cannot hold the file is refused.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "test_files.h"

namespace {

struct Result {
  int code;
  QString out, err;
};

// Two segments; each channel named as (its number in the file, the number
// its values come from: 100 x it + 10 x the segment + the sample).
QByteArray SequenceJson(const std::vector<std::pair<int, int>>& channels, int repeat) {
  QByteArray s = R"({"format": "kv6420-sequence", "version": 1, "segments": [)";
  for (int seg = 0; seg < 2; ++seg) {
    s += seg ? ",\n" : "\n";
    s += "{\"name\": \"s" + QByteArray::number(seg) + "\", \"samples\": 8, \"repeat\": " +
         QByteArray::number(seg ? repeat : 0) + ", \"channels\": {";
    for (size_t i = 0; i < channels.size(); ++i) {
      s += (i ? ", \"" : "\"") + QByteArray::number(channels[i].first) + "\": {\"values\": [";
      for (int k = 0; k < 8; ++k) s += (k ? "," : "") + QByteArray::number(100 * channels[i].second + 10 * seg + k);
      s += "]}";
    }
    s += "}}";
  }
  return s + "]}\n";
}

QByteArray GroupJson(const std::vector<int>& channels, int repeat) {
  std::vector<std::pair<int, int>> named;
  for (int c : channels) named.emplace_back(c, c);
  return SequenceJson(named, repeat);
}

class GroupSequenceCtlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Path(const QString& name) const { return dir_.filePath(name); }
  QString Sim(int cards, const QString& memory = QStringLiteral("card.mem")) const {
    return QStringLiteral("cards=%1,memory=%2").arg(cards).arg(Path(memory));
  }

  Result Run(const QStringList& args, const QString& sim) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
    env.insert(QStringLiteral("KV6420_SIM"), sim);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KV6420CTL_PATH), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
  }
  QTemporaryDir dir_;
};

#define EXPECT_ERR(r, text) EXPECT_TRUE((r).err.contains(QLatin1String(text))) << (r).err.toStdString()

TEST_F(GroupSequenceCtlTest, ThirtyTwoChannelsLoadOnFourCardsEachWithItsOwnEight) {
  const QString group = Path("group.json");
  WriteBytes(group, GroupJson({1, 8, 9, 17, 24, 25, 32}, 3));
  Result r = Run({"--cards", "1-4", "sequence", "load", group}, Sim(4));
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_ERR(r, "written on each of cards 1,2,3,4");
  // Card k's channels c - 8(k - 1): a card's own file of them reads back word for word.
  const std::vector<std::vector<int>> shares = {{1, 8}, {1}, {1, 8}, {1, 8}};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k + 1);
    std::vector<std::pair<int, int>> own;
    for (int c : shares[static_cast<size_t>(k)]) own.emplace_back(c, c + 8 * k);
    const QByteArray json = SequenceJson(own, 3);
    const QString file = Path(QStringLiteral("card%1.json").arg(k + 1));
    WriteBytes(file, json);
    r = Run({"--card", QString::number(k + 1), "sequence", "verify", file}, Sim(4));
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  }
  r = Run({"--cards", "all", "sequence", "verify", group}, Sim(4));
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  // The preview of a group channel is its card's output: channel 17 is card 3's channel 1.
  const auto rendered = [&](const QString& file, const char* channel) {
    const QString out = Path(QStringLiteral("render%1.csv").arg(QLatin1String(channel)));
    const Result rr = Run({"sequence", "render", file, "--samples", "64", "--channel", channel, out}, Sim(4));
    EXPECT_EQ(rr.code, 0) << rr.err.toStdString();
    const QByteArray csv = ReadBytes(out);
    return csv.mid(csv.indexOf('\n') + 1);  // after the column's name
  };
  EXPECT_EQ(rendered(group, "17"), rendered(Path("card3.json"), "1"));
  EXPECT_EQ(rendered(group, "1"), rendered(Path("card1.json"), "1"));
  EXPECT_NE(rendered(group, "17"), rendered(group, "1"));
  // From the cards' memory with --cards: channel 17 is read from card 3.
  const QString from_cards = Path("cards17.csv");
  r = Run({"--cards", "1-4", "sequence", "render", "--card", "--samples", "64", "--channel", "17", from_cards}, Sim(4));
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QByteArray csv = ReadBytes(from_cards);
  EXPECT_EQ(csv.mid(csv.indexOf('\n') + 1), rendered(group, "17"));
  r = Run({"--cards", "1-2", "sequence", "render", "--card", "--samples", "64", "--channel", "17", from_cards}, Sim(4));
  EXPECT_EQ(r.code, 2);
  EXPECT_ERR(r, "channel 17 plays on card 3 of the group, which has 2");

  // An update on every card; a word changed on card 3 is then named there.
  const QString changed = Path("changed.json");
  WriteBytes(changed, GroupJson({1, 8, 9, 17, 24, 25, 32}, 200));
  r = Run({"--cards", "1,2,3,4", "sequence", "update", changed, "then", "sequence", "verify", changed}, Sim(4));
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_ERR(r, "2 segments updated");
  r = Run({"--card", "3", "poke", "64", "0"}, Sim(4));  // segment s0's first data word
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  r = Run({"--cards", "1-4", "sequence", "verify", changed}, Sim(4));
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("card 3 (channels 17 to 24): segment \"s0\", ")) &&
              r.out.contains(QLatin1String("word 64: expected 0x07FF, read 0x0000")))
      << r.out.toStdString();
}

// The group's programs read back as one 24-channel file: it loads on fresh
// cards to the same memory, word for word. Cards holding different chains
// save nothing.
TEST_F(GroupSequenceCtlTest, AGroupSavesItsProgramsAsOneFileThatLoadsToTheSameMemory) {
  const QString group = Path("group.json"), saved = Path("saved.json");
  WriteBytes(group, GroupJson({1, 5, 8, 9, 16, 17, 20, 24}, 4));
  Result r = Run({"--cards", "1-3", "sequence", "load", group, "then", "sequence", "save", saved}, Sim(3));
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_ERR(r, "2 segments, ");
  EXPECT_ERR(r, " of cards 1,2,3, saved to ");
  const QByteArray file = ReadBytes(saved);
  EXPECT_TRUE(file.contains("\"24\"") && file.contains("\"17\"")) << file.toStdString();

  r = Run({"--cards", "1-3", "sequence", "load", saved}, Sim(3, QStringLiteral("again.mem")));
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QStringList suffixes = {QString(), QStringLiteral(".2"), QStringLiteral(".3")};
  for (const QString& k : suffixes) {
    SCOPED_TRACE(k.toStdString());
    const QByteArray first = ReadBytes(Path(QStringLiteral("card.mem") + k));
    ASSERT_FALSE(first.isEmpty());
    EXPECT_NE(first.count('\0'), first.size());
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("again.mem") + k)), first);
  }
  r = Run({"--cards", "1-3", "sequence", "verify", group}, Sim(3, QStringLiteral("again.mem")));
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();

  // Card 2 given another repeat: the cards no longer hold one chain.
  const QString other = Path("other.json");
  WriteBytes(other, GroupJson({1}, 9));
  ASSERT_EQ(Run({"--card", "2", "sequence", "load", other}, Sim(3)).code, 0);
  const QString refused = Path("refused.json");
  r = Run({"--cards", "1-3", "sequence", "save", refused}, Sim(3));
  EXPECT_EQ(r.code, 5);
  EXPECT_ERR(r, "card 2 holds another chain than card 1");
  EXPECT_ERR(r, "save: cards 1,2,3 do not hold one program; nothing written");
  EXPECT_FALSE(QFile::exists(refused));
}

TEST_F(GroupSequenceCtlTest, AGroupTooSmallForTheFileIsRefusedBeforeAnyCardIsWritten) {
  const QString group = Path("group.json");
  WriteBytes(group, GroupJson({1, 17}, 0));
  struct Case {
    QStringList args;
    QString sim;
    const char* says;
    const char* then;
  };
  const Case cases[] = {
      {{"--cards", "1-2", "sequence", "load", group}, Sim(4), "channel 17 needs a third card; the group has 2",
       "nothing written"},
      // "all" is counted when the step runs: the core refuses it then.
      {{"--cards", "all", "sequence", "load", group}, Sim(2), "channel 17 needs a third card; the group has 2",
       "nothing written to any card"},
      {{"sequence", "load", group}, Sim(4), "channel 17 plays on a third card: load the sequence on a card group",
       "nothing written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const Result r = Run(c.args, c.sim);
    EXPECT_EQ(r.code, 2);
    EXPECT_ERR(r, c.says);
    EXPECT_ERR(r, c.then);
  }
  // Nothing written: no card's memory holds a word other than 0.
  for (const char* name : {"card.mem", "card.mem.2"}) {
    const QByteArray memory = QFile::exists(Path(name)) ? ReadBytes(Path(name)) : QByteArray();
    EXPECT_EQ(memory.count('\0'), memory.size()) << name;
  }
}

}  // namespace
