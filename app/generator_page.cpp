#include "generator_page.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "core/conversion.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "main_window.h"
#include "password_dialog.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

constexpr int kDivisors[5] = {4, 8, 16, 32, 64};
const char* const kFileFilter = "Text files (*.txt)|*.txt|All files (*.*)|*.*";

QPushButton* Button(const char* name, const QString& text, bool bold = false, int point = 0) {
  auto* b = Named(new QPushButton(text), name);
  QFont f = b->font();
  f.setBold(bold);
  if (point > 0) f.setPointSize(point);
  b->setFont(f);
  return b;
}

QComboBox* Box(const char* name, const QStringList& items, bool editable = true) {
  auto* box = Named(new QComboBox, name);
  box->setEditable(editable);
  if (editable) box->setInsertPolicy(QComboBox::NoInsert);
  box->addItems(items);
  return box;
}

}  // namespace

GeneratorPage::GeneratorPage(TForm1* form, core::Session& session) : form_(form), session_(session) {
  setObjectName(QStringLiteral("KV6420"));

  eng_mode_ = Button("Eng_Mode_BitBtn", QStringLiteral("ENTER Eng Mode"));
  run_stop_ = Button("RunStop_BitBtn", QStringLiteral("RUN"), true, 14);
  auto* soft = Button("SoftTrigger", QStringLiteral("SoftTrigger"));
  auto* memo2 = Named(new QPlainTextEdit, "Memo2");
  memo2->setReadOnly(true);
  memo2->setFrameShape(QFrame::NoFrame);
  memo2->setStyleSheet(QStringLiteral("background: silver; font-weight: bold;"));
  memo2->setPlainText(QStringList{
      QStringLiteral("INSTRUCTIONS=>"), QString(), QStringLiteral("Hit \"Clean_16MEG\""),
      QStringLiteral("before each change"), QStringLiteral("in memory size."), QString(),
      QStringLiteral("Click \"MAKE\", "), QStringLiteral("then click \"RUN\".  "), QString(),
      QStringLiteral("Then explore other "), QStringLiteral("features by trying them "),
      QStringLiteral("out."), QString(), QStringLiteral("Must make or load "),
      QStringLiteral("waveforms after any "), QStringLiteral("changes.")}.join(QLatin1Char('\n')));

  // Clock Frequency
  auto* clock_group = Named(new QGroupBox(QStringLiteral("Clock Frequency")), "GroupBox1");
  QStringList clocks;
  for (uint32_t hz : core::CardClocks()) clocks << QStringLiteral("%1").arg(hz, 9);
  clock_box_ = Box("SetClock_Box", clocks);
  clock_edit_ = Named(new QLineEdit(QStringLiteral("150000000")), "SetClock_Edit");
  auto* enter_sr = Button("Enter_SR_BitBtn", QStringLiteral("Set Sample Rate (Hz)"));
  auto* clock_layout = new QVBoxLayout(clock_group);
  clock_layout->addWidget(clock_box_);
  clock_layout->addWidget(clock_edit_);
  clock_layout->addWidget(enter_sr);

  // Memory Size
  auto* size_group = Named(new QGroupBox(QStringLiteral("Memory Size")), "GroupBox2");
  memory_size_ = Box("SetMemorySize_Box",
                     {"1048576", "524288", "262144", "131072", "65536", "32768", "16384", "8192", "4096",
                      "2048", "1024", "512", "256", "128", "64"});
  auto* size_edit = Named(new QLineEdit(QStringLiteral("SetMemorySize")), "SetMemorySize_Edit");
  size_edit->setEnabled(false);
  auto* size_button = Button("BitBtn2", QStringLiteral("Set Memory Size (64 bit incr)"));
  size_button->setEnabled(false);
  auto* size_layout = new QVBoxLayout(size_group);
  size_layout->addWidget(memory_size_);
  size_layout->addWidget(size_edit);
  size_layout->addWidget(size_button);

  // Create Waveform Samples
  auto* wfm = Named(new QGroupBox(QStringLiteral("Create Waveform Samples")), "WFM_Samples");
  auto* freq_group = Named(new QGroupBox(QStringLiteral("Frequency")), "Clk_Freq_Rgroup");
  frequency_ = new QButtonGroup(this);
  auto* freq_layout = new QGridLayout(freq_group);
  freq_layout->setVerticalSpacing(2);
  for (int i = 0; i < 5; ++i) {
    auto* r = new QRadioButton(QStringLiteral("CLK/%1").arg(kDivisors[i]));
    frequency_->addButton(r, i);
    freq_layout->addWidget(r, i % 3, i / 3);
  }
  auto* type_group = Named(new QGroupBox(QStringLiteral("Type")), "Type_RadioGroup");
  auto* type_layout = new QVBoxLayout(type_group);
  type_layout->setSpacing(2);
  for (const char* t : {"Sine", "Square", "Triangle"}) type_layout->addWidget(new QRadioButton(QLatin1String(t)));
  static_cast<QRadioButton*>(type_layout->itemAt(0)->widget())->setChecked(true);
  type_group->setEnabled(false);
  make_ = Button("Make_BitBtn", QStringLiteral("MAKE"), true);
  clean_ = Button("Clean_BitBtn", QStringLiteral("Clean_16MEG"), true);
  begin_mark_ = Named(new QCheckBox(QStringLiteral("Marker at Beginning of Data")), "BeginMark_CheckBox");
  trig_en_ = Named(new QCheckBox(QStringLiteral("Enable External Trigger")), "TRIG_EN_CheckBox");
  skew_ = Named(new QCheckBox(QStringLiteral("Skew Divisor by +3%")), "NonModular_CheckBox");
  auto* wfm_layout = new QGridLayout(wfm);
  wfm_layout->setVerticalSpacing(2);
  wfm_layout->addWidget(freq_group, 0, 0, 3, 1);
  wfm_layout->addWidget(type_group, 0, 1, 3, 1);
  wfm_layout->addWidget(make_, 0, 2);
  wfm_layout->addWidget(clean_, 1, 2);
  wfm_layout->addWidget(begin_mark_, 3, 0, 1, 2);
  wfm_layout->addWidget(trig_en_, 4, 0, 1, 2);
  wfm_layout->addWidget(skew_, 3, 2, 2, 1);

  load_ = Button("Load_Waveform_File_BitBtn", QStringLiteral("Load_Waveform_File"), true, 12);
  auto* requirements = new QVBoxLayout;
  requirements->setSpacing(0);
  requirements->addWidget(load_);
  const char* labels[5][2] = {{"Label4", "Requirements:"},
                              {"Label3", "1)  File must be text file."},
                              {"Label2", "2)  One integer per line up to 1,048,576 lines"},
                              {"Label1", "3)  Integer must be between 0 and 4095."},
                              {"Label5", "4)  Number of lines must be modulo 16"}};
  for (auto& l : labels) requirements->addWidget(Named(new QLabel(QLatin1String(l[1])), l[0]));

  // Card, channel, attenuator
  card_box_ = Box("CardNum_ComboBox", {"Card 1", "Card 2", "Card 3", "Card 4"});
  QStringList channels, levels;
  for (int i = 1; i <= 8; ++i) channels << QString::number(i);
  for (int i = 0; i <= 63; ++i) levels << QString::number(i);
  chan_box_ = Box("ChanNum_ComboBox", channels);
  atten_box_ = Box("Atten_ComboBox", levels);
  auto* select = new QGridLayout;
  select->addWidget(Named(new QLabel(QStringLiteral("Board Number:")), "Label6"), 0, 0);
  select->addWidget(card_box_, 0, 1);
  select->addWidget(Named(new QLabel(QStringLiteral("Channel to Modify (1,2,3,..,8):")), "Chan_Num_Label"), 1, 0);
  select->addWidget(chan_box_, 1, 1);
  select->addWidget(Named(new QLabel(QStringLiteral("Atten Level (0 to 63):")), "Atten_Label"), 2, 0);
  select->addWidget(atten_box_, 2, 1);

  // Memory Controls
  auto* mem_group = Named(new QGroupBox(QStringLiteral("Memory Controls")), "Memory_GroupBox");
  auto* set0 = Button("SetMem_0_BitBtn", QStringLiteral("SetMem_0"), true);
  auto* set2047 = Button("SetMem_2047_BitBtn", QStringLiteral("SetMem_2047"), true);
  auto* set4095 = Button("SetMem_4095_BitBtn", QStringLiteral("SetMem_4095"), true);
  auto* mem_layout = new QHBoxLayout(mem_group);
  mem_layout->addWidget(set0);
  mem_layout->addWidget(set2047);
  mem_layout->addWidget(set4095);

  // Arrangement: controls on the left and middle, instructions on the right.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(6, 6, 6, 6);
  grid->setVerticalSpacing(4);
  auto* top = new QHBoxLayout;
  top->addWidget(eng_mode_);
  top->addWidget(run_stop_, 1);
  top->addWidget(soft);
  grid->addLayout(top, 0, 0, 1, 2);
  grid->addWidget(clock_group, 1, 0);
  grid->addWidget(size_group, 1, 1);
  grid->addWidget(wfm, 2, 0, 1, 2);
  grid->addLayout(requirements, 3, 0);
  grid->addLayout(select, 3, 1);
  grid->addWidget(mem_group, 4, 0, 1, 2);
  grid->addWidget(memo2, 0, 2, 5, 1);
  grid->setColumnStretch(0, 3);
  grid->setColumnStretch(1, 3);
  grid->setColumnStretch(2, 2);

  // Tight group boxes, so the page fits the 800 by 600 window.
  for (QGroupBox* g : findChildren<QGroupBox*>()) {
    if (g->layout() == nullptr) continue;
    g->layout()->setContentsMargins(6, 2, 6, 2);
    g->layout()->setSpacing(2);
  }

  SetCaption(run_stop_, QStringLiteral("RUN"), kGreen);
  SetCaption(make_, QStringLiteral("MAKE"), kGreen);
  SetCaption(clean_, QStringLiteral("Clean_16MEG"), kGreen);
  SetCaption(load_, QStringLiteral("Load_Waveform_File"), kGreen);
  for (QPushButton* b : {set0, set2047, set4095}) SetCaption(b, b->text(), kBlack);

  form_->OnClick(eng_mode_, false, [this] { Eng_Mode_BitBtnClick(); });
  form_->OnClick(run_stop_, true, [this] { RunStop_BitBtnClick(); });
  form_->OnClick(soft, true, [this] { SoftTriggerClick(); });
  form_->OnClick(enter_sr, true, [this] { Enter_SR_BitBtnClick(); });
  form_->OnClick(make_, true, [this] { Make_BitBtnClick(); });
  form_->OnClick(clean_, true, [this] { Clean_BitBtnClick(); });
  form_->OnClick(load_, true, [this] { Load_Waveform_File_BitBtnClick(); });
  form_->OnClick(set0, true, [this, set0] {
    SetMemFill(set0, 0, QStringLiteral("Setting Memory to Zeros ..."), QStringLiteral("Waiting ..."), QStringLiteral("SetMem_0"));
  });
  form_->OnClick(set2047, true, [this, set2047] {
    SetMemFill(set2047, 2047, QStringLiteral("Clearing Memory ..."), QStringLiteral("Waiting"), QStringLiteral("SetMem_2047"));
  });
  form_->OnClick(set4095, true, [this, set4095] {
    SetMemFill(set4095, 4095, QStringLiteral("Clearing Memory ..."), QStringLiteral("Waiting"), QStringLiteral("SetMem_4095"));
  });
  form_->OnChange(clock_box_, true, [this] { SetClock_BoxChange(); });
  form_->OnChange(card_box_, false, [this] { CardNum_ComboBoxChange(); });
  form_->OnChange(chan_box_, false, [this] { ChanNum_ComboBoxChange(); });
  form_->OnChange(atten_box_, true, [this] { Atten_ComboBoxChange(); });
  connect(form_, &TForm1::engineeringModeChanged, this, &GeneratorPage::RefreshEngModeCaption);
}

