/*
 * Turns the page's buttons and boxes into card calls and writes their outcome to the log. A
 * handler takes slot, offset and value from the widgets on the UI thread, passes a lambda with the
 * session call to the form's CardCall or its job runner, and shares the result with a second
 * lambda that prints it. Open, close and identifier changes report through LogOpen and LogClose.
 * The log is also the source of the EEPROM write: a listing read from a card or loaded from a file
 * is saved, parsed and sent from there.
 */
#include "diag_page.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/conversion.h"
#include "core/files.h"
#include "core/listings.h"
#include "main_window.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;

// The row order is the combo box's item order, because DeviceID_ComboBoxChange indexes this table
// with the selected item. The first and last rows share 0x10B59050, so an identifier alone does
// not lead back to one row.
const DeviceChoice kDeviceChoices[11] = {
    {"PLX 9050 => DEFAULT + KV5220  (<=2003)", 0x10B59050}, {"PLX 9051 => KV5220  (2004+)", 0x10B59051},
    {"PLX 9052 => KV6420", 0x10B59052},  {"PLX 9053 => KV3180", 0x10B59053},
    {"TOLK 0301 => KV9900", 0x11970301}, {"TOLK 0302 => KV3180", 0x11970302},
    {"TOLK 0303 => KV6420", 0x11970303}, {"TOLK 0311 => KV9900-4x", 0x11970311},
    {"TOLK 0312 => KV3180-4x", 0x11970312}, {"TOLK 0313 => KV6420-4x", 0x11970313},
    {"TESTING ONLY", 0x10B59050},
};

namespace {

const char* const kFileFilter = "Text files (*.txt)|*.txt|All files (*.*)|*.*";

QPushButton* Button(const char* name, const char* text = nullptr) {
  return Named(new QPushButton(QLatin1String(text ? text : name)), name);
}

}  // namespace

