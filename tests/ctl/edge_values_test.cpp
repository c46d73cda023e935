// The card's rules at their edges, sent through every front end: the session
// itself, kv6420ctl, the SCPI server over a socket and the Python module.
// Each must give the same verdict, and a refusal the same reason, which is
// the rules table's own sentence. One table of cases: add a row, not a test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/session.h"
#include "core/waveform_files.h"
#include "core/single_segment.h"
#include "kv6420_sim.h"

namespace {

using namespace kv6420::core;

// Each row carries the same request in up to four spellings, kept equal by hand. An empty ctl
// skips kv6420ctl for that row; the other three front ends run for each row. The reason is
// searched for inside the front end's message, so a prefix or an error code around it does no
// harm.
struct EdgeCase {
  const char* name;
  std::function<void(Session&)> session;  // on slot 1, open
  QStringList ctl;                        // empty: kv6420ctl has no such command
  std::string scpi;                       // one program message
  std::string python;                     // one statement on `card`, kv6420.Card(1)
  const char* reason;                     // nullptr: accepted
};

// What a front end said: nullopt when it accepted, else its message.
using Verdict = std::optional<std::string>;

// Zeros are valid codes, so a load built from them can be refused only for its length. Calling
// data() on the returned temporary is sound because it lives until the LoadSamples call ends.
std::vector<uint16_t> Zeros(size_t n) { return std::vector<uint16_t>(n, 0); }

// Builds a definite-length block: '#', the number of length digits, the byte count, then the data
// at two bytes a sample. Block(2097136) holds 4194272 bytes, so it starts with "#74194272". Zero
// bytes read the same in either byte order.
std::string Block(size_t samples) {
  const std::string bytes(2 * samples, '\0');
  const std::string length = std::to_string(bytes.size());
  return "#" + std::to_string(length.size()) + length + bytes;
}

// Limits are tested from both sides where it matters: level 63 passes and 64 fails, 2097136
// samples pass and 8 more fail. The session takes attenuator channels as a bit mask, so 1u << 4
// stands for the channel 5 of the other front ends. A memory span ends at first + count - 1: two
// words from 16777215 would end at 16777216, one too far.
const EdgeCase kCases[] = {
    {"longest_segment",
     [](Session& s) { s.LoadSamples({1, 1, false, true}, Zeros(2097136).data(), 2097136); },
     {}, "SOUR1:DATA:DAC " + Block(2097136), "card.load(numpy.zeros(2097136, dtype=numpy.uint16))", nullptr},
    {"one_row_past_the_longest_segment",
     [](Session& s) { s.LoadSamples({1, 1, false, true}, Zeros(2097144).data(), 2097144); },
     {}, "SOUR1:DATA:DAC " + Block(2097144), "card.load(numpy.zeros(2097144, dtype=numpy.uint16))",
     "samples: 2097144 is not 8 to 2097136 samples"},
    {"seven_samples", [](Session& s) { s.LoadSamples({1, 1, false, true}, Zeros(7).data(), 7); },
     {"load", "@seven.txt"}, "SOUR1:DATA:DAC 1,1,1,1,1,1,1", "card.load([1] * 7)",
     "samples: 7 is not 8 to 2097136 samples"},
    {"sample_above_4095",
     [](Session& s) {
       // The length of 8 is the shortest allowed, so only the value can be refused. The index
       // counts from zero, which is why v[3] is reported as sample 3.
       std::vector<uint16_t> v = Zeros(8);
       v[3] = 4096;
       s.LoadSamples({1, 1, false, true}, v.data(), v.size());
     },
     {"load", "@above.txt"}, "SOUR1:DATA:DAC 0,0,0,4096,0,0,0,0", "card.load([0, 0, 0, 4096, 0, 0, 0, 0])",
     "sample 3 is 4096, above 4095"},
    {"attenuator_channel_5", [](Session& s) { s.SetAttenuation(1, 1u << 4, 3); }, {"atten", "3", "--channel", "5"},
     "SOUR5:ATT 3", "card.set_attenuation(5, 3)", "attenuator channel: 5 is not 1 to 4"},
    {"attenuator_level_64", [](Session& s) { s.SetAttenuation(1, 1, 64); }, {"atten", "64", "--channel", "1"},
     "SOUR1:ATT 64", "card.set_attenuation(1, 64)", "attenuator level: 64 is not 0 to 63"},
    {"attenuator_level_63", [](Session& s) { s.SetAttenuation(1, 1, 63); }, {"atten", "63", "--channel", "1"},
     "SOUR1:ATT 63", "card.set_attenuation(1, 63)", nullptr},
    {"clock_of_1_hz", [](Session& s) { s.SetClock(1, 1); }, {"clock", "1"}, "FREQ 1", "card.set_clock(1)",
     "the card has no clock of 1 Hz"},
    {"clock_of_75_mhz", [](Session& s) { s.SetClock(1, 75000000); }, {"clock", "75000000"}, "FREQ 75000000",
     "card.set_clock(75000000)", nullptr},
    {"make_length_past_the_buffer", [](Session& s) { s.MakeSine({1, 1, false, true}, {32, 1048577}); },
     {"sine", "--divisor", "32", "--length", "1048577"}, "FUNC:SIN 32,1048577", "card.make_sine(32, 1048577)",
     "MAKE samples: 1048577 is not 8 to 1048576 samples"},
    {"eeprom_offset_80h", [](Session& s) { s.WriteEepromDword(1, 0x80, 0, "unused.txt"); }, {},
     "DIAG:EEPROM? 128", "card.eeprom(0x80)", "EEPROM offset: 128 is not 0 to 124, a multiple of 4"},
    {"memory_span_one_word_past_the_end", [](Session& s) { s.ReadWords(1, 16777215, 2); },
     {"peek", "16777215", "2"}, "MEM:DATA? 16777215,2", "card.read_words(16777215, 2)",
     "2 words from word 16777215 run to word 16777216, past the memory's last word 16777215"},
    {"memory_span_to_the_end", [](Session& s) { s.ReadWords(1, 16777214, 2); }, {"peek", "16777214", "2"},
     "MEM:DATA? 16777214,2", "card.read_words(16777214, 2)", nullptr},
    {"test_runs_0", [](Session& s) { s.RunTest(1, "MemTest", 0); }, {"memtest", "--times", "0"},
     "DIAG:MEM:TEST? 0", "card.memtest(0)", "runs: 0 is not 1 to 1000"},
};

// Used for each child process. It starts from the inherited environment because
// setProcessEnvironment replaces the whole set, and a child would otherwise lose things such as
// PATH. The card count matches the one OnSession configures in this process.
QProcessEnvironment SimEnvironment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KV6420_PCI"), QStringLiteral("sim"));
  env.insert(QStringLiteral("KV6420_SIM"), QStringLiteral("cards=2"));
  env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(KV6420_PYTHON_DIR));
  return env;
}

