// WAV and CSV waveforms: WAV files made by sox from known samples, read back
// as card codes with the stated scaling; CSV text in its variants; files
// refused with their reason; and the channels landing in their lanes of a
// simulated card.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/session.h"
#include "core/single_segment.h"
#include "core/waveform_files.h"
#include "driver/memory_layout.h"
#include "kv6420.h"
#include "kv6420_sim.h"
#include "sox_files.h"

namespace {

using namespace kv6420::core;
namespace layout = kv6420::layout;

// Copies channel k, counted from 0, out of the file data into a vector, because std::span has no
// operator== for EXPECT_EQ to use. The copy owns its codes and does not depend on d afterwards.
std::vector<uint16_t> Codes(const WaveformFileData& d, int k) {
  const std::span<const uint16_t> codes = d.channel(k);
  return {codes.begin(), codes.end()};
}

// --- WAV scaling ---------------------------------------------------------

struct WavCase {
  // Serves both as the WAV file's name and as the suffix of the generated test's name, so it must
  // be unique in the table and hold only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  SoxEncoding encoding;
  SampleScaling scaling;
  // Given in the encoding's own units: stored integers for the integer formats (0 to 255 for
  // 8-bit), and -1 to +1 for float.
  std::vector<double> samples;        // one channel
  std::vector<uint16_t> codes;
  // Samples the reader had to force into range. It is 0 in every row here;
  // FloatBeyondFullScaleIsClippedAndCounted covers a count above zero.
  size_t clipped;
};

class WavScaling : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavScaling, SamplesBecomeTheStatedCodes) {
  const WavCase& c = GetParam();
  SoxFiles files;
  const WaveformFileData d = ReadWavFile(files.Wav(c.name, c.encoding, 1, c.samples), c.scaling);
  ASSERT_TRUE(d.ok()) << d.report.error;
  ASSERT_EQ(d.report.channels, 1);
  EXPECT_EQ(Codes(d, 0), c.codes);
  EXPECT_EQ(d.report.frames, c.samples.size());
  EXPECT_EQ(d.report.clipped, c.clipped);
}

constexpr auto kFull = SampleScaling::kFullScale;
constexpr auto kRaw = SampleScaling::kRaw;