// Builds the widgets, lays them out and connects the handlers last, so filling the boxes here
// cannot reach a handler. The starting choices are left to SetDefaults.
DiagPage::DiagPage(TForm1* form, core::Session& session) : form_(form), session_(session) {
  setObjectName(QStringLiteral("PCI_Diag"));
  device_id_ = Named(new QComboBox, "DeviceID_ComboBox");
  device_id_->setEditable(true);
  // With Qt's default policy, Enter would add the typed text as item 11, an index past the end of
  // kDeviceChoices.
  device_id_->setInsertPolicy(QComboBox::NoInsert);
  for (const DeviceChoice& c : kDeviceChoices) device_id_->addItem(QLatin1String(c.text));
  // The list shows every item whole, however narrow the box.
  device_id_->view()->setMinimumWidth(device_id_->view()->sizeHintForColumn(0) + 24);
  auto* open = Button("Open_Driver_Button", "Open_Driver");
  auto* close = Button("Close_Driver_Button", "Close_Driver");
  auto* list = Button("List_Boards_Button", "List_Boards");
  auto* config = Button("Read_PCIConfigRegs_Button", "Read_PCIConfigRegs");
  auto* local = Button("Read_PCILocalRegs_Button", "Read_PCILocalRegs");
  read_eeprom_ = Button("Read_EEPROM_Button", "Read_EEPROM");
  auto* clear = Button("Clear_Screen_Button", "Clear_Screen");
  clear_before_ = Named(new QCheckBox(QStringLiteral("Clear_Before_Command")), "Clear_Before_Command_CheckBox");

  auto* registers = Named(new QGroupBox(QStringLiteral("Registers")), "Registers");
  brd_num_ = Named(new QComboBox, "Brd_Num_ComboBox");
  brd_num_->setEditable(true);
  brd_num_->setInsertPolicy(QComboBox::NoInsert);
  // Item i stands for slot i + 1; BrowserSlot turns the index back into the slot.
  for (int i = 1; i <= 8; ++i) brd_num_->addItem(QStringLiteral("Brd_%1").arg(i));
  reg_type_ = Named(new QComboBox, "Reg_Type_ComboBox");
  reg_type_->setEditable(true);
  reg_type_->setInsertPolicy(QComboBox::NoInsert);
  // The order must match core::RegisterKind: BrowserRead and WR_ButtonClick cast the item index
  // straight to it.
  reg_type_->addItems({"PCI Regs", "LCR Regs", "EEPROM", "PORT", "RAM"});
  offset_ = Named(new QComboBox, "Offset_ComboBox");
  // The items are dword offsets in hex, padded to two places: item 3 is 12, shown as " Ch", and
  // the last, item 36, is 144, shown as "90h". toUpper raises the suffix along with the digits, so
  // the replace puts the small h back; no hex digit is an H.
  for (int i = 0; i < 37; ++i) offset_->addItem(QStringLiteral("%1h").arg(i * 4, 2, 16, QLatin1Char(' ')).toUpper().replace(QLatin1String("H"), QLatin1String("h")));
  rd_value_ = Named(new QLineEdit(QStringLiteral("Rd_Value")), "Rd_Value_Edit");
  auto* wr = Button("WR_Button", "WR");
  auto* reg_layout = new QGridLayout(registers);
  reg_layout->addWidget(brd_num_, 0, 0);
  reg_layout->addWidget(reg_type_, 0, 1, 1, 2);
  reg_layout->addWidget(offset_, 1, 0);
  reg_layout->addWidget(rd_value_, 1, 1, 1, 2);
  reg_layout->addWidget(wr, 2, 0, 1, 3);

  load_file_ = Button("Load_EEPROM_File_Button", "Load_EEPROM_File");
  auto* save = Button("Save_Scrn_To_File_Button", "Save_Scrn_To_File");
  write_eeprom_ = Button("Write_To_EEPROM_Button", "Write_To_EEPROM");
  QFont bold = write_eeprom_->font();
  bold.setBold(true);
  write_eeprom_->setFont(bold);
  SetCaption(write_eeprom_, write_eeprom_->text(), kBlack);
  SetCaption(load_file_, load_file_->text(), kBlack);

  // The log comes from the form, so it must exist before this page is built. Adding it to the
  // layout below makes this page its Qt parent.
  LogMemo* log = form_->Log_Memo();
  log->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Listing columns line up only in a fixed-pitch font, so the system's own one stands by where
  // Courier New is missing.
  fixed.setFamilies({QStringLiteral("Courier New"), fixed.family()});
  fixed.setPointSize(8);  // a listing row (up to 85 characters) fits beside the buttons
  log->setFont(fixed);
  log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  auto* buttons = new QGridLayout;
  buttons->addWidget(device_id_, 0, 0, 1, 2);
  buttons->addWidget(open, 1, 0);
  buttons->addWidget(close, 1, 1);
  buttons->addWidget(list, 2, 0);
  buttons->addWidget(clear, 2, 1);
  buttons->addWidget(config, 3, 0, 1, 2);
  buttons->addWidget(local, 4, 0, 1, 2);
  buttons->addWidget(read_eeprom_, 5, 0, 1, 2);
  buttons->addWidget(clear_before_, 6, 0, 1, 2);
  buttons->addWidget(registers, 7, 0, 1, 2);
  buttons->addWidget(load_file_, 8, 0, 1, 2);
  buttons->addWidget(save, 9, 0, 1, 2);
  buttons->addWidget(write_eeprom_, 10, 0, 1, 2);
  // The empty row below the last button takes the spare height and keeps the buttons packed at the
  // top.
  buttons->setRowStretch(11, 1);
  auto* button_column = new QWidget;
  button_column->setMaximumWidth(240);
  button_column->setLayout(buttons);
  buttons->setContentsMargins(0, 0, 0, 0);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(button_column);
  layout->addWidget(log, 1);

  form_->OnClick(open, true, [this] { Open_Driver_ButtonClick(); });
  form_->OnClick(close, true, [this] { Close_Driver_ButtonClick(); });
  form_->OnClick(list, true, [this] { List_Boards_ButtonClick(); });
  // The log buttons wait for a job too: a job's rows are still to come.
  form_->OnClick(clear, true, [this] { Clear_Screen_ButtonClick(); });
  form_->OnClick(config, true, [this] { Read_PCIConfigRegs_ButtonClick(); });
  form_->OnClick(local, true, [this] { Read_PCILocalRegs_ButtonClick(); });
  form_->OnClick(read_eeprom_, true, [this] { Read_EEPROM_ButtonClick(); });
  form_->OnClick(wr, true, [this] { WR_ButtonClick(); });
  form_->OnClick(load_file_, true, [this] { Load_EEPROM_File_ButtonClick(); });
  form_->OnClick(save, true, [this] { Save_Scrn_To_File_ButtonClick(); });
  form_->AddCardControl(rd_value_);
  // Enter in the value field writes it, as WR does.
  connect(rd_value_, &QLineEdit::returnPressed, wr, &QPushButton::click);
  form_->OnClick(write_eeprom_, true, [this] { Write_To_EEPROM_ButtonClick(); });
  form_->OnChange(device_id_, true, [this] { DeviceID_ComboBoxChange(); });
  for (QComboBox* box : {brd_num_, reg_type_, offset_}) form_->OnChange(box, true, [this] { BrowserRead(); });
  connect(form_, &TForm1::firstCardOpened, this, &DiagPage::BrowserRead);
}

