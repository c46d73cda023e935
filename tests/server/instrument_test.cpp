// The SCPI instrument on simulated cards, without sockets: each connection's
// commands run here with their card jobs executed at once, and what reached
// the card is read from the simulated card itself.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "core/waveform.h"
#include "kv6420_sim.h"
#include "memory_layout.h"
#include "server/instrument.h"

namespace {

using namespace kv6420;
using namespace kv6420::server;

// Word address where the single segment's data begins. A data row is 16 words holding two samples
// for each of eight channels, so eight samples per channel fill words 64 to 127.
constexpr uint32_t kDataStart = 64;

// Two connections share one instrument, and through it one session with two simulated cards, so a
// test can set one client against the other. SetUp starts from the default Config; a test needing
// another closes the cards and calls Start again.
class InstrumentTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Config{}); }

  void Start(Config config) {
    // The clients were built on the current instrument, so they go before it is replaced below.
    a_.reset();
    b_.reset();
    // The simulator has to be configured before the session opens its cards, as that is where it
    // learns there are two of them.
    ASSERT_EQ(kv6420_sim_configure("cards=2"), 0) << kv6420_sim_error();
    const core::Startup s = session_.OpenStartupCards(150000000);
    ASSERT_EQ(s.status, (std::vector<int32_t>{0, 0}));
    // Set over whatever the caller passed, so the *IDN? answer can be compared as a fixed string.
    config.version = "9.8.7";
    instrument_ = std::make_unique<Instrument>(config, session_);
    a_ = NewClient("10.0.0.1:1000");
    b_ = NewClient("10.0.0.2:2000");
  }
  void TearDown() override { session_.CloseStartupCards(); }

  std::unique_ptr<Client> NewClient(const std::string& peer) {
    return std::make_unique<Client>(*instrument_, next_id_++, peer);
  }

  // Feeds the bytes, runs every job at once, returns what the client would be sent.
  std::string Send(Client& c, const std::string& bytes) {
    // The input may hold several commands. Each job's result goes back through Complete before
    // Next is asked again, so later commands of a message see the effect of earlier ones, and the
    // output is taken once no job is left.
    c.Feed(bytes);
    while (std::optional<Job> job = c.Next()) c.Complete((*job)(session_));
    return c.TakeOutput();
  }
  std::string Query(Client& c, const std::string& line) { return Send(c, line + "\n"); }
  // Drains the queue by asking until the answer starts with "0,", keeping just the number of each
  // entry: "-113,\"Undefined header;...\"" becomes "-113". A second call straight after returns an
  // empty list.
  std::vector<std::string> Errors(Client& c) {
    std::vector<std::string> out;
    for (;;) {
      std::string e = Query(c, "SYST:ERR?");
      if (e.rfind("0,", 0) == 0) return out;
      out.push_back(e.substr(0, e.find(',')));
    }
  }
  // Card accesses made since the last call.
  static size_t BusAccesses() {
    // Reading also clears, so a test calls this once after kv6420_sim_record(1) to drop what came
    // before, and again to count its own accesses.
    const size_t n = kv6420_sim_trace_size();
    kv6420_sim_trace_clear();
    return n;
  }
  // Builds a definite-length block: '#', the number of digits in the length, the length in bytes,
  // then the words low byte first. Four words are 8 bytes and start "#18"; 64 words are 128 bytes
  // and start "#3128".
  static std::string Block(const std::vector<uint16_t>& words) {
    std::string bytes;
    for (uint16_t w : words) bytes += {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
    return "#" + std::to_string(std::to_string(bytes.size()).size()) + std::to_string(bytes.size()) + bytes;
  }
  // Sample i of a channel in the single segment's data region, without the
  // sequencing fields that share its word.
  static uint16_t LaneSample(int card, int channel, uint32_t i) {
    // Even samples sit at the lane's first offset, odd ones at its second. Sample 5 is in row 2,
    // at 64 + 32 + lane.second.
    const layout::Lane lane = layout::LaneOf(channel);
    return kv6420_sim_memory(card, kDataStart + 16 * (i / 2) + (i % 2 ? lane.second : lane.first)) &
           layout::kSampleMask;
  }

  // Declaration order matters: members are destroyed in reverse, so the clients go before the
  // instrument they refer to, and the instrument before the session.
  core::Session session_;
  std::unique_ptr<Instrument> instrument_;
  std::unique_ptr<Client> a_, b_;
  uint64_t next_id_ = 1;
};