// The int16, int24 and int32 rows expect the same codes, as their divisors are 16, 4096 and
// 1048576. The sample -1 tells rounding down from truncation: -1 / 16 floors to -1 and gives 2047,
// where truncation would give 2048. For uint8 one step is 16 codes, so 255 becomes 127 * 16 + 2048
// = 4080 and never reaches 4095.
INSTANTIATE_TEST_SUITE_P(
    Formats, WavScaling,
    ::testing::Values(
        // s / 16 + 2048 rounded down: full negative 0, zero 2048, full positive 4095.
        WavCase{"int16", kS16, kFull, {-32768, -16, -1, 0, 15, 16, 32767, 16384}, {0, 2047, 2047, 2048, 2048, 2049, 4095, 3072}, 0},
        WavCase{"int24", kS24, kFull, {-8388608, -4096, -1, 0, 4095, 4096, 8388607, 4194304}, {0, 2047, 2047, 2048, 2048, 2049, 4095, 3072}, 0},
        WavCase{"int32", kS32, kFull, {-2147483648.0, -1048576, -1, 0, 1048575, 1048576, 2147483647.0, 1073741824}, {0, 2047, 2047, 2048, 2048, 2049, 4095, 3072}, 0},
        // 8-bit WAV samples are stored unsigned, 128 being zero.
        WavCase{"uint8", kU8, kFull, {0, 127, 128, 129, 255}, {0, 2032, 2048, 2064, 4080}, 0},
        // Float: floor(x * 2048) + 2048; +1 itself is full scale.
        WavCase{"float32", kF32, kFull, {-1.0, -0.5, 0.0, 0.25, 0.99999, 1.0}, {0, 1024, 2048, 2560, 4095, 4095}, 0},
        WavCase{"float64", kF64, kFull, {-1.0, -1.0 / 2048, 0.0, 1.0 / 2048, 0.5}, {0, 2047, 2048, 2049, 3072}, 0},
        // Raw: the stored integers, already card codes.
        WavCase{"raw16", kS16, kRaw, {0, 1, 2047, 4095}, {0, 1, 2047, 4095}, 0},
        WavCase{"raw24", kS24, kRaw, {0, 4095, 100}, {0, 4095, 100}, 0},
        WavCase{"raw8", kU8, kRaw, {0, 128, 255}, {0, 128, 255}, 0},
        // (sox clips float samples to +-1 as it writes them.)
        WavCase{"rawfloat", kF32, kRaw, {0, 1, 1}, {0, 1, 1}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavFile, FourChannelsKeepTheirOrderAndTheRateIsChecked) {
  SoxFiles files;
  // Frame i of channel c holds ((c + 1) * 400 + i) * 16: code (c + 1) * 400 + i + 2048.
  std::vector<double> samples;
  // Samples are interleaved, frame by frame. The channel bases lie 400 apart and i stays below 24,
  // so no two samples share a code and a swapped channel or frame shows up. The largest value,
  // (1600 + 23) * 16 = 25968, still fits 16 bits.
  for (int i = 0; i < 24; ++i)
    for (int c = 0; c < 4; ++c) samples.push_back(((c + 1) * 400 + i) * 16);
  WaveformFileData d = ReadWavFile(files.Wav("four", kS16, 4, samples, 48000), kFull);
  ASSERT_TRUE(d.ok()) << d.report.error;
  ASSERT_EQ(d.report.channels, 4);
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < 24; ++i) ASSERT_EQ(d.channel(c)[i], (c + 1) * 400 + i + 2048) << "channel " << c + 1 << " frame " << i;
  EXPECT_EQ(d.report.sample_rate, 48000u);
  EXPECT_EQ(d.report.nearest_clock, 37500000u);
  // 24 frames are whole groups of 8, so the warning about unplayed samples stays away and the
  // rate's warning is the only one. The size is asserted first because the next line indexes the
  // list.
  ASSERT_EQ(d.report.warnings.size(), 1u);
  EXPECT_EQ(d.report.warnings[0], "sample rate 48000 Hz is not one of the card's clocks; the nearest is 37500000 Hz");

  // A file at one of the card's clocks gets no warning.
  d = ReadWavFile(files.Wav("clock", kF32, 4, std::vector<double>(4 * 16, 0.0), 150000000), kFull);
  ASSERT_TRUE(d.ok()) << d.report.error;
  EXPECT_EQ(d.report.sample_rate, 150000000u);
  // Zero means that the file's rate is itself a card clock, so there is no nearest one to suggest.
  EXPECT_EQ(d.report.nearest_clock, 0u);
  EXPECT_TRUE(d.report.warnings.empty());
}

// Eight 16-bit channels go eight frames at a time; 29 frames leave five for
// the frame-by-frame path.
TEST(WavFile, EightChannelsOf16BitKeepTheirOrder) {
  SoxFiles files;
  std::vector<double> samples;
  // The added i % 16 fills the four bits that scaling drops, so rounding is tested along with
  // order. For c = 0, i = 1 the sample is -1999 * 16 + 1 = -31983, which floors to -1999 and gives
  // code 49, the 0 * 500 + 1 + 48 expected below; truncation would give 50.
  for (int i = 0; i < 29; ++i)
    for (int c = 0; c < 8; ++c) samples.push_back((c * 500 - 2000 + i) * 16 + (i % 16));
  const WaveformFileData d = ReadWavFile(files.Wav("eight", kS16, 8, samples), kFull);
  ASSERT_TRUE(d.ok()) << d.report.error;
  ASSERT_EQ(d.report.channels, 8);
  for (int c = 0; c < 8; ++c)
    for (int i = 0; i < 29; ++i) ASSERT_EQ(d.channel(c)[i], c * 500 + i + 48) << "channel " << c + 1 << " frame " << i;
}

// Nearest goes by the difference in hertz. 56250001 is one hertz above the midpoint of 37.5 and 75
// MHz, so it goes up; 100 MHz is 25 MHz from 75 and 50 from 150, so it goes down. Rates beyond
// either end of the list take the end clock.
TEST(WavFile, NearestClockIsTakenFromTheCardsList) {
  EXPECT_EQ(rules::NearestClock(48000), 37500000u);
  EXPECT_EQ(rules::NearestClock(56250001), 75000000u);
  EXPECT_EQ(rules::NearestClock(100000000), 75000000u);
  EXPECT_EQ(rules::NearestClock(120000000), 150000000u);
  EXPECT_EQ(rules::NearestClock(1e9), 150000000u);
}

// --- refused WAV files ---------------------------------------------------------

TEST(WavFile, RefusedFilesSayWhyAndGiveNoSamples) {
  SoxFiles files;
  const std::string whole = files.Wav("whole", kS16, 2, std::vector<double>(2 * 480, 1000));
  std::ifstream in(whole, std::ios::binary);
  // The parentheses around the first iterator are needed: without them the line would declare a
  // function instead of a string.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const std::string cut = files.Path("cut.wav");  // recording stopped mid-way: 212 of 480 frames
  // A frame is two channels of 2 bytes, so dropping 268 * 4 bytes from the end leaves 480 - 268 =
  // 212 frames while the header still declares 480. The unnamed stream closes at the end of the
  // statement, so the bytes are on file before the reader opens it.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 268 * 4);
  const std::string header_only = files.Path("header.wav");
  // 30 bytes end inside the format chunk, which follows the 12-byte RIFF header and its own 8-byte
  // chunk header, so the data chunk is never reached.
  std::ofstream(header_only, std::ios::binary) << bytes.substr(0, 30);
  const std::string text = files.Path("text.wav");
  std::ofstream(text) << "0\n1\n2\n";

  struct Case {
    std::string path;
    SampleScaling scaling;
    std::string error;
  };
  // Frames and channels in the messages count from 1, and samples are interleaved: in the
  // two-channel "big" file the fourth value, 4096, is frame 2, channel 2.
  const Case cases[] = {
      {cut, kFull, "truncated: the header declares 480 frames, the file holds 212"},
      {header_only, kFull, "Error in WAV file. No 'data' chunk marker."},
      {text, kFull, "Format not recognised."},
      {files.Path("missing.wav"), kFull, "No such file or directory"},  // as a missing CSV file says
      {files.Wav("ninechannels", kS16, 9, std::vector<double>(9 * 8, 0)), kFull, "9 channels; the card has 8"},
      {files.Wav("negative", kS16, 1, {0, -1, 5}), kRaw, "frame 2, channel 1: raw sample -1 lies outside 0..4095"},
      {files.Wav("big", kS16, 2, {0, 0, 0, 4096}), kRaw, "frame 2, channel 2: raw sample 4096 lies outside 0..4095"},
      {files.Wav("fraction", kF32, 1, {1, 0.5}), kRaw, "frame 2, channel 1: raw sample 0.5 is not a whole number"},
      {files.SilentWav("over", kMaxFileFrames + 1), kFull, "1048449 frames; one segment holds at most 1048448 samples per channel"},
  };
  for (const Case& c : cases) {
    const WaveformFileData d = ReadWavFile(c.path, c.scaling);
    // Only the start of the message is compared, so the reader may add advice after it. An empty
    // or shorter message still fails, since substr then returns less than the expected text.
    EXPECT_EQ(d.report.error.substr(0, c.error.size()), c.error) << c.path;
    EXPECT_TRUE(d.channel(0).empty()) << c.path;
  }
}

// sox clips float samples as it writes them; libsndfile writes them as given.
TEST(WavFile, FloatBeyondFullScaleIsClippedAndCounted) {
  SoxFiles files;
  const std::string path = files.Path("loud.wav");
  SF_INFO info{};
  // A card clock and, with 8 frames below, a whole group, so no other warning joins the clipping
  // one and the full list can be compared.
  info.samplerate = 75000000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const float samples[] = {1.5f, -2.0f, 1.0f, 0.5f, -1.0f, 0.0f, 1.0001f, -0.25f};
  sf_writef_float(f, samples, 8);
  // Must come before the read: closing writes out buffered samples and completes the header's
  // lengths.
  sf_close(f);
  const WaveformFileData d = ReadWavFile(path, kFull);
  ASSERT_TRUE(d.ok()) << d.report.error;
  EXPECT_EQ(Codes(d, 0), (std::vector<uint16_t>{4095, 0, 4095, 3072, 0, 2048, 4095, 1536}));
  // The three are 1.5, -2.0 and 1.0001. Exactly 1.0 also ends at 4095 but counts as full scale,
  // not as clipped, and -1.0 reaches 0 by plain scaling.
  EXPECT_EQ(d.report.clipped, 3u);
  EXPECT_EQ(d.report.warnings, std::vector<std::string>{"3 samples beyond full scale were clipped to 0 or 4095"});
  // Raw samples beyond 0..4095 are refused, not clipped.
  EXPECT_EQ(ReadWavFile(path, kRaw).report.error, "frame 1, channel 1: raw sample 1.5 is not a whole number");
}

TEST(WavFile, TheLongestSegmentIsAccepted) {
  SoxFiles files;
  const WaveformFileData d = ReadWavFile(files.SilentWav("longest", kMaxFileFrames), kFull);
  ASSERT_TRUE(d.ok()) << d.report.error;
  EXPECT_EQ(d.report.frames, 1048448u);
  // Silence scales to 2048, so the last element shows that the samples were converted right up to
  // the limit.
  EXPECT_EQ(d.channel(0).back(), 2048);
}

// --- CSV ---------------------------------------------------------------

struct CsvCase {
  const char* name;
  const char* text;
  SampleScaling scaling;
  // Indexed by channel first, then by row, so the text's columns appear here as lists: "0.5,-0.5"
  // over "0,1" becomes {3072, 2048} and {1024, 4095}.
  std::vector<std::vector<uint16_t>> channels;
};

class CsvReading : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvReading, ColumnsBecomeChannels) {
  const CsvCase& c = GetParam();
  const WaveformFileData d = ReadCsvText(c.text, c.scaling);
  ASSERT_TRUE(d.ok()) << d.report.error;
  std::vector<std::vector<uint16_t>> channels;
  for (int k = 0; k < d.report.channels; ++k) channels.push_back(Codes(d, k));
  EXPECT_EQ(channels, c.channels);
  EXPECT_EQ(d.report.channels, static_cast<int>(c.channels.size()));
  EXPECT_EQ(d.report.frames, c.channels[0].size());
  // A CSV file carries no sample rate, which is reported as 0.
  EXPECT_EQ(d.report.sample_rate, 0u);
}