void DiagPage::SetDefaults() {
  // setEditText changes only the line edit, so the box shows the text of item 2 while its current
  // index stays -1.
  device_id_->setCurrentIndex(-1);
  device_id_->setEditText(QStringLiteral("PLX 9052 => KV6420"));
  clear_before_->setChecked(true);
  brd_num_->setCurrentIndex(0);
  reg_type_->setCurrentIndex(0);
  offset_->setCurrentIndex(0);
}

// Asked by the open, close and identifier commands. The register listings and the EEPROM read
// clear the log whatever this box says, and List_Boards adds its count below what is there.
void DiagPage::ClearIfAsked() {
  if (clear_before_->isChecked()) form_->Log_Memo()->Clear();
}

void DiagPage::Open_Driver_ButtonClick() {
  ClearIfAsked();
  // Copied here so that the call keeps the slot it was started for, even if another card is
  // selected meanwhile.
  const int32_t slot = form_->CardNum;
  // The two lambdas share the result on the heap: the first fills it, the second prints it, and
  // neither depends on this function still being active.
  auto opened = std::make_shared<Opened>();
  form_->CardCall(QStringLiteral("Open_Driver"), [this, slot, opened] { *opened = Reopen(slot); },
                  [this, opened] { LogOpen(*opened); });
}

// Closes the slot before opening it and ignores that result, so that Open does not meet a board
// this program still holds, which LogOpen reports as status 3. Runs inside a card call, so it must
// not touch widgets; what it finds goes back in Opened.
DiagPage::Opened DiagPage::Reopen(int32_t slot) {
  Opened o;
  session_.Close(slot);
  o.status = session_.Open(slot);
  // The card's own serial number, from its EEPROM board data.
  o.serial = session_.SerialNumber(slot);
  // The reason stays empty after status 0, and LogOpen prints it for statuses 2 and 13 only.
  if (o.status != 0) o.reason = QString::fromStdString(core::Session::LastFailure());
  return o;
}

// Puts an open status into words, for the log and for the status bar. Each list ends in an empty
// string, which separates this verdict from the next entry. A status without a case updates the
// serial number label and writes nothing else.
void DiagPage::LogOpen(const Opened& o) {
  form_->SerNum_Label()->setText(QStringLiteral("Serial Number = %1").arg(o.serial));
  const int32_t r = o.status;
  const QString kernel = QStringLiteral("Opened Windriver (Kernel Driver) Successfully.");
  QStringList lines;
  QString status;
  switch (r) {
    case 0:
      lines = {QStringLiteral("Opened Windriver Successfully."), QStringLiteral("KV6420 Card Found Successfully."), QString()};
      status = QStringLiteral("Opened Windriver Successfully and KV6420 Card Found Successfully.");
      break;
    case 1:
      lines = {kernel, QStringLiteral("NO KV6420 CARDS FOUND !!"), QString()};
      status = QStringLiteral("Opened Windriver Successfully, but NO KV6420 CARDS FOUND");
      break;
    case 2:
      lines = {kernel, QStringLiteral("Card found, but unable to open."), QString()};
      status = QStringLiteral("Opened Windriver Successfully, Card found, but unable to open.");
      break;
    case 3:
      lines = {kernel, QStringLiteral("Board already open !!"), QString()};
      status = QStringLiteral("Opened Windriver Successfully, but Board already open");
      break;
    case 6:
      lines = {QStringLiteral("Card number exceeds number of cards !!"), QString()};
      status = QStringLiteral("Card number exceeds number of cards !!");
      break;
    case 13:
      lines = {QStringLiteral("FAILED TO OPEN Windriver (Kernel Driver) for KV6420 !!"), QString()};
      status = QStringLiteral("FAILED TO OPEN Windriver Kernel Driver for KV6420 !!");
      break;
    default:
      return;
  }
  // The library's reason for a refused open, after the verdict.
  if ((r == 2 || r == 13) && !o.reason.isEmpty()) lines.insert(lines.size() - 1, o.reason);
  form_->Log_Memo()->Append(lines);
  form_->SetStatus(status);
}