TEST_F(InstrumentTest, IdentityAndSeveralQueriesInOneResponse) {
  const int32_t serial = session_.SerialNumber(1);
  EXPECT_EQ(Query(*a_, "*IDN?"), "KV6420 Linux,KV6420," + std::to_string(serial) + ",9.8.7\n");
  // Answers of one message are joined by ';' and end in a single newline. FREQ? is found here
  // after SYST:VERS? without a leading colon, and the space before it is accepted.
  EXPECT_EQ(Query(*a_, "*OPC?;SYST:VERS?; FREQ?"), "1;1999.0;150000000\n");
  EXPECT_EQ(Query(*a_, "INST:CAT?"), "\"CARD1\",\"CARD2\"\n");
  EXPECT_EQ(Query(*a_, "*CLS"), "");  // a command alone sends nothing
}

TEST_F(InstrumentTest, ErrorQueueInOrderWithStatusBits) {
  // Enables all event bits, so that either error below also raises the ESB summary bit in *STB?.
  EXPECT_EQ(Query(*a_, "*ESE 255;*STB?"), "0\n");
  EXPECT_EQ(Query(*a_, "FOO:BAR"), "");
  EXPECT_EQ(Query(*a_, "SOUR1:ATT 64"), "");
  EXPECT_EQ(Query(*a_, "SYST:ERR:COUN?"), "2\n");
  // 36 is 4 for the queue plus 32 for ESB. This has to come before *ESR?, whose read clears the
  // events that ESB sums up.
  EXPECT_EQ(Query(*a_, "*STB?"), "36\n");   // error queue not empty, ESB
  // 48 is 32 for the undefined header plus 16 for the attenuation out of range. The read leaves
  // the error queue alone, as the next queries show.
  EXPECT_EQ(Query(*a_, "*ESR?"), "48\n");   // command error, execution error
  EXPECT_EQ(Query(*a_, "*ESR?"), "0\n");    // read clears it
  EXPECT_EQ(Query(*a_, "SYST:ERR?"), "-113,\"Undefined header;FOO:BAR\"\n");
  EXPECT_EQ(Query(*a_, "SYST:ERR?"), "-222,\"Data out of range;attenuator level: 64 is not 0 to 63\"\n");
  EXPECT_EQ(Query(*a_, "SYST:ERR?"), "0,\"No error\"\n");
  // Each connection has its own queue.
  Query(*b_, "NOPE");
  EXPECT_TRUE(Errors(*a_).empty());
  EXPECT_EQ(Errors(*b_), std::vector<std::string>{"-113"});
}

TEST_F(InstrumentTest, FullQueueEndsInOverflow) {
  // More errors than the queue holds. The oldest entries stay, and the last place reports the
  // overflow instead of an ordinary error.
  for (int i = 0; i < 25; ++i) Query(*a_, "NOPE");
  const std::vector<std::string> errors = Errors(*a_);
  ASSERT_EQ(errors.size(), Client::kErrorQueue);
  EXPECT_EQ(errors.front(), "-113");
  EXPECT_EQ(errors.back(), "-350");
  Query(*a_, "NOPE");
  // *CLS empties the queue of the NOPE just added before SYST:ERR? in the same message looks at
  // it.
  EXPECT_EQ(Query(*a_, "*CLS;SYST:ERR?"), "0,\"No error\"\n");
}

TEST_F(InstrumentTest, CommandErrorSkipsTheRestOfTheMessage) {
  // Thirteen characters are just the manufacturer field with its comma. FREQ 75e6 after BAD must
  // not run, which the unchanged 150000000 further down confirms.
  EXPECT_EQ(Query(*a_, "*IDN?;BAD;FREQ 75e6;*OPC?").substr(0, 13), "KV6420 Linux,");
  // A query answers in its place, also when undefined; what the error skips
  // gives nothing, but a line that asked gets an answer.
  const std::string idn = Query(*a_, "*IDN?");
  // The idn string loses its newline because another answer follows. BAD? answers 9.91E+37 in its
  // place, while the skipped *OPC? adds nothing.
  EXPECT_EQ(Query(*a_, "*IDN?;BAD?;*OPC?"), idn.substr(0, idn.size() - 1) + ";9.91E+37\n");
  EXPECT_EQ(Query(*a_, "BAD 1;FREQ?"), "9.91E+37\n");
  EXPECT_EQ(Query(*a_, "FREQ?"), "150000000\n");
  // An execution error does not.
  EXPECT_EQ(Query(*a_, "FREQ 1e6;FREQ 75e6;FREQ?"), "75000000\n");
  // One -113 each for BAD, BAD? and BAD 1, then -222 for FREQ 1e6; the skipped commands queue
  // nothing.
  EXPECT_EQ(Errors(*a_), (std::vector<std::string>{"-113", "-113", "-113", "-222"}));
}

