// Start-up, the generator page, waveform files and engineering mode, clicked
// offscreen against simulated cards.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRadioButton>
#include <QSettings>
#include <QStatusBar>

#include "core/password.h"
#include "password_dialog.h"
#include "window_fixture.h"

namespace {

// Drives the real window through its widgets and checks each effect twice where it can: in
// captions, colours, log and status, and in the simulated card's control words, memory and access
// trace. A test calls Start() first, then uses Click, Pick or Type from the shared fixture, and
// reads card 1's memory through word addresses worked out here. Two tables of cases feed
// parameterised tests, one for start-up and one for waveform files. The password tests write the
// stored setting before the window starts and remove it afterwards, because it outlives a single
// test.
uint16_t Mem(uint32_t word) { return kv6420_sim_memory(1, word); }
// Word of channel 1's sample i in a single segment.
uint32_t Channel1Word(uint32_t i) { return 64 + 16 * (i / 2) + (i % 2 ? 3 : 11); }

// One simulated set of cards and what start-up must make of it. The log is compared whole and in
// order, so a new start-up line changes the expectation of each case.
struct StartCase {
  const char* name;
  const char* sim;
  QStringList log;
  QString status;
  unsigned open_cards;  // bit c-1: card c is open
};

// GoogleTest finds this by argument type and prints the case's name in failure messages instead of
// a dump of the struct's bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUp : public WindowTest, public ::testing::WithParamInterface<StartCase> {};

// Checks cards 1 to 6 although start-up opens four at most, so the case with six cards also proves
// that 5 and 6 stay closed.
TEST_P(StartUp, FindsOpensStopsAndClocksTheCards) {
  const StartCase& c = GetParam();
  Start(c.sim);
  EXPECT_EQ(Log(), c.log);
  EXPECT_EQ(form_->Status(), c.status);
  for (int card = 1; card <= 6; ++card) {
    // Card c is tested against bit c-1. The mask 0x2 of the refused slot 1 therefore means card 1
    // closed and card 2 open: a failure in one slot must not stop the next from being opened.
    const bool open = c.open_cards & (1u << (card - 1));
    EXPECT_EQ(kv6420_sim_is_open(card), open ? 1 : 0) << card;
    if (open) {
      EXPECT_EQ(kv6420_sim_ctrl(card, 0), 0x0400) << card;  // 150 MHz selected
      EXPECT_EQ(kv6420_sim_ctrl(card, 1), 0x0481) << card;  // stopped
    }
  }
  // The register browser shows card 1's identifier only when slot 1 opened.
  const QString browser = Find<QLineEdit>("Rd_Value_Edit")->text();
  // A refused slot's status goes on with a colon and the reason, so it fails this endsWith test
  // and the edit must still hold its initial text.
  EXPECT_EQ(browser, c.status.endsWith(QLatin1String(" Successful for Card 1")) ? QStringLiteral("905210B5")
                                                                                 : QStringLiteral("Rd_Value"));
  // Leaving closes every slot start-up opened.
  form_->close();
  for (int card = 1; card <= 6; ++card) EXPECT_EQ(kv6420_sim_is_open(card), 0) << card;
}

// Builds the log start-up should leave: an empty line, the count, then one line a slot. `failed`
// is the slot that is refused, 0 for none; a count of 13 marks each slot as refused. Opened(2, 1)
// gives "NumPLXCards = 2", Unsuccessful for card 1 and Successful for card 2.
QStringList Opened(int n, int failed = 0) {
  QStringList lines{QString(), QStringLiteral("NumPLXCards = %1").arg(n)};
  // The count line shows n as it is, but slots stop at four: Opened(6) says 6 and lists four
  // lines.
  for (int s = 1; s <= std::min(n, 4); ++s)
    lines << QStringLiteral("kv6420_Open(%1) %2 for Card %1").arg(s).arg(s == failed || n == 13 ? "Unsuccessful" : "Successful");
  return lines;
}

// The library's reason is appended after all slot lines, not directly under the slot that failed.
// With the driver down it appears once, although four slots are refused.
INSTANTIATE_TEST_SUITE_P(
    Cards, StartUp,
    ::testing::Values(
        StartCase{"none", "cards=0", {"NO KV6420 BOARD(s) FOUND !!!"}, "NO KV6420 BOARD(s) FOUND !!!", 0},
        StartCase{"one", "cards=1", Opened(1), "kv6420_Open(1) Successful for Card 1", 0x1},
        StartCase{"two", "cards=2", Opened(2), "kv6420_Open(1) Successful for Card 1", 0x3},
        StartCase{"six", "cards=6", Opened(6), "kv6420_Open(1) Successful for Card 1", 0xF},
        // A refused slot 1: the library's reason follows, in the log and the status bar.
        StartCase{"slot1fails", "cards=2,openfail=1",
                  Opened(2, 1) << "simulated card 1 refuses to open (openfail)",
                  "kv6420_Open(1) Unsuccessful for Card 1: simulated card 1 refuses to open (openfail)", 0x2},
        StartCase{"nodriver", "cards=2,driver=down",
                  Opened(13) << "kernel driver not reachable (simulated driver=down)",
                  "kv6420_Open(1) Unsuccessful for Card 1: kernel driver not reachable (simulated driver=down)", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Only slot 1's line carries the "Tolk Version" prefix; slot 2 opens with the plain text. The
// browser shows the identifier with its 16-bit halves swapped: 0x11970313 becomes 03131197.
TEST_F(WindowTest, StartUpFallsBackToTheAlternativeIdentifier) {
  Start("cards=2,id=0x11970313");
  EXPECT_EQ(Log(), (QStringList{"", "NumPLXCards = 2", "Tolk Version kv6420_Open(1) Successful for Card 1",
                                "kv6420_Open(2) Successful for Card 2"}));
  EXPECT_EQ(form_->Status(), QStringLiteral("Tolk Version kv6420_Open(1) Successful for Card 1"));
  EXPECT_EQ(Find<QLineEdit>("Rd_Value_Edit")->text(), QStringLiteral("03131197"));
}

TEST_F(WindowTest, WindowStartsWithItsDefaults) {
  Start();
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("DLL Tester for KV6420B"));
  EXPECT_EQ(form_->size(), QSize(800, 600));
  auto* pages = Find<QTabWidget>("PageControl1");
  EXPECT_EQ(pages->tabText(0), QStringLiteral("PCI_Diag"));
  EXPECT_EQ(pages->tabText(1), QStringLiteral("Special_Test"));
  EXPECT_EQ(pages->tabText(2), QStringLiteral("KV6420"));
  EXPECT_FALSE(pages->isTabVisible(0));
  EXPECT_FALSE(pages->isTabVisible(1));
  EXPECT_EQ(pages->currentIndex(), 2);
  EXPECT_EQ(form_->CardNum, 1);
  EXPECT_EQ(form_->ChanNum, 1);
  EXPECT_EQ(Find<QComboBox>("SetClock_Box")->currentText(), QStringLiteral("150000000"));
  EXPECT_EQ(Find<QComboBox>("SetMemorySize_Box")->currentText(), QStringLiteral("32768"));
  // The radio button is found by its position among the group's children, so adding or reordering
  // buttons there moves what index 3 means.
  EXPECT_TRUE(Find<QWidget>("Clk_Freq_Rgroup")->findChildren<QRadioButton*>()[3]->isChecked());  // CLK/32
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
  EXPECT_EQ(Colour("RunStop_BitBtn"), QColor(0, 128, 0));
  EXPECT_TRUE(Find<QCheckBox>("BeginMark_CheckBox")->isChecked());
  // isHidden() is true only for a widget that was itself hidden, whereas isVisible() would also be
  // false because a parent is not shown.
  EXPECT_TRUE(Find<QWidget>("RAM_Offset_ComboBox")->isHidden());
  EXPECT_EQ(Find<QLabel>("SerNum_Label")->text(), QStringLiteral("Serial Number = "));
}

// The caption names what the next click will do, so RUN means the selected card is stopped. It has
// to follow the card selection as well as the clicks.
TEST_F(WindowTest, RunStopTogglesTheTriggerMode) {
  Start();
  Click("RunStop_BitBtn");
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("STOP"));
  EXPECT_EQ(Colour("RunStop_BitBtn"), QColor(255, 0, 0));
  // The mask picks RUN (0x1000), RESET (0x0080) and HOLD (0x0001) and ignores the other bits, such
  // as the 0x0400 that is set in both states. Stopped reads 0x0081 under it, running 0x1000.
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x1081, 0x1000);  // RUN, not HOLD, not RESET
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x8000, 0);
  Click("RunStop_BitBtn");
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x1081, 0x0081);
  // The box is ticked while the card is stopped; the next start is what must carry it to the card
  // as bit 0x8000 of control word 0.
  Find<QCheckBox>("TRIG_EN_CheckBox")->setChecked(true);
  Click("RunStop_BitBtn");
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x8000, 0x8000);  // mode 2: external trigger
  // Card 2 picked while card 1 runs: the caption shows card 2's state, and
  // the button starts card 2 while card 1 runs on.
  Pick("CardNum_ComboBox", 1);
  EXPECT_EQ(form_->CardNum, 2);
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
  Click("RunStop_BitBtn");
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("STOP"));
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x1000, 0x1000);
  EXPECT_EQ(kv6420_sim_ctrl(2, 1) & 0x1000, 0x1000);
  Pick("CardNum_ComboBox", 0);
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("STOP"));
}

