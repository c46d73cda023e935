/*
 * Sets a card's clock, channel and attenuator, starts and stops it, and fills its memory with a
 * made sine, a file or a constant. Short commands go through the form's CardCall; MAKE,
 * Clean_16MEG and file loads run as jobs whose end restores the button's caption and then shows
 * the error or logs the result. Widgets are read on the UI thread before the work starts, so later
 * changes in the window do not reach it. The clock, card, channel and attenuator boxes each have a
 * taken index, the last accepted item, to which TakeOrRestore returns after a bad entry.
 */
#include "generator_page.h"

#include <QDir>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "core/conversion.h"
#include "core/files.h"
#include "core/segment_check.h"
#include "core/single_segment.h"
#include "core/waveform.h"
#include "core/waveform_files.h"
#include "kv6420.h"
#include "main_window.h"
#include "password_dialog.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

// The text filter first, as the tester has always offered it; then the
// formats sound and measurement tools write.
const char* const kFileFilter =
    "Text files (*.txt)|*.txt|All files (*.*)|*.*|WAV files (*.wav)|*.wav|CSV files (*.csv)|*.csv";

// A point size of 0 keeps the default, as Qt accepts positive sizes only.
QPushButton* Button(const char* name, const QString& text, bool bold = false, int point = 0) {
  auto* b = Named(new QPushButton(text), name);
  QFont f = b->font();
  f.setBold(bold);
  if (point > 0) f.setPointSize(point);
  b->setFont(f);
  return b;
}

// NoInsert keeps typed text from becoming an item, so the item numbers stay those of the list
// given here. The handlers rely on that, for instance when item i of the card box means card i +
// 1.
QComboBox* Box(const char* name, const QStringList& items, bool editable = true) {
  auto* box = Named(new QComboBox, name);
  box->setEditable(editable);
  if (editable) box->setInsertPolicy(QComboBox::NoInsert);
  box->addItems(items);
  return box;
}

}  // namespace