// Bad input of every kind gives its error and does not reach the card at all.
struct Refusal {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // A std::string rather than a C string, since some messages carry zero bytes inside a block.
  std::string message;
  const char* code;
  const char* reply = "";  // a refused query still answers, in the form its client reads
};

class Refused : public InstrumentTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, ErrorAndNoCardAccess) {
  kv6420_sim_record(1);
  BusAccesses();
  EXPECT_EQ(Send(*a_, GetParam().message + "\n"), GetParam().reply);
  EXPECT_EQ(BusAccesses(), 0u);
  // Comparing the whole list also checks that a refusal queues exactly one error.
  EXPECT_EQ(Errors(*a_), std::vector<std::string>{GetParam().code});
}

std::string Samples(size_t n, uint16_t value) {
  std::string list;
  for (size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(value);
  return list;
}

// Each case is meant to break one rule. The first has eight samples, so the count is fine and 4096
// alone is at fault. The block of 4194288 bytes is 2097144 samples, whose rows would fill words 64
// to 16777215 and leave nothing after the data. Writing two words at 16777215 fits the first but
// not the second. Queries expect a reply too: "#10", an empty block, where data was asked for, and
// 9.91E+37 where a number was.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        Refusal{"sample_above_4095", "SOUR1:DATA:DAC " + Samples(7, 1) + ",4096", "-222"},
        Refusal{"count_below_8", "SOUR1:DATA:DAC " + Samples(7, 1), "-222"},
        Refusal{"block_with_odd_bytes", "SOUR1:DATA:DAC #3017" + std::string(17, '\0'), "-161"},
        Refusal{"block_over_a_channel", "SOUR1:DATA:DAC #74194288" + std::string(4194288, '\0'), "-222"},
        Refusal{"block_and_list", "SOUR1:DATA:DAC #10,1", "-108"},
        Refusal{"channel_9", "SOUR9:DATA:DAC " + Samples(8, 1), "-114"},
        Refusal{"attenuator_on_channel_5", "SOUR5:ATT 3", "-114"},
        Refusal{"clock_not_on_the_card", "FREQ 100 MHZ", "-222"},
        Refusal{"clock_unit", "FREQ 150 V", "-131"},
        Refusal{"output_maybe", "OUTP MAYBE", "-224"},
        Refusal{"trigger_source", "TRIG:SOUR IMM", "-224"},
        Refusal{"sine_divisor", "FUNC:SIN 12,1024", "-222"},
        Refusal{"sine_length", "FUNC:SIN 32,1048577", "-222"},
        Refusal{"memory_past_the_end", "MEM:DATA 16777215," + std::string("#14") + std::string(4, '\0'), "-222"},
        Refusal{"memory_read_past_the_end", "MEM:DATA? 16777000,1000", "-222", "#10\n"},
        Refusal{"memory_words_as_list", "MEM:DATA 0,1,2", "-108"},
        Refusal{"eeprom_write_off", "DIAG:EEPROM 116,5", "-203"},
        Refusal{"eeprom_offset", "DIAG:EEPROM? 6", "-222", "9.91E+37\n"},
        Refusal{"missing_parameter", "FREQ", "-109"},
        Refusal{"extra_parameter", "OUTP ON,OFF", "-108"},
        Refusal{"no_card_in_slot_3", "INST:SEL 3", "-241"},
        Refusal{"test_runs", "DIAG:MEM:TEST? 1001", "-222", "9.91E+37\n"},
        Refusal{"fractional_runs", "DIAG:MEM:TEST? 2.5", "-224", "9.91E+37\n"},
        Refusal{"fractional_clock", "FREQ 150000000.5", "-224"},
        Refusal{"fractional_attenuation", "SOUR1:ATT 3.5", "-224"},
        Refusal{"undefined_query", "SOUR1:FROB?", "-113", "9.91E+37\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstrumentTest, ChannelSamplesLandInTheirLane) {
  std::vector<uint16_t> samples(64);
  // Runs from 5 to 3848 in steps of 61 without wrapping, so all 64 values differ and a sample in
  // the wrong place shows up.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>((i * 61 + 5) & 0xFFF);
  Query(*a_, "MARK OFF");
  EXPECT_EQ(Send(*a_, "SOUR3:DATA:DAC " + Block(samples) + "\n"), "");
  for (uint32_t i = 0; i < samples.size(); ++i) EXPECT_EQ(LaneSample(1, 3, i), samples[i]) << i;
  // The list form gives the same, on another card.
  std::string list;
  for (uint16_t v : samples) list += (list.empty() ? "" : ",") + std::to_string(v);
  Query(*a_, "INST:SEL 2;MARK OFF;:SOUR8:DATA:DAC " + list);
  for (uint32_t i = 0; i < samples.size(); ++i) EXPECT_EQ(LaneSample(2, 8, i), samples[i]) << i;
  EXPECT_TRUE(Errors(*a_).empty());
}

TEST_F(InstrumentTest, MarkersAndTriggeredSegmentsFollowTheSettings) {
  // Eight is the fewest samples accepted, and with zeros the high bits checked below cannot come
  // from the data.
  const std::vector<uint16_t> zeros(8, 0);
  // Markers on (the default) set the side nibble of words 3 and 11 of the first data row.
  Send(*a_, "SOUR1:DATA:DAC " + Block(zeros) + "\n");
  EXPECT_EQ(kv6420_sim_memory(1, kDataStart + 3) & 0xF000, 0xF000);
  EXPECT_EQ(kv6420_sim_memory(1, kDataStart + 11) & 0xF000, 0xF000);
  // External trigger: a triggered segment, whose trailing block follows its data.
  Send(*a_, "MARK OFF;:TRIG:SOUR EXT;:SOUR1:DATA:DAC " + Block(zeros) + "\n");
  EXPECT_EQ(kv6420_sim_memory(1, kDataStart + 3) & 0xF000, 0);
  // Eight samples take four rows of 16 words, so the trailing block starts 64 words after the data
  // does.
  EXPECT_EQ(kv6420_sim_memory(1, kDataStart + 64), 2047);
  EXPECT_TRUE(Errors(*a_).empty());
}

TEST_F(InstrumentTest, SineIsTheTestersMake) {
  Query(*a_, "MARK OFF;:SOUR2:FUNC:SIN 16,1024");
  std::vector<uint16_t> want(1024);
  core::MakeSine(want.data(), 1024, 16);
  for (uint32_t i = 0; i < want.size(); ++i) ASSERT_EQ(LaneSample(1, 2, i), want[i]) << i;
  // With SKEW the divisor goes through SkewedDivisor first, so the expected wave is made from its
  // result rather than from 32. The markers are still off from the first message.
  Query(*a_, "SOUR2:FUNC:SIN 32,1024,SKEW");
  core::MakeSine(want.data(), 1024, core::SkewedDivisor(1024, 32));
  for (uint32_t i = 0; i < want.size(); ++i) ASSERT_EQ(LaneSample(1, 2, i), want[i]) << i;
  EXPECT_TRUE(Errors(*a_).empty());
}

TEST_F(InstrumentTest, MemoryWordsRoundTripAsBlocks) {
  // 0x0A0D goes out as the bytes 0D 0A, so a newline inside a block must be taken as data and not
  // as the end of the message.
  const std::vector<uint16_t> words = {0x0000, 0xFFFF, 0x0A0D, 0x1234};
  Send(*a_, "MEM:DATA #H100," + Block(words) + "\n");
  EXPECT_EQ(kv6420_sim_memory(1, 0x101), 0xFFFF);
  // 256 is the #H100 written above, so the same words must come back in the same byte order.
  EXPECT_EQ(Query(*a_, "MEM:DATA? 256,4"), Block(words) + "\n");
  // The last address is still readable when the count stays at one.
  EXPECT_EQ(Query(*a_, "MEM:DATA? 16777215,1"), Block({0}) + "\n");
}

TEST_F(InstrumentTest, SettingsReachTheCardAndAreReported) {
  const uint16_t kRun = 0x1000, kExternal = 0x8000;
  Query(*a_, "FREQ 75 MHZ;OUTP ON");
  EXPECT_EQ(Query(*a_, "FREQ?;OUTP?;TRIG:SOUR?"), "75000000;1;BUS\n");
  // The masked bits follow the sample clock: 0x0040 at 75 MHz here, 0x0400 after *RST brings back
  // 150 MHz.
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x0FC0, 0x0040);
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & kRun, kRun);
  Query(*a_, "TRIG:SOUR EXT");
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & kExternal, kExternal);  // running output restarted in mode 2
  Query(*a_, "SOUR2:ATT 37");
  // Channel 1 was given no attenuation, so its query answers 9.91E+37, and without queueing an
  // error, as the final check shows.
  EXPECT_EQ(Query(*a_, "SOUR2:ATT?;SOUR1:ATT?"), "37;9.91E+37\n");
  Query(*a_, "*RST");
  EXPECT_EQ(Query(*a_, "FREQ?;OUTP?;TRIG:SOUR?;MARK?"), "150000000;0;BUS;1\n");
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & kRun, 0);
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x0FC0, 0x0400);
  // Card 2 was never touched.
  EXPECT_EQ(Query(*b_, "INST:SEL 2;:FREQ?;OUTP?"), "150000000;0\n");
  EXPECT_TRUE(Errors(*a_).empty());
}