// MAKE must leave the card as it found it: a stopped card stays stopped, and a running one is
// stopped for the download and started again.
TEST_F(WindowTest, MakeWhileStoppedAndWhileRunning) {
  Start();
  Click("Make_BitBtn");
  EXPECT_EQ(Caption("Make_BitBtn"), QStringLiteral("MAKE"));
  EXPECT_EQ(Colour("Make_BitBtn"), QColor(0, 128, 0));
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
  const std::vector<uint16_t> first(form_->session().SampleBuffer.begin(), form_->session().SampleBuffer.begin() + 9);
  // The values fit 2047 * (1 - cos(2 * pi * i / 32)) rounded up: sample 1 is 39.3 and becomes 40,
  // sample 8 is 2047. The peak of 4094 follows at sample 16, which is checked in card memory
  // below.
  EXPECT_EQ(first, (std::vector<uint16_t>{0, 40, 156, 345, 600, 910, 1264, 1648, 2047}));
  // Samples 0 and 1 sit in words 11 and 3 of the first data row, under the markers.
  EXPECT_EQ(Mem(Channel1Word(0)), 0xF000 | 0);
  // Channel1Word(1) is 64 + 3 = 67 and Channel1Word(0) is 64 + 11 = 75, so the earlier sample has
  // the higher address within a row.
  EXPECT_EQ(Mem(Channel1Word(1)), 0xF000 | 40);
  EXPECT_EQ(Mem(Channel1Word(2)), 156);
  EXPECT_EQ(Mem(Channel1Word(16)), 4094);
  // Data starts at word 64 and takes 8 words a sample, so it ends at 64 + 262144 = 262208. The end
  // mark sits in the top four bits of the first word of the last 16-word row, at 262192.
  EXPECT_EQ(Mem(64 + 8 * 32768 - 16) >> 12, 0xC);  // single segment of 32,768 samples

  Click("RunStop_BitBtn");
  // Recording starts after the RUN click, so the first access in the trace belongs to MAKE and not
  // to the start before it.
  kv6420_sim_record(1);
  Click("Make_BitBtn");
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("STOP"));
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x1000, 0x1000);
  // It stopped the card before the download and started it after.
  kv6420_sim_access first_access{}, last_access{};
  // An assertion rather than an expectation: with an empty trace the size minus one below would
  // wrap round to a huge index.
  ASSERT_GT(kv6420_sim_trace_size(), 10u);
  kv6420_sim_trace_at(0, &first_access);
  kv6420_sim_trace_at(kv6420_sim_trace_size() - 1, &last_access);
  EXPECT_EQ(first_access.offset, 2u);
  EXPECT_EQ(first_access.value & 0x0001, 1u);  // HOLD set: stopping
  EXPECT_EQ(last_access.value, 0x1400u);       // HOLD cleared last: started
}

