// How the tester behaves around its work: one outcome per Enter, nothing on
// focus changes alone, controls that wait for a job, cancel, and words that
// say what happened.
#include <QFile>
#include <QFocusEvent>
#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include "core/password.h"
#include "memory_test_page.h"
#include "password_dialog.h"
#include "test_files.h"
#include "trace_view.h"
#include "window_fixture.h"

namespace {

class Behaviour : public WindowTest {
 protected:
  size_t Traced() { return kv6420_sim_trace_size(); }
  void Focus(QWidget* w, QEvent::Type type) {
    QFocusEvent e(type, Qt::TabFocusReason);
    QCoreApplication::sendEvent(w, &e);
    Settle();
  }
  QTemporaryDir dir_;
};

// Typing an item's text and pressing Enter does what picking it does, once,
// with no error: the same bus accesses as the pick.
TEST_F(Behaviour, EnterTakesATypedItemOnce) {
  struct Case {
    const char* box;
    const char* typed;
    int index;
  };
  const Case cases[] = {{"SetClock_Box", " 75000000", 1},
                        {"Atten_ComboBox", "37", 37},
                        {"ChanNum_ComboBox", "5", 4},
                        {"SetMemorySize_Box", "4096", 8},
                        {"DeviceID_ComboBox", "PLX 9052 => KV6420", 2},
                        {"RAM_Offset_ComboBox", "3", 3}};
  for (const Case& c : cases) {
    Start();
    kv6420_sim_record(1);
    kv6420_sim_trace_clear();
    Type(c.box, QLatin1String(c.typed));
    const size_t typed = Traced();
    const QStringList log = DiagLog();
    EXPECT_TRUE(errors_.isEmpty()) << c.box << ": " << errors_.join(' ').toStdString();
    EXPECT_EQ(Find<QComboBox>(c.box)->currentIndex(), c.index) << c.box;
    form_->close();
    form_.reset();

    Start();
    kv6420_sim_record(1);
    kv6420_sim_trace_clear();
    Pick(c.box, c.index);
    EXPECT_EQ(typed, Traced()) << c.box;
    EXPECT_EQ(log, DiagLog()) << c.box;
    form_->close();
    form_.reset();
  }
}

TEST_F(Behaviour, FocusChangesAloneNeverAct) {
  Start();
  form_->SetEngineeringMode(true);
  kv6420_sim_record(1);
  kv6420_sim_trace_clear();
  // The identifier box opens with text that names an item but none selected.
  QLineEdit* device = Find<QComboBox>("DeviceID_ComboBox")->lineEdit();
  Focus(device, QEvent::FocusIn);
  Focus(device, QEvent::FocusOut);
  EXPECT_EQ(Traced(), 0u);
  EXPECT_TRUE(DiagLog().isEmpty());
  // Typed but not entered: the box shows the clock the card has again.
  auto* clock = Find<QComboBox>("SetClock_Box");
  clock->setEditText(QStringLiteral(" 37500000"));
  Focus(clock->lineEdit(), QEvent::FocusOut);
  EXPECT_EQ(Traced(), 0u);
  EXPECT_EQ(clock->currentText(), QStringLiteral("150000000"));
}

TEST_F(Behaviour, ControlsWaitForAJobAndCancelStopsIt) {
  // At the card's own pace a fill takes about half a second.
  Start("cards=1,timing=real");
  form_->SetEngineeringMode(true);
  const char* card_controls[] = {"SetClock_Box", "Atten_ComboBox", "RunStop_BitBtn", "Make_BitBtn", "CardNum_ComboBox",
                                 "Save_Scrn_To_File_Button", "WR_Button", "PCI_Enable_CheckBox", "DisplayMem"};
  Find<QAbstractButton>("SetMem_4095_BitBtn")->click();  // no settling: the job runs
  ASSERT_TRUE(form_->jobs().busy());
  for (const char* name : card_controls) EXPECT_FALSE(Find(name)->isEnabled()) << name;
  EXPECT_TRUE(Find("Eng_Mode_BitBtn")->isEnabled());
  auto* cancel = Find<QPushButton>("CancelJobButton");
  EXPECT_TRUE(cancel->isVisibleTo(form_.get()));
  // Cancel once the fill has begun: a job cancelled while still queued is
  // dropped whole, which is not what this shows.
  for (int i = 0; i < 2000 && kv6420_sim_memory(1, 0) != 4095; ++i) QThread::msleep(1);
  cancel->click();
  Settle();
  EXPECT_EQ(Log().last(), QStringLiteral("Cancelled: part of the memory keeps its old values."));
  EXPECT_EQ(kv6420_sim_memory(1, 0), 4095);
  EXPECT_EQ(kv6420_sim_memory(1, 4194303), 0);  // stopped between words
  for (const char* name : card_controls) EXPECT_TRUE(Find(name)->isEnabled()) << name;
  EXPECT_FALSE(Find("Sine_32x_BitBtn")->isEnabled());  // created disabled, stays so
  EXPECT_FALSE(cancel->isVisibleTo(form_.get()));
}

TEST_F(Behaviour, StartUpSaysWhyNoCardOpened) {
  Start("cards=2,driver=down");
  EXPECT_TRUE(Log().contains(QStringLiteral("kernel driver not reachable (simulated driver=down)")))
      << Log().join('\n').toStdString();
  EXPECT_TRUE(form_->Status().contains(QStringLiteral("driver=down"))) << form_->Status().toStdString();
}

TEST_F(Behaviour, FileLoadSaysWhatItTook) {
  Start();
  next_file_ = dir_.filePath(QStringLiteral("wave.txt"));
  WriteBytes(next_file_, "100\n5000\n7\nabc\n9\n");
  Click("Load_Waveform_File_BitBtn");
  const QStringList log = Log();
  // The load's lines, then the Waveforms page's check of the download.
  const qsizetype at = log.indexOf(QStringLiteral("3 values loaded from %1").arg(next_file_));
  ASSERT_GE(at, 0) << log.join('\n').toStdString();
  ASSERT_GE(log.size(), at + 4) << log.join('\n').toStdString();
  EXPECT_EQ(log[at + 1], QStringLiteral("Reading stopped at byte 11: what follows is not a value from 0 to 65535."));
  EXPECT_EQ(log[at + 2], QStringLiteral("1 values are above 4095: their upper bits land in the sequencing bits."));
  // Three values play no data row, so the check also says the area holds no
  // proper program; every line after the load's own is the check's.
  for (qsizetype i = at + 3; i < log.size(); ++i)
    EXPECT_TRUE(log[i].startsWith(QStringLiteral("Download check (wave.txt, card 1): "))) << log[i].toStdString();
}

// A CSV file's columns go to their channels, and the log says what came.
TEST_F(Behaviour, DataFileColumnsGoToTheirChannels) {
  Start();
  next_file_ = dir_.filePath(QStringLiteral("scope.csv"));
  QByteArray csv = "ch1;ch2\n";
  for (int i = 0; i < 20; ++i) csv += QByteArray::number(i / 32.0) + ";" + QByteArray::number(-i / 32.0) + "\n";
  WriteBytes(next_file_, csv.replace('.', ','));
  Click("Make_BitBtn");  // the Waveforms page shows what MAKE sent
  ASSERT_FALSE(Find<kv6420::app::TraceView>("Trace_View")->plot().empty());
  Click("Load_Waveform_File_BitBtn");
  ASSERT_EQ(errors_, QStringList());
  // It no longer shows MAKE's samples as what the card got.
  EXPECT_TRUE(Find<kv6420::app::TraceView>("Trace_View")->plot().empty());
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t row = 64 + 16 * (i / 2);
    EXPECT_EQ(kv6420_sim_memory(1, row + (i % 2 ? 3 : 11)) & 0xFFF, 2048 + 64 * i) << i;  // channel 1
    EXPECT_EQ(kv6420_sim_memory(1, row + (i % 2 ? 2 : 10)) & 0xFFF, 2048 - 64 * i) << i;  // channel 2
  }
  const QStringList log = Log();
  ASSERT_GE(log.size(), 3);
  EXPECT_EQ(log[log.size() - 3], QStringLiteral("20 frames of 2 channel(s) loaded from %1").arg(next_file_));
  EXPECT_EQ(log[log.size() - 2], QStringLiteral("File channels 1 to 2 went to card channels 1 to 2."));
  EXPECT_EQ(log.last(), QStringLiteral("20 frames: the card plays whole groups of 8, so the last 4 are not played"));
}

