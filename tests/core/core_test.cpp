// The tester's widget-free core: conversions, sine synthesis, waveform text,
// listing rows, the EEPROM text file, the memory display, password hashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qt_print.h"
#include "core/conversion.h"
#include "core/listings.h"
#include "core/password.h"
#include "core/session.h"
#include "core/waveform.h"
#include "kv6420_sim.h"
#include "memory_layout.h"

namespace {

using namespace kv6420::core;

// StrToInt trims a leading blank and takes a sign or a 0x prefix, while HexToUInt32 insists on the
// prefix. Both report bad text by throwing ConversionError and give no default value.
TEST(Conversion, IntegersAndHexAsTheTesterTakesThem) {
  EXPECT_EQ(StrToInt(QStringLiteral(" 75000000")), 75000000);
  EXPECT_EQ(StrToInt(QStringLiteral("-12")), -12);
  EXPECT_EQ(StrToInt(QStringLiteral("0x1F")), 31);
  EXPECT_EQ(HexToUInt32(QStringLiteral("0x905210b5")), 0x905210B5u);
  EXPECT_EQ(HexToUInt32(QStringLiteral("0x000000000012")), 0x12u);  // leading zeros are fine
  // A try block is used here because the exact message matters: it must quote the input unchanged,
  // even when that input is empty. If nothing is thrown, ADD_FAILURE names the text that was
  // wrongly accepted.
  for (const char* bad : {"", "12abc", "1 2", "99999999999", "abc"}) {
    try {
      StrToInt(QString::fromLatin1(bad));
      ADD_FAILURE() << bad;
    } catch (const ConversionError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
  // In order: no digits, an inner blank, a value wider than 32 bits, a letter that is no hex
  // digit, and a missing prefix. The nine digits of 0x123456789 fail because of their value, since
  // the twelve digits of 0x000000000012 were accepted above.
  for (const char* bad : {"0x", "0x 12", "0x123456789", "0xG1", "12"})
    EXPECT_THROW(HexToUInt32(QString::fromLatin1(bad)), ConversionError) << bad;
}

// With 32 samples to a period the wave starts at its lowest point and peaks at sample 16. The
// expected values fit 2047 * (1 - cos(2 * pi * k / 32)) rounded up: k = 1 gives 39.3, stored as
// 40, and k = 3 gives 344.98, stored as 345.
TEST(Sine, DefaultMakeGivesTheKnownSamples) {
  std::vector<uint16_t> s(32768);
  MakeSine(s.data(), 32768, 32);
  EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.begin() + 9),
            (std::vector<uint16_t>{0, 40, 156, 345, 600, 910, 1264, 1648, 2047}));
  EXPECT_EQ(s[16], 4094);
  // The falling midpoint is 2048 although the rising one at sample 8 is 2047. Where values are
  // rounded up, the smallest excess in the arithmetic adds a whole step, so a change in the order
  // or width of the calculation can show here first.
  EXPECT_EQ(s[24], 2048);
  EXPECT_EQ(s[32], 0);
}

TEST(Sine, ExtendedPrecisionShowsAtTheEndOfALongSegment) {
  std::vector<uint16_t> s(1048448);
  MakeSine(s.data(), 1048448, 4);
  EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.begin() + 4), (std::vector<uint16_t>{0, 2047, 4094, 2048}));
  // Both indexes are multiples of 4, so they are low points like sample 0, yet the expected value
  // is 1. The tiny error gathered over a million samples is part of the result, and arithmetic of
  // another precision may not reproduce it.
  EXPECT_EQ(s[1048440], 1);
  EXPECT_EQ(s[1048444], 1);
}

TEST(Sine, SkewMakesAWholeNumberOfPeriods) {
  // 32768 / 32 would be 1024 periods; the skew makes it 995, which is still a whole number over
  // the segment. In the next case 64 / 4 = 16 periods stay as they are, and since 64 / 16 is exact
  // in a double it is compared without a tolerance.
  EXPECT_NEAR(SkewedDivisor(32768, 32), 32768.0 / 995, 1e-12);
  EXPECT_EQ(SkewedDivisor(64, 4), 4.0);
  EXPECT_NEAR(SkewedDivisor(1048448, 32), 1048448.0 / 31810, 1e-12);
}