// With semicolons between cells a comma is the decimal sign, so "0,5" is one value, 0.5. The
// spreadsheet row has a UTF-8 byte order mark, quoted cells, a space after the separator and a
// blank last line; its +1e-1 gives floor(204.8) + 2048 = 2252. In raw mode 12.0 passes because its
// value is whole.
INSTANTIATE_TEST_SUITE_P(
    Variants, CsvReading,
    ::testing::Values(
        CsvCase{"HeaderAndCommas", "ch1,ch2\n0.5,-0.5\n0,1\n-1,0.25\n", kFull, {{3072, 2048, 0}, {1024, 4095, 2560}}},
        CsvCase{"NoHeader", "0.5,-0.5\n0,1\n", kFull, {{3072, 2048}, {1024, 4095}}},
        CsvCase{"SemicolonsDecimalCommas", "U1;U2\r\n0,5;-0,5\r\n0;1\r\n", kFull, {{3072, 2048}, {1024, 4095}}},
        CsvCase{"SpreadsheetExport", "\xEF\xBB\xBF\"a\",\"b\"\n\"0.5\", \"+1e-1\"\n\n", kFull, {{3072}, {2252}}},
        CsvCase{"OneColumnNoFinalNewline", "0\n-0.25\n1", kFull, {{2048, 1536, 4095}}},
        CsvCase{"RawIntegers", "a;b\n0;4095\n2047;12.0\n", kRaw, {{0, 2047}, {4095, 12}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsvFile, RefusedTextSaysWhereAndWhy) {
  struct Case {
    const char* text;
    SampleScaling scaling;
    const char* error;
  };
  // Line numbers include the header, and only the first line may be one: text further down is an
  // error. A trailing separator makes an empty cell. "1,5" has two outcomes: after a first line
  // without semicolons it is two cells, while in a semicolon file it is a single fraction, quoted
  // as it was written.
  const Case cases[] = {
      {"a,b\n0.5,abc\n", kFull, "line 2, column 2: 'abc' is not a number"},
      {"0.5,0.25\n0.5,\n", kFull, "line 2, column 2: '' is not a number"},
      {"0.5\nnan\n", kFull, "line 2, column 1: 'nan' is not a number"},
      {"1,2\n3\n", kFull, "line 2 has 1 cells, the file has 2 columns"},
      {"0,0,0,0,0,0,0,0,0\n", kFull, "9 channels; the card has 8"},
      {"x;y\n0;4096\n", kRaw, "line 2, column 2: raw value 4096 lies outside 0..4095"},
      {"x;y\n0;-1\n", kRaw, "line 2, column 2: raw value -1 lies outside 0..4095"},
      {"0\n1,5\n", kRaw, "line 2 has 2 cells, the file has 1 columns"},
      {"0;1\n1,5;2\n", kRaw, "line 2, column 1: raw value 1,5 is not a whole number"},
      {"ch1,ch2\n", kFull, "no data rows"},
      {"", kFull, "no data rows"},
  };
  for (const Case& c : cases) {
    const WaveformFileData d = ReadCsvText(c.text, c.scaling);
    EXPECT_EQ(d.report.error, c.error) << c.text;
    EXPECT_TRUE(d.channel(0).empty()) << c.text;
  }
  // A cell is shown cut short: a file that is no CSV may hold one huge line.
  EXPECT_EQ(ReadCsvText("0\n" + std::string(60, 'x') + "\n", kFull).report.error,
            "line 2, column 1: '" + std::string(37, 'x') + "...' is not a number");
}

TEST(CsvFile, OneRowTooManyIsRefusedWithTheLimit) {
  std::string text = "level\n";
  for (size_t i = 0; i < kMaxFileFrames; ++i) text += "0\n";
  const WaveformFileData longest = ReadCsvText(text, kFull);
  ASSERT_TRUE(longest.ok()) << longest.report.error;
  EXPECT_EQ(longest.report.frames, kMaxFileFrames);
  // Adds two rows with a blank line between them. The total of 1048450 is the limit plus 2, so
  // blank lines are not counted, and rows past the limit still are, which lets the message give
  // the full number.
  text += "0\n\n0\n";
  const WaveformFileData over = ReadCsvText(text, kFull);
  EXPECT_EQ(over.report.error, "1048450 frames; one segment holds at most 1048448 samples per channel");
  EXPECT_TRUE(over.channel(0).empty());
}

// A ".csv" that never ends (here /dev/zero) is refused at its size limit,
// not read until memory runs out.
TEST(CsvFile, AnEndlessFileIsRefused) {
  QTemporaryDir dir;
  const std::string path = dir.filePath(QStringLiteral("zero.csv")).toStdString();
  // The link supplies the .csv extension that selects the CSV reader. The device yields zero bytes
  // without a line break, so no row is ever completed and the row limit cannot end the reading;
  // the byte limit has to.
  ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
  const WaveformFileData data = ReadWaveformDataFile(path, kFull);
  EXPECT_NE(data.report.error.find("is longer than 268435456 bytes"), std::string::npos) << data.report.error;
  EXPECT_TRUE(data.channel(0).empty());
}

// The extension is matched without regard to case and only in the last path component, so
// "dir.wav/wave" has none. Other extensions count as text, which ReadWaveformDataFile refuses by
// name.
TEST(WaveformFiles, KindFollowsTheExtension) {
  EXPECT_EQ(WaveformFileKindOf("/data/sweep.WAV"), WaveformFileKind::kWav);
  EXPECT_EQ(WaveformFileKindOf("scope.csv"), WaveformFileKind::kCsv);
  EXPECT_EQ(WaveformFileKindOf("wave.txt"), WaveformFileKind::kText);
  EXPECT_EQ(WaveformFileKindOf("dir.wav/wave"), WaveformFileKind::kText);
  EXPECT_EQ(ReadWaveformDataFile("wave.txt", kFull).report.error, "not a WAV (.wav) or CSV (.csv) file");
  EXPECT_EQ(ReadWaveformDataFile("/nonexistent/scope.csv", kFull).report.error, "No such file or directory");
}

// A FIFO (or a directory) named as a waveform file is refused at once with
// the reason; opening a FIFO to read would wait for a writer forever.
TEST(WaveformFiles, AFifoIsRefusedInsteadOfWaitedFor) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The names cover both readers: ReadWaveformFile, which throws FileError for the text kind, and
  // ReadWaveformDataFile, which returns the reason in its report. No writer ever opens these
  // FIFOs, so a blocking open would hang the test.
  for (const char* name : {"wave.txt", "wave.wav", "wave.csv"}) {
    const std::string path = dir.filePath(QString::fromLatin1(name)).toStdString();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    if (WaveformFileKindOf(path) == WaveformFileKind::kText) {
      try {
        ReadWaveformFile(path);
        ADD_FAILURE() << "a FIFO was read";
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("is a FIFO"), std::string::npos) << e.what();
      }
    } else {
      const WaveformFileData data = ReadWaveformDataFile(path, SampleScaling::kFullScale);
      EXPECT_FALSE(data.ok()) << name;
      EXPECT_NE(data.report.error.find("is a FIFO"), std::string::npos) << data.report.error;
    }
  }
  EXPECT_THROW(ReadWaveformFile(NativePath(dir.path())), FileError);
}

// Ten rows leave 10 - 8 = 2 over. This is a warning, not a refusal, and it stands alone because a
// CSV file has no rate to complain about.
TEST(WaveformFiles, FramesNotAMultipleOfEightAreReported) {
  const WaveformFileData d = ReadCsvText("0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n", kFull);
  ASSERT_EQ(d.report.warnings.size(), 1u);
  EXPECT_EQ(d.report.warnings[0], "10 frames: the card plays whole groups of 8, so the last 2 are not played");
}

// --- on the card, through the session ----------------------------------------

class ChannelsOnCard : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int slot = 1; slot <= 4; ++slot) kv6420_Close(slot);  // whatever a test before left open
    ASSERT_EQ(kv6420_sim_configure("cards=1"), 0) << kv6420_sim_error();
    ASSERT_EQ(session_.Open(1), 0);
  }
  // GoogleTest runs this even after a failed assertion, so the slot does not stay open for the
  // next test.
  void TearDown() override { kv6420_Close(1); }

  // Sample i of card channel `channel` as the card's memory holds it.
  static uint16_t Sample(int channel, int i) {
    // Samples start after the 64-word lead block, in rows of 16 words that hold two samples per
    // channel. For channel 3, whose lane is words 9 and 1, sample 2 lies in word 64 + 16 + 9 = 89.
    // The mask drops the marker and end-field bits that share the word.
    const layout::Lane lane = layout::LaneOf(channel);
    const uint32_t word = 64 + 16 * (i / 2) + (i % 2 == 0 ? lane.first : lane.second);
    return kv6420_sim_memory(1, word) & layout::kSampleMask;
  }
  Session session_;
};