// Card work on a slot with no card is refused with the slot named, and
// nothing claims it was done; done work says so in the status bar.
TEST_F(WindowTest, CardWorkWithoutACardClaimsNothing) {
  Start();  // two cards
  Click("Make_BitBtn");
  EXPECT_EQ(form_->Status(), QStringLiteral("MAKE: 32768 sine samples a channel to card 1"));
  Click("Clean_BitBtn");
  EXPECT_EQ(form_->Status(), QStringLiteral("Clean_16MEG: the segment area of card 1 cleared (2097024 samples a channel)"));
  Pick("CardNum_ComboBox", 2);
  const QStringList log = Log();
  for (const char* button : {"Make_BitBtn", "Clean_BitBtn", "RunStop_BitBtn", "SetMem_0_BitBtn"}) {
    // Status and errors are emptied before each button, so text left by the Clean above or by the
    // previous button cannot pass for this one's.
    form_->SetStatus(QString());
    errors_.clear();
    Click(button);
    EXPECT_EQ(errors_, QStringList{"no card in slot 3"}) << button;
    EXPECT_EQ(form_->Status(), QString()) << button;
  }
  // The refusal comes before any logging: the fill button, which otherwise logs its start and
  // "DONE!", adds no line here.
  EXPECT_EQ(Log(), log);
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
  EXPECT_EQ(Caption("SetMem_0_BitBtn"), QStringLiteral("SetMem_0"));
}