// One input text with the values expected from it. The name becomes the suffix of the test's name,
// so it has to be unique and made of letters, digits or underscores.
struct FileCase {
  const char* name;
  std::string text;
  std::vector<uint16_t> values;
};

class WaveformText : public ::testing::TestWithParam<FileCase> {};

TEST_P(WaveformText, ReadsUntilTheFirstItemThatIsNotANumber) {
  // The filler is a value that none of the cases expects, so a count that is too high brings
  // 0xEEEE into the comparison and fails. 64 words leave room beyond the longest case of 32
  // values.
  std::vector<uint16_t> buffer(64, 0xEEEE);
  const size_t n = ReadWaveformText(GetParam().text, buffer.data(), buffer.size());
  EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + n), GetParam().values);
}

// Lines(3, false) gives 0, 100 and 200 with breaks only between them; final_break adds one after
// the last. Both forms must read back as the same values.
std::string Lines(int count, bool final_break) {
  std::string s;
  for (int i = 0; i < count; ++i) s += std::to_string(i * 100) + (i + 1 < count || final_break ? "\n" : "");
  return s;
}
// Holds the numbers Lines writes for the same count, so the factor of 100 must be changed in both
// together.
std::vector<uint16_t> Values(int count) {
  std::vector<uint16_t> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(i * 100));
  return v;
}