TEST_F(Behaviour, RefusedDataFileWritesNothing) {
  Start();
  next_file_ = dir_.filePath(QStringLiteral("scope.csv"));
  WriteBytes(next_file_, "ch1,ch2\n0.5,0.25\n0.5,volts\n");
  kv6420_sim_record(1);
  Click("Load_Waveform_File_BitBtn");
  EXPECT_EQ(errors_, QStringList{QStringLiteral("%1: line 3, column 2: 'volts' is not a number; nothing was downloaded.")
                                     .arg(next_file_)});
  EXPECT_EQ(Traced(), 0u);
  EXPECT_EQ(Caption("Load_Waveform_File_BitBtn"), QStringLiteral("Load_Waveform_File"));
}

TEST_F(Behaviour, RunCaptionFollowsTheCardAfterSetUps) {
  Start();
  form_->SetEngineeringMode(true);
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
  Click("Test");  // card 1 runs, waiting for the external trigger
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("STOP"));
  Click("RunStop_BitBtn");
  EXPECT_EQ(kv6420_sim_ctrl(1, 1) & 0x1000, 0);
  EXPECT_EQ(Caption("RunStop_BitBtn"), QStringLiteral("RUN"));
}

TEST_F(Behaviour, StatusTellsOfTheLastActionOnly) {
  Start();
  form_->SetEngineeringMode(true);
  QDir::setCurrent(dir_.path());  // temp.txt and its backups
  Click("Read_EEPROM_Button");
  const QStringList full = DiagLog();
  form_->Log_Memo()->SetLines(full.mid(0, 20));
  Click("Write_To_EEPROM_Button");
  EXPECT_TRUE(form_->Status().contains(QStringLiteral("not written")));
  form_->Log_Memo()->SetLines(full);
  Click("Write_To_EEPROM_Button");
  EXPECT_EQ(form_->Status(), QStringLiteral("EEPROM verified: 0 dword(s) written, all 32 read back."));
  Click("List_Boards_Button");
  EXPECT_EQ(form_->Status(), QString());
}