TEST_F(WindowTest, LongSegmentAtClkOver4EndsOnOne) {
  Start();
  Pick("SetMemorySize_Box", 0);  // "1048576" means 1,048,448
  form_->findChildren<QRadioButton*>()[0]->setChecked(true);  // CLK/4
  Click("Make_BitBtn");
  // Indexes 1048440 and 1048444 lie 8 and 4 samples before the end of the 1,048,448 sample
  // segment. Both must hold 1, in the buffer and, for the first of them, on the card.
  EXPECT_EQ(form_->session().SampleBuffer[1048440], 1);
  EXPECT_EQ(form_->session().SampleBuffer[1048444], 1);
  EXPECT_EQ(Mem(Channel1Word(1048440)), 1);
  EXPECT_EQ(Mem(64 + 8 * 1048448 - 16) >> 12, 0xC);
}

TEST_F(WindowTest, ChannelAndAttenuatorBoxes) {
  Start();
  Pick("ChanNum_ComboBox", 4);
  // ChanNum is a bit mask, not a number: list index 4 is channel 5 and gives 1 << 4 = 16, and
  // index 1 is channel 2 and gives 2.
  EXPECT_EQ(form_->ChanNum, 16);
  kv6420_sim_record(1);
  Pick("Atten_ComboBox", 37);
  // Channel 5 has no attenuator: refused before anything reaches the card.
  EXPECT_EQ(kv6420_sim_trace_size(), 0u);
  EXPECT_EQ(errors_, QStringList{"attenuator channel: 5 is not 1 to 4"});
  errors_.clear();
  Pick("ChanNum_ComboBox", 1);
  EXPECT_EQ(form_->ChanNum, 2);
  kv6420_sim_trace_clear();
  Pick("Atten_ComboBox", 37);
  EXPECT_EQ(kv6420_sim_trace_size(), 21u);
  Click("Make_BitBtn");
  // Sample 2 is in the second data row, which starts at 64 + 16 = 80. Channel 2 uses word 10 of
  // the row and channel 1 word 11, so this pair proves that MAKE filled the chosen channel only.
  EXPECT_EQ(Mem(64 + 16 + 10), 156);  // channel 2's lane holds sample 2
  EXPECT_EQ(Mem(64 + 16 + 11), 0);    // channel 1's does not
}

TEST_F(WindowTest, TypedTextThatIsNoNumberChangesNothing) {
  Start();
  kv6420_sim_record(1);
  Type("SetClock_Box", QStringLiteral("fast"));
  Type("Atten_ComboBox", QStringLiteral("x"));
  Type("SetMemorySize_Box", QStringLiteral("lots"));
  Click("Make_BitBtn");
  Find<QLineEdit>("SetClock_Edit")->setText(QStringLiteral("1.5e8"));
  Click("Enter_SR_BitBtn");
  // The order follows the actions above. The message quotes an empty value for text typed into a
  // box, but the typed text itself for the edit field. "1.5e8" is refused because only whole
  // numbers are accepted.
  EXPECT_EQ(errors_, (QStringList{"'' is not a valid integer value", "'' is not a valid integer value",
                                  "'' is not a valid integer value", "'1.5e8' is not a valid integer value"}));
  // Recording has run since just after start-up, so zero accesses shows that each input was
  // refused before the card was touched, MAKE included.
  EXPECT_EQ(kv6420_sim_trace_size(), 0u);
  EXPECT_EQ(Caption("Make_BitBtn"), QStringLiteral("MAKE"));
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
  // Typed text in the card box names no card: refused, the selection stays.
  Type("CardNum_ComboBox", QStringLiteral("Card 9"));
  EXPECT_EQ(form_->CardNum, 1);
  EXPECT_EQ(Find<QComboBox>("CardNum_ComboBox")->currentText(), QStringLiteral("Card 1"));
  EXPECT_EQ(errors_.last(), QStringLiteral("'Card 9' is not a card: pick Card 1 to Card 4."));
  // The boxes show again what the card has, not the refused text.
  EXPECT_EQ(Find<QComboBox>("SetClock_Box")->currentText(), QStringLiteral("150000000"));
  EXPECT_EQ(Find<QComboBox>("Atten_ComboBox")->currentText(), QStringLiteral("0"));
}