void DiagPage::Close_Driver_ButtonClick() {
  ClearIfAsked();
  const int32_t slot = form_->CardNum;
  auto r = std::make_shared<int32_t>(0);
  form_->CardCall(QStringLiteral("Close_Driver"), [this, slot, r] { *r = session_.Close(slot); }, [this, r] { LogClose(*r); });
}

// Puts a close status into words. The empty line at the end is added for every status, so one
// without a case leaves just that line in the log.
void DiagPage::LogClose(int32_t r) {
  switch (r) {
    case 0:
      form_->Log_Memo()->Append(QStringLiteral("Closed Windriver Successfully for KV6420 #1."));
      form_->SetStatus(QStringLiteral("Closed Windriver Successfully for KV6420 #1."));
      break;
    case 5:
      form_->Log_Memo()->Append({QStringLiteral("Windriver (Kernel Driver) Working Properly"),
                                 QStringLiteral("KV6420 Card Already Closed. ")});
      form_->SetStatus(QStringLiteral("KV6420 Card Already Closed."));
      break;
    case 13:
      form_->Log_Memo()->Append(QStringLiteral("Windriver (Kernel Driver) Failed!"));
      form_->SetStatus(QStringLiteral("Windriver (Kernel Driver) Failed!"));
      break;
    default:
      break;
  }
  form_->Log_Memo()->Append(QString());
}

void DiagPage::List_Boards_ButtonClick() {
  auto n = std::make_shared<int32_t>(0);
  form_->CardCall(QStringLiteral("List_Boards"), [this, n] { *n = session_.CountCards(); }, [this, n] {
    form_->Log_Memo()->Append({QStringLiteral("Number of P9050 Cards Found = %1").arg(*n), QString()});
  });
}

// Changing the identifier means closing the card, setting the new identifier and opening again,
// all in one card call so that no other command comes between the steps.
void DiagPage::DeviceID_ComboBoxChange() {
  ClearIfAsked();
  const int32_t slot = form_->CardNum;
  const int i = SelectedIndex(device_id_);
  // Typed text selects no item: the card reopens under the identifier it has.
  const bool set = i >= 0;
  // Item 2, for example, gives 0x10B59052. The 0 is only a filler and is not sent, because set is
  // false then.
  const uint32_t id = set ? kDeviceChoices[i].id : 0;
  auto closed = std::make_shared<int32_t>(0);
  auto opened = std::make_shared<Opened>();
  form_->CardCall(
      QStringLiteral("Device ID"),
      [this, slot, set, id, closed, opened] {
        *closed = session_.Close(slot);
        // Set while the slot is closed, so that the open that follows works under the new
        // identifier. Reopen closes once more, but the status logged is that of the first close
        // above.
        if (set) session_.SetDeviceId(id);
        *opened = Reopen(slot);
      },
      [this, closed, opened] {
        LogClose(*closed);
        // With the box ticked, this removes the close lines just written, so the log keeps the
        // open verdict alone.
        ClearIfAsked();
        LogOpen(*opened);
      });
}

void DiagPage::Clear_Screen_ButtonClick() { form_->Log_Memo()->Clear(); }

// A register listing: title, empty line, one row per register, empty line.
void DiagPage::ListRegisters(const char* title, const std::vector<core::RegisterValue>& values) {
  LogMemo* log = form_->Log_Memo();
  log->Clear();
  QStringList lines{ListingTitle(QLatin1String(title)), QString()};
  for (const core::RegisterValue& v : values) lines << ListingRow(v.row, v.value);
  lines << QString();
  log->Append(lines);
}

// This listing, the local registers and the EEPROM listing are read from slot 1. The register
// browser and the EEPROM write take their slot from the Brd_Num box instead.
void DiagPage::Read_PCIConfigRegs_ButtonClick() {
  auto values = std::make_shared<std::vector<core::RegisterValue>>();
  form_->CardCall(QStringLiteral("Read_PCIConfigRegs"), [this, values] { *values = session_.ConfigRegisters(1); },
                  [this, values] { ListRegisters(kConfigTitle, *values); });
}