TEST_F(Behaviour, LogsAndFilesKeepWhatTheyHold) {
  Start();
  form_->SetEngineeringMode(true);
  kv6420::app::LogMemo* log = form_->Log_Memo();
  log->SetLines({QString()});
  log->Append(QStringLiteral("after an empty line"));
  EXPECT_EQ(log->Lines(), (QStringList{QString(), QStringLiteral("after an empty line")}));
  // Bytes outside ASCII come back as they were; only line breaks may change.
  const QString in = dir_.filePath(QStringLiteral("in.txt")), out = dir_.filePath(QStringLiteral("out.txt"));
  WriteBytes(in, "00h  905210B5   Caf\xE9\n74h  0061F621   \xB5s\r\n");
  next_file_ = in;
  Click("Load_EEPROM_File_Button");
  next_file_ = out;
  Click("Save_Scrn_To_File_Button");
  EXPECT_EQ(ReadBytes(out), QByteArray("00h  905210B5   Caf\xE9\r\n74h  0061F621   \xB5s\r\n"));
}

TEST_F(Behaviour, EnterInTheValueFieldWrites) {
  Start();
  form_->SetEngineeringMode(true);
  Pick("Offset_ComboBox", 15);  // 3Ch, interrupt line
  auto* field = Find<QLineEdit>("Rd_Value_Edit");
  field->setText(QStringLiteral("0000010C"));
  PressEnter(field);
  EXPECT_EQ(kv6420_sim_config(1, 0x3C), 0x0000010Cu);
}