// Builds the widgets, arranges them, sets the coloured captions and connects the handlers last, so
// filling the boxes here cannot reach the card. The starting choices are left to SetDefaults.
GeneratorPage::GeneratorPage(TForm1* form, core::Session& session) : form_(form), session_(session) {
  setObjectName(QStringLiteral("KV6420"));

  eng_mode_ = Button("Eng_Mode_BitBtn", QStringLiteral("ENTER Eng Mode"));
  run_stop_ = Button("RunStop_BitBtn", QStringLiteral("RUN"), true, 14);
  auto* soft = Button("SoftTrigger", QStringLiteral("SoftTrigger"));
  auto* memo2 = Named(new QPlainTextEdit, "Memo2");
  memo2->setReadOnly(true);
  memo2->setFrameShape(QFrame::NoFrame);
  memo2->setStyleSheet(QStringLiteral("background: silver; font-weight: bold;"));
  memo2->setWordWrapMode(QTextOption::WordWrap);  // whole words only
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
  // Padded on the left to nine characters. RefreshRunCaption and Enter_SR_BitBtnClick look a clock
  // up by its text in the same form, so the width must agree in all three places: 50000000 would
  // be stored with one leading space and not be found without it.
  for (const rules::Named& c : rules::Clocks()) clocks << QStringLiteral("%1").arg(c.value, 9);
  clock_box_ = Box("SetClock_Box", clocks);
  clock_edit_ = Named(new QLineEdit(QStringLiteral("150000000")), "SetClock_Edit");
  auto* enter_sr = Button("Enter_SR_BitBtn", QStringLiteral("Set Sample Rate (Hz)"));
  auto* clock_layout = new QVBoxLayout(clock_group);
  clock_layout->addWidget(clock_box_);
  clock_layout->addWidget(clock_edit_);
  clock_layout->addWidget(enter_sr);

  // Memory Size
  auto* size_group = Named(new QGroupBox(QStringLiteral("Memory Size")), "GroupBox2");
  // Each size is half the one before it, from 1048576 down to 64. The box is editable, so MAKE may
  // also get a length that is not listed.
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
  const auto divisors = rules::SineDivisors();
  // The button's id is its index in the divisor table, which MAKE uses to find the divisor again.
  // The grid fills downwards, three to a column: item 4 goes to row 1, column 1.
  for (int i = 0; i < static_cast<int>(divisors.size()); ++i) {
    auto* r = new QRadioButton(QStringLiteral("CLK/%1").arg(divisors[static_cast<size_t>(i)]));
    frequency_->addButton(r, i);
    freq_layout->addWidget(r, i % 3, i / 3);
  }
  auto* type_group = Named(new QGroupBox(QStringLiteral("Type")), "Type_RadioGroup");
  auto* type_layout = new QVBoxLayout(type_group);
  type_layout->setSpacing(2);
  for (const char* t : {"Sine", "Square", "Triangle"}) type_layout->addWidget(new QRadioButton(QLatin1String(t)));
  // Sine is the first item added and stays checked, because the group is disabled on the next
  // line. MAKE builds a sine without reading this group.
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
  // The lines above are the tester's own and stay as they are; what this
  // program actually does with a file is said beside them.
  auto* hint = Named(new QLabel(QStringLiteral("This tester reads at most %1 values; the card plays whole groups of %2 "
                                               "samples, so a count that is not a multiple of %2 is played rounded down.")
                                    .arg(QLocale(QLocale::English).toString(static_cast<qulonglong>(kMaxFileValues)))
                                    .arg(rules::kChainSamples.step)),
                     "FileHint_Label");
  hint->setWordWrap(true);
  QFont small = hint->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  hint->setFont(small);
  hint->setStyleSheet(QStringLiteral("color: rgb(90,90,90);"));
  requirements->addWidget(hint);

  // Card, channel, attenuator
  card_box_ = Box("CardNum_ComboBox", {"Card 1", "Card 2", "Card 3", "Card 4"});
  QStringList channels, levels;
  // Channel n sits at index n - 1, while an attenuator level in the next loop equals its index.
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
    // A group without a layout has no margins to set, and the pointer would be null below.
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
  // The three fill buttons share SetMemFill. Each passes itself, so the waiting text appears on
  // the button that was pressed.
  form_->OnClick(set0, true, [this, set0] {
    SetMemFill(set0, 0, QStringLiteral("Setting Memory to Zeros ..."), QStringLiteral("Waiting ..."), QStringLiteral("SetMem_0"));
  });
  form_->OnClick(set2047, true, [this, set2047] {
    SetMemFill(set2047, rules::kMidScale, QStringLiteral("Clearing Memory ..."), QStringLiteral("Waiting"), QStringLiteral("SetMem_2047"));
  });
  form_->OnClick(set4095, true, [this, set4095] {
    SetMemFill(set4095, rules::kSampleValue.max, QStringLiteral("Clearing Memory ..."), QStringLiteral("Waiting"), QStringLiteral("SetMem_4095"));
  });
  form_->OnChange(clock_box_, true, [this] { SetClock_BoxChange(); });
  form_->OnChange(card_box_, false, [this] { CardNum_ComboBoxChange(); });
  form_->OnChange(chan_box_, false, [this] { ChanNum_ComboBoxChange(); });
  form_->OnChange(atten_box_, true, [this] { Atten_ComboBoxChange(); });
  // Typed lengths are taken with Enter; MAKE reads the box.
  OnEnter(memory_size_, [] {});
  form_->AddCardControl(memory_size_);
  form_->AddCardControl(card_box_);
  form_->AddCardControl(chan_box_);
  connect(form_, &TForm1::engineeringModeChanged, this, &GeneratorPage::RefreshEngModeCaption);
  // RunStop_BitBtnClick leaves its caption alone; the caption is redrawn from the session's state
  // when the form reports a change.
  connect(form_, &TForm1::cardsChanged, this, &GeneratorPage::RefreshRunCaption);
  connect(form_, &TForm1::cardSelected, this, &GeneratorPage::CardSelected);
}