TEST_F(WindowTest, ClockBoxRestartsARunningCard) {
  Start();
  Click("RunStop_BitBtn");
  Pick("SetClock_Box", 1);
  // The text is padded on the left to nine characters, so the leading space is part of the
  // expected value. Typed input needs no padding, as 37500000 below shows.
  EXPECT_EQ(Find<QLineEdit>("SetClock_Edit")->text(), QStringLiteral(" 75000000"));
  // The clock choice lies in bits 6 to 11 of control word 0: 0x0400 for 150 MHz, 0x0040 for 75 MHz
  // and 0x0080 for 37.5 MHz. The mask leaves out the trigger bit 0x8000.
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x0FC0, 0x0040);
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x1000, 0x1000);  // running again
  Find<QLineEdit>("SetClock_Edit")->setText(QStringLiteral("37500000"));
  Click("Enter_SR_BitBtn");
  EXPECT_EQ(kv6420_sim_ctrl(1, 0) & 0x0FC0, 0x0080);
}

// The clock box shows the selected card's clock as the session records it,
// whoever set it: another card's own, or a change made outside the page.
TEST_F(WindowTest, ClockBoxShowsTheSelectedCardsClock) {
  Start();
  Pick("SetClock_Box", 1);
  Pick("CardNum_ComboBox", 1);
  EXPECT_EQ(Find<QComboBox>("SetClock_Box")->currentText(), QStringLiteral("150000000"));
  Pick("CardNum_ComboBox", 0);
  EXPECT_EQ(Find<QComboBox>("SetClock_Box")->currentText(), QStringLiteral(" 75000000"));
  // This goes past the widgets on purpose; Settle() then gives the page the chance to notice the
  // change before the box is read.
  form_->session().SetClock(1, 37500000);
  Settle();
  EXPECT_EQ(Find<QComboBox>("SetClock_Box")->currentText(), QStringLiteral(" 37500000"));
  EXPECT_EQ(Find<QLineEdit>("SetClock_Edit")->text(), QStringLiteral(" 37500000"));
}

TEST_F(WindowTest, MemoryFillsLogAndWriteEveryWord) {
  Start();
  // Word 4194304 is the first one after the range the fill covers. Its value 0x1234 must survive,
  // which shows that the fill stops at word 4194303.
  kv6420_sim_set_memory(1, 4194304, 0x1234);
  // The plain click() returns while the fill is still running, so the caption, the busy flag and
  // the progress display can be checked midway. Settle() below lets the job end.
  Find<QAbstractButton>("SetMem_2047_BitBtn")->click();
  EXPECT_EQ(Caption("SetMem_2047_BitBtn"), QStringLiteral("Waiting"));
  EXPECT_TRUE(form_->jobs().busy());
  EXPECT_TRUE(Find<QWidget>("JobProgress")->isVisible());  // the user sees it work
  Click("RunStop_BitBtn");  // refused while the fill owns the card
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
  Settle();
  EXPECT_FALSE(Find<QWidget>("JobProgress")->isVisible());
  EXPECT_EQ(Caption("SetMem_2047_BitBtn"), QStringLiteral("SetMem_2047"));
  EXPECT_EQ(Colour("SetMem_2047_BitBtn"), QColor(0, 0, 0));
  EXPECT_EQ(Log().mid(Log().size() - 3), (QStringList{"", "Clearing Memory ...", "DONE!"}));
  EXPECT_EQ(Mem(0), 2047);
  EXPECT_EQ(Mem(4194303), 2047);
  EXPECT_EQ(Mem(4194304), 0x1234);
  Click("SetMem_0_BitBtn");
  EXPECT_EQ(Log().mid(Log().size() - 2), (QStringList{"Setting Memory to Zeros ...", "DONE!"}));
  EXPECT_EQ(Mem(4194303), 0);
}

