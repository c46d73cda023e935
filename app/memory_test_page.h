// The Special_Test page: memory and pattern tests, the memory display and
// clear, the three fixed set-ups, the PCI bus enable and the RAM offset.
#ifndef KV6420_APP_MEMORY_TEST_PAGE_H
#define KV6420_APP_MEMORY_TEST_PAGE_H

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QWidget>

#include "core/session.h"

namespace kv6420::app {

class TForm1;

class MemoryTestPage : public QWidget {
  Q_OBJECT

 public:
  MemoryTestPage(TForm1* form, core::Session& session);
  void SetDefaults();

  void MemTestButtonClick();
  void MemTestButton10xClick();
  // One of the nine pattern tests.
  void PatternTest(const QString& name, const QString& no_error);
  void DisplayMemClick();
  void ClearMemClick();
  void ClearLogClick();
  void TestClick();
  void Test2Click();
  void Test3_BitBtnClick();
  void PCI_Enable_CheckBoxClick();
  void RAM_Offset_ComboBoxChange();

 private:
  void RunCounted(const QString& start, int runs, const QString& test, const QString& error_prefix,
                  const QString& no_error);

  TForm1* form_;
  core::Session& session_;
  QCheckBox* pci_enable_;
  QComboBox* ram_offset_;
  int offset_taken_ = 0;
};

}  // namespace kv6420::app

#endif