// Each taken index is set together with its box, or a later bad entry would bring back an item
// that was never chosen. The memory size has no such index, since MAKE reads that box only when it
// is pressed.
void GeneratorPage::SetDefaults() {
  clock_box_->setCurrentIndex(clock_taken_ = 0);
  // Item 5 is 32768.
  memory_size_->setCurrentIndex(5);
  card_box_->setCurrentIndex(card_taken_ = 0);
  chan_box_->setCurrentIndex(chan_taken_ = 0);
  atten_box_->setCurrentIndex(atten_taken_ = 0);
  frequency_->button(3)->setChecked(true);
  begin_mark_->setChecked(true);
  trig_en_->setChecked(false);
  skew_->setChecked(false);
}

// Gives the index of the checked divisor. checkedId is -1 when no button is checked; item 3, the
// choice of SetDefaults, stands in then, so the result can index the divisor table.
int GeneratorPage::SelectedDivisorItem() const {
  const int id = frequency_->checkedId();
  return id < 0 ? 3 : id;
}

// Goes by the last accepted clock, not by what the box shows, so text still being typed has no
// effect. An index outside the table gives the first clock.
uint32_t GeneratorPage::SelectedClock() const {
  const int i = clock_taken_;
  const auto clocks = rules::Clocks();
  return static_cast<uint32_t>(i >= 0 && static_cast<size_t>(i) < clocks.size() ? clocks[static_cast<size_t>(i)].value
                                                                                : clocks.front().value);
}

void GeneratorPage::RefreshEngModeCaption(bool on) {
  eng_mode_->setText(on ? QStringLiteral("EXIT Eng Mode") : QStringLiteral("ENTER Eng Mode"));
}

// Brings the button and the clock box in line with the selected card. It runs when cards change or
// another one is selected, so it has to be harmless when nothing differs.
void GeneratorPage::RefreshRunCaption() {
  const core::CardSettings card = session_.Settings(form_->CardNum);
  // Any mode but stopped counts as running here, so the button offers STOP for each of them.
  if (card.mode != core::RunMode::kStopped) SetCaption(run_stop_, QStringLiteral("STOP"), kRed);
  else SetCaption(run_stop_, QStringLiteral("RUN"), kGreen);
  // The clock box shows the card's clock, however it was set (a sequence's
  // load sets its own); the box's own choice stands until one is known.
  const int i = card.clock_known ? clock_box_->findText(QStringLiteral("%1").arg(card.clock, 9)) : -1;
  // A clock that is unknown or not in the list gives -1 and leaves both fields alone. When the
  // item already matches, the edit field is not rewritten either, so a rate being typed there
  // survives a refresh.
  if (i >= 0 && i != clock_box_->currentIndex()) {
    clock_box_->setCurrentIndex(clock_taken_ = i);
    clock_edit_->setText(SelectedItemText(clock_box_));
  }
}

// Takes down where and how the next download goes: slot, channel mask, external trigger and marker
// at the beginning. The values are copies, so a job can keep them.
core::Target GeneratorPage::DownloadTarget() const {
  return {form_->CardNum, form_->ChanNum, trig_en_->isChecked(), begin_mark_->isChecked()};
}

// The session's state at the click, not the caption, decides between starting and stopping. The
// decision is made once, here, and the card call only carries it out. The external trigger setting
// matters only for a start.
void GeneratorPage::RunStop_BitBtnClick() {
  const int32_t slot = form_->CardNum;
  const bool start = !session_.Running(slot), external = trig_en_->isChecked();
  form_->CardCall(QStringLiteral("RUN/STOP"), [this, slot, start, external] {
    if (start) session_.Run(slot, external);
    else session_.Stop(slot);
  });
}

// A box's choice is taken only once it converts; otherwise the box shows
// again what it showed before, and the error says why.
template <class Take>
void TakeOrRestore(QComboBox* box, int& taken, Take take) {
  // taken moves only after take has returned. With taken at 2 and an entry that does not convert,
  // the box goes back to item 2 and the exception travels on to the caller.
  try {
    take();
    taken = box->currentIndex();
  } catch (...) {
    box->setCurrentIndex(taken);
    throw;
  }
}