// The SCPI server on its own simulated cards, one connection.
class ScpiServer {
 public:
  // Port 0 lets the system pick a free port, so the real one has to be read from the server's
  // first output line before connecting. On failure fd_ is -1, which ok() reports; a constructor
  // cannot use ASSERT.
  ScpiServer() {
    process_.setProcessEnvironment(SimEnvironment());
    // The LAN services stay off on the host: their tests run in namespaces.
    process_.start(QStringLiteral(KV6420_SCPI_PATH), {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                                      QStringLiteral("--no-vxi11"), QStringLiteral("--no-http"),
                                                      QStringLiteral("--no-mdns")});
    if (!process_.waitForReadyRead(30000)) return;
    const QByteArray line = process_.readLine().trimmed();  // 127.0.0.1:PORT
    const int port = line.mid(line.lastIndexOf(':') + 1).toInt();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Resetting fd_ after a failed connect makes ok() false and keeps the destructor from closing
    // the descriptor a second time.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // The connection is closed before the server is asked to end, and the wait gives it up to ten
  // seconds to do so.
  ~ScpiServer() {
    if (fd_ >= 0) close(fd_);
    process_.terminate();
    process_.waitForFinished(10000);
  }
  bool ok() const { return fd_ >= 0; }

  // The message, then the error queue's first entry: accepted when that is
  // "No error". A refused command may skip the rest of its message, so the
  // query goes on its own; what the message itself answered is passed over.
  Verdict Send(const std::string& message) {
    // *CLS empties the error queue first, because the server lives through the whole table and an
    // error left by an earlier case would be taken for this one's.
    Write("*CLS\n" + message + "\nSYST:ERR?\n");
    for (;;) {
      const std::string response = ReadResponse();
      const size_t comma = response.find(",\"");
      // An error entry is a signed number followed directly by a comma and a quote, such as
      // -222,"text". The first character that is neither sign nor digit must therefore be that
      // comma. A data answer like 0,0 has no comma and quote together and is skipped.
      if (comma == std::string::npos || response.find_first_not_of("-0123456789") != comma) continue;
      // rfind with position 0 is a prefix test, so only code 0 counts as acceptance; an entry
      // beginning "-200," does not match.
      if (response.rfind("0,", 0) == 0) return std::nullopt;
      return response;
    }
  }

 private:
  void Write(const std::string& bytes) {
    // A socket may take only part of a large write, and the longest block is over 4 MB, so the
    // loop carries on from the bytes already sent.
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reading one byte at a time takes nothing beyond the current response, so no leftover bytes
  // need keeping between calls.
  char Get() {
    char c = '\n';
    if (read(fd_, &c, 1) != 1) c = '\n';
    return c;
  }
  // One response message; a definite-length block in it is skipped whole,
  // as its bytes may hold a line feed.
  std::string ReadResponse() {
    std::string text;
    for (char c = Get(); c != '\n'; c = Get()) {
      if (c == '#') {
        // For "#18" followed by eight bytes, digits is 1, length becomes "8", and eight bytes are
        // dropped.
        const int digits = Get() - '0';
        std::string length;
        for (int i = 0; i < digits; ++i) length += Get();
        for (long i = std::stol(length); i > 0; --i) Get();
        // The placeholder holds neither a sign nor a digit at its start, so a block answer cannot
        // pass for an error entry in Send.
        text += "<block>";
        continue;
      }
      text += c;
    }
    return text;
  }

  QProcess process_;
  int fd_ = -1;
};

// Each test gets a fresh fixture, with its own directory that is removed along with its files
// afterwards.
class EdgeValues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // Seven values are one short of the minimum of 8; above.txt has a valid length and one code
    // too high at index 3, like the matching session case.
    Write("seven.txt", "1\n1\n1\n1\n1\n1\n1\n");
    Write("above.txt", "0\n0\n0\n4096\n0\n0\n0\n0\n");
  }