// `text` is written to the file byte for byte; `values` are the samples that must be at the start
// of the buffer after loading. Their count also decides where the segment ends.
struct LoadCase {
  const char* name;
  QByteArray text;
  std::vector<uint16_t> values;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

QByteArray Numbers(int count, bool final_break) {
  QByteArray s;
  for (int i = 0; i < count; ++i) s += QByteArray::number(i * 3 % 4096) + (i + 1 < count || final_break ? "\n" : "");
  return s;
}
// Must use the same formula as Numbers, because the test compares the two value by value.
std::vector<uint16_t> Expect(int count) {
  std::vector<uint16_t> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(i * 3 % 4096));
  return v;
}

class LoadFile : public WindowTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadFile, DownloadsWhatTheFileHolds) {
  Start();
  // The process id in the name keeps test processes that run at the same time from writing each
  // other's file.
  const QString path = QDir::temp().filePath(QStringLiteral("kv6420-wave-%1.txt").arg(QCoreApplication::applicationPid()));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(GetParam().text);
  f.close();
  // Filling the buffer with 0xAAAA first makes the zeros checked below meaningful: they can only
  // come from the load.
  std::fill(form_->session().SampleBuffer.begin(), form_->session().SampleBuffer.end(), 0xAAAA);
  // The fixture hands this path over in place of the file dialog's answer, so it has to be set
  // before the click.
  next_file_ = path;
  Click("Load_Waveform_File_BitBtn");
  QFile::remove(path);
  // The text filter first, as it always was; WAV and CSV after it.
  EXPECT_EQ(filters_, QStringList{"Text files (*.txt)|*.txt|All files (*.*)|*.*|WAV files (*.wav)|*.wav|"
                                  "CSV files (*.csv)|*.csv"});
  EXPECT_EQ(Caption("Load_Waveform_File_BitBtn"), QStringLiteral("Load_Waveform_File"));
  const std::vector<uint16_t>& want = GetParam().values;
  const size_t n = want.size();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), form_->session().SampleBuffer.begin()));
  // Index n is the first one after the file's samples. A short file must leave zero there. With
  // the full 1,048,575 samples, n is the buffer word that loading leaves alone, so the 0xAAAA
  // stays.
  EXPECT_EQ(form_->session().SampleBuffer[n], n < 1048575 ? 0 : 0xAAAA);  // zeros up to word 1,048,574
  // The segment ends where the count, rounded down to 8 samples, puts it.
  const uint32_t end = 64 + ((8 * n) & ~size_t{63});
  // For 20 samples, 8 * 20 = 160 rounds down to 128, so the end is 192 and the mark is in word
  // 176. With fewer than 8 samples the end is 64 and the mark falls in word 48, before the data
  // area.
  EXPECT_EQ(Mem(end - 16) >> 12, 0xC) << end;
  // Fewer than 8 samples round down to an empty segment, and the shortest cases have no third
  // value to compare. The 0xFFF mask keeps the 12 sample bits and drops the flags above them.
  if (n >= 8) {
    EXPECT_EQ(Mem(Channel1Word(2)) & 0xFFF, want[2]);
  }
}