void GeneratorPage::SetClock_BoxChange() {
  // Converted before anything is sent: a bad entry must not leave the card
  // stopped behind a caption that says it runs.
  TakeOrRestore(clock_box_, clock_taken_, [this] {
    const QString item = SelectedItemText(clock_box_);
    const int64_t hz = StrToInt(item);
    const int32_t slot = form_->CardNum;
    // The edit field follows in the second lambda, after the clock has been set, so it does not
    // run ahead of the card.
    form_->CardCall(QStringLiteral("Set clock"), [this, slot, hz] { session_.SetClock(slot, hz); },
                    [this, item] { clock_edit_->setText(item); });
  });
}

// Takes a whole number that need not be one of the listed clocks. Conversion comes first, so a bad
// entry sends nothing.
void GeneratorPage::Enter_SR_BitBtnClick() {
  const int64_t hz = StrToInt(clock_edit_->text());
  const int32_t slot = form_->CardNum;
  form_->CardCall(QStringLiteral("Set sample rate"), [this, slot, hz] { session_.SetClock(slot, hz); }, [this, hz] {
    // The clock box shows the card's clock when it is one of its items.
    const int i = clock_box_->findText(QStringLiteral("%1").arg(hz, 9));
    // clock_taken_ moves with the box, so a later bad entry there returns to this clock. A rate
    // outside the list leaves the box on its old item.
    if (i >= 0) clock_box_->setCurrentIndex(clock_taken_ = i);
  });
}

// Makes a sine from the chosen divisor, length and skew and downloads it as a job.
void GeneratorPage::Make_BitBtnClick() {
  // Everything that can fail is read before the caption or the card changes.
  const core::MakeSineRequest request{rules::SineDivisors()[static_cast<size_t>(SelectedDivisorItem())],
                                      StrToInt(SelectedItemText(memory_size_)), skew_->isChecked()};
  // Has to come before the WAIT caption: only the job's end puts MAKE back, so an exception
  // between the two would leave the button red.
  request.Check();
  const int32_t n = request.samples();
  // The job keeps what it started with, whatever the boxes show meanwhile.
  const core::Target to = DownloadTarget();

  SetCaption(make_, QStringLiteral("WAIT"), kRed);
  form_->jobs().Start(
      QStringLiteral("MAKE"),
      [this, to, request](const CardJobs::Progress& progress) { session_.MakeSine(to, request, progress); },
      [this, to, n](const QString& error) {
        // Comes before the error test, so the button is ready again after a failure too.
        SetCaption(make_, QStringLiteral("MAKE"), kGreen);
        if (!error.isEmpty()) {
          form_->showError(error);
          return;
        }
        form_->SetStatus(QStringLiteral("MAKE: %1 sine samples a channel to card %2").arg(n).arg(to.slot));
        LogTestPatternsUnder(to, n);
        emit form_->waveformDownloaded();
      });
}

// Clears the segment area in a job that reports no progress and cannot be cancelled.
void GeneratorPage::Clean_BitBtnClick() {
  SetCaption(clean_, QStringLiteral("WAIT"), kRed);
  const int32_t slot = form_->CardNum;
  form_->jobs().Start(
      QStringLiteral("Clean_16MEG"), [this, slot](const CardJobs::Progress&) { session_.CleanSegmentArea(slot); },
      [this, slot](const QString& error) {
        SetCaption(clean_, QStringLiteral("Clean_16MEG"), kGreen);
        if (!error.isEmpty()) {
          form_->showError(error);
          return;
        }
        // Noted only after a clean without error, because LogTestPatternsUnder later relies on
        // these notes. The cleared stretch is given as the end of a single segment of
        // kCleanSamples, the same measure used there for a download, so the two can be compared.
        form_->NoteCleared(slot, SingleSegmentEnd({slot, 0, true, false}, rules::kCleanSamples));
        form_->SetStatus(QStringLiteral("Clean_16MEG: the segment area of card %1 cleared (%2 samples a channel)")
                             .arg(slot)
                             .arg(rules::kCleanSamples));
      });
}

void GeneratorPage::SoftTriggerClick() {
  const int32_t slot = form_->CardNum;
  form_->CardCall(QStringLiteral("SoftTrigger"), [this, slot] { session_.SoftTrigger(slot); });
}