TEST_F(InstrumentTest, LockRefusesChangesFromOthersButNotQueries) {
  EXPECT_EQ(Query(*a_, "SYST:LOCK:REQ?"), "1\n");
  EXPECT_EQ(Query(*b_, "SYST:LOCK:REQ?;SYST:LOCK:OWN?"), "0;\"10.0.0.1:1000\"\n");
  kv6420_sim_record(1);
  BusAccesses();
  // A refusal by the lock is an execution error, so the message goes on: three changes give three
  // -200, and FREQ? still answers with the old clock.
  EXPECT_EQ(Query(*b_, "FREQ 75e6;OUTP ON;SOUR1:DATA:DAC 0,0,0,0,0,0,0,0;FREQ?"), "150000000\n");
  EXPECT_EQ(BusAccesses(), 0u);
  EXPECT_EQ(Errors(*b_), (std::vector<std::string>{"-200", "-200", "-200"}));
  EXPECT_EQ(Query(*b_, "MEM:DATA? 0,1"), Block({0}) + "\n");  // reading is no change
  Query(*a_, "FREQ 75e6");
  // A connection that goes away gives up its lock.
  a_.reset();
  // The 1 shows that b_ now holds the lock, and the new clock that its changes are accepted again.
  EXPECT_EQ(Query(*b_, "SYST:LOCK:REQ?;:FREQ 37.5e6;FREQ?"), "1;37500000\n");
}