void GeneratorPage::SetDefaults() {
  clock_box_->setCurrentIndex(0);
  memory_size_->setCurrentIndex(5);
  card_box_->setCurrentIndex(0);
  chan_box_->setCurrentIndex(0);
  atten_box_->setCurrentIndex(0);
  frequency_->button(3)->setChecked(true);
  begin_mark_->setChecked(true);
  trig_en_->setChecked(false);
  skew_->setChecked(false);
}

int GeneratorPage::SelectedDivisorItem() const {
  const int id = frequency_->checkedId();
  return id < 0 ? 3 : id;
}

void GeneratorPage::RefreshEngModeCaption(bool on) {
  eng_mode_->setText(on ? QStringLiteral("EXIT Eng Mode") : QStringLiteral("ENTER Eng Mode"));
}

void GeneratorPage::RefreshRunCaption() {
  if (session_.Running(session_.CardNum)) SetCaption(run_stop_, QStringLiteral("STOP"), kRed);
  else SetCaption(run_stop_, QStringLiteral("RUN"), kGreen);
}

core::Target GeneratorPage::DownloadTarget() const {
  return {session_.CardNum, session_.ChanNum, trig_en_->isChecked(), begin_mark_->isChecked()};
}

void GeneratorPage::RunStop_BitBtnClick() {
  if (session_.Running(session_.CardNum)) session_.Stop(session_.CardNum);
  else session_.Run(session_.CardNum, trig_en_->isChecked());
  RefreshRunCaption();
}