  // The QFile goes out of scope on return, which flushes and closes it, so the child processes see
  // the whole file.
  void Write(const char* name, const QByteArray& text) {
    QFile f(dir_.filePath(QLatin1String(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }

  Verdict OnSession(const EdgeCase& c) {
    EXPECT_EQ(kv6420_sim_configure("cards=2"), 0);
    Session s;
    EXPECT_EQ(s.Open(1), 0);
    Verdict v;
    try {
      c.session(s);
    } catch (const rules::ArgumentError& e) {
      v = e.what();
    }
    s.Close(1);
    return v;
  }

  // Arguments naming @FILE name the file in the test's directory.
  Verdict OnCtl(const QStringList& words) {
    QStringList args;
    for (const QString& a : words) args << (a.startsWith('@') ? dir_.filePath(a.mid(1)) : a);
    QProcess p;
    p.setProcessEnvironment(SimEnvironment());
    p.start(QStringLiteral(KV6420CTL_PATH), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    const std::string err = p.readAllStandardError().toStdString();
    // The exit code alone decides acceptance, so text on standard error, such as a note about a
    // partly read file, does not turn it into a refusal.
    if (p.exitCode() == 0) return std::nullopt;
    EXPECT_EQ(p.exitCode(), 2) << err;  // a refused value is bad input
    return err;
  }

  // The statement replaces %1 inside the try block, so it must fit on one line. Only ValueError is
  // caught: another exception ends the interpreter with a non-zero exit code, which the check
  // below reports.
  Verdict OnPython(const std::string& statement) {
    const QString program = QStringLiteral(
                                "import numpy, kv6420\n"
                                "card = kv6420.Card(1)\n"
                                "try:\n"
                                "    %1\n"
                                "except ValueError as e:\n"
                                "    print('refused:', e)\n"
                                "else:\n"
                                "    print('accepted')\n")
                                .arg(QString::fromStdString(statement));
    QProcessEnvironment env = SimEnvironment();
#ifdef KV6420_PYTHON_PRELOAD
    // The interpreter is not instrumented: the sanitizer runtime must load
    // before it, and the interpreter's own objects at exit are no leak.
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV6420_PYTHON_PRELOAD));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
#endif
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KV6420_PYTHON), {QStringLiteral("-c"), program});
    EXPECT_TRUE(p.waitForFinished(120000));
    const std::string out = p.readAllStandardOutput().toStdString();
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // Both outcomes exit with 0, so the printed word tells them apart. A refusal is returned with
    // its "refused: " prefix, which the file test relies on.
    if (out.rfind("accepted", 0) == 0) return std::nullopt;
    return out;
  }