void DiagPage::Read_PCILocalRegs_ButtonClick() {
  auto values = std::make_shared<std::vector<core::RegisterValue>>();
  form_->CardCall(QStringLiteral("Read_PCILocalRegs"), [this, values] { *values = session_.LocalRegisters(1); },
                  [this, values] { ListRegisters(kLocalTitle, *values); });
}

// Runs as a job because the read reports its progress as it goes. The log is cleared before the
// start, so no old rows stand there as if they were the new ones; the listing is appended in one
// piece at the end. The job is not cancellable.
void DiagPage::Read_EEPROM_ButtonClick() {
  form_->Log_Memo()->Clear();
  auto dwords = std::make_shared<core::EepromDwords>();
  form_->jobs().Start(
      QStringLiteral("Reading the EEPROM"),
      [this, dwords](const CardJobs::Progress& progress) { *dwords = session_.ReadEeprom(1, progress); },
      [this, dwords](const QString&) { form_->Log_Memo()->Append(core::Session::EepromListingRows(*dwords)); });
}

// Item 0, Brd_1, is slot 1. When no item is selected the index is -1 and the slot becomes 0.
int32_t DiagPage::BrowserSlot() const { return SelectedIndex(brd_num_) + 1; }

// Reads the register that the three boxes name. The kind goes into both lambdas, so the value is
// shown in the width of the register that was read, even if the type box has changed since.
void DiagPage::BrowserRead() {
  const auto kind = static_cast<core::RegisterKind>(SelectedIndex(reg_type_));
  const int32_t slot = BrowserSlot();
  const uint32_t offset = BrowserOffset(kind);
  auto value = std::make_shared<uint32_t>(0);
  form_->CardCall(QStringLiteral("Register read"), [this, slot, kind, offset, value] {
    *value = session_.ReadRegister(slot, kind, offset);
  }, [this, kind, value] { ShowRead(kind, *value); });
}

// The width follows the kind: eight hex digits for configuration registers, local registers and
// EEPROM dwords, four for a RAM word.
void DiagPage::ShowRead(core::RegisterKind kind, uint32_t value) {
  switch (kind) {
    case core::RegisterKind::kConfig:
    case core::RegisterKind::kLocal:
    case core::RegisterKind::kEeprom: rd_value_->setText(Hex8(value)); break;
    case core::RegisterKind::kRam: rd_value_->setText(Hex4(value)); break;
    default: break;  // port, or no type: the field keeps its text
  }
}

// Registers are addressed by byte offset, RAM by word: the offset item's index.
uint32_t DiagPage::BrowserOffset(core::RegisterKind kind) const {
  // Item 5 gives byte offset 20 for a register, the 14h that the box shows, but word 5 for RAM.
  // The box is not editable and is filled once, so an item is current and the cast does not meet
  // -1.
  const auto item = static_cast<uint32_t>(offset_->currentIndex());
  return kind == core::RegisterKind::kRam ? item : item * 4;
}

// Writes the field's value and reads the register back in the same card call, so the field ends up
// showing what the register returns and not what was typed.
void DiagPage::WR_ButtonClick() {
  const auto kind = static_cast<core::RegisterKind>(SelectedIndex(reg_type_));
  // ShowRead leaves bare hex digits in the field, so the prefix is added for the conversion:
  // 0000001F goes in as 0x0000001F.
  const uint32_t value = HexToUInt32(QStringLiteral("0x") + rd_value_->text());
  const int32_t slot = BrowserSlot();
  const uint32_t offset = BrowserOffset(kind);
  auto read = std::make_shared<uint32_t>(0);
  form_->CardCall(QStringLiteral("Register write"), [this, slot, kind, offset, value, read] {
    session_.WriteRegister(slot, kind, offset, value);
    *read = session_.ReadRegister(slot, kind, offset);
  }, [this, kind, read] { ShowRead(kind, *read); });
}

// Only fills the log; nothing reaches a card until Write_To_EEPROM is pressed. The red caption
// covers the file dialog and the reading, so each way out has to put it back: a cancelled dialog,
// a loaded file and a failed read.
void DiagPage::Load_EEPROM_File_ButtonClick() {
  SetCaption(load_file_, QStringLiteral("READING"), kRed);
  const QString path = form_->chooseFile(false, QLatin1String(kFileFilter));
  if (!path.isEmpty()) {
    // Read first: a file that cannot be read, or is longer than an EEPROM
    // listing can be, leaves the log as it was.
    QByteArray bytes;
    try {
      bytes = ReadFileBytes(NativePath(path), kMaxEepromFileBytes);
    } catch (...) {
      SetCaption(load_file_, QStringLiteral("Load_EEPROM_File"), kBlack);
      // Passed on once the caption is restored, so the caller still learns why the file could not
      // be read.
      throw;
    }
    const QStringList lines = FileTextLines(bytes);
    form_->Log_Memo()->Clear();
    form_->Log_Memo()->SetLines(lines);
  }
  SetCaption(load_file_, QStringLiteral("Load_EEPROM_File"), kBlack);
}