TEST_F(Behaviour, PasswordDialogSaysWhenNoneIsSet) {
  QSettings().remove(QLatin1String(kv6420::core::kPasswordKey));
  Start();
  Click("Eng_Mode_BitBtn");
  auto* note = form_->passwordDialog()->findChild<QLabel*>(QStringLiteral("NoPasswordLabel"));
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_TRUE(note->text().contains(QStringLiteral("kv6420 --set-engineering-password")));
  form_->passwordDialog()->hide();
}

}  // namespace

// ---- the memory tests' time left

// The library's test is one call with no steps inside: the estimate comes
// from runs that ended, in this job or last time, and says which.
TEST(TestTimeEstimate, ComesFromTheRunsMeasuredAndSaysWhenItCannot) {
  struct Case {
    const char* name;
    double elapsed;
    double done;  // the part reported done
    double done_at;
    int runs;
    std::optional<double> last_run;
    std::optional<double> left;  // none: no figure can be given
    int percent;
    const char* says;
  };
  const Case cases[] = {
      {"first ever", 12, 0, 0, 1, std::nullopt, std::nullopt, -1, "known once a run of this test has ended"},
      {"from last time", 10, 0, 0, 1, 40.0, 30.0, 25, "about 0:30 left (a run of it on this card took 0:40 last time)"},
      {"from this job", 25, 0.2, 20, 10, 40.0, 75.0, 25, "2 of 10 runs done, 0:25 so far, about 1:15 left (at the pace"},
      {"inside one run", 30, 0.5, 30, 1, std::nullopt, 30.0, 50, "about 0:30 left (at the pace so far)"},
      {"slower than last time", 50, 0, 0, 1, 40.0, std::nullopt, 99, "longer than the 0:40 a run took last time"},
      {"ten, none done yet", 5, 0, 0, 10, 2.0, 15.0, 25, "0 of 10 runs done"},
  };
  for (const Case& c : cases) {
    const kv6420::app::TestTimeEstimate e =
        kv6420::app::EstimateTestTime(QStringLiteral("Memory Test"), c.elapsed, c.done, c.done_at, c.runs, c.last_run);
    EXPECT_EQ(e.left_seconds.has_value(), c.left.has_value()) << c.name;
    if (c.left && e.left_seconds) EXPECT_DOUBLE_EQ(*e.left_seconds, *c.left) << c.name;
    EXPECT_EQ(e.percent, c.percent) << c.name;
    EXPECT_TRUE(e.text.contains(QLatin1String(c.says))) << c.name << ": " << e.text.toStdString();
  }
  EXPECT_EQ(kv6420::app::Clock(3723), QStringLiteral("1:02:03"));
}

// On the page: the first run says no time left can be known yet, the next
// run of the same test on the same card has an estimate from it.
TEST_F(Behaviour, MemoryTestShowsTheTimeLeftFromTheLastRun) {
  Start("cards=1");
  form_->SetEngineeringMode(true);
  auto* label = Find<QLabel>("TestEstimate_Label");
  auto* bar = Find<QProgressBar>("TestEstimate_Bar");
  Find<QAbstractButton>("MemTestButton")->click();
  ASSERT_TRUE(form_->jobs().busy());
  EXPECT_TRUE(label->text().contains(QStringLiteral("known once a run"))) << label->text().toStdString();
  EXPECT_EQ(bar->maximum(), 0);  // moving: nothing to count
  Settle();
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("Memory Test on card 1 took "))) << label->text().toStdString();
  EXPECT_EQ(Log().last(), QStringLiteral("No Errors Detected."));

  Find<QAbstractButton>("MemTestButton")->click();
  ASSERT_TRUE(form_->jobs().busy());
  EXPECT_TRUE(label->text().contains(QStringLiteral("left (a run of it on this card took"))) << label->text().toStdString();
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_FALSE(bar->isHidden());
  Settle();
  EXPECT_TRUE(bar->isHidden());
}