TEST_F(ChannelsOnCard, FileChannelKLandsInCardChannelK) {
  SoxFiles files;
  std::vector<double> samples;
  for (int i = 0; i < 64; ++i)
    for (int c = 0; c < 4; ++c) samples.push_back(((c + 1) * 0.2 - 0.5) + i / 4096.0);
  const PlayableFile file = ReadPlayableFile(files.Wav("lanes", kF32, 4, samples, 37500000));
  ASSERT_TRUE(file.ok()) << file.why;
  const WaveformFileData& d = *file.data;
  // A known pattern makes untouched lanes recognisable. The 1280 words reach well past the
  // samples, which fill 32 rows of 16 words, 64 to 575.
  for (int w = 0; w < 64 * 20; ++w) kv6420_sim_set_memory(1, static_cast<uint32_t>(w), 0x0ABC);  // old contents

  // The mask 0x01 names channel 1 only, yet all four file channels must land: a file with several
  // channels goes to card channels 1 upwards whatever the mask says.
  session_.LoadPlayableFile({1, 0x01, false, false}, file);
  // Channels 5 to 8 share these rows with the four written ones, so finding 0x0ABC there proves
  // that the download leaves neighbouring lanes alone.
  for (int c = 1; c <= 8; ++c)
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(Sample(c, i), c <= 4 ? d.channel(c - 1)[i] : 0x0ABC) << "channel " << c << " sample " << i;
  EXPECT_EQ(kv6420_sim_memory(1, 0), layout::kMidScale);  // lead block
  // The end fields of the last data row survive every channel's own download.
  const int64_t last_row = layout::CommandRow(64 + layout::SingleSegmentWords(64), 0);
  EXPECT_EQ(kv6420_sim_memory(1, static_cast<uint32_t>(last_row)) & layout::kSideMask, layout::kEndOfSegment);
  EXPECT_EQ(kv6420_sim_memory(1, static_cast<uint32_t>(last_row + 9)) & layout::kSideMask, 0x1000);
}