// Selects the card by item: item 0 is Card 1. A refused entry restores the box and leaves through
// the exception, so the refresh at the end runs only for an accepted card.
void GeneratorPage::CardNum_ComboBoxChange() {
  TakeOrRestore(card_box_, card_taken_, [this] {
    const int i = SelectedIndex(card_box_);
    // Typed text names no card: every command would go nowhere.
    if (i < 0) throw std::runtime_error(QStringLiteral("'%1' is not a card: pick Card 1 to Card 4.").arg(card_box_->currentText()).toStdString());
    form_->SelectCard(i + 1);
  });
  RefreshRunCaption();
}

// Follows a selection announced by the form: slot 3 shows item 2. The comparison skips the box
// when it already shows that card, as after a choice made here.
void GeneratorPage::CardSelected(int32_t slot) {
  // Chosen on another page: the board box shows it too.
  if (card_box_->currentIndex() != slot - 1) card_box_->setCurrentIndex(card_taken_ = slot - 1);
  RefreshRunCaption();
}

void GeneratorPage::ChanNum_ComboBoxChange() {
  TakeOrRestore(chan_box_, chan_taken_, [this] {
    const int32_t n = StrToInt(SelectedItemText(chan_box_));
    // ChanNum is a mask with one bit per channel: channel 1 gives 1, channel 4 gives 8 and channel
    // 8 gives 128. The range test comes before the shift, whose count must not be negative.
    if (rules::kChannel.Holds(n)) form_->ChanNum = 1u << (n - 1);
  });
}

// Sends the level to the channels in ChanNum at the moment of the change. Choosing another channel
// sends nothing by itself; the level goes out when this box changes again.
void GeneratorPage::Atten_ComboBoxChange() {
  TakeOrRestore(atten_box_, atten_taken_, [this] {
    const int32_t level = StrToInt(SelectedItemText(atten_box_));
    const int32_t slot = form_->CardNum;
    const uint32_t channels = form_->ChanNum;
    form_->CardCall(QStringLiteral("Attenuator"), [this, slot, channels, level] { session_.SetAttenuation(slot, channels, level); });
  });
}

void GeneratorPage::SetMemFill(QPushButton* button, uint16_t value, const QString& log_line,
                               const QString& busy, const QString& caption) {
  // Asked before the caption changes, so that a missing card does not leave the button on its
  // waiting text.
  session_.RequireCard(form_->CardNum);
  SetCaption(button, busy, kGreen);
  // The caption has two uses: it names the fill for the form, and it is put back on the button by
  // the closing lambda.
  form_->FillMemory(caption, log_line, value, [button, caption] { SetCaption(button, caption, kBlack); });
}

// Asks for a file, has the worker read and judge it, and downloads it only if it passes. A
// cancelled dialog just restores the caption.
void GeneratorPage::Load_Waveform_File_BitBtnClick() {
  SetCaption(load_, QStringLiteral("LOADING"), kRed);
  const QString path = form_->chooseFile(false, QLatin1String(kFileFilter));
  if (path.isEmpty()) {
    SetCaption(load_, QStringLiteral("Load_Waveform_File"), kGreen);
    return;
  }
  // Taken after the dialog has closed, so the download goes to what the boxes show once the file
  // is chosen.
  const core::Target to = DownloadTarget();
  // Read and judged on the worker by the core's one file check. The tester
  // has always loaded every text file as it is: its rules are forced.
  auto file = std::make_shared<core::PlayableFile>();
  form_->jobs().Start(
      QStringLiteral("Load_Waveform_File"),
      [this, to, path, file](const CardJobs::Progress&) {
        *file = ReadPlayableFile(NativePath(path), {SampleScaling::kFullScale, false, true, false});
        // A refused file ends the job without an error text. The closing lambda therefore has to
        // ask file->ok() as well, or a refusal would be logged as a load.
        if (file->ok()) session_.LoadPlayableFile(to, *file);
      },
      [this, to, path, file](const QString& error) {
        SetCaption(load_, QStringLiteral("Load_Waveform_File"), kGreen);
        if (!error.isEmpty() || !file->ok()) {
          // The exception's text goes first, because file may not have been filled when the job
          // broke off.
          form_->showError(!error.isEmpty() ? error : Refusal(path, *file));
          return;
        }
        // data is present for a WAV or CSV file; otherwise the account of the load is in
        // text.load.
        if (file->data) {
          LogDataFile(path, file->data->report);
        } else {
          LogFileLoad(path, file->text.load);
          emit form_->waveformDownloaded();
        }
        LogTestPatternsUnder(to, static_cast<int32_t>(file->frames()));
      });
}