// Values are not limited to 12 bits in the buffer: 5000 stays and -1 becomes 65535. Reading ends
// at the first character that does not fit, so "12abc" gives 12 and the 7 on the next line is
// never loaded. "toomany" has one line more than is kept.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadFile,
    ::testing::Values(LoadCase{"lines32", Numbers(32, true), Expect(32)},
                      LoadCase{"nobreak32", Numbers(32, false), Expect(32)},
                      LoadCase{"lines20", Numbers(20, true), Expect(20)},
                      LoadCase{"empty", "", {}},
                      LoadCase{"signed", "5000\n-1\n", {5000, 65535}},
                      LoadCase{"letters", "12abc\n7\n", {12}},
                      LoadCase{"toomany", Numbers(1048576, true), Expect(1048575)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, CancelledLoadChangesNothing) {
  Start();
  kv6420_sim_record(1);
  // An empty path stands for a dialog that the user cancelled.
  next_file_.clear();
  Click("Load_Waveform_File_BitBtn");
  EXPECT_EQ(kv6420_sim_trace_size(), 0u);
  EXPECT_EQ(Caption("Load_Waveform_File_BitBtn"), QStringLiteral("Load_Waveform_File"));
}

// Stores the hash of a known password for each test. Matching is exact, so the tests type variants
// of that same text.
class EngineeringMode : public WindowTest {
 protected:
  void SetUp() override {
    QSettings().setValue(QLatin1String(kv6420::core::kPasswordKey), kv6420::core::HashPassword(QStringLiteral("Bench-Key")));
    Start();
  }
  // GoogleTest runs this even after a failed assertion, so the stored password does not leak into
  // later tests.
  void TearDown() override {
    QSettings().remove(QLatin1String(kv6420::core::kPasswordKey));
    WindowTest::TearDown();
  }
  // Types a password and presses OK as a user would. It checks only that the dialog opens and
  // closes; whether the password was accepted is left to the caller.
  void Enter(const QString& password) {
    Click("Eng_Mode_BitBtn");
    EXPECT_TRUE(form_->passwordDialog()->isVisible());
    auto* field = form_->passwordDialog()->findChild<QLineEdit*>(QStringLiteral("Password"));
    field->setText(password);
    form_->passwordDialog()->findChild<QAbstractButton*>(QStringLiteral("OKBtn"))->click();
    Settle();
    EXPECT_FALSE(form_->passwordDialog()->isVisible());
  }
  // True only when both engineering pages are shown, so a false result alone does not prove that
  // both are hidden.
  bool Unlocked() {
    auto* pages = Find<QTabWidget>("PageControl1");
    return pages->isTabVisible(0) && pages->isTabVisible(1);
  }
  QString Field() { return form_->passwordDialog()->findChild<QLineEdit*>(QStringLiteral("Password"))->text(); }
};

// A wrong password closes the dialog as before and says so, without
// repeating what was typed.
TEST_F(EngineeringMode, OnlyTheExactPasswordUnlocks) {
  // The three cover a different word, a difference in case only and a trailing space, so neither
  // case folding nor trimming may creep into the comparison.
  for (const char* wrong : {"wrong", "bench-key", "Bench-Key "}) {
    errors_.clear();
    Enter(QLatin1String(wrong));
    EXPECT_FALSE(Unlocked()) << wrong;
    EXPECT_EQ(Field(), QLatin1String(wrong));  // kept for the next time
    EXPECT_EQ(Caption("Eng_Mode_BitBtn"), QStringLiteral("ENTER Eng Mode"));
    EXPECT_EQ(errors_, QStringList{QStringLiteral("Wrong password: engineering mode stays off.")}) << wrong;
  }
  errors_.clear();
  Enter(QStringLiteral("Bench-Key"));
  EXPECT_TRUE(errors_.isEmpty());
  EXPECT_TRUE(Unlocked());
  // After success the field is emptied, unlike after a refusal, so the accepted password is not
  // left in the dialog.
  EXPECT_EQ(Field(), QString());
  EXPECT_EQ(Caption("Eng_Mode_BitBtn"), QStringLiteral("EXIT Eng Mode"));
  EXPECT_EQ(Find<QTabWidget>("PageControl1")->currentIndex(), 2);
  EXPECT_FALSE(Find<QWidget>("RAM_Offset_ComboBox")->isHidden());
  EXPECT_FALSE(Log().join('\n').contains(QStringLiteral("Bench-Key")));
  // Leaving from the Special_Test page returns to the generator page.
  Find<QTabWidget>("PageControl1")->setCurrentIndex(1);
  Click("Eng_Mode_BitBtn");
  EXPECT_FALSE(Unlocked());
  EXPECT_EQ(Find<QTabWidget>("PageControl1")->currentIndex(), 2);
  EXPECT_TRUE(Find<QWidget>("RAM_Offset_ComboBox")->isHidden());
  EXPECT_EQ(Caption("Eng_Mode_BitBtn"), QStringLiteral("ENTER Eng Mode"));
}

// An unset password must not be matched by an empty entry. The refusal has its own message,
// different from the one for a wrong password.
TEST_F(EngineeringMode, NoSettingUnlocksNothing) {
  QSettings().remove(QLatin1String(kv6420::core::kPasswordKey));
  Enter(QString());
  EXPECT_FALSE(Unlocked());
  ASSERT_EQ(errors_.size(), 1);
  EXPECT_TRUE(errors_[0].startsWith(QStringLiteral("No engineering password is set"))) << errors_[0].toStdString();
  QSettings().setValue(QLatin1String(kv6420::core::kPasswordKey), QStringLiteral("Bench-Key"));  // clear text
  // The entry equals the stored text exactly and is still refused, because the setting has to hold
  // a hash and is never compared as plain text.
  Enter(QStringLiteral("Bench-Key"));
  EXPECT_FALSE(Unlocked());
}

}  // namespace