TEST_F(ChannelsOnCard, OneChannelGoesWhereTheTargetSays) {
  SoxFiles files;
  std::vector<double> samples;
  for (int i = 0; i < 32; ++i) samples.push_back((i - 16) * 2048);
  const PlayableFile file = ReadPlayableFile(files.Wav("mono", kS16, 1, samples));
  ASSERT_TRUE(file.ok()) << file.why;
  // Bit k - 1 of the mask stands for channel k, so 0x20 is channel 6. Channel 1 is checked below
  // because the file's only channel would land there if the mask were ignored; it still reads 0,
  // as on a freshly configured card.
  session_.LoadPlayableFile({1, 0x20, true, false}, file);
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(Sample(6, i), (i - 16) * 128 + 2048) << i;
    ASSERT_EQ(Sample(1, i), 0) << i;
  }
}

TEST_F(ChannelsOnCard, RefusedFilesWriteNothing) {
  SoxFiles files;
  const std::string whole = files.Wav("whole", kS16, 1, std::vector<double>(256, 1000));
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = files.Path("cut.wav");
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 100);
  const std::string text_cell = files.Path("cell.csv");
  std::ofstream(text_cell) << "ch1,ch2\n0.5,0.5\n0.25,volts\n";
  const std::string over = files.Path("over.csv");
  std::string rows = "level\n";
  // The <= makes one row more than the limit.
  for (size_t i = 0; i <= kMaxFileFrames; ++i) rows += "0\n";
  std::ofstream(over) << rows;
  kv6420_sim_record(1);
  for (const std::string& path : {cut, text_cell, over}) {
    // Recording started after SetUp opened the card, and clearing here gives each file its own
    // empty trace, so the zero below covers both reading the file and the refused load.
    kv6420_sim_trace_clear();
    const PlayableFile file = ReadPlayableFile(path);
    EXPECT_FALSE(file.ok()) << path;
    EXPECT_THROW(session_.LoadPlayableFile({1, 0x01, false, true}, file), rules::ArgumentError) << path;
    EXPECT_EQ(kv6420_sim_trace_size(), 0u) << path << ": " << file.why;  // not a register, not a word
  }
}

}  // namespace