// A number is taken up to the first character that does not belong to it, and reading then ends:
// 12abc yields 12 and 8.5 yields 8, but the items after them are not read. A value of -1 is stored
// as 65535, while 65536 does not fit in 16 bits and ends the reading without being stored.
INSTANTIATE_TEST_SUITE_P(
    Files, WaveformText,
    ::testing::Values(FileCase{"lines32", Lines(32, true), Values(32)},
                      FileCase{"nobreak32", Lines(32, false), Values(32)},
                      FileCase{"lines20", Lines(20, true), Values(20)},
                      FileCase{"empty", "", {}},
                      FileCase{"blanks", " \r\n\t\n", {}},
                      FileCase{"signs", "5000\r\n-1\r\n+7\r\n", {5000, 65535, 7}},
                      FileCase{"letters", "3\n12abc\n4\n", {3, 12}},
                      FileCase{"toobig", "1\n65535\n65536\n2\n", {1, 65535}},
                      FileCase{"lonesign", "1\n-\n2\n", {1}},
                      FileCase{"decimal", "7 8.5 9", {7, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaveformText, StopsAfterTheLastValueTheBufferTakes) {
  std::string text;
  for (int i = 0; i < 1048576; ++i) text += "1\n";
  // Every value takes two characters, a digit and a break, so the digit of value number i + 1 is
  // at 2 * i. The 9 marks the one value that must not arrive: the count stops at 1048575 and that
  // word of the buffer keeps its 0.
  text[2 * 1048575] = '9';  // the 1,048,576th value
  std::vector<uint16_t> buffer(kSampleBufferWords, 0);
  EXPECT_EQ(ReadWaveformText(text, buffer.data(), buffer.size()), 1048575u);
  EXPECT_EQ(buffer[1048574], 1);
  EXPECT_EQ(buffer[1048575], 0);
}

TEST(Listings, RowsHaveTheirExactWidths) {
  EXPECT_EQ(ListingRow(ConfigRows()[0], 0x905210B5),
            QStringLiteral("00h  905210B5   Device ID|Vendor ID") + QString(32, QLatin1Char(' ')));
  EXPECT_EQ(ListingRow(ConfigRows()[3], 0xC), QStringLiteral("0Ch  0000000C   BIST|Header Type|Latency Timer|Cache Line Size") + QString(5, QLatin1Char(0x20)));
  EXPECT_EQ(ListingRow(LocalRows()[20], 0x00780000),
            QStringLiteral("50h  00780000   EEPROM Control, PCI Slave Response, User I/O Control, Init Control"));
  // The sums are five columns for the offset, eight hex digits and the padded label. EEPROM labels
  // differ in width from row to row, here 56 and 67, whereas the configuration rows below all come
  // to 67 characters in total.
  EXPECT_EQ(ListingRow(EepromRows()[29], 6420001).size(), 5 + 8 + 56);
  EXPECT_EQ(ListingRow(EepromRows()[27], 0).size(), 5 + 8 + 67);
  EXPECT_EQ(ConfigRows().size(), 16u);
  EXPECT_EQ(LocalRows().size(), 21u);
  EXPECT_EQ(EepromRows().size(), 32u);
  for (const auto& r : ConfigRows()) EXPECT_EQ(ListingRow(r, 0).size(), 67) << r.text;
  EXPECT_TRUE(ListingTitle(QLatin1String(kConfigTitle)).startsWith(QStringLiteral("PCI Configuration Registers for PLX9050 #1     ")));
}

// Builds the text of a listing file from 32 dwords. Each row ends in CR LF, the last one too, so
// callers can append a further line directly.
QString Listing(const std::array<uint32_t, 32>& dwords) {
  QString text;
  for (int k = 0; k < 32; ++k) text += ListingRow(EepromRows()[k], dwords[k]) + "\r\n";
  return text;
}

TEST(EepromText, TakesColumnsSixToThirteenOfThirtyTwoLines) {
  std::array<uint32_t, 32> d{};
  // Each row gets a different value, so swapped or skipped rows show up. Row 1 is 010101A1, and
  // the added A0 puts hex letters into the values, which gives the lower-case check below
  // something to convert.
  for (int k = 0; k < 32; ++k) d[k] = 0x01010101u * k + 0xA0;
  EepromImage image = ParseEepromText(Listing(d));
  EXPECT_TRUE(image.complete);
  EXPECT_EQ(image.dwords, d);
  // Labels are ignored, lower case converts, CR alone and LF alone end lines.
  image = ParseEepromText(QString(Listing(d)).replace("00h  ", "zzz  ").replace("\r\n", "\n").toLower());
  EXPECT_EQ(image.dwords, d);
  image = ParseEepromText(QString(Listing(d)).replace("\r\n", "\r"));
  EXPECT_EQ(image.dwords, d);
  // Sections 0 to 19 are twenty whole lines. A short file is not an error in itself: it comes back
  // with complete unset, and the caller has to look at that flag.
  EXPECT_FALSE(ParseEepromText(Listing(d).section("\r\n", 0, 19) + "\r\n").complete);
  EXPECT_THROW(ParseEepromText(Listing(d) + "a note typed by hand\r\n"), ConversionError);
  try {
    // Empty text throws, unlike a file that is merely short. The message shows how a row is
    // converted: 0x is put before the columns cut from the line, and with no columns only the
    // prefix is left.
    ParseEepromText(QString());
    ADD_FAILURE();
  } catch (const ConversionError& e) {
    EXPECT_EQ(std::string(e.what()), "'0x' is not a valid integer value");
  }
  // A line longer than 98 characters continues into the next read.
  EXPECT_THROW(ParseEepromText(QString(Listing(d)).replace(QStringLiteral("Device ID|Vendor ID"), QString(60, 'x'))), ConversionError);
}

TEST(MemoryDisplay, HeadersAndRowsToTheCharacter) {
  ASSERT_EQ(kv6420_sim_configure("cards=1"), 0);
  kv6420::core::Session session;
  ASSERT_EQ(session.Open(1), 0);
  session.WriteWord(1, 1023, 0xBEEF);
  session.WriteWord(1, 1024, 0xDEAD);  // the first word past the display
  const QStringList lines = session.MemoryDisplay(1);
  ASSERT_EQ(lines.size(), 67);
  EXPECT_TRUE(lines[0].isEmpty());
  EXPECT_EQ(lines[1].size(), 84);
  EXPECT_EQ(lines[2].size(), 84);
  EXPECT_EQ(lines[3], QStringLiteral("0000") + QString(" 0000").repeated(16));
  // 03F0 is word 1008, so the last of its 16 columns is word 1023, where BEEF was written. DEAD at
  // word 1024 must not appear.
  EXPECT_EQ(lines[66], QStringLiteral("03F0") + QString(" 0000").repeated(15) + " BEEF");
}

TEST(Password, HashIsSaltedAndMatchesOnlyTheExactText) {
  const QString stored = HashPassword(QStringLiteral("Bench-Key"));
  EXPECT_FALSE(stored.contains(QStringLiteral("Bench-Key")));
  EXPECT_NE(stored, HashPassword(QStringLiteral("Bench-Key")));  // salted
  EXPECT_TRUE(PasswordMatches(QStringLiteral("Bench-Key"), stored));
  for (const char* wrong : {"bench-key", "Bench-Key ", " Bench-Key", ""})
    EXPECT_FALSE(PasswordMatches(QString::fromLatin1(wrong), stored)) << wrong;
  // An empty stored hash matches nothing, not even an empty password, so a missing setting does
  // not open the lock.
  EXPECT_FALSE(PasswordMatches(QString(), QString()));
  EXPECT_FALSE(PasswordMatches(QStringLiteral("x"), QStringLiteral("x")));  // clear text is no hash
}

// A block of words lands from its first word on; the part that would run
// past the memory's end is dropped, not wrapped to word 0.
// One policy for a span that does not fit the memory: refused, nothing written.
TEST(SessionMemory, WriteWordsPastTheMemoryEndAreRefused) {
  ASSERT_EQ(kv6420_sim_configure("cards=1"), 0);
  Session s;
  ASSERT_EQ(s.Open(1), 0);
  const std::vector<uint16_t> words = {0x1111, 0x2222, 0x3333, 0x4444};
  s.WriteWords(1, 100, words.data(), 4);
  // Reading one word more on either side shows that the neighbours at 99 and 104 were left at 0.
  EXPECT_EQ(s.ReadWords(1, 99, 6), (std::vector<uint16_t>{0, 0x1111, 0x2222, 0x3333, 0x4444, 0}));
  constexpr int64_t kLast = 16777215;
  s.WriteWords(1, kLast - 3, words.data(), 4);  // the last four words fit
  EXPECT_EQ(kv6420_sim_memory(1, kLast), 0x4444);
  // The first span starts inside the memory and runs two words over its end, the second starts
  // past the end and the third before word 0. All three are refused as a whole.
  for (const int64_t first : {kLast - 1, kLast + 1, int64_t{-2}})
    EXPECT_THROW(s.WriteWords(1, first, words.data(), 4), rules::ArgumentError) << first;
  // 0x3333 is left from the write that fitted. The refused span starting here would have put
  // 0x1111 in its place, and a wrapped one would have changed word 0.
  EXPECT_EQ(kv6420_sim_memory(1, kLast - 1), 0x3333);
  EXPECT_EQ(kv6420_sim_memory(1, 0), 0);
  s.Close(1);
}

}  // namespace

namespace {

// The display's first header names, over each word of a row, the lane it
// holds: R(channel - 1 + 8 for the second sample of the pair).
TEST(MemoryDisplay, HeaderNamesEachWordsLane) {
  const QString header = QLatin1String(kv6420::core::kMemoryHeader1);
  for (int k = 0; k < kv6420::layout::kRowWords; ++k) {
    // The row address and its blank take five columns, and each word takes five more, so the label
    // of word 2 starts at column 15.
    QString label = header.mid(5 + 5 * k, 5).trimmed();
    if (label.endsWith(QLatin1Char('x'))) label.chop(1);
    const kv6420::layout::LaneWord lane = kv6420::layout::LaneAt(k);
    // For example, word 0 holds the second sample of channel 4, so its label must be R11: 4 - 1 +
    // 8.
    EXPECT_EQ(label, QStringLiteral("R%1").arg(lane.channel - 1 + (lane.second ? 8 : 0))) << "word " << k;
  }
}

}  // namespace