// A WAV or CSV file downloads nothing when refused; its reason as the
// tester has always said it.
QString GeneratorPage::Refusal(const QString& path, const core::PlayableFile& file) {
  // A report's error is a bare reason, so the path and the outcome are put around it. In the other
  // case why is shown as it stands.
  if (file.data && !file.data->ok())
    return QStringLiteral("%1: %2; nothing was downloaded.")
        .arg(QDir::toNativeSeparators(path), QString::fromStdString(file.data->report.error));
  return QString::fromStdString(file.why);
}

// What a WAV or CSV file took: frames, channels and what to know of it.
void GeneratorPage::LogDataFile(const QString& path, const core::WaveformFileReport& report) {
  QStringList lines{QString(), QStringLiteral("%1 frames of %2 channel(s) loaded from %3")
                                   .arg(report.frames).arg(report.channels).arg(QDir::toNativeSeparators(path))};
  // File channel n goes to card channel n, which is worth a line only when there are several.
  if (report.channels > 1)
    lines << QStringLiteral("File channels 1 to %1 went to card channels 1 to %1.").arg(report.channels);
  for (const std::string& w : report.warnings) lines << QString::fromStdString(w);
  form_->Memo1()->Append(lines);
  form_->SetStatus(lines[1]);
}

// Clean_16MEG stays the way to a clean memory; the log says when a download
// went over what a memory test left.
void GeneratorPage::LogTestPatternsUnder(const core::Target& to, int32_t n) {
  // end is one past the last word of the download, hence the end - 1 in the message: an end of
  // 4096 is shown as words 0 to 4095.
  const int64_t end = SingleSegmentEnd(to, n);
  if (!form_->TestPatternsUnder(to.slot, end)) return;
  form_->Memo1()->Append(
      {QStringLiteral("Card %1 holds memory test patterns under this download (words 0 to %2): the channels it "
                      "does not write keep their upper bits, which the card reads as segment ends, repeat counts "
                      "and markers.")
           .arg(to.slot)
           .arg(end - 1),
       QStringLiteral("Hit \"Clean_16MEG\", then download again.")});
}

// What a file load took: how many values, where it stopped and why.
void GeneratorPage::LogFileLoad(const QString& path, const core::FileLoad& load) {
  QStringList lines{QString(), QStringLiteral("%1 values loaded from %2").arg(load.values).arg(QDir::toNativeSeparators(path))};
  // Two reasons for an early stop are told apart by the count alone: exactly kMaxFileValues values
  // means the limit was reached, and fewer means that the text at that byte did not read as a
  // value.
  if (load.stopped_early)
    lines << (load.values == kMaxFileValues
                  ? QStringLiteral("Reading stopped at byte %1: the first %2 values are the most a file gives.")
                        .arg(load.stop_offset).arg(kMaxFileValues)
                  : QStringLiteral("Reading stopped at byte %1: what follows is not a value from 0 to 65535.")
                        .arg(load.stop_offset));
  // Such values were loaded as they are. 4096, for example, has all twelve sample bits at zero and
  // bit 12 set, so it adds no level but changes the sequencing bits.
  if (load.above_4095 > 0)
    lines << QStringLiteral("%1 values are above %2: their upper bits land in the sequencing bits.")
                 .arg(load.above_4095)
                 .arg(rules::kSampleValue.max);
  form_->Memo1()->Append(lines);
  form_->SetStatus(lines[1]);
}

// Entering only brings up the password dialog and does not set the mode here; leaving takes effect
// at once. The button's text follows engineeringModeChanged, so it is not touched in either case.
void GeneratorPage::Eng_Mode_BitBtnClick() {
  if (!form_->EngineeringMode()) {
    form_->passwordDialog()->ShowModeless();
  } else {
    form_->SetEngineeringMode(false);
  }
}

}  // namespace kv6420::app