  QTemporaryDir dir_;
};

void ExpectVerdict(const char* front_end, const EdgeCase& c, const Verdict& v) {
  if (c.reason == nullptr) {
    EXPECT_FALSE(v.has_value()) << c.name << " on " << front_end << ": " << v.value_or("");
  } else {
    // ASSERT guards the dereference below and returns from this helper only, so the remaining
    // front ends and cases still run.
    ASSERT_TRUE(v.has_value()) << c.name << " on " << front_end << " was accepted";
    EXPECT_NE(v->find(c.reason), std::string::npos) << c.name << " on " << front_end << ": " << *v;
  }
}

TEST_F(EdgeValues, EveryFrontEndGivesTheSameVerdictAndReason) {
  ScpiServer scpi;
  // Send needs a live connection, so the test stops here without one.
  ASSERT_TRUE(scpi.ok());
  for (const EdgeCase& c : kCases) {
    ExpectVerdict("the session", c, OnSession(c));
    if (!c.ctl.isEmpty()) ExpectVerdict("kv6420ctl", c, OnCtl(c.ctl));
    ExpectVerdict("SCPI", c, scpi.Send(c.scpi));
    ExpectVerdict("Python", c, OnPython(c.python));
  }
}

// Waveform files through kv6420ctl load and Python's load_file: each takes
// or refuses a file as the core's one check does, and a refusal is the
// core's own sentence, with the option that would let it through named in
// each front end's spelling after it.
struct FileCase {
  const char* name;
  const char* file;        // in the test's directory
  QStringList ctl;         // options after load FILE
  // This text is pasted straight after the quoted path, so a non-empty value must begin with a
  // comma. It has to mean the same as ctl and options in its row.
  const char* python;      // keyword arguments after the path
  PlayableOptions options; // the same, for the core
  const char* reason;      // nullptr: accepted
};

// The repeated text brings its own line feed, so n is also the number of lines.
std::string Codes(size_t n, const char* each) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += each;
  return text;
}

