// What the sequence reader refuses that Qt's JSON parser lets through (a key
// given twice in one object: Qt keeps the last), and the names of a file
// escaped in every problem that quotes them.
#include <gtest/gtest.h>

#include <QByteArray>
#include <string>
#include <utility>
#include <vector>

#include "core/conversion.h"
#include "core/sequence.h"

namespace {

using namespace kv6420::core;

struct DuplicateCase {
  const char* name;
  const char* json;
  std::string key;
  int line, first_line;
};

TEST(SequenceRead, AKeyGivenTwiceInOneObjectIsRefusedWithBothPlaces) {
  const DuplicateCase cases[] = {
      {"top", "{\"format\": \"kv6420-sequence\", \"version\": 1,\n\"version\": 2, \"segments\": []}", "version", 2, 1},
      {"segment",
       "{\"format\": \"kv6420-sequence\", \"version\": 1, \"segments\": [\n"
       "{\"name\": \"a\", \"samples\": 8,\n\"repeat\": 1,\n\"repeat\": 3}]}",
       "repeat", 4, 3},
      {"channel",
       "{\"format\": \"kv6420-sequence\", \"version\": 1, \"segments\": [{\"name\": \"a\", \"samples\": 8,\n"
       "\"channels\": {\"1\": {\"shape\": \"dc\"},\n\"1\": {\"values\": [1,2,3,4,5,6,7,8]}}}]}",
       "1", 3, 2},
      {"escaped",
       "{\"format\": \"kv6420-sequence\", \"version\": 1, \"segments\": [{\"name\": \"a\", \"samples\": 8,\n"
       "\"channels\": {\"2\": {\"shape\": \"sine\", \"cycles\": 1,\n\"\\u0063ycles\": 2}}}]}",
       "cycles", 3, 2},
  };
  for (const DuplicateCase& c : cases) {
    std::vector<Problem> problems;
    const Sequence seq = ParseSequenceJson(c.json, "/tmp", {}, &problems, "d.json");
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_TRUE(problems[0].error) << c.name;
    EXPECT_EQ(problems[0].field, c.key) << c.name;
    EXPECT_EQ(problems[0].line, c.line) << c.name;
    EXPECT_EQ(problems[0].text, "the key is given twice in one object (first at line " + std::to_string(c.first_line) +
                                    "); give each key once")
        << c.name;
    EXPECT_TRUE(HasErrors(CheckSequence(seq))) << c.name << ": the check must stop a load too";
    EXPECT_THROW(ParseSequenceJson(c.json, "/tmp"), SequenceError) << c.name;
  }
}

TEST(SequenceRead, TheSameKeyInDifferentObjectsIsNoDuplicate) {
  std::string json = R"({"format": "kv6420-sequence", "version": 1, "segments": [)";
  for (int i = 0; i < 40; ++i)
    json += (i ? "," : "") + std::string(R"({"name": "s)") + std::to_string(i) +
            R"(", "samples": 8, "channels": {"1": {"shape": "dc"}, "2": {"shape": "dc"}}})";
  std::vector<Problem> problems;
  ParseSequenceJson(QByteArray::fromStdString(json + "]}"), "/tmp", {}, &problems, "s.json");
  EXPECT_TRUE(problems.empty()) << problems.front().Text();
}

// An object of many keys (past the short list the scan starts with), many
// of them twice: the first ten are named, then how many in all.
TEST(SequenceRead, ManyDuplicatesAreCountedAfterTheFirstTen) {
  std::string json = R"({"format": "kv6420-sequence", "version": 1, "segments": [{"name": "a", "samples": 8, "channels": {"1": {"shape": "dc")";
  for (int i = 0; i < 30; ++i) json += ", \"k" + std::to_string(i) + "\": 1";
  for (int i = 0; i < 30; ++i) json += ", \"k" + std::to_string(i) + "\": 2";
  std::vector<Problem> problems;
  ParseSequenceJson(QByteArray::fromStdString(json + "}}}]}"), "/tmp", {}, &problems, "s.json");
  ASSERT_EQ(problems.size(), 11u);
  EXPECT_EQ(problems[0].field, "k0");
  EXPECT_EQ(problems[9].field, "k9");
  EXPECT_EQ(problems[10].text, "30 keys in all are given twice in one object");
}

TEST(Printable, EscapesControlCharactersAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name", "plain name"},
      {"a\nb\r\tc", "a\\x0Ab\\x0D\\x09c"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},      // UTF-8 letters as they are
      {"csi\xc2\x9b next\xc2\x85", "csi\\u009B next\\u0085"},  // C1 controls
      {"\xc2\xa0", "\xc2\xa0"},                                  // no-break space: not a control
      {"\\x0A", "\\x0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Printable(in), out) << in;
}

// A problem names a segment, a key and a file that all come from the file.
TEST(SequenceRead, ProblemsEscapeTheNamesTheyQuote) {
  std::vector<Problem> problems;
  ParseSequenceJson(R"({"format": "kv6420-sequence", "version": 1, "segments": [
    {"name": "x\ny", "samples": 8, "re\u001bpeat": 1}]})",
                    "/tmp", {}, &problems, "s\n.json");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Text(), "s\\x0A.json:2, segment \"x\\x0Ay\", re\\x1Bpeat: unknown key (known: name, samples, "
                                "channels, repeat, trigger, next, lead, trail, markers)");
}

}  // namespace