void GeneratorPage::SetClock_BoxChange() {
  // Converted before anything is sent: a bad entry must not leave the card
  // stopped behind a caption that says it runs.
  const QString item = SelectedItemText(clock_box_);
  const int32_t hz = StrToInt(item);
  session_.SetClock(session_.CardNum, static_cast<uint32_t>(hz));
  session_.SelectedClock = static_cast<uint32_t>(hz);
  clock_edit_->setText(item);
}

void GeneratorPage::Enter_SR_BitBtnClick() {
  const int32_t hz = StrToInt(clock_edit_->text());
  session_.SetClock(session_.CardNum, static_cast<uint32_t>(hz));
}

void GeneratorPage::Make_BitBtnClick() {
  // Everything that can fail is read before the caption or the card changes.
  const int32_t n = core::MakeLength(StrToInt(SelectedItemText(memory_size_)));
  if (n < 0 || n > static_cast<int32_t>(kSampleBufferWords)) throw ConversionError(SelectedItemText(memory_size_));
  double divisor = kDivisors[SelectedDivisorItem()];
  if (skew_->isChecked()) divisor = SkewedDivisor(n, divisor);
  const core::Target to = DownloadTarget();

  SetCaption(make_, QStringLiteral("WAIT"), kRed);
  form_->jobs().Start(
      QStringLiteral("MAKE"),
      [this, to, n, divisor](const CardJobs::Progress& progress) { session_.MakeSine(to, n, divisor, progress); },
      [this](const QString& error) {
        RefreshRunCaption();
        SetCaption(make_, QStringLiteral("MAKE"), kGreen);
        if (!error.isEmpty()) form_->showError(error);
        else emit form_->waveformDownloaded();
      });
}