TEST_F(EdgeValues, WaveformFilesGetTheCoresVerdictFromKv6420ctlAndPython) {
  // The codes run from 0 to 64 * 63 = 4032, all inside 0 to 4095.
  const std::vector<uint16_t> ramp = [] {
    std::vector<uint16_t> v(64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(64 * i);
    return v;
  }();
  Write("sixteen.txt", QByteArray::fromStdString(Codes(16, "2047\n")));
  Write("stops.txt", QByteArray::fromStdString(Codes(8, "1\n") + "x\n"));
  Write("ramp.wav", QByteArray::fromStdString(WavBytes(ramp, 150000000)));
  Write("slow.wav", QByteArray::fromStdString(WavBytes(ramp, 44100)));
  Write("two.csv", QByteArray::fromStdString("a,b\n" + Codes(10, "0.5,-0.5\n")));
  Write("five.csv", QByteArray::fromStdString(Codes(5, "0\n")));
  Write("nine.csv", QByteArray::fromStdString(Codes(8, "0,0,0,0,0,0,0,0,0\n")));
  Write("cell.csv", QByteArray::fromStdString(Codes(8, "0\n") + "zero\n"));
  // One frame over the limit. The expected reason spells out 1048449 and 1048448, so it must
  // change together with kMaxFileFrames.
  Write("long.csv", QByteArray::fromStdString(Codes(kMaxFileFrames + 1, "0\n")));
  // The flags are set by position: the second field goes with --strict, the third with --force and
  // the fourth with the --channel row. Reordering PlayableOptions would silently change what these
  // rows test.
  const PlayableOptions scaled, strict{SampleScaling::kFullScale, true, false, false},
      forced{SampleScaling::kFullScale, false, true, false}, raw{SampleScaling::kRaw, false, false, false},
      channel{SampleScaling::kFullScale, false, false, true};
  const FileCase cases[] = {
      {"text", "sixteen.txt", {}, "", scaled, nullptr},
      {"text_of_seven", "seven.txt", {}, "", scaled,
       "read 7 values; samples: 7 is not 8 to 2097136 samples; nothing written"},
      {"text_of_seven_forced", "seven.txt", {"--force"}, ", force=True", forced, nullptr},
      {"text_above_4095", "above.txt", {}, "", scaled, "read 8 values; sample 3 is 4096, above 4095"},
      {"text_stopping_early", "stops.txt", {}, "", scaled, nullptr},
      {"text_stopping_early_strict", "stops.txt", {"--strict"}, ", strict=True", strict,
       "read 8 values; stopped at line 9, column 1 (byte 16), where no value 0 to 65535 is: 'x\\x0A'; the file does "
       "not end there, nothing done"},
      {"wav", "ramp.wav", {}, "", scaled, nullptr},
      {"wav_at_a_rate_the_card_lacks", "slow.wav", {}, "", scaled, nullptr},
      {"wav_raw_out_of_range", "ramp.wav", {"--raw"}, ", raw=True", raw,
       "frame 1, channel 1: raw sample -32768 lies outside 0..4095; nothing written"},
      {"csv_of_two_channels", "two.csv", {}, "", scaled, nullptr},
      {"csv_of_two_channels_on_a_channel", "two.csv", {"--channel", "2"}, ", channel=2", channel,
       "its 2 channels go to card channels 1 to 2"},
      {"csv_of_five_rows", "five.csv", {}, "", scaled, "samples: 5 is not 8 to 2097136 samples; nothing written"},
      {"csv_of_nine_channels", "nine.csv", {}, "", scaled, "9 channels; the card has 8; nothing written"},
      {"csv_cell_not_a_number", "cell.csv", {}, "", scaled, "line 9, column 1: 'zero'"},
      {"csv_past_the_longest_segment", "long.csv", {}, "", scaled,
       "1048449 frames; one segment holds at most 1048448 samples per channel; nothing written"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.filePath(QLatin1String(c.file)).toStdString();
    // The core's result is the reference: a refusal is compared with core.why in full below, not
    // only with the table's fragment.
    const PlayableFile core = ReadPlayableFile(path, c.options);
    const Verdict ctl = OnCtl(QStringList{"load", QString::fromStdString(path)} + c.ctl);
    // For two.csv on a channel this builds card.load_file(r'DIR/two.csv', channel=2), with DIR the
    // test's directory. The raw string keeps backslashes in the path literal.
    const Verdict python = OnPython("card.load_file(r'" + path + "'" + c.python + ")");
    if (c.reason == nullptr) {
      EXPECT_TRUE(core.ok()) << core.why;
      // The streamed message is evaluated only when the check fails, that is when ctl holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(ctl.has_value()) << *ctl;
      EXPECT_FALSE(python.has_value()) << *python;
      continue;
    }
    EXPECT_NE(core.why.find(c.reason), std::string::npos) << core.why;
    EXPECT_EQ(core.why.rfind(path + ": ", 0), 0u) << core.why;
    // Both verdicts are dereferenced next, so a wrong acceptance ends the whole test here,
    // including the later cases.
    ASSERT_TRUE(ctl.has_value() && python.has_value()) << "accepted";
    // A prefix match: the core's sentence must follow the program name unchanged, while the option
    // hint after it may differ between front ends.
    EXPECT_EQ(ctl->rfind("kv6420ctl: " + core.why, 0), 0u) << *ctl;
    EXPECT_EQ(python->rfind("refused: " + core.why, 0), 0u) << *python;
  }
}

}  // namespace