void DiagPage::Save_Scrn_To_File_ButtonClick() {
  const QString path = form_->chooseFile(true, QLatin1String(kFileFilter));
  if (!path.isEmpty()) SaveFile(NativePath(path), form_->Log_Memo()->FileText());
}

// Writes what the log holds to the slot of the Brd_Num box. The text goes through a file, is
// parsed into an image and is then handed to a job. A line that does not convert or an incomplete
// image ends the command before the job starts, so the card is untouched in both cases.
void DiagPage::Write_To_EEPROM_ButtonClick() {
  const int32_t slot = BrowserSlot();
  // A relative name, so the file lands in the current directory; the backup's path is derived from
  // it below.
  const std::string temp = "temp.txt";
  SaveFile(temp, form_->Log_Memo()->FileText());
  SetCaption(write_eeprom_, QStringLiteral("LOADING"), kRed);
  EepromImage image;
  try {
    // Every line converts before the first write, or nothing is written.
    image = ParseEepromText(QString::fromLatin1(ReadFileBytes(temp, kMaxLogFileBytes)));
  } catch (...) {
    SetCaption(write_eeprom_, QStringLiteral("Write_To_EEPROM"), kBlack);
    throw;
  }
  if (!image.complete) {
    // Fewer than 32 lines: a partial image must never reach a bridge's EEPROM.
    form_->SetStatus(QStringLiteral("EEPROM not written: the log holds fewer than 32 EEPROM lines."));
    SetCaption(write_eeprom_, QStringLiteral("Write_To_EEPROM"), kBlack);
    return;
  }
  auto result = std::make_shared<core::EepromWrite>();
  const std::string backup = EepromBackupPath(temp);
  // The job may still be running after this function has returned, so the image and the backup
  // path are captured by value.
  form_->jobs().Start(
      QStringLiteral("Writing the EEPROM"),
      [this, slot, image, backup, result](const CardJobs::Progress& progress) {
        *result = session_.WriteEeprom(slot, image.dwords, backup, progress);
      },
      [this, result](const QString& error) {
        // Restored before the error is looked at, so a failed write does not leave the button on
        // LOADING.
        SetCaption(write_eeprom_, QStringLiteral("Write_To_EEPROM"), kBlack);
        if (!error.isEmpty()) {
          form_->showError(error);
          return;
        }
        LogEepromWrite(*result);
      });
}

// What the write-back did, in the diagnostics log.
void DiagPage::LogEepromWrite(const core::EepromWrite& w) {
  // The empty first line sets the report off from the listing above it, which is the text that was
  // written.
  QStringList lines{QString(), QStringLiteral("EEPROM backup: %1").arg(QDir::toNativeSeparators(QPath(w.backup_path)))};
  for (const core::EepromChange& c : w.changes)
    lines << QStringLiteral("EEPROM %1h: %2 -> %3").arg(Hex2(c.offset), Hex8(c.from), Hex8(c.to));
  // This line and the verdict are independent: with no changes and a good check, the log says that
  // nothing was written and then that 0 dwords were written and all 32 read back.
  if (w.changes.empty()) lines << QStringLiteral("EEPROM already holds these values; nothing written.");
  if (w.verified) {
    lines << QStringLiteral("EEPROM verified: %1 dword(s) written, all 32 read back.").arg(w.changes.size());
  } else {
    // In a mismatch, from is the value written and to the value read back, hence the swapped
    // arguments compared with the change lines above.
    for (const core::EepromChange& m : w.mismatches)
      lines << QStringLiteral("EEPROM %1h reads %2, written %3").arg(Hex2(m.offset), Hex8(m.to), Hex8(m.from));
    lines << QString::fromStdString(core::Session::VerifyFailureText(w));
  }
  form_->Log_Memo()->Append(lines);
  // The last line is the verdict, good or bad, so anything added to this report has to go before
  // it.
  form_->SetStatus(lines.last());
}

}  // namespace kv6420::app