void GeneratorPage::Clean_BitBtnClick() {
  SetCaption(clean_, QStringLiteral("WAIT"), kRed);
  const int32_t slot = session_.CardNum;
  form_->jobs().Start(
      QStringLiteral("Clean_16MEG"), [this, slot](const CardJobs::Progress&) { session_.CleanSegmentArea(slot); },
      [this](const QString&) { SetCaption(clean_, QStringLiteral("Clean_16MEG"), kGreen); });
}

void GeneratorPage::SoftTriggerClick() { session_.SoftTrigger(session_.CardNum); }

void GeneratorPage::CardNum_ComboBoxChange() {
  session_.CardNum = SelectedIndex(card_box_) + 1;
  RefreshRunCaption();
}

void GeneratorPage::ChanNum_ComboBoxChange() {
  const int32_t n = StrToInt(SelectedItemText(chan_box_));
  if (n >= 1 && n <= 8) session_.ChanNum = 1u << (n - 1);
}

void GeneratorPage::Atten_ComboBoxChange() {
  const int32_t level = StrToInt(SelectedItemText(atten_box_));
  session_.SetAttenuation(session_.CardNum, session_.ChanNum, level);
}

void GeneratorPage::SetMemFill(QPushButton* button, uint16_t value, const QString& log_line,
                               const QString& busy, const QString& caption) {
  SetCaption(button, busy, kGreen);
  form_->FillMemory(caption, log_line, value, [button, caption] { SetCaption(button, caption, kBlack); });
}

void GeneratorPage::Load_Waveform_File_BitBtnClick() {
  SetCaption(load_, QStringLiteral("LOADING"), kRed);
  const QString path = form_->chooseFile(false, QLatin1String(kFileFilter));
  if (path.isEmpty()) {
    SetCaption(load_, QStringLiteral("Load_Waveform_File"), kGreen);
    return;
  }
  const core::Target to = DownloadTarget();
  form_->jobs().Start(
      QStringLiteral("Load_Waveform_File"),
      [this, to, path](const CardJobs::Progress&) { session_.LoadWaveformFile(to, path); },
      [this](const QString& error) {
        RefreshRunCaption();
        SetCaption(load_, QStringLiteral("Load_Waveform_File"), kGreen);
        if (!error.isEmpty()) form_->showError(error);
        else emit form_->waveformDownloaded();
      });
}

void GeneratorPage::Eng_Mode_BitBtnClick() {
  if (!form_->EngineeringMode()) {
    form_->passwordDialog()->ShowModeless();
  } else {
    form_->SetEngineeringMode(false);
  }
}

}  // namespace kv6420::app