TEST_F(InstrumentTest, CutOffMessageNeverRuns) {
  kv6420_sim_record(1);
  BusAccesses();
  // The header announces 16 bytes and 10 arrive, so the message stays incomplete. Dropping the
  // client then must not run what was received.
  a_->Feed("SOUR1:DATA:DAC #216" + std::string(10, '\x01'));
  EXPECT_FALSE(a_->Next());
  EXPECT_TRUE(a_->Partial());
  a_.reset();
  EXPECT_EQ(BusAccesses(), 0u);
}

TEST_F(InstrumentTest, EepromWriteBacksUpVerifiesAndUpdatesTheSerial) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // SetUp has already opened the cards, so they are closed before Start configures the simulator
  // and opens them anew with EEPROM writing allowed.
  session_.CloseStartupCards();
  Config config;
  config.allow_eeprom_write = true;
  config.backup_dir = dir.path().toStdString();
  Start(config);
  // #H74 is 116, the offset read back in decimal below.
  Query(*a_, "DIAG:EEPROM #H74,4242");
  EXPECT_TRUE(Errors(*a_).empty());
  EXPECT_EQ(Query(*a_, "DIAG:EEPROM? 116"), "4242\n");
  EXPECT_NE(Query(*a_, "*IDN?").find(",4242,"), std::string::npos);
  EXPECT_EQ(QDir(dir.path()).entryList({"card1-eeprom.backup-*.txt"}, QDir::Files).size(), 1);
  const std::string list = Query(*a_, "DIAG:EEPROM:LIST?");
  size_t rows = 1;
  // Rows are quoted strings separated by commas, so counting the "," joints and adding one gives
  // the number of rows.
  for (size_t at = 0; (at = list.find("\",\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 32u);
  EXPECT_NE(list.find("00001092"), std::string::npos);  // 4242 in hexadecimal, in row 74h
}

}  // namespace
