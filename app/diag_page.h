// The PCI_Diag page: identifier choice, open and close with the library's
// verdict in words, the three register listings, the register browser and
// the EEPROM file commands.
#ifndef KV6420_APP_DIAG_PAGE_H
#define KV6420_APP_DIAG_PAGE_H

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <vector>

#include "core/listings.h"
#include "core/session.h"

namespace kv6420::app {
using namespace kv6420::core;

class TForm1;

// The device identifier box's items and identifiers.
struct DeviceChoice {
  const char* text;
  uint32_t id;
};
extern const DeviceChoice kDeviceChoices[11];

class DiagPage : public QWidget {
  Q_OBJECT

 public:
  DiagPage(TForm1* form, core::Session& session);
  void SetDefaults();

  void Open_Driver_ButtonClick();
  void Close_Driver_ButtonClick();
  void List_Boards_ButtonClick();
  void DeviceID_ComboBoxChange();
  void Clear_Screen_ButtonClick();
  void Read_PCIConfigRegs_ButtonClick();
  void Read_PCILocalRegs_ButtonClick();
  void Read_EEPROM_ButtonClick();
  // The register browser: read on every box change, write with "WR".
  void BrowserRead();
  void WR_ButtonClick();
  void Load_EEPROM_File_ButtonClick();
  void Save_Scrn_To_File_ButtonClick();
  void Write_To_EEPROM_ButtonClick();

 private:
  void ClearIfAsked();
  void ListRegisters(const char* title, const std::vector<core::RegisterValue>& values);
  int32_t BrowserSlot() const;
  uint32_t BrowserOffset(core::RegisterKind kind) const;
  void LogEepromWrite(const core::EepromWrite& w);
  struct Opened {
    int32_t status = 0;
    int32_t serial = 0;
    QString reason;
  };
  // Close and open again (on the worker), and their verdicts in the log.
  Opened Reopen(int32_t slot);
  void LogOpen(const Opened& o);
  void LogClose(int32_t r);
  void ShowRead(core::RegisterKind kind, uint32_t value);

  TForm1* form_;
  core::Session& session_;
  QComboBox* device_id_;
  QCheckBox* clear_before_;
  QComboBox* brd_num_;
  QComboBox* reg_type_;
  QComboBox* offset_;
  QLineEdit* rd_value_;
  QPushButton* load_file_;
  QPushButton* write_eeprom_;
  QPushButton* read_eeprom_;
};

}  // namespace kv6420::app

#endif
